/*
 * Turns a query document into aggregation stages and runs them. Each build function creates a
 * Translation, whose steps share the query and append to one plan, so the order of the calls is
 * the order of the stages. PrepareGroup must run first, because it writes the group into the
 * "$lookups" list that the later steps read. Filter values pass through Clean and CleanObject,
 * which call each other down the tree, drop conditions that restrict nothing and rename keys.
 * RunFilterPlan then sends the finished stages to the store.
 */
#include "service/init/mongodb/filter.h"

#include <string>

#include "service/init/mongodb/operations.h"

namespace service::mongodb {
namespace {

constexpr std::string_view kLookups = "$lookups";

std::unexpected<errors::Error> Fail(std::string_view text) {
  return errors::Fail(errors::New(std::string(text)));
}
std::unexpected<errors::Error> BadLookups() { return Fail("$lookups的值数据格式不正确"); }
std::unexpected<errors::Error> BadProject() {
  return Fail(fmt::format("{}的关联查询时内部project格式错误，不是bson.M", kLookups));
}

// Gives a one-member object: Stage("$skip", 20) is {"$skip": 20}.
Document Stage(std::string_view op, Document value) {
  Document stage = Document::object();
  stage[std::string(op)] = std::move(value);
  return stage;
}

// The match is case-sensitive: "modelId" is cut to "model" and becomes "model._id", while "paid"
// stays as it is.
std::string IdSuffix(const std::string& key) {
  if (key.size() >= 2 && key.ends_with("Id")) return key.substr(0, key.size() - 2) + "._id";
  return key;
}
std::string NestedKey(const std::string& key) { return key == "id" ? "_id" : IdSuffix(key); }
// The two exemptions hold for the names of filter entries only; deeper down NestedKey turns
// "requestId" into "request._id". "id" is not handled here, since MatchStages maps it beforehand.
std::string TopLevelKey(const std::string& key) {
  if (key == "requestId" || key == "value.bpmnProcessId") return key;
  return IdSuffix(key);
}

// A missing key or a value that is not a boolean counts as false and raises no error, unlike
// "withCount" and "withoutBody".
bool IsTrue(const Document& query, std::string_view key) {
  auto it = query.find(key);
  return it != query.end() && it->is_boolean() && it->get<bool>();
}

bool IsEmptyList(const Document& v) { return v.is_null() || (v.is_array() && v.empty()); }
bool IsLogical(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }
// Looks at direct members only. One empty "$in" condemns the whole object, siblings included:
// {"$in": [], "$ne": 5} restricts nothing.
bool HoldsEmptyIn(const Document& v) {
  if (!v.is_object()) return false;
  auto in = v.find("$in");
  return in != v.end() && IsEmptyList(*in);
}

// A cleaned value; none when it restricts nothing, and whatever holds it leaves it out.
using Cleaned = std::optional<Document>;

errors::Result<Cleaned> Clean(Document& data, int depth);

// Builds a new object because keys change on the way, and writes it back into `data` at the end.
// If two members end up with the same key, the later value replaces the earlier one.
errors::Result<Cleaned> CleanObject(Document& data, int depth) {
  if (HoldsEmptyIn(data)) return std::nullopt;
  // Written empty, an object is a value ({} matches an empty document); only one emptied by
  // cleaning restricts nothing.
  if (data.empty()) return Cleaned(data);
  Document cleaned = Document::object();
  for (auto& [key, value] : data.items()) {
    // The operands of "$in" and "$eq" are values to compare with, not conditions.
    if (key == "$in" || key == "$eq") {
      // The operand keeps its keys as written: {"$eq": {"id": 1}} still compares with "id".
      cleaned[key] = std::move(value);
      continue;
    }
    // Only this member goes, so {"$nin": [], "$gt": 3} becomes {"$gt": 3}.
    if ((key == "$nin" || key == "$all") && IsEmptyList(value)) continue;
    auto r = Clean(value, depth + 1);
    if (!r) return errors::Fail(r.error());
    // `r` has two layers: the result may be an error, and a good result may still hold no value.
    if (!*r) continue;
    // Catches operator lists emptied by cleaning, such as an "$or" whose conditions all held an
    // empty "$in". A plain field compared with [] has no leading "$" and stays.
    if (key.starts_with('$') && (*r)->is_array() && (*r)->empty()) continue;
    cleaned[NestedKey(key)] = std::move(**r);
  }
  if (cleaned.empty()) return std::nullopt;
  data = std::move(cleaned);
  return Cleaned(data);
}

// `depth` counts the objects and arrays around `data`; it is checked before going deeper.
errors::Result<Cleaned> Clean(Document& data, int depth) {
  if (!data.is_object() && !data.is_array()) return Cleaned(data);
  if (depth >= json::kMaxDepth) return errors::Fail(json::TooDeep());
  if (data.is_object()) return CleanObject(data, depth);
  Document out = Document::array();
  for (auto& element : data) {
    auto r = Clean(element, depth + 1);
    if (!r) return errors::Fail(r.error());
    // An object written as {} is dropped here although CleanObject keeps it as a value: [{}, 1]
    // becomes [1].
    if (!*r || ((*r)->is_object() && (*r)->empty())) continue;
    out.push_back(std::move(**r));
  }
  return Cleaned(std::move(out));
}

// The fields of a group stage, with its key "_id" first, then the accumulator fields in their
// order.
Document GroupWithKey(Document fields, Document key) {
  Document group = Document::object();
  // Set before the accumulators because the object keeps insertion order. A "_id" among `fields`
  // is passed over below, so `key` wins.
  group["_id"] = std::move(key);
  for (auto& [name, value] : fields.items()) {
    if (name != "_id") group[name] = std::move(value);
  }
  return group;
}

// The working values of one translation.
struct Translation {
  explicit Translation(Document& q) : query(q) {}

