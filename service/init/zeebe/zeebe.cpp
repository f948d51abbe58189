#include "service/init/zeebe/zeebe.h"

#include <fmt/format.h>

#include "service/logger/logger.h"

namespace service::zeebe {

errors::Result<Connector> NewZeebe(const config::Zeebe& cfg) {
  auto fail = [](const errors::Error& err) {
    return errors::Fail(fmt::format("创建流程引擎客户端错误: {}", err.Detailed()));
  };
  auto settings = ResolveSettings(cfg);
  if (!settings) return fail(settings.error());
  auto client = NewClient(*settings);
  if (!client) return fail(client.error());
  std::shared_ptr<Client> product = *client;
  // Workers stop first (bounded by the shutdown timeout) so that running jobs can still report.
  auto cleanup = [product] {
    if (auto closed = product->Close(); !closed)
      logger::Errorf("zb close error: {}", closed.error().Message());
  };
  return Connector{product, cleanup};
}

}  // namespace service::zeebe
