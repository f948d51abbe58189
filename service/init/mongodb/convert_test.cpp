#include "service/init/mongodb/convert.h"

#include <gtest/gtest.h>

namespace service::mongodb {
namespace {

struct Case {
  const char* in;
  const char* out;
};

void Check(json::Value& (*convert)(json::Value&), std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    json::Value data = json::Value::parse(c.in);
    EXPECT_EQ(convert(data), json::Value::parse(c.out));
    EXPECT_EQ(data, json::Value::parse(c.out)) << "converted in place";
  }
}

TEST(Convert, KeyUnderlineIDTurnsEveryStoreIdIntoApiId) {
  Check(ConvertKeyUnderlineID,
        {
            {R"({"_id":"a","child":{"_id":"b","list":[{"_id":"c"}]}})",
             R"({"id":"a","child":{"id":"b","list":[{"id":"c"}]}})"},
            {R"({"id":"x","_id":"y"})", R"({"id":"y"})"},
            {R"([{"_id":1},[{"_id":2}],"t"])", R"([{"id":1},[{"id":2}],"t"])"},
            {R"("text")", R"("text")"},
            {R"({"_id":{"$oid":"5f1d7a3b9c8e4a0012345678"}})",
             R"({"id":{"$oid":"5f1d7a3b9c8e4a0012345678"}})"},
        });
}

TEST(Convert, KeyIDIsTheInverseAtEveryDepth) {
  Check(ConvertKeyID, {
                          {R"({"id":"x","name":"n"})", R"({"_id":"x","name":"n"})"},
                          {R"({"id":"x","_id":"y"})", R"({"_id":"x"})"},
                          {R"({"id":"a","model":{"id":"m","tags":[{"id":"t"}]}})",
                           R"({"_id":"a","model":{"_id":"m","tags":[{"_id":"t"}]}})"},
                          {R"([{"id":1}])", R"([{"_id":1}])"},
                      });
}

}  // namespace
}  // namespace service::mongodb
