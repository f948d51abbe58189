/*
 * Converts between QueryOption and its JSON object by walking three tables, one per kind of value,
 * that tie each key to a member. Both directions use the same tables, so a new field of these
 * kinds needs one table entry to be read and written alike. An unset optional stands for an absent
 * key; keys outside the tables are ignored on reading and so do not survive a round trip.
 */
#include "service/init/mongodb/query_option.h"

#include <string_view>

#include "service/init/mongodb/bson.h"

namespace service::mongodb {
namespace {

// One field of the record: its key and how it is read and written.
template <class T>
struct Field {
  std::string_view key;
  // Pointer to member, applied as `q.*(f.member)`, so one loop serves every field of type T.
  std::optional<T> QueryOption::*member;
};

constexpr Field<int64_t> kIntegers[] = {{"limit", &QueryOption::Limit},
                                        {"skip", &QueryOption::Skip}};
constexpr Field<bool> kBooleans[] = {{"withCount", &QueryOption::WithCount},
                                     {"withoutBody", &QueryOption::WithoutBody},
                                     {"hasForeignKey", &QueryOption::HasForeignKey},
                                     {"sortFirst", &QueryOption::SortFirst}};
constexpr Field<json::Value> kTrees[] = {
    {"sort", &QueryOption::Sort},         {"filter", &QueryOption::Filter},
    {"project", &QueryOption::Project},   {"groupFields", &QueryOption::GroupFields},
    {"groupBy", &QueryOption::GroupBy},   {"queryLookupList", &QueryOption::QueryLookupList},
    {"pipeline", &QueryOption::Pipeline},
};

}  // namespace

json::Value ToJSON(const QueryOption& q) {
  json::Value out = json::Value::object();
  auto put = [&](const auto& fields) {
    for (const auto& f : fields) {
      // Tests whether the optional is set, not the value in it: a "withCount" of false or a
      // "limit" of 0 is still written.
      if (const auto& v = q.*(f.member)) out[std::string(f.key)] = *v;
    }
  };
  put(kIntegers);
  put(kBooleans);
  put(kTrees);
  return out;
}

errors::Result<QueryOption> QueryOptionFromJSON(const json::Value& object) {
  if (!object.is_object()) return errors::Fail("query must be a JSON object");
  QueryOption q;
  auto bad = [](std::string_view key) {
    return errors::Fail(fmt::format("query key \"{}\" has the wrong kind of value", key));
  };
  for (const auto& f : kIntegers) {
    const json::Value* v = json::FindMemberFold(object, f.key);
    if (!v || v->is_null()) continue;
    auto n = IntegerOf(*v);
    if (!n) return bad(f.key);
    q.*(f.member) = *n;
  }
  for (const auto& f : kBooleans) {
    const json::Value* v = json::FindMemberFold(object, f.key);
    if (!v || v->is_null()) continue;
    // No coercion: "withCount": 1 fails the whole call, while null counts as absent.
    if (!v->is_boolean()) return bad(f.key);
    q.*(f.member) = v->get<bool>();
  }
  for (const auto& f : kTrees) {
    const json::Value* v = json::FindMemberFold(object, f.key);
    // Trees are copied whatever their kind, so "sort": 5 is accepted here.
    if (v && !v->is_null()) q.*(f.member) = *v;
  }
  return q;
}

}  // namespace service::mongodb
