// Translation of the platform's query form (query_option.h) into MongoDB aggregation pipelines.
//
// Two translations: BuildFilterOld joins first (the "$lookups" of the filter come before the
// match stages, so conditions and groups may use joined fields); BuildFilterLimitOld filters,
// groups, sorts and pages first and joins only the documents of the page, with the joins that
// the filter itself needs ("queryLookupList") placed next to the match stages.
//
// Building is pure: it returns the stages and what to count, so a query's pipeline can be
// inspected without a server; FindFilterOld / FindFilterLimitOld build and then run the plan.
// Building changes the query it is given (group keys folded into the filter's "$lookups", empty
// filter entries removed, keys inside filter values rewritten, "id" renamed in "sort"): pass a
// formatx::DeepCopy when the query is needed afterwards, and never share one query between
// threads during a call.
//
// A query's objects keep their keys in ascending order (json::Value), so the filter's entries
// are visited, and the keys of a several-key sort applied, in that order; the query form does not
// fix either order.
//
// Key rewriting from the platform's names to the store's: "id" becomes "_id"; a key ending in
// "Id" loses it and gains "._id" ("modelId" → "model._id"), except "requestId" and
// "value.bpmnProcessId" at the top level of the filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/mongodb/client.h"
#include "service/util/json/json.h"

namespace service::mongodb {

// Returned by RemoveEmptyOrNilArray in place of an object that its caller must drop.
inline constexpr std::string_view kDropMarker = "dropBadValueEmptyArray";

// What a translation runs.
struct FilterPlan {
  // The pipeline. When `count_only`, it ends where the count is taken (no projection).
  json::Value stages = json::Value::array();
  // "withCount": the stages whose documents are counted (never run to read documents).
  std::optional<json::Value> count_stages;
  // "withoutBody": the answer is the count of `stages`; no documents are read.
  bool count_only = false;
};

// The plans of the two translations. Errors (made with a call stack): "filter格式不正确",
// "$lookups的值数据格式不正确" (also for a "$lookups" element that is not an object),
// "$lookups的关联查询时内部project格式错误，不是bson.M", "withCount格式不正确",
// "withoutBody格式不正确".
errors::Result<FilterPlan> BuildFilterOld(json::Value& query);
errors::Result<FilterPlan> BuildFilterLimitOld(json::Value& query);

// Runs a plan: the "withCount" count first, then either the "withoutBody" count or the
// pipeline into `result` (left untouched for a count-only plan). Returns the count, 0 when the
// plan counts nothing. Store errors are handed back unchanged.
errors::Result<int64_t> RunFilterPlan(const context::Context& ctx, const Collection& col,
                                      std::vector<json::Value>& result, const FilterPlan& plan);

// Build and run; the count is 0 unless "withCount" or "withoutBody" is true.
errors::Result<int64_t> FindFilterOld(const context::Context& ctx, const Collection& col,
                                      std::vector<json::Value>& result, json::Value& query);
errors::Result<int64_t> FindFilterLimitOld(const context::Context& ctx, const Collection& col,
                                           std::vector<json::Value>& result, json::Value& query);

// Cleans a filter value: an object holding "$in" with null or an empty list becomes the drop
// marker; entries whose value cleans to the marker, and "$"-operators whose list cleans to
// empty, are removed; keys are rewritten (no exemptions). Objects are changed in place; an array
// becomes a new array without the elements that clean to an empty object or to the marker.
json::Value RemoveEmptyOrNilArray(json::Value& data);

}  // namespace service::mongodb
