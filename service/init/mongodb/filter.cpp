#include "service/init/mongodb/filter.h"

#include <string>

#include "service/init/mongodb/operations.h"

namespace service::mongodb {
namespace {

constexpr std::string_view kLookups = "$lookups";
// Values nested deeper than this are left as they are: the store refuses them anyway, and the
// bound keeps the cleaning's recursion shallow whatever the input.
constexpr int kMaxDepth = 200;

std::unexpected<errors::Error> Fail(std::string_view text) {
  return errors::Fail(errors::New(std::string(text)));
}
std::unexpected<errors::Error> BadLookups() { return Fail("$lookups的值数据格式不正确"); }
std::unexpected<errors::Error> BadProject() {
  return Fail(fmt::format("{}的关联查询时内部project格式错误，不是bson.M", kLookups));
}

json::Value Stage(std::string_view op, json::Value value) {
  json::Value stage = json::Value::object();
  stage[std::string(op)] = std::move(value);
  return stage;
}

bool IsDropMarker(const json::Value& v) {
  return v.is_string() && v.get_ref<const std::string&>() == kDropMarker;
}

std::string IdSuffix(const std::string& key) {
  if (key.size() >= 2 && key.ends_with("Id")) return key.substr(0, key.size() - 2) + "._id";
  return key;
}
std::string NestedKey(const std::string& key) { return key == "id" ? "_id" : IdSuffix(key); }
std::string TopLevelKey(const std::string& key) {
  if (key == "requestId" || key == "value.bpmnProcessId") return key;
  return IdSuffix(key);
}

bool IsTrue(const json::Value& query, std::string_view key) {
  auto it = query.find(key);
  return it != query.end() && it->is_boolean() && it->get<bool>();
}

json::Value Clean(json::Value& data, int depth) {
  if (depth > kMaxDepth) return data;
  if (data.is_object()) {
    if (auto in = data.find("$in");
        in != data.end() && (in->is_null() || (in->is_array() && in->empty()))) {
      return std::string(kDropMarker);
    }
    json::Value cleaned = json::Value::object();
    for (auto& [key, value] : data.items()) {
      if (key == "$in") {
        cleaned[key] = value;
        continue;
      }
      json::Value r = Clean(value, depth + 1);
      if (IsDropMarker(r)) continue;
      if (r.is_array() && r.empty() && key.starts_with('$')) continue;
      cleaned[NestedKey(key)] = std::move(r);
    }
    data = std::move(cleaned);
    return data;
  }
  if (data.is_array()) {
    json::Value out = json::Value::array();
    for (auto& element : data) {
      const bool was_object = element.is_object();
      json::Value r = Clean(element, depth + 1);
      if (r.is_object() && r.empty()) continue;
      // An element condition that can never hold leaves the list, as it would at any depth.
      if (was_object && IsDropMarker(r)) continue;
      out.push_back(std::move(r));
    }
    return out;
  }
  return data;
}

// The working values of one translation.
struct Translation {
  explicit Translation(json::Value& q) : query(q) {}

  json::Value& query;
  json::Value projectMap = json::Value::object();
  bool hasGroup = false;
  FilterPlan plan;

  json::Value* Filter() {
    auto it = query.find("filter");
    return it != query.end() && it->is_object() ? &*it : nullptr;
  }
  // The filter's "$lookups": nullptr when absent; an error when it is not an array of objects.
  errors::Result<json::Value*> Lookups() {
    json::Value* filter = Filter();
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
    if (f == query.end()) return {};
    if (!f->is_object()) return Fail("filter格式不正确");
    json::Value group = json::Value::object();
    bool has_fields = false;
    if (auto gf = query.find("groupFields"); gf != query.end() && gf->is_object()) {
      for (const auto& [key, value] : gf->items()) projectMap[key] = 1;
      group = std::move(*gf);
      query.erase("groupFields");
      has_fields = true;
    }
    if (auto gb = query.find("groupBy"); gb != query.end() && gb->is_object()) {
      group["_id"] = std::move(*gb);
      query["group"] = group;
      query.erase("groupBy");
    } else if (has_fields) {
      group["_id"] = nullptr;
      query["group"] = group;
      query.erase("groupBy");
    }
    auto g = query.find("group");
    if (g == query.end() || !g->is_object()) return {};
    json::Value groupValue = std::move(*g);
    query.erase("group");
    groupValue.erase("id");

    json::Value& filter = query["filter"];
    json::Value list = json::Value::array();
    auto lookups = filter.find(kLookups);
    if (lookups != filter.end() && lookups->is_array() && !lookups->empty()) {
      json::Value& first = (*lookups)[0];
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
      list.push_back(Stage("$project", projectMap));
      list.push_back(Stage("$group", std::move(groupValue)));
    }
    filter[std::string(kLookups)] = std::move(list);
    return {};
  }

  // Step M: one match stage per filter entry ("$lookup" entries become join stages in place).
  void MatchStages(bool model_is_group) {
    json::Value* filter = Filter();
    if (!filter) return;
    for (auto it = filter->begin(); it != filter->end();) {
      const std::string key = it.key();
      json::Value& value = it.value();
      if (key == "$lookup") {
        plan.stages.push_back(Stage("$lookup", value));
        ++it;
        continue;
      }
      if (key == kLookups) {
        ++it;
        continue;
      }
      if (value.is_object() && value.empty()) {
        it = filter->erase(it);
        continue;
      }
      std::string k = key == "id"                            ? "_id"
                      : (model_is_group && key == "modelId") ? "model"
                                                             : TopLevelKey(key);
      json::Value r = Clean(value, 1);
      ++it;
      if ((k == "$or" || k == "$and" || k == "$nor") && r.is_array() && r.empty()) continue;
      // A condition that can never hold must match nothing, not vanish and widen the query.
      if (IsDropMarker(r)) r = {{"$in", json::Value::array()}};
      json::Value match = json::Value::object();
      match[k] = std::move(r);
      plan.stages.push_back(Stage("$match", std::move(match)));
    }
  }

