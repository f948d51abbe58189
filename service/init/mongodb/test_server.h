// Test support: a client on the MongoDB-wire test server started by the test script, and a
// freshly emptied database per test. Tests skip when QUILLET_MONGO_URI is unset.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/init/mongodb/client.h"

namespace service::mongodb::testing {

// The test server's client, or nullptr when the test script did not start one.
inline std::shared_ptr<Client> ServerClient() {
  const char* uri = std::getenv("QUILLET_MONGO_URI");
  if (!uri || !*uri) return nullptr;
  static std::shared_ptr<Client> client = [&] {
    auto c = Client::Open(uri, std::nullopt);
    return c ? *c : nullptr;
  }();
  return client;
}

// A fixture whose `db` is a database named after the test, emptied of `collections` first.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = ServerClient();
    if (!client) GTEST_SKIP() << "QUILLET_MONGO_URI is not set (the test script starts the server)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_name = std::string("t_") + info->test_suite_name() + "_" + info->name();
    for (auto& c : db_name) {
      if (c == '/' || c == '.') c = '_';
    }
  }
  // The named collection of the test's database, dropped first.
  Collection Fresh(const std::string& name) {
    Collection col = client->Database(db_name).Collection(name);
    EXPECT_TRUE(col.Drop(ctx).has_value());
    return col;
  }

  std::shared_ptr<Client> client;
  std::string db_name;
  context::Context ctx = context::Context::Background();
};

}  // namespace service::mongodb::testing
