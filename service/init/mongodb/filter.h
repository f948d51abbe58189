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
// A query's objects keep their members in the order written (document.h): the keys of a
// several-key sort apply in that order and sub-documents keep it, as the store needs. The
// filter's "$lookup" join comes before its match stages, so no match runs before a join whose
// fields it may use.
//
// An empty or null operator list restricts nothing, at every depth of the filter (the platform's
// screens send an empty list for "nothing selected"). The condition holding an empty "$in" is
// left out whole; an empty "$nin" or "$all" is left out of its condition; whatever loses all its
// members so (a "$not" of an empty "$in", an "$and", "$or" or "$nor" list, the conditions on a
// field) is left out with them. At the top level, what is left out gives no stage.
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
#include "service/init/mongodb/document.h"
#include "service/util/json/json.h"

namespace service::mongodb {

// Returned by RemoveEmptyOrNilArray in place of an object that its caller must drop.
inline constexpr std::string_view kDropMarker = "dropBadValueEmptyArray";

// What a translation runs.
struct FilterPlan {
  // The pipeline. When `count_only`, it ends where the count is taken (no projection).
  Document stages = Document::array();
  // "withCount": the stages whose documents are counted (never run to read documents).
  std::optional<Document> count_stages;
  // "withoutBody": the answer is the count of `stages`; no documents are read.
  bool count_only = false;
};

// The plans of the two translations. Errors (made with a call stack): "filter格式不正确",
// "$lookups的值数据格式不正确" (also for a "$lookups" element that is not an object),
// "$lookups的关联查询时内部project格式错误，不是bson.M", "withCount格式不正确",
// "withoutBody格式不正确".
errors::Result<FilterPlan> BuildFilterOld(Document& query);
errors::Result<FilterPlan> BuildFilterLimitOld(Document& query);

// Runs a plan: the "withCount" count first, then either the "withoutBody" count or the
// pipeline into `result` (left untouched for a count-only plan). Returns the count, 0 when the
// plan counts nothing. Store errors are handed back unchanged.
errors::Result<int64_t> RunFilterPlan(const context::Context& ctx, const Collection& col,
                                      std::vector<Document>& result, const FilterPlan& plan);

// Build and run; the count is 0 unless "withCount" or "withoutBody" is true.
errors::Result<int64_t> FindFilterOld(const context::Context& ctx, const Collection& col,
                                      std::vector<Document>& result, Document& query);
errors::Result<int64_t> FindFilterLimitOld(const context::Context& ctx, const Collection& col,
                                           std::vector<Document>& result, Document& query);

// Cleans a filter value by the rule above and rewrites its keys (no exemptions). Objects are
// changed in place; an array becomes a new array without the elements left out or cleaned to an
// empty object. Returns the drop marker for an object holding an empty or null "$in", an empty
// object for one that loses all its members. Error: json::TooDeep() for a value nested deeper
// than json::kMaxDepth.
errors::Result<Document> RemoveEmptyOrNilArray(Document& data);

}  // namespace service::mongodb
