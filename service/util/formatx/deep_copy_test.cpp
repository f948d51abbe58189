/*
 * Checks that editing a copied tree, even deep inside nested arrays and objects, leaves the source
 * unchanged, for both the sorted and the ordered tree type.
 */
#include "service/util/formatx/deep_copy.h"

#include <gtest/gtest.h>

namespace service::formatx {

TEST(DeepCopy, ChangingTheCopyLeavesTheOriginal) {
  json::Value original = {{"filter", {{"a", {{"$in", {1, 2}}}}}}, {"list", {{{"x", 1}}}}, {"n", 3}};
  json::Value copy = DeepCopy(original);
  EXPECT_EQ(copy, original);
  copy["filter"]["a"]["$in"].push_back(3);
  copy["list"][0]["x"] = 2;
  EXPECT_EQ(original["filter"]["a"]["$in"].size(), 2u);
  EXPECT_EQ(original["list"][0]["x"], 1);
}

TEST(DeepCopy, OrderedTreesKeepTheirOrder) {
  json::OrderedValue original = {{"sort", {{"b", -1}, {"a", 1}}}};
  json::OrderedValue copy = DeepCopy(original);
  // "b" was written first; a tree sorted by key would begin with "a".
  EXPECT_EQ(copy["sort"].begin().key(), "b");
  copy["sort"]["b"] = 1;
  EXPECT_EQ(original["sort"]["b"], -1);
}

}  // namespace service::formatx
