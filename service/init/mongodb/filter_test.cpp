/*
 * Checks, without a store, the pipelines that the two translations build from a query, and the
 * cleaning of empty operator lists they rest on. A table of queries is run through the chosen
 * builder and the resulting plan is compared with expected stages, count stages and the count-only
 * flag, or with an error text. Further tests fix the changes made to the caller's query, the
 * cleaning of single values, the effect of empty lists in both forms, and the refusal of very deep
 * filters. Because the builders modify their argument, every build here starts from a newly made
 * query.
 */
#include "service/init/mongodb/filter.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace service::mongodb {
namespace {

// Consecutive match stages commute (the store applies them as one conjunction) and the form
// does not fix the filter's order, so each run of them is compared as a set.
Document Normalized(Document stages) {
  auto is_match = [](const Document& s) { return s.contains("$match"); };
  // The text of a stage serves as its sort key, so two runs holding the same stages end up in the
  // same sequence whatever order they were built in.
  auto less = [](const Document& a, const Document& b) { return a.dump() < b.dump(); };
  // Works run by run instead of sorting the whole list, since moving a match across a $group,
  // $limit or $lookup would change what the pipeline means. In [match b, match a, sort, limit]
  // only the first two are reordered; at the limit the run is empty and nothing moves.
  for (auto it = stages.begin(); it != stages.end();) {
    auto end = std::find_if_not(it, stages.end(), is_match);
    std::sort(it, end, less);
    // `end` is the stage that closed the run, which keeps its place. It is stepped over unless the
    // list is finished, as going past stages.end() is not allowed.
    it = end == stages.end() ? end : end + 1;
  }
  return stages;
}

// One query with its expected outcome. When `error` is set, `stages` is read as the exact error
// message and the two count members are not looked at.
struct Case {
  const char* name;
  bool limit_first;  // BuildFilterLimitOld instead of BuildFilterOld
  const char* query;
  const char* stages;        // expected pipeline, or the error text
  const char* count_stages;  // expected "withCount" stages, nullptr for none
  // True in the rows whose query sets withoutBody and builds a plan, where the stages serve to
  // count and not to fetch documents.
  bool count_only = false;
  bool error = false;
};

const char kUnit[] = R"({"from":"unit","as":"unit","localField":"unitId","foreignField":"_id"})";

// Rows differ mainly in where joins and counts fall. In the limit-first row with a $group inside
// $lookups, the join on x stands before the group and moves behind the $limit, while the join on y
// stands after it and stays before the $sort. The count stages end before the $sort, so they cover
// y but not x. In the row with a first projection element, the final $project merges three
// sources: n from groupFields, which overrides the caller's 0 with 1, then z from the query and x
// from the element.
const Case kCases[] = {
    // The three worked examples.
    {"example 1", false,
     R"({"filter":{"modelId":"m1","id":{"$in":["a","b"]},"$or":[{"status":{"$in":[]}},{"name":"x"}],"disabled":{}},
         "sort":{"id":-1},"skip":0,"limit":10,"withCount":true})",
     R"([{"$match":{"model._id":"m1"}},{"$match":{"_id":{"$in":["a","b"]}}},{"$match":{"$or":[{"name":"x"}]}},
         {"$sort":{"_id":-1}},{"$skip":0},{"$limit":10}])",
     R"([{"$match":{"model._id":"m1"}},{"$match":{"_id":{"$in":["a","b"]}}},{"$match":{"$or":[{"name":"x"}]}}])"},
    {"example 2", false,
     R"({"filter":{"status":1},"groupBy":{"dept":"$dept"},"groupFields":{"total":{"$sum":1}}})",
     R"([{"$match":{"status":1}},{"$group":{"_id":{"dept":"$dept"},"total":{"$sum":1}}},
         {"$sort":{"_id":1}},{"$project":{"total":1}}])",
     nullptr},
    {"example 3", true,
     R"({"filter":{"model.name":"x","$and":[{"tags":{"$in":[]}}],"$lookups":[{"from":"unit","as":"unit","localField":"unitId","foreignField":"_id"}]},
         "hasForeignKey":true,"queryLookupList":[{"from":"model","as":"model","localField":"model._id","foreignField":"_id"}],
         "sortFirst":false,"sort":{"name":-1},"limit":20})",
     R"([{"$lookup":{"from":"model","as":"model","localField":"model._id","foreignField":"_id"}},
         {"$match":{"model.name":"x"}},{"$sort":{"name":-1}},{"$limit":20},
         {"$lookup":{"from":"unit","as":"unit","localField":"unitId","foreignField":"_id"}}])",
     nullptr},
    // Sorting, paging and the query without filter.
    {"no filter keeps group keys inert", false,
     R"({"limit":5,"project":{"name":1},"groupBy":{"a":"$a"},"groupFields":{"n":{"$sum":1}}})",
     R"([{"$sort":{"_id":1}},{"$limit":5},{"$project":{"name":1}}])", nullptr},
    {"empty sort gives no sort stage", false, R"({"filter":{"a":1},"sort":{}})",
     R"([{"$match":{"a":1}}])", nullptr},
    {"sort of another kind gives no sort stage", true, R"({"filter":{"a":1},"sort":"name"})",
     R"([{"$match":{"a":1}}])", nullptr},
    {"several sort keys", false, R"({"sort":{"name":1,"id":-1}})",
     R"([{"$sort":{"name":1,"_id":-1}}])", nullptr},
    // Filter entries.
    {"empty entry gives no stage", false, R"({"filter":{"a":{},"b":2}})",
     R"([{"$match":{"b":2}},{"$sort":{"_id":1}}])", nullptr},
    {"exemptions at the top level only", false,
     R"({"filter":{"requestId":"r","value.bpmnProcessId":"p","modelId":"m","$or":[{"requestId":"r"},{"id":"i"}]}})",
     R"([{"$match":{"requestId":"r"}},{"$match":{"value.bpmnProcessId":"p"}},{"$match":{"model._id":"m"}},
         {"$match":{"$or":[{"request._id":"r"},{"_id":"i"}]}},{"$sort":{"_id":1}}])",
     nullptr},
    {"$in list passed on unchanged", false, R"({"filter":{"a":{"$in":[{"xId":1,"id":2}]}}})",
     R"([{"$match":{"a":{"$in":[{"xId":1,"id":2}]}}},{"$sort":{"_id":1}}])", nullptr},
    {"nested keys rewritten without exemptions", false,
     R"({"filter":{"value":{"requestId":"r","id":"i","$ne":[]}}})",
     R"([{"$match":{"value":{"request._id":"r","_id":"i"}}},{"$sort":{"_id":1}}])", nullptr},
    {"array element holding an empty $in leaves the list", false,
     R"({"filter":{"tags":{"$all":[{"$in":[]},"t"]}}})",
     R"([{"$match":{"tags":{"$all":["t"]}}},{"$sort":{"_id":1}}])", nullptr},
    {"$lookup entry joins before the matches", false,
     R"({"filter":{"b":2,"$lookup":{"from":"unit","as":"u"},"$and":[{"u.name":"x"}]}})",
     R"([{"$lookup":{"from":"unit","as":"u"}},{"$match":{"b":2}},{"$match":{"$and":[{"u.name":"x"}]}},
         {"$sort":{"_id":1}}])",
     nullptr},
    {"$lookup entry joins before the matches, limit-first", true,
     R"({"filter":{"$and":[{"u.name":"x"}],"$lookup":{"from":"unit","as":"u"}}})",
     R"([{"$lookup":{"from":"unit","as":"u"}},{"$match":{"$and":[{"u.name":"x"}]}},{"$sort":{"_id":1}}])",
     nullptr},
    {"several sort keys keep the order written", false,
     R"({"sort":{"priority":-1,"createTime":-1},"filter":{"value":{"b":1,"a":2}}})",
     R"([{"$match":{"value":{"b":1,"a":2}}},{"$sort":{"priority":-1,"createTime":-1}}])", nullptr},
    // Counting.
    {"withoutBody counts the page", false,
     R"({"filter":{"a":1},"skip":1,"limit":2,"withoutBody":true,"project":{"a":1}})",
     R"([{"$match":{"a":1}},{"$sort":{"_id":1}},{"$skip":1},{"$limit":2}])", nullptr, true},
    {"withoutBody with withCount", false,
     R"({"filter":{"a":1},"limit":2,"withoutBody":true,"withCount":true})",
     R"([{"$match":{"a":1}},{"$sort":{"_id":1}},{"$limit":2}])", R"([{"$match":{"a":1}}])", true},
    {"withoutBody of the limit-first form counts the filter only", true,
     R"({"filter":{"a":1,"$lookups":"ignored"},"limit":2,"withoutBody":true,"withCount":"ignored"})",
     R"([{"$match":{"a":1}}])", nullptr, true},
    {"withCount of the limit-first form covers the joins after the group", true,
     R"({"filter":{"a":1,"$lookups":[{"from":"x","as":"x"},{"$group":{"_id":"$k","n":{"$sum":1}}},{"from":"y","as":"y"}]},
         "sort":{"n":-1},"limit":2,"withCount":true})",
     R"([{"$match":{"a":1}},{"$group":{"_id":"$k","n":{"$sum":1}}},{"$lookup":{"from":"y","as":"y"}},
         {"$sort":{"n":-1}},{"$limit":2},{"$lookup":{"from":"x","as":"x"}}])",
     R"([{"$match":{"a":1}},{"$group":{"_id":"$k","n":{"$sum":1}}},{"$lookup":{"from":"y","as":"y"}}])"},
    {"sortFirst puts the matches before the filter joins", true,
     R"({"filter":{"a":1},"hasForeignKey":true,"sortFirst":true,"queryLookupList":[{"from":"m","as":"m"}]})",
     R"([{"$match":{"a":1}},{"$lookup":{"from":"m","as":"m"}},{"$sort":{"_id":1}}])", nullptr},
    {"hasForeignKey of another kind joins nothing", true,
     R"({"filter":{"a":1},"hasForeignKey":"yes","queryLookupList":[{"from":"m","as":"m"}]})",
     R"([{"$match":{"a":1}},{"$sort":{"_id":1}}])", nullptr},
    // Groups.
    {"group without groupBy is one group", false, R"({"filter":{},"groupFields":{"n":{"$sum":1}}})",
     R"([{"$group":{"_id":null,"n":{"$sum":1}}},{"$sort":{"_id":1}},{"$project":{"n":1}}])",
     nullptr},
    {"group takes the place of a first join", false,
     R"({"filter":{"$lookups":[{"from":"a","as":"a"},{"from":"b","as":"b"}]},"groupBy":{"k":"$k"},"groupFields":{"n":{"$sum":1}}})",
     R"([{"$group":{"_id":{"k":"$k"},"n":{"$sum":1}}},{"$lookup":{"from":"b","as":"b"}},{"$sort":{"_id":1}},{"$project":{"n":1}}])",
     nullptr},
    {"group after a first projection element", false,
     R"({"filter":{"modelId":"m","$lookups":[{"$project":{"x":1}},{"from":"b","as":"b"}]},"groupBy":{"k":"$k"},"groupFields":{"n":{"$sum":1}},"project":{"n":0,"z":1}})",
     R"([{"$match":{"model":"m"}},{"$group":{"_id":{"k":"$k"},"n":{"$sum":1}}},{"$lookup":{"from":"b","as":"b"}},
         {"$sort":{"_id":1}},{"$project":{"n":1,"z":1,"x":1}}])",
     nullptr},
    {"group with empty $lookups", false,
     R"({"filter":{"a":1,"$lookups":[]},"groupBy":{"k":"$k"},"group":{"ignored":1}})",
     R"([{"$match":{"a":1}},{"$group":{"_id":{"k":"$k"}}},{"$sort":{"_id":1}}])", nullptr},
    {"caller's group without id", true,
     R"({"filter":{"modelId":"m"},"group":{"_id":"$k","id":"dropped","n":{"$sum":1}}})",
     R"([{"$match":{"model._id":"m"}},{"$group":{"_id":"$k","n":{"$sum":1}}},{"$sort":{"_id":1}}])",
     nullptr},
    {"joins before and after the page", true,
     R"({"filter":{"$lookups":[{"from":"a","as":"a"},{"$project":{"p":1}}]},"limit":1})",
     R"([{"$sort":{"_id":1}},{"$limit":1},{"$lookup":{"from":"a","as":"a"}},{"$project":{"p":1}}])",
     nullptr},
    {"joins before the filter", false,
     R"({"filter":{"b":1,"$lookups":[{"from":"a","as":"a"},{"$project":{"p":1}}]}})",
     R"([{"$lookup":{"from":"a","as":"a"}},{"$match":{"b":1}},{"$sort":{"_id":1}},{"$project":{"p":1}}])",
     nullptr},
    // Errors.
    {"filter of another kind", false, R"({"filter":[1]})", "filter格式不正确", nullptr, false,
     true},
    {"withCount of another kind", false, R"({"filter":{"a":1},"withCount":"yes"})",
     "withCount格式不正确", nullptr, false, true},
    {"withCount of another kind, limit-first", true, R"({"withCount":1})", "withCount格式不正确",
     nullptr, false, true},
    {"withoutBody of another kind", true, R"({"withoutBody":"yes"})", "withoutBody格式不正确",
     nullptr, false, true},
    {"$lookups of another kind", false, R"({"filter":{"$lookups":{"from":"a"}}})",
     "$lookups的值数据格式不正确", nullptr, false, true},
    {"$lookups of another kind, limit-first", true, R"({"filter":{"$lookups":"x"}})",
     "$lookups的值数据格式不正确", nullptr, false, true},
    {"$lookups element that is no object", false, R"({"filter":{"$lookups":[{"from":"a"},3]}})",
     "$lookups的值数据格式不正确", nullptr, false, true},
    {"first $lookups element of a group that is no object", true,
     R"({"filter":{"$lookups":["x"]},"groupBy":{"k":1}})", "$lookups的值数据格式不正确", nullptr,
     false, true},
    {"projection element of another kind", false, R"({"filter":{"$lookups":[{"$project":1}]}})",
     "$lookups的关联查询时内部project格式错误，不是bson.M", nullptr, false, true},
    {"projection element of another kind, limit-first", true,
     R"({"filter":{"$lookups":[{"$project":[1]}]}})",
     "$lookups的关联查询时内部project格式错误，不是bson.M", nullptr, false, true},
};

