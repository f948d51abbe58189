/*
 * Sends commands to the master that owns their slot and keeps up when slots move. Single commands
 * enter through Do and pipelines through RunPipeline; both take an address from the cached slot
 * map, get that node's pool from PoolFor and run there. A MOVED reply or a retryable connection
 * failure leads to Reload, which installs a newer map. Pipeline parts that need another try go
 * through DoRouted, while transactions repeat as a whole in their own loop. Where both locks are
 * needed, reload_mu_ is taken before mu_, and mu_ is not held during network calls.
 */
#include "service/init/redisdb/cluster_router.h"

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace service::redisdb {
namespace {

// One try plus redirections and retries; as many hops as a slot migration can need.
constexpr int kMaxAttempts = 5;

// Takes the first argument as the key without looking at the command name. The -1 for a bare
// command makes AddrFor choose the first master.
int RouteSlot(const Args& args) { return args.size() > 1 ? KeySlot(args[1]) : -1; }

// Only name is converted to upper case, so want must already be upper case. The cast matters
// because toupper is undefined for negative char values.
bool NameIs(const std::string& name, std::string_view want) {
  return std::ranges::equal(
      name, want, [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

// Requires an error reply, so a stored value that happens to begin with "MOVED " is not taken for
// a redirection.
bool StartsWith(const Reply& reply, std::string_view prefix) {
  return reply.IsError() && reply.text.starts_with(prefix);
}

bool IsRedirect(const Reply& reply) {
  return StartsWith(reply, "MOVED ") || StartsWith(reply, "ASK ");
}

// The cluster is busy with the slot (migration, failover): worth another try shortly.
bool IsRetryLater(const Reply& reply) {
  return StartsWith(reply, "TRYAGAIN") || StartsWith(reply, "CLUSTERDOWN");
}

// Counting multi-key commands whose keys span several slots are split per slot.
bool NeedsSplit(const Args& args) {
  // Fewer than three elements means at most one key, which cannot span slots.
  if (args.size() < 3 || !(NameIs(args[0], "DEL") || NameIs(args[0], "EXISTS"))) return false;
  const int first = KeySlot(args[1]);
  return std::any_of(args.begin() + 2, args.end(),
                     [first](const std::string& key) { return KeySlot(key) != first; });
}

// The keys of a split command grouped by slot (slots in order of first appearance), each group
// under the command's name.
std::vector<std::pair<int, Args>> SplitBySlot(const Args& args) {
  std::vector<std::pair<int, Args>> groups;
  for (size_t i = 1; i < args.size(); ++i) {
    const int slot = KeySlot(args[i]);
    auto it = std::ranges::find(groups, slot, &std::pair<int, Args>::first);
    // For DEL a b c with a and c in slot 5 and b in slot 9, the groups become 5: DEL a c and 9:
    // DEL b.
    if (it == groups.end()) it = groups.insert(groups.end(), {slot, Args{args[0]}});
    it->second.push_back(args[i]);
  }
  return groups;
}

// The total of the per-slot counts, or the first reply that is not a count.
errors::Result<Reply> SumCounts(std::vector<Reply> counts) {
  int64_t total = 0;
  for (Reply& count : counts) {
    if (count.kind != Reply::Kind::Integer) return std::move(count);
    total += count.integer;
  }
  return Reply{Reply::Kind::Integer, {}, total, {}};
}

// With ask set, the address holds for the next try only; otherwise the slot has moved for good and
// the map is out of date.
struct Redirect {
  bool ask = false;
  std::string addr;
};

// "MOVED <slot> <host:port>" or "ASK <slot> <host:port>"; an empty host means the host of `from`.
std::optional<Redirect> ParseRedirect(const Reply& reply, const std::string& from) {
  if (!IsRedirect(reply)) return std::nullopt;
  // IsRedirect has matched a prefix that ends in a space, so rfind always finds one.
  const auto last_space = reply.text.rfind(' ');
  Redirect redirect{StartsWith(reply, "ASK "), reply.text.substr(last_space + 1)};
  if (redirect.addr.starts_with(':')) {
    if (auto ep = ParseAddr(from)) redirect.addr = ep->host + redirect.addr;
  }
  return redirect;
}

// The wait grows by 25 ms per attempt: attempt 0 waits 25 ms and attempt 3 waits 100 ms. It is cut
// at the call's deadline so that a retry does not sleep past it.
void PauseBeforeRetry(const context::Context& ctx, int attempt) {
  auto until = Clock::now() + std::chrono::milliseconds(25 * (attempt + 1));
  if (auto deadline = ctx.GetDeadline(); deadline && *deadline < until) until = *deadline;
  std::this_thread::sleep_until(until);
}

// Pipeline callers expect one reply per queued command, so a failure of the whole run is repeated
// for each of them.
std::vector<Reply> Errors(size_t count, const errors::Error& err) {
  return std::vector<Reply>(count, Reply::MakeError(err.Message()));
}

}  // namespace

// Slot -1 and slots that no range covered fall back to the first master. This needs a non-empty
// masters list, which ParseClusterSlots guarantees by failing when it found none.
const std::string& SlotMap::AddrFor(int slot) const {
  if (slot >= 0 && slot < kSlotCount && owner[slot] >= 0) return masters[owner[slot]];
  return masters.front();
}

// Each range is an array of first slot, last slot, master and then any replicas; only the master
// is read. One malformed range rejects the whole reply, so a partly filled map is never returned.
errors::Result<SlotMap> ParseClusterSlots(const Reply& reply, const std::string& asked) {
  if (reply.IsError()) return errors::Fail(reply.text);
  const auto bad = [&] {
    return errors::Fail(fmt::format("redis: unexpected CLUSTER SLOTS reply from {}", asked));
  };
  if (reply.kind != Reply::Kind::Array) return bad();
  auto asked_ep = ParseAddr(asked);
  if (!asked_ep) return std::unexpected(asked_ep.error());
  SlotMap map;
  // -1 marks a slot without an owner and stays wherever no range reaches.
  map.owner.fill(-1);
  for (const Reply& range : reply.elements) {
    if (range.kind != Reply::Kind::Array || range.elements.size() < 3) return bad();
    const Reply& node = range.elements[2];
    if (node.kind != Reply::Kind::Array || node.elements.size() < 2) return bad();
    const int64_t first = range.elements[0].integer;
    const int64_t last = range.elements[1].integer;
    // Protects the fill below, which would write outside owner if a bound were out of range or the
    // two were reversed.
    if (first < 0 || last >= kSlotCount || first > last) return bad();
    std::string host = node.elements[0].text;
    // A node may not know its own host name, so the host that answered this request is used
    // instead.
    if (host.empty() || host == "?") host = asked_ep->host;
    // An IPv6 host needs brackets, or its colons could not be told from the one before the port.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string addr = fmt::format("{}:{}", host, node.elements[1].integer);
    auto it = std::ranges::find(map.masters, addr);
    // Computed before push_back, which can invalidate the iterator. For a new master the search
    // ends at end(), so with two masters known the index is 2, exactly where push_back puts it.
    const auto index = static_cast<int16_t>(it - map.masters.begin());
    if (it == map.masters.end()) map.masters.push_back(addr);
    // The last slot is inclusive, hence the + 1: a range 0 to 99 fills 100 entries.
    std::fill(map.owner.begin() + first, map.owner.begin() + last + 1, index);
  }
  if (map.masters.empty()) return errors::Fail("redis: the cluster has no slots assigned");
  return map;
}

// Creates a node's pool on first use. The closed check and the insertion share one lock, so no
// pool can be added after Close has emptied the table. Callers get shared ownership, which keeps a
// pool object alive while they use it.
errors::Result<std::shared_ptr<Pool>> ClusterRouter::PoolFor(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (closed_) return errors::Fail(std::string(kClosed));
  auto& pool = pools_[addr];
  if (!pool) {
    pool = std::make_shared<Pool>(PoolOptions{.addr = addr,
                                              .password = options_.password,
                                              .size = options_.pool_size,
                                              .timeouts = options_.timeouts});
  }
  return pool;
}

errors::Result<ClusterRouter::MapPtr> ClusterRouter::Map(const context::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(std::string(kClosed));
    if (map_) return map_;
  }
  // Installed maps are numbered from 1, so passing 0 accepts any map that another thread loaded in
  // the meantime. mu_ has been released by now because Reload takes it itself.
  return Reload(ctx, 0);
}

// seen_generation is the map the caller found outdated, not the one it wants. If two callers fail
// on generation 4, the first installs 5; the second, having waited on reload_mu_, sees 5 and
// returns it without asking the cluster.
errors::Result<ClusterRouter::MapPtr> ClusterRouter::Reload(const context::Context& ctx,
                                                            uint64_t seen_generation) {
  std::lock_guard reload(reload_mu_);
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(std::string(kClosed));
    if (map_ && map_->generation != seen_generation) return map_;
    // Known masters are asked before the configured seeds, and a seed already among them is not
    // asked twice.
    if (map_) candidates = map_->masters;
  }
  for (const std::string& seed : options_.addrs) {
    if (std::ranges::find(candidates, seed) == candidates.end()) candidates.push_back(seed);
  }
  std::optional<errors::Error> last;
  for (const std::string& addr : candidates) {
    if (ctx.Expired()) break;
    auto pool = PoolFor(addr);
    if (!pool) return std::unexpected(pool.error());
    auto replies = (*pool)->Run(ctx, {{"CLUSTER", "SLOTS"}});
    if (!replies) {
      // An unreachable node or an unusable answer only moves on to the next candidate; the latest
      // error is kept in case none succeeds.
      last = replies.error().error;
      continue;
    }
    auto parsed = ParseClusterSlots(replies->front(), addr);
    if (!parsed) {
      last = parsed.error();
      continue;
    }
    // mu_ was free during the request, so other calls could go on with the old map. reload_mu_ is
    // still held, so no other reload can change the generation in between.
    std::lock_guard lock(mu_);
    parsed->generation = (map_ ? map_->generation : 0) + 1;
    map_ = std::make_shared<const SlotMap>(std::move(*parsed));
    return map_;
  }
  // last is empty when the deadline had passed before any candidate was asked, and the deadline
  // error is reported then.
  return errors::Fail(last.value_or(errors::Error(std::string(kDeadlineExceeded))));
}

errors::Result<Reply> ClusterRouter::Do(const context::Context& ctx, const Args& args) {
  if (NeedsSplit(args)) return DoPerSlot(ctx, args);
  return DoRouted(ctx, args, RouteSlot(args));
}

// Runs one command whose keys share a slot. Between attempts, addr and asking carry the next
// target, while map remembers the generation to report as outdated.
errors::Result<Reply> ClusterRouter::DoRouted(const context::Context& ctx, const Args& args,
                                              int slot) {
  auto map = Map(ctx);
  if (!map) return std::unexpected(map.error());
  std::string addr = (*map)->AddrFor(slot);
  bool asking = false;
  Reply last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto pool = PoolFor(addr);
    if (!pool) return std::unexpected(pool.error());
    // ASKING applies to the next command on the same connection, so both go in one Run. The
    // command's own reply is then the last one, which is why back() is read below.
    auto replies =
        (*pool)->Run(ctx, asking ? std::vector<Args>{{"ASKING"}, args} : std::vector<Args>{args});
    // The permission covers a single command, so it is dropped unless the new reply is another
    // ASK.
    asking = false;
    if (!replies) {
      // The node may be gone: ask the cluster where the slot lives now.
      if (!replies.error().retryable || attempt + 1 == kMaxAttempts) {
        return errors::Fail(replies.error().error);
      }
      auto fresh = Reload(ctx, (*map)->generation);
      // If the reload fails too, the caller gets the original connection error, which tells more
      // about the command.
      if (!fresh) return errors::Fail(replies.error().error);
      map = fresh;
      addr = (*map)->AddrFor(slot);
      continue;
    }
    last = std::move(replies->back());
    if (auto redirect = ParseRedirect(last, addr)) {
      // MOVED makes the map outdated. ASK does not: the slot still belongs to the old node while
      // it is being migrated.
      if (!redirect->ask) {
        if (auto fresh = Reload(ctx, (*map)->generation)) map = fresh;
      }
      // The address named by the node is used even if the reload failed or produced a different
      // owner.
      addr = redirect->addr;
      asking = redirect->ask;
      continue;
    }
    if (IsRetryLater(last)) {
      PauseBeforeRetry(ctx, attempt);
      continue;
    }
    return last;
  }
  // Reached only when the last attempt was also redirected or told to wait; that error reply goes
  // to the caller unchanged.
  return last;
}

errors::Result<Reply> ClusterRouter::DoPerSlot(const context::Context& ctx, const Args& args) {
  std::vector<Reply> counts;
  // Parts run one after another. A failed call stops the loop, with earlier parts already applied,
  // whereas an error reply is stored and later parts still run before SumCounts returns it.
  for (const auto& [slot, part] : SplitBySlot(args)) {
    auto reply = DoRouted(ctx, part, slot);
    if (!reply) return reply;
    counts.push_back(std::move(*reply));
  }
  return SumCounts(std::move(counts));
}

std::vector<Reply> ClusterRouter::RunPipeline(const context::Context& ctx,
                                              const std::vector<Args>& commands,
                                              bool transactional) {
  return transactional ? RunTransactions(ctx, commands) : RunBatches(ctx, commands);
}

std::vector<Reply> ClusterRouter::RunBatches(const context::Context& ctx,
                                             const std::vector<Args>& commands) {
  auto map = Map(ctx);
  if (!map) return Errors(commands.size(), map.error());
  // Split commands become one part per slot, in place, so each node still sees every key's
  // commands in the order they were queued.
  std::vector<Args> parts;
  // Maps each part to its command: GET x followed by a DEL over two slots gives three parts with
  // origins 0, 1, 1.
  std::vector<size_t> origin;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (!NeedsSplit(commands[i])) {
      parts.push_back(commands[i]);
      origin.push_back(i);
      continue;
    }
    for (auto& [slot, part] : SplitBySlot(commands[i])) {
      parts.push_back(std::move(part));
      origin.push_back(i);
    }
  }
  std::vector<Reply> got(parts.size());
  std::vector<bool> redo(parts.size(), false);
  // Holds part indexes by address. They are added in ascending order, so each batch keeps the
  // queue order.
  std::map<std::string, std::vector<size_t>> batches;
  for (size_t p = 0; p < parts.size(); ++p) {
    batches[(*map)->AddrFor(RouteSlot(parts[p]))].push_back(p);
  }
  for (const auto& [addr, indexes] : batches) {
    std::vector<Args> batch;
    for (size_t p : indexes) batch.push_back(parts[p]);
    auto pool = PoolFor(addr);
    if (!pool) return Errors(commands.size(), pool.error());
    auto replies = (*pool)->Run(ctx, batch);
    for (size_t k = 0; k < indexes.size(); ++k) {
      const size_t p = indexes[k];
      if (!replies) {
        got[p] = Reply::MakeError(replies.error().error.Message());
        // After a failed run, only errors the pool marks as retryable are tried again; for others
        // the error becomes the part's final reply.
        redo[p] = replies.error().retryable;
      } else {
        got[p] = std::move((*replies)[k]);
        redo[p] = IsRedirect(got[p]) || IsRetryLater(got[p]);
      }
    }
  }
  // Redirected or refused parts go one by one, in queue order, through the routed path.
  for (size_t p = 0; p < parts.size(); ++p) {
    if (!redo[p]) continue;
    auto reply = DoRouted(ctx, parts[p], RouteSlot(parts[p]));
    got[p] = reply ? std::move(*reply) : Reply::MakeError(reply.error().Message());
  }
  std::vector<std::vector<Reply>> per_command(commands.size());
  for (size_t p = 0; p < parts.size(); ++p) per_command[origin[p]].push_back(std::move(got[p]));
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (auto& part_replies : per_command) {
    // A single part passes through with any kind of reply. Only split commands have several parts,
    // and only their replies are added up.
    if (part_replies.size() == 1) {
      replies.push_back(std::move(part_replies.front()));
    } else {
      auto sum = SumCounts(std::move(part_replies));
      replies.push_back(sum ? std::move(*sum) : Reply::MakeError(sum.error().Message()));
    }
  }
  return replies;
}

