/*
 * Resolves a special variable in one of three ways, chosen by its "#$" marker: from the local
 * clock, by querying a system variable, or by fetching a platform record and reading a field of
 * it. FindExtra tests for the time form first, since that needs neither a project nor a request.
 * The other two forms share the project header and a client bound to the deadline. Problems come
 * back as an error Result, while a null value means the variable was resolved but has nothing to
 * show.
 */
#include "service/flow/find_extra.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace service::flow {
namespace {

using errors::Fail;
using Result = errors::Result<json::Value>;

constexpr std::string_view kTime = "#$time";
constexpr std::string_view kSystemVariable = "#$systemVariable";

// Empty parts are kept, so "a..b" gives "a", "" and "b", and an empty text gives one empty part;
// parts[0] therefore always exists. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Joins the half-open range [from, to) with dots; an empty range gives an empty string.
std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

// "#$time" and "#$time,date": the current local date and time, or date.
Result CurrentTime(std::string_view param) {
  auto parts = Split(param, ',');
  // FindExtra sends everything that begins with "#$time" here, so this exact comparison is what
  // rejects "#$timer" or "#$time.x". "#$time,a.b" passes it and is caught by the dot check below.
  if (parts[0] != kTime) return Fail("系统时间变量格式不正确");
  // A "." makes the path point below a text, where nothing is found.
  if (param.find('.') != std::string_view::npos) return nullptr;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent lookups do not share a static buffer.
  localtime_r(&now, &local);
  // The longer format yields 19 characters, as in "2024-01-02 03:04:05", which fits with its
  // terminator.
  char text[32];
  const char* format = parts.size() > 1 && parts[1] == "date" ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S";
  size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

// The "value" of the project's system variable `name` (first record the platform lists).
Result SystemVariable(api::Client& client, api::Headers& headers, const std::string& project,
                      std::string_view name) {
  json::Value query = {{"filter", {{"uid", std::string(name)}}},
                       {"project", {{"uid", 1}, {"type", 1}, {"value", 1}}}};
  json::Value list;
  if (auto done = client.FindSystemVariableQuery(headers, query, list); !done) {
    return Fail(fmt::format("查询资产错误: {}", done.error().Message()));
  }
  if (!list.is_array() || list.empty()) {
    return Fail(fmt::format("项目 [{}] 系统变量 [{}] 未找到", project, name));
  }
  // The record always has its "value" field: a record without one holds null there.
  if (list[0].is_null()) return nullptr;
  if (!list[0].is_object()) return Fail("变量不存在");
  const json::Value* value = json::FindMemberFold(list[0], "value");
  return value ? *value : json::Value(nullptr);
}

using FindById = errors::Result<void> (api::Client::*)(api::Headers&, const std::string&,
                                                       json::Value&);

// How each record kind is read, and the message of a failed read.
struct RecordKind {
  std::string_view table;
  // A member pointer, so that RecordField can serve all the kinds with a single call expression.
  FindById find;
  std::string_view failure;
};
const RecordKind kRecordKinds[] = {
    {"node", &api::Client::FindNodeById, "查询资产错误: {}"},
    {"user", &api::Client::FindUserById, "查询用户错误: {}"},
    {"model", &api::Client::FindModelById, "查询模型错误: {}"},
    {"department", &api::Client::FindDepartmentById, "查询部门错误: {}"},
};

// FIELD… (parts after k) inside the record that the reference at parts[0..k] refers to.
Result RecordField(api::Client& client, api::Headers& headers, const Document& variables,
                   const std::vector<std::string_view>& parts, size_t k) {
  // For "dev.#$node.name", k is 1 and the reference is "dev.#$node": the id is read at
  // "dev.#$node.id", the table at "dev.#$node._tableName", and "name" is left as the field.
  std::string reference = Join(parts, 0, k + 1);
  const json::Value* id_value = variables.Find(reference + ".id");
  std::string id = id_value ? TextOf(*id_value) : "";
  if (id.empty()) return Fail("ID变量为空");
  const json::Value* table_value = variables.Find(reference + "._tableName");
  std::string table = table_value ? TextOf(*table_value) : "";
  if (table.empty()) return Fail("表名变量为空");
  // A node's uid is answered with the id from the variables, which saves a request.
  if (table == "node" && parts[k + 1] == "uid") return *id_value;

  // A table that matches no row causes no request and leaves this empty object for the field
  // lookup below.
  json::Value record = json::Value::object();
  for (const auto& kind : kRecordKinds) {
    if (kind.table != table) continue;
    if (auto done = (client.*kind.find)(headers, id, record); !done) {
      return Fail(fmt::format(fmt::runtime(kind.failure), done.error().Message()));
    }
    break;
  }
  const json::Value* field = Document::Lookup(record, Join(parts, k + 1, parts.size()));
  // Unlike a system variable without a "value", which resolves to null, a missing record field is
  // an error.
  if (field == nullptr) return Fail("变量不存在");
  return *field;
}

}  // namespace

Result FindExtra(context::Deadline deadline, api::Client& apiClient, std::string_view param,
                 const Document& variables) {
  if (param.starts_with(kTime)) return CurrentTime(param);

  auto parts = Split(param, '.');
  // If no part begins with "#$", k stays 0 and the first part is taken as the reference.
  size_t k = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].starts_with("#$")) {
      k = i;
      break;
    }
  }
  // Rejects a marker with nothing after it, such as "dev.#$node". The code below relies on this
  // when it reads parts[k + 1].
  if (k + 1 == parts.size()) return Fail("配置格式不正确");

  const json::Value* project_value = variables.Find("#project");
  std::string project = project_value ? TextOf(*project_value) : "";
  if (project.empty()) return Fail("项目ID变量为空");
  api::Headers headers = {{"x-request-project", project}};

  // The lookup, its token read included, ends by the job's deadline.
  auto client = apiClient.WithDeadline(deadline);
  if (parts[k] == kSystemVariable) return SystemVariable(*client, headers, project, parts[k + 1]);
  return RecordField(*client, headers, variables, parts, k);
}

Result FindExtra(context::Deadline deadline, api::Client& apiClient, std::string_view param,
                 std::string_view variables) {
  // The temporary document lives until the call has returned, which is long enough because the
  // result holds its own JSON value.
  return FindExtra(deadline, apiClient, param, Document::Parse(variables));
}

}  // namespace service::flow