// Runs each row through the builder it names. The ASSERT checks end the whole test at the first
// row that fails them, while the EXPECT checks let the later rows run; the trace names the row in
// either case.
TEST(FilterPlan, BuildsThePipelineOfEachQuery) {
  (void)kUnit;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each row because the builder rewrites the query in place.
    Document query = Document::parse(c.query);
    auto plan = c.limit_first ? BuildFilterLimitOld(query) : BuildFilterOld(query);
    // An error row stops here: the plan holds no value, so the checks further down would have
    // nothing to read.
    if (c.error) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().Message(), c.stages);
      // The error must also carry a stack, so a bare message with the right text is not enough.
      EXPECT_TRUE(plan.error().HasStack());
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    // Both sides are normalised, so only the order inside a run of matches is forgiven; the place
    // of every other stage still has to agree.
    EXPECT_EQ(Normalized(plan->stages), Normalized(Document::parse(c.stages)))
        << plan->stages.dump();
    // Presence is settled first, since the next comparison dereferences the optional. A plan with
    // unexpected count stages fails here too.
    ASSERT_EQ(plan->count_stages.has_value(), c.count_stages != nullptr);
    if (c.count_stages) {
      EXPECT_EQ(Normalized(*plan->count_stages), Normalized(Document::parse(c.count_stages)));
    }
    EXPECT_EQ(plan->count_only, c.count_only);
  }
}

