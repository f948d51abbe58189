// Fuzz target: the translation of the platform's query form into store pipelines, on any JSON
// text. Both translations, the filter cleaning, the typed QueryOption view and the identifier
// conversions must give a result or an error, never fault; every pipeline built must convert to
// BSON (as it would be sent) or fail with an error, and BSON read back must write the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "service/init/mongodb/bson.h"
#include "service/init/mongodb/convert.h"
#include "service/init/mongodb/filter.h"
#include "service/init/mongodb/query_option.h"

namespace {

namespace mongodb = service::mongodb;
namespace json = service::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameBytes(const bson_t& a, const bson_t& b) {
  return a.len == b.len && std::memcmp(bson_get_data(&a), bson_get_data(&b), a.len) == 0;
}

// The document as it would be sent; read back, it must write the same bytes again.
void Send(const mongodb::Document& document) {
  auto bson = mongodb::ToBson(document);
  if (!bson) return;
  auto read = mongodb::FromBson(*bson->get());
  Check(read.has_value());
  auto again = mongodb::ToBson(*read);
  Check(again.has_value() && SameBytes(*again->get(), *bson->get()));
}

void SendPlan(const mongodb::FilterPlan& plan) {
  mongodb::Document pipeline = mongodb::Document::object();
  pipeline["pipeline"] = plan.stages;
  Send(pipeline);
  if (plan.count_stages) {
    pipeline["pipeline"] = *plan.count_stages;
    Send(pipeline);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = json::UnmarshalOrdered(text);
  if (!query) return 0;

  mongodb::Document joined = *query;
  if (auto plan = mongodb::BuildFilterOld(joined)) SendPlan(*plan);
  mongodb::Document paged = *query;
  if (auto plan = mongodb::BuildFilterLimitOld(paged)) SendPlan(*plan);

  mongodb::Document cleaned = *query;
  (void)mongodb::RemoveEmptyOrNilArray(cleaned);

  if (query->is_object()) {
    Send(*query);
    mongodb::Document stored = *query;
    if (mongodb::ConvertKeyID(stored)) Send(stored);
    mongodb::Document api = *query;
    (void)mongodb::ConvertKeyUnderlineID(api);

    auto typed = mongodb::QueryOptionFromJSON(json::Unmarshal(text).value());
    if (typed) {
      auto reread = mongodb::QueryOptionFromJSON(mongodb::ToJSON(*typed));
      Check(reread.has_value() && mongodb::ToJSON(*reread) == mongodb::ToJSON(*typed));
    }
  }
  return 0;
}
