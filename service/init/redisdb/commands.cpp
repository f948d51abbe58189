/*
 * Builds command lines as plain string vectors, name first and key next, without sending or
 * checking anything. The variadic commands grow a fixed head through With or WithPairs, and the
 * two SET forms share AppendExpiry.
 */
#include "service/init/redisdb/commands.h"

namespace service::redisdb::cmd {
namespace {

// Takes the head by value so that it can be extended and returned. An empty `more` leaves the head
// alone, such as {"DEL"}, which Redis rejects for its argument count.
Args With(Args args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Flattens pairs in order: {"HSET", "h"} with {{"f", "1"}} becomes HSET h f 1. A repeated field is
// sent twice, and the later value wins on the server.
Args WithPairs(Args args, const FieldValues& values) {
  for (const auto& [field, value] : values) {
    args.push_back(field);
    args.push_back(value);
  }
  return args;
}

// Appends the expiry of SET: seconds when they are whole, milliseconds otherwise.
void AppendExpiry(Args& args, std::chrono::milliseconds expiration) {
  // 2000 ms becomes EX 2 and 1500 ms becomes PX 1500, so no precision is lost. Callers must pass a
  // positive expiration: 0 would give EX 0, which Redis refuses.
  if (expiration.count() % 1000 == 0) {
    args.insert(args.end(), {"EX", std::to_string(expiration.count() / 1000)});
  } else {
    args.insert(args.end(), {"PX", std::to_string(expiration.count())});
  }
}

}  // namespace

Args Get(const std::string& key) { return {"GET", key}; }
Args HGet(const std::string& key, const std::string& field) { return {"HGET", key, field}; }
Args HMGet(const std::string& key, const std::vector<std::string>& fields) {
  return With({"HMGET", key}, fields);
}
Args Del(const std::vector<std::string>& keys) { return With({"DEL"}, keys); }
Args HDel(const std::string& key, const std::vector<std::string>& fields) {
  return With({"HDEL", key}, fields);
}
Args Set(const std::string& key, const std::string& value, std::chrono::milliseconds expiration) {
  Args args{"SET", key, value};
  if (expiration.count() > 0) AppendExpiry(args, expiration);
  return args;
}
Args HSet(const std::string& key, const FieldValues& values) {
  return WithPairs({"HSET", key}, values);
}
Args HMSet(const std::string& key, const FieldValues& values) {
  return WithPairs({"HMSET", key}, values);
}
Args HSetNX(const std::string& key, const std::string& field, const std::string& value) {
  return {"HSETNX", key, field, value};
}
Args SetNX(const std::string& key, const std::string& value, std::chrono::milliseconds expiration) {
  // SETNX has no expiry argument, so an expiring key needs SET with NX, which stores value and
  // expiry in one atomic step.
  if (expiration.count() <= 0) return {"SETNX", key, value};
  Args args{"SET", key, value};
  AppendExpiry(args, expiration);
  args.push_back("NX");
  return args;
}
Args HGetAll(const std::string& key) { return {"HGETALL", key}; }
Args Exists(const std::vector<std::string>& keys) { return With({"EXISTS"}, keys); }

}  // namespace service::redisdb::cmd