  Document& query;
  // Field names for the final projection. PrepareGroup fills it from "groupFields", and a
  // "$project" element of "$lookups" replaces it.
  Document projectMap = Document::object();
  bool hasGroup = false;
  FilterPlan plan;

  // The pointer leads into the query itself, so changes made through it reach the caller's
  // document.
  Document* Filter() {
    auto it = query.find("filter");
    return it != query.end() && it->is_object() ? &*it : nullptr;
  }
  // The filter's "$lookups": nullptr when absent; an error when it is not an array of objects.
  errors::Result<Document*> Lookups() {
    Document* filter = Filter();
    if (!filter) return nullptr;
    auto it = filter->find(kLookups);
    if (it == filter->end()) return nullptr;
    if (!it->is_array()) return BadLookups();
    for (const auto& element : *it) {
      if (!element.is_object()) return BadLookups();
    }
    return &*it;
  }

  // Step A: fold "groupFields"/"groupBy"/"group" into the filter's "$lookups".
  errors::Result<void> PrepareGroup() {
    auto f = query.find("filter");
    // Without a filter there is no "$lookups" list to fold into, so group keys in the query
    // produce no stage.
    if (f == query.end()) return {};
    // Rejecting other types here means that a null result from Filter() later on stands for an
    // absent filter.
    if (!f->is_object()) return Fail("filter格式不正确");
    Document group = Document::object();
    bool has_fields = false;
    if (auto gf = query.find("groupFields"); gf != query.end() && gf->is_object()) {
      // The names must be read before the next statement moves the object away.
      for (const auto& [key, value] : gf->items()) projectMap[key] = 1;
      group = std::move(*gf);
      query.erase("groupFields");
      has_fields = true;
    }
    if (auto gb = query.find("groupBy"); gb != query.end() && gb->is_object()) {
      group = GroupWithKey(std::move(group), std::move(*gb));
      query["group"] = group;
      query.erase("groupBy");
    } else if (has_fields) {
      // A null key makes MongoDB put all incoming documents into a single group.
      group = GroupWithKey(std::move(group), nullptr);
      query["group"] = group;
      query.erase("groupBy");
    }
    // Holds either the group assembled above or one the query brought ready-made under "group".
    auto g = query.find("group");
    if (g == query.end() || !g->is_object()) return {};
    Document groupValue = std::move(*g);
    query.erase("group");
    groupValue.erase("id");

    // Looked up again, since adding and erasing members of the query may have moved the filter
    // that `f` pointed to.
    Document& filter = query["filter"];
    Document list = Document::array();
    auto lookups = filter.find(kLookups);
    // Places the group behind the leading projection and ahead of the remaining joins. With
    // "groupFields" naming "n", [{"$project": {"a": 1}}, J] becomes [{"$project": {"a": 1, "n":
    // 1}}, {"$group": ...}, J].
    if (lookups != filter.end() && lookups->is_array() && !lookups->empty()) {
      Document& first = (*lookups)[0];
      if (!first.is_object()) return BadLookups();
      if (auto p = first.find("$project"); p != first.end() && p->is_object()) {
        for (const auto& [key, value] : projectMap.items()) (*p)[key] = 1;
        list.push_back(first);
      }
      list.push_back(Stage("$group", std::move(groupValue)));
      for (size_t i = 1; i < lookups->size(); ++i) list.push_back((*lookups)[i]);
    } else if (lookups != filter.end() && lookups->is_array()) {
      list.push_back(Stage("$group", std::move(groupValue)));
    } else {
      // These are list elements, not stages yet: JoinOrProject later keeps the first as the final
      // projection, and GroupStages emits the second.
      list.push_back(Stage("$project", projectMap));
      list.push_back(Stage("$group", std::move(groupValue)));
    }
    filter[std::string(kLookups)] = std::move(list);
    return {};
  }