// Pins the side effects on the caller's query, so anyone who needs the original has to copy it
// before building. The empty entry `a` is gone, xId has become x._id and the sort key id has
// become _id. groupBy and groupFields have left the query and come back inside the filter's
// $lookups, as a projection of n followed by the $group stage.
TEST(FilterPlan, ChangesTheQueryItIsGiven) {
  Document query = Document::parse(
      R"({"filter":{"a":{},"b":{"xId":1}},"groupBy":{"k":1},"groupFields":{"n":{"$sum":1}},"sort":{"id":1}})");
  ASSERT_TRUE(BuildFilterOld(query).has_value());
  EXPECT_EQ(query, Document::parse(
                       R"({"filter":{"b":{"x._id":1},"$lookups":[{"$project":{"n":1}},
                           {"$group":{"_id":{"k":1},"n":{"$sum":1}}}]},"sort":{"_id":1}})"));
}

// An object whose $in is empty or null turns into a marker text as a whole, even with other
// members beside it. Here it shows because the value has no parent; one level down,
// {"a":{"$in":[]},"b":1} loses the entry `a` and becomes {"b":1}. The logical lists $and, $or and
// $nor disappear once nothing is left in them, but an ordinary empty list such as `c` stays. Key
// rewriting replaces a trailing Id, so userId gives user._id and a bare Id gives ._id, while the
// contents of a filled $in are not touched.
TEST(RemoveEmptyOrNilArray, CleansValues) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"$in":[]})", R"("dropBadValueEmptyArray")"},
      {R"({"$in":null,"a":1})", R"("dropBadValueEmptyArray")"},
      {R"({"$in":[{"aId":1}]})", R"({"$in":[{"aId":1}]})"},
      {R"({"a":{"$in":[]},"b":1})", R"({"b":1})"},
      {R"({"$and":[{"a":{"$in":[]}}],"$or":[{"a":{"$in":null}}],"$nor":[{}],"c":[]})",
       R"({"c":[]})"},
      {R"({"a":{"$nin":[]}})", R"({})"},
      {R"({"id":1,"userId":2,"Id":3})", R"({"_id":1,"user._id":2,"._id":3})"},
      {R"([{},{"a":{"$in":null}},1,"t"])", R"([1,"t"])"},
      {R"("text")", R"("text")"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    Document data = Document::parse(in);
    auto cleaned = RemoveEmptyOrNilArray(data);
    ASSERT_TRUE(cleaned);
    // The result is taken from the returned value, since cleaning can replace an object with a
    // text.
    EXPECT_EQ(*cleaned, Document::parse(out));
  }
}