  // Step G: the group stage and the joins named after the group element.
  errors::Result<void> GroupStages() {
    auto lookups = Lookups();
    if (!lookups) return errors::Fail(lookups.error());
    if (!*lookups) return BadLookups();
    bool after_group = false;
    for (const auto& element : **lookups) {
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
      if (wc->get<bool>()) plan.count_stages = plan.stages;
    }
    if (auto sort = query.find("sort"); sort == query.end()) {
      plan.stages.push_back(Stage("$sort", {{"_id", 1}}));
    } else if (sort->is_object() && !sort->empty()) {
      if (auto id = sort->find("id"); id != sort->end()) {
        json::Value order = std::move(*id);
        sort->erase(id);
        (*sort)["_id"] = std::move(order);
      }
      plan.stages.push_back(Stage("$sort", *sort));
    }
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
        for (const auto& [key, value] : projectMap.items()) (*project)[key] = value;
      }
      plan.stages.push_back(Stage("$project", *project));
    } else if (!projectMap.empty()) {
      plan.stages.push_back(Stage("$project", projectMap));
    }
  }

  // A projection element's object becomes the projection; other elements are joins.
  errors::Result<void> JoinOrProject(const json::Value& element) {
    if (auto p = element.find("$project"); p != element.end()) {
      if (!p->is_object()) return BadProject();
      projectMap = *p;
    } else {
      plan.stages.push_back(Stage("$lookup", element));
    }
    return {};
  }
};

#define QUILLET_TRY(expr)                                       \
  do {                                                          \
    if (auto r_ = (expr); !r_) return errors::Fail(r_.error()); \
  } while (0)

}  // namespace

json::Value RemoveEmptyOrNilArray(json::Value& data) { return Clean(data, 0); }

errors::Result<FilterPlan> BuildFilterOld(json::Value& query) {
  Translation t{query};
  QUILLET_TRY(t.PrepareGroup());
  auto lookups = t.Lookups();
  if (!lookups) return errors::Fail(lookups.error());
  if (*lookups) {
    for (const auto& element : **lookups) {
      if (element.contains("$group")) {
        t.hasGroup = true;
        break;
      }
      QUILLET_TRY(t.JoinOrProject(element));
    }
  }
  t.MatchStages(t.hasGroup);
  if (t.hasGroup) QUILLET_TRY(t.GroupStages());
  QUILLET_TRY(t.Tail());
  auto count_only = t.CountOnly();
  if (!count_only) return errors::Fail(count_only.error());
  if (*count_only) return std::move(t.plan);
  t.Projection();
  return std::move(t.plan);
}

errors::Result<FilterPlan> BuildFilterLimitOld(json::Value& query) {
  Translation t{query};
  QUILLET_TRY(t.PrepareGroup());
  if (IsTrue(query, "hasForeignKey")) {
    json::Value joins = json::Value::array();
    if (auto list = query.find("queryLookupList"); list != query.end() && list->is_array()) {
      for (const auto& element : *list) joins.push_back(Stage("$lookup", element));
    }
    const bool sort_first = IsTrue(query, "sortFirst");
    if (sort_first) t.MatchStages(false);
    for (auto& join : joins) t.plan.stages.push_back(std::move(join));
    if (!sort_first) t.MatchStages(false);
  } else {
    t.MatchStages(false);
  }
  auto count_only = t.CountOnly();
  if (!count_only) return errors::Fail(count_only.error());
  if (*count_only) return std::move(t.plan);

  auto lookups = t.Lookups();
  if (!lookups) return errors::Fail(lookups.error());
  if (*lookups) {
    for (const auto& element : **lookups) t.hasGroup = t.hasGroup || element.contains("$group");
  }
  if (t.hasGroup) QUILLET_TRY(t.GroupStages());
  QUILLET_TRY(t.Tail());
  if (*lookups) {
    for (const auto& element : **lookups) {
      if (element.contains("$group")) break;
      QUILLET_TRY(t.JoinOrProject(element));
    }
  }
  t.Projection();
  return std::move(t.plan);
}

errors::Result<int64_t> RunFilterPlan(const context::Context& ctx, const Collection& col,
                                      std::vector<json::Value>& result, const FilterPlan& plan) {
  int64_t count = 0;
  if (plan.count_stages) {
    auto n = FindCount(ctx, col, *plan.count_stages);
    if (!n) return errors::Fail(n.error());
    count = *n;
  }
  if (plan.count_only) return FindCount(ctx, col, plan.stages);
  if (auto r = FindPipeline(ctx, col, result, plan.stages); !r) return errors::Fail(r.error());
  return count;
}

errors::Result<int64_t> FindFilterOld(const context::Context& ctx, const Collection& col,
                                      std::vector<json::Value>& result, json::Value& query) {
  auto plan = BuildFilterOld(query);
  if (!plan) return errors::Fail(plan.error());
  return RunFilterPlan(ctx, col, result, *plan);
}

errors::Result<int64_t> FindFilterLimitOld(const context::Context& ctx, const Collection& col,
                                           std::vector<json::Value>& result, json::Value& query) {
  auto plan = BuildFilterLimitOld(query);
  if (!plan) return errors::Fail(plan.error());
  return RunFilterPlan(ctx, col, result, *plan);
}

}  // namespace service::mongodb