std::vector<Reply> ClusterRouter::RunTransactions(const context::Context& ctx,
                                                  const std::vector<Args>& commands) {
  // Commands without a key join the transaction of the first keyed command.
  int keyless_slot = -1;
  // If no command has a key, the slot stays -1 and the whole transaction runs on the first master.
  for (const Args& args : commands) {
    if (args.size() > 1) {
      keyless_slot = RouteSlot(args);
      break;
    }
  }
  std::vector<std::pair<int, std::vector<size_t>>> groups;  // in the order slots first appear
  for (size_t i = 0; i < commands.size(); ++i) {
    const int slot = commands[i].size() > 1 ? RouteSlot(commands[i]) : keyless_slot;
    auto it = std::ranges::find(groups, slot, &std::pair<int, std::vector<size_t>>::first);
    if (it == groups.end()) it = groups.insert(groups.end(), {slot, {}});
    it->second.push_back(i);
  }
  std::vector<Reply> replies(commands.size());
  for (const auto& [slot, indexes] : groups) {
    std::vector<Args> part;
    for (size_t i : indexes) part.push_back(commands[i]);
    std::vector<Reply> got = RunTransaction(ctx, part, slot);
    // Puts replies back in queue order: with slots 5, 9, 5 the first group holds indexes 0 and 2,
    // so its second reply goes to position 2.
    for (size_t k = 0; k < indexes.size(); ++k) replies[indexes[k]] = std::move(got[k]);
  }
  return replies;
}