// An empty or null operator list restricts nothing, nested or at the top level; what loses all
// its members goes with them. The match stage each filter gives, or none.
TEST(FilterPlan, EmptyListsRestrictNothing) {
  // $in and $nin differ when they have neighbours. An empty $in takes its whole condition along,
  // so {"$in":null,"$ne":1} leaves nothing, while an empty $nin drops only itself and
  // {"$nin":null,"$gt":1} keeps the $gt. Removal also travels upwards: in
  // {"v":{"w":{"$not":{"$in":[]}},"x":1}} the $not is emptied, then `w` goes, and `v` survives
  // only because of `x`.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"$or":[{"a":{"$in":[]}},{"name":"x"}]})", R"({"$or":[{"name":"x"}]})"},
      {R"({"$or":[{"a":{"$in":[]}},{"a":{"$in":null}}]})", nullptr},
      {R"({"$and":[{"a":{"$in":null}}]})", nullptr},
      {R"({"$and":[{"tags":{"$all":[]}}]})", nullptr},
      {R"({"$and":[{"a":{"$nin":[]}},{"b":1}]})", R"({"$and":[{"b":1}]})"},
      {R"({"$nor":[{"a":{"$in":[]}},{"b":1}]})", R"({"$nor":[{"b":1}]})"},
      {R"({"$or":[{"$and":[{"a":{"$in":[]}}]},{"b":1}]})", R"({"$or":[{"b":1}]})"},
      {R"({"$or":[{},{"b":1}]})", R"({"$or":[{"b":1}]})"},
      {R"({"$nor":[]})", nullptr},
      {R"({"status":{"$in":[]}})", nullptr},
      {R"({"status":{"$in":null}})", nullptr},
      {R"({"typeId":{"$in":null,"$ne":1}})", nullptr},
      {R"({"status":{"$nin":[]}})", nullptr},
      {R"({"status":{"$nin":null,"$gt":1}})", R"({"status":{"$gt":1}})"},
      {R"({"tags":{"$all":null}})", nullptr},
      {R"({"a":{"$not":{"$in":[]}}})", nullptr},
      {R"({"a":{"$not":{"$nin":[]}}})", nullptr},
      {R"({"a":{"$elemMatch":{"b":{"$in":[]}}}})", nullptr},
      {R"({"v":{"w":{"$not":{"$in":[]}},"x":1}})", R"({"v":{"x":1}})"},
  };
  for (const auto& [filter, match] : cases) {
    SCOPED_TRACE(filter);
    // These filters hold no joins or groups, so both forms have to produce the same plan. The
    // query is rebuilt for each of them, as the first build changes it.
    for (auto build : {BuildFilterOld, BuildFilterLimitOld}) {
      Document query = {{"filter", Document::parse(filter)}, {"limit", 5}};
      auto plan = build(query);
      ASSERT_TRUE(plan.has_value()) << plan.error().Message();
      Document want = Document::array();
      // A null `match` means no $match stage at all, not a $match with an empty object.
      if (match) want.push_back({{"$match", Document::parse(match)}});
      // The query names no sort, so the default by _id is expected. It and the limit must remain
      // even when the filter vanishes.
      want.push_back({{"$sort", {{"_id", 1}}}});
      want.push_back({{"$limit", 5}});
      // Each filter has a single top-level entry and so gives at most one match; the stages can be
      // compared directly, without normalising.
      EXPECT_EQ(plan->stages, want) << plan->stages.dump();
    }
  }
}