  // Step M: one match stage per filter entry. The filter's "$lookup" join comes first, so that
  // no match runs before a join whose fields it may use. An entry that restricts nothing gives
  // no stage.
  errors::Result<void> MatchStages(bool model_is_group) {
    Document* filter = Filter();
    if (!filter) return {};
    if (auto join = filter->find("$lookup"); join != filter->end()) {
      plan.stages.push_back(Stage("$lookup", *join));
    }
    // The loop advances by hand because erase already returns the next entry.
    for (auto it = filter->begin(); it != filter->end();) {
      const std::string key = it.key();
      Document& value = it.value();
      if (key == "$lookup" || key == kLookups) {
        ++it;
        continue;
      }
      if (value.is_object() && value.empty()) {
        it = filter->erase(it);
        continue;
      }
      // Once documents are grouped, "modelId" is matched against "model" itself rather than
      // "model._id".
      std::string k = key == "id"                            ? "_id"
                      : (model_is_group && key == "modelId") ? "model"
                                                             : TopLevelKey(key);
      // Depth starts at 1 because the value already sits inside the filter object.
      auto r = Clean(value, 1);
      if (!r) return errors::Fail(r.error());
      ++it;
      // Clean sees the value but not the entry's own key, so an emptied "$and", "$or" or "$nor"
      // list must be caught here.
      if (!*r || (IsLogical(key) && (*r)->is_array() && (*r)->empty())) continue;
      Document match = Document::object();
      match[k] = std::move(**r);
      // Consecutive match stages combine like an "and". {"modelId": "m1", "status": {"$in": []}}
      // gives the single stage {"$match": {"model._id": "m1"}} when there is no group.
      plan.stages.push_back(Stage("$match", std::move(match)));
    }
    return {};
  }

  // Step G: the group stage and the joins named after the group element.
  errors::Result<void> GroupStages() {
    auto lookups = Lookups();
    if (!lookups) return errors::Fail(lookups.error());
    if (!*lookups) return BadLookups();
    bool after_group = false;
    for (const auto& element : **lookups) {
      // Tested before the flag is set, so the group element itself is not emitted as a join. [P,
      // {"$group": G}, J] yields the group stage for G, then a join for J.
      if (after_group) plan.stages.push_back(Stage("$lookup", element));
      if (auto g = element.find("$group"); g != element.end()) {
        plan.stages.push_back(Stage("$group", *g));
        after_group = true;
      }
    }
    return {};
  }