// Follows the same routing steps as DoRouted, but always repeats the whole MULTI/EXEC block, since
// a transaction cannot be continued on another node.
std::vector<Reply> ClusterRouter::RunTransaction(const context::Context& ctx,
                                                 const std::vector<Args>& commands, int slot) {
  auto map = Map(ctx);
  if (!map) return Errors(commands.size(), map.error());
  std::string addr = (*map)->AddrFor(slot);
  bool asking = false;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto pool = PoolFor(addr);
    if (!pool) return Errors(commands.size(), pool.error());
    std::vector<Args> sent = WrapInTransaction(commands);
    // ASKING before MULTI lets the importing node take the slot's commands up to EXEC.
    if (asking) sent.insert(sent.begin(), Args{"ASKING"});
    auto got = (*pool)->Run(ctx, sent);
    // Clears the flag for the next attempt but remembers whether this one began with ASKING, which
    // decides how the replies are read.
    const bool asked = std::exchange(asking, false);
    if (!got) {
      if (!got.error().retryable || attempt + 1 == kMaxAttempts) {
        return Errors(commands.size(), got.error().error);
      }
      auto fresh = Reload(ctx, (*map)->generation);
      if (!fresh) return Errors(commands.size(), got.error().error);
      map = fresh;
      addr = (*map)->AddrFor(slot);
      continue;
    }
    // Drops the reply to ASKING so that the rest line up with the wrapped commands, as
    // UnwrapTransaction expects.
    if (asked) got->erase(got->begin());
    // A redirection or a refusal to retry, answered to MULTI, a queued command or EXEC, means
    // that nothing ran: EXEC discarded the transaction.
    auto routing =
        std::ranges::find_if(*got, [](const Reply& r) { return IsRedirect(r) || IsRetryLater(r); });
    // On the last attempt the replies are unwrapped even if they contain a redirection, so the
    // caller sees the server's own error.
    if (routing == got->end() || attempt + 1 == kMaxAttempts) {
      return UnwrapTransaction(std::move(*got), commands.size());
    }
    if (auto redirect = ParseRedirect(*routing, addr)) {
      if (!redirect->ask) {
        if (auto fresh = Reload(ctx, (*map)->generation)) map = fresh;
      }
      addr = redirect->addr;
      asking = redirect->ask;
      continue;
    }
    PauseBeforeRetry(ctx, attempt);
    asking = asked;  // the importing node still needs ASKING
  }
  return Errors(commands.size(), errors::Error("redis: too many cluster redirections"));
}

// Setting the flag and taking the pools happen under one lock, so each pool is closed by exactly
// one caller and a second Close returns an error. The pools are closed after mu_ is released, so
// other callers are not held up meanwhile.
errors::Result<void> ClusterRouter::Close() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(std::string(kClosed));
    closed_ = true;
    pools.swap(pools_);
  }
  for (auto& [addr, pool] : pools) pool->Close();
  return {};
}

}  // namespace service::redisdb
