// The routing layer of RedisClusterClient (see cluster_client.h for its contract).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/init/redisdb/backend.h"
#include "service/init/redisdb/options.h"
#include "service/init/redisdb/pool.h"
#include "service/init/redisdb/slots.h"

namespace service::redisdb {

// Which master serves each slot, as one CLUSTER SLOTS reply told it. Immutable once made.
struct SlotMap {
  uint64_t generation = 0;
  std::vector<std::string> masters;
  std::array<int16_t, kSlotCount> owner{};  // index into masters; -1 when unassigned

  // The owner's address, or any master's when the slot is unassigned or `slot` is -1.
  const std::string& AddrFor(int slot) const;
};

// The slot map of a CLUSTER SLOTS reply obtained from `asked` (whose host stands in for an
// empty one).
errors::Result<SlotMap> ParseClusterSlots(const Reply& reply, const std::string& asked);

class ClusterRouter final : public Backend {
 public:
  explicit ClusterRouter(Options options) : options_(std::move(options)) {}

  errors::Result<Reply> Do(const context::Context& ctx, const Args& args) override;
  std::vector<Reply> RunPipeline(const context::Context& ctx, const std::vector<Args>& commands,
                                 bool transactional) override;
  errors::Result<void> Close() override;

 private:
  using MapPtr = std::shared_ptr<const SlotMap>;

  errors::Result<MapPtr> Map(const context::Context& ctx);
  // A fresh map unless another caller already replaced the one of `seen_generation`.
  errors::Result<MapPtr> Reload(const context::Context& ctx, uint64_t seen_generation);
  errors::Result<std::shared_ptr<Pool>> PoolFor(const std::string& addr);

  // One command to the owner of `slot`, following redirections.
  errors::Result<Reply> DoRouted(const context::Context& ctx, const Args& args, int slot);
  // DEL/EXISTS over keys of several slots: one command per slot, counts summed.
  errors::Result<Reply> DoPerSlot(const context::Context& ctx, const Args& args);
  std::vector<Reply> RunBatches(const context::Context& ctx, const std::vector<Args>& commands);
  std::vector<Reply> RunTransactions(const context::Context& ctx,
                                     const std::vector<Args>& commands);
  // One MULTI/EXEC of commands that share `slot`, following MOVED and ASK (ASKING before MULTI)
  // and retrying TRYAGAIN and CLUSTERDOWN as DoRouted does.
  std::vector<Reply> RunTransaction(const context::Context& ctx, const std::vector<Args>& commands,
                                    int slot);

  const Options options_;
  std::mutex mu_;  // guards map_, pools_ and closed_
  MapPtr map_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  bool closed_ = false;
  std::mutex reload_mu_;  // one reload at a time
};

}  // namespace service::redisdb