  // Step T: the "withCount" count, then sort, skip and limit.
  errors::Result<void> Tail() {
    if (auto wc = query.find("withCount"); wc != query.end()) {
      if (!wc->is_boolean()) return Fail("withCount格式不正确");
      // The copy is taken before sort, skip and limit are added, so the count covers all pages: 95
      // matching documents count as 95 even with a limit of 10.
      if (wc->get<bool>()) plan.count_stages = plan.stages;
    }
    if (auto sort = query.find("sort"); sort == query.end()) {
      // A default order keeps pages stable between calls. A "sort" that is present but empty gives
      // no sort stage.
      plan.stages.push_back(Stage("$sort", {{"_id", 1}}));
    } else if (sort->is_object() && !sort->empty()) {
      if (auto id = sort->find("id"); id != sort->end()) {
        Document order = std::move(*id);
        sort->erase(id);
        (*sort)["_id"] = std::move(order);
      }
      plan.stages.push_back(Stage("$sort", *sort));
    }
    // Skip has to precede limit: skip 20 and limit 10 return documents 21 to 30, whereas limiting
    // first would leave nothing to skip into.
    for (std::string_view key : {"skip", "limit"}) {
      if (auto it = query.find(key); it != query.end()) {
        plan.stages.push_back(Stage(std::string("$") + std::string(key), *it));
      }
    }
    return {};
  }

  // "withoutBody": true when the count of the stages so far is the answer.
  errors::Result<bool> CountOnly() {
    auto wb = query.find("withoutBody");
    if (wb == query.end()) return false;
    if (!wb->is_boolean()) return Fail("withoutBody格式不正确");
    plan.count_only = wb->get<bool>();
    return plan.count_only;
  }

  // Step P: the projection.
  void Projection() {
    if (auto project = query.find("project"); project != query.end()) {
      if (project->is_object()) {
        // On a name clash the value from projectMap replaces the query's own.
        for (const auto& [key, value] : projectMap.items()) (*project)[key] = value;
      }
      plan.stages.push_back(Stage("$project", *project));
    } else if (!projectMap.empty()) {
      plan.stages.push_back(Stage("$project", projectMap));
    }
  }