// A filter nested far beyond the limit gives an error, not a stack overflow.
TEST(FilterPlan, DeepFiltersAreRefused) {
  // Two shapes are tried, because nesting through plain objects and nesting through operator lists
  // are different paths: "a" adds one object per round, "$or" adds an object and a list.
  for (const char* op : {"a", "$or"}) {
    Document deep = 1;
    // Built from the inside out, with each level moved into the next. Copying would walk the whole
    // tree in every round, and a recursive copy of this depth could itself exhaust the stack.
    for (int i = 0; i < 100000; ++i) {
      Document outer = Document::object();
      if (op[0] == '$') {
        Document list = Document::array();
        list.push_back(std::move(deep));
        outer[op] = std::move(list);
      } else {
        outer[op] = std::move(deep);
      }
      deep = std::move(outer);
    }
    Document query = Document::object();
    query["filter"] = std::move(deep);
    auto plan = BuildFilterOld(query);
    ASSERT_FALSE(plan.has_value());
    // The message must be that of the JSON helper's own depth error, so callers see one text for
    // both.
    EXPECT_EQ(plan.error().Message(), json::TooDeep().Message());
    // Cleaning is called directly on the same query after the failed build and must refuse it as
    // well, so the filter has to be still in there and still too deep.
    auto cleaned = RemoveEmptyOrNilArray(query);
    ASSERT_FALSE(cleaned.has_value());
  }
}

}  // namespace
}  // namespace service::mongodb
