// Fuzz target: the history step's decoding and reshaping. The input is JSON text: a two-element
// array [settings, answer], or the platform's answer alone (the settings then query two nodes).
// The step must give a result object or an error, never fault; decoded results written back as
// JSON must decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/app/bll/history_handler.h"
#include "service/logger/logger.h"

namespace {

namespace json = service::json;
namespace entity = app::model::entity;

class Discard final : public service::logger::Writer {
 public:
  service::errors::Result<void> Write(std::string_view) override { return {}; }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  service::logger::SetOutput(std::make_shared<Discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input) return 0;
  json::Value settings = {{"query", {{{"id", "n1"}}, {{"id", "n2"}}}}};
  json::Value answer = *input;
  if (input->is_array() && input->size() == 2) {
    settings = (*input)[0];
    answer = (*input)[1];
  }

  app::bll::HistoryQuery post = [&](service::api::Headers&, const json::Value&, json::Value& out) {
    out = answer;
    return service::errors::Result<void>{};
  };
  auto result = app::bll::HandleHistoryData("p1", settings, post);
  Check(!result || result->is_object());

  if (auto decoded = entity::DecodeHistoryData(answer)) {
    json::Value written = {{"results", entity::ResultsToJson(decoded->Results)}};
    Check(entity::DecodeHistoryData(written).has_value());
  }
  return 0;
}