  // A projection element's object becomes the projection; other elements are joins.
  errors::Result<void> JoinOrProject(const Document& element) {
    if (auto p = element.find("$project"); p != element.end()) {
      if (!p->is_object()) return BadProject();
      // Replaces the whole map. The "groupFields" names survive because PrepareGroup has already
      // merged them into a leading "$project".
      projectMap = *p;
    } else {
      plan.stages.push_back(Stage("$lookup", element));
    }
    return {};
  }
};

// Leaves the calling function with the error when a step fails. The do/while wrapper makes it a
// single statement, so it can follow an unbraced `if`.
#define QUILLET_TRY(expr)                                       \
  do {                                                          \
    if (auto r_ = (expr); !r_) return errors::Fail(r_.error()); \
  } while (0)

}  // namespace

errors::Result<Document> RemoveEmptyOrNilArray(Document& data) {
  // Checked up front because Clean returns no value both here and for an object that merely lost
  // its members. {"$in": []} gives the marker, while {"a": {"$in": []}} gives {}.
  if (HoldsEmptyIn(data)) return Document(std::string(kDropMarker));
  auto r = Clean(data, 0);
  if (!r) return errors::Fail(r.error());
  return r->value_or(Document::object());
}

errors::Result<FilterPlan> BuildFilterOld(Document& query) {
  Translation t{query};
  QUILLET_TRY(t.PrepareGroup());
  auto lookups = t.Lookups();
  if (!lookups) return errors::Fail(lookups.error());
  if (*lookups) {
    // Elements ahead of the group become joins or the projection before any match stage is added;
    // those behind it are left to GroupStages.
    for (const auto& element : **lookups) {
      if (element.contains("$group")) {
        t.hasGroup = true;
        break;
      }
      QUILLET_TRY(t.JoinOrProject(element));
    }
  }
  QUILLET_TRY(t.MatchStages(t.hasGroup));
  if (t.hasGroup) QUILLET_TRY(t.GroupStages());
  QUILLET_TRY(t.Tail());
  // Tail has already run, so the stages counted here include sort, skip and limit.
  auto count_only = t.CountOnly();
  if (!count_only) return errors::Fail(count_only.error());
  // The explicit move is needed because returning a member of a local object would otherwise copy
  // it.
  if (*count_only) return std::move(t.plan);
  t.Projection();
  return std::move(t.plan);
}

errors::Result<FilterPlan> BuildFilterLimitOld(Document& query) {
  Translation t{query};
  QUILLET_TRY(t.PrepareGroup());
  if (IsTrue(query, "hasForeignKey")) {
    Document joins = Document::array();
    if (auto list = query.find("queryLookupList"); list != query.end() && list->is_array()) {
      for (const auto& element : *list) joins.push_back(Stage("$lookup", element));
    }
    // With join J and match M, "sortFirst" gives M, J; without it the order is J, M, which lets
    // conditions use joined fields.
    const bool sort_first = IsTrue(query, "sortFirst");
    if (sort_first) QUILLET_TRY(t.MatchStages(false));
    for (auto& join : joins) t.plan.stages.push_back(std::move(join));
    if (!sort_first) QUILLET_TRY(t.MatchStages(false));
  } else {
    QUILLET_TRY(t.MatchStages(false));
  }
  // Decided before grouping and paging, so this count covers the matched documents alone.
  auto count_only = t.CountOnly();
  if (!count_only) return errors::Fail(count_only.error());
  if (*count_only) return std::move(t.plan);

  // Fetched after MatchStages, which erases empty entries from the filter this pointer leads into.
  auto lookups = t.Lookups();
  if (!lookups) return errors::Fail(lookups.error());
  if (*lookups) {
    for (const auto& element : **lookups) t.hasGroup = t.hasGroup || element.contains("$group");
  }
  if (t.hasGroup) QUILLET_TRY(t.GroupStages());
  QUILLET_TRY(t.Tail());
  if (*lookups) {
    // Runs after Tail, so only the documents of the page are joined. It stops at the group because
    // GroupStages has already emitted what follows.
    for (const auto& element : **lookups) {
      if (element.contains("$group")) break;
      QUILLET_TRY(t.JoinOrProject(element));
    }
  }
  t.Projection();
  return std::move(t.plan);
}

errors::Result<int64_t> RunFilterPlan(const context::Context& ctx, const Collection& col,
                                      std::vector<Document>& result, const FilterPlan& plan) {
  int64_t count = 0;
  if (plan.count_stages) {
    auto n = FindCount(ctx, col, *plan.count_stages);
    if (!n) return errors::Fail(n.error());
    count = *n;
  }
  // The count of `stages` replaces any "withCount" figure taken above.
  if (plan.count_only) return FindCount(ctx, col, plan.stages);
  if (auto r = FindPipeline(ctx, col, result, plan.stages); !r) return errors::Fail(r.error());
  return count;
}

errors::Result<int64_t> FindFilterOld(const context::Context& ctx, const Collection& col,
                                      std::vector<Document>& result, Document& query) {
  auto plan = BuildFilterOld(query);
  // A query that cannot be translated returns before the store is contacted, leaving `result` as
  // it was.
  if (!plan) return errors::Fail(plan.error());
  return RunFilterPlan(ctx, col, result, *plan);
}

errors::Result<int64_t> FindFilterLimitOld(const context::Context& ctx, const Collection& col,
                                           std::vector<Document>& result, Document& query) {
  auto plan = BuildFilterLimitOld(query);
  if (!plan) return errors::Fail(plan.error());
  return RunFilterPlan(ctx, col, result, *plan);
}

}  // namespace service::mongodb
