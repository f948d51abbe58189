/*
 * Turns a query list and the platform's answer into one result object. HandleHistoryData decodes
 * the settings, sends the list through the given callback, decodes the reply and hands both to
 * ReshapeHistoryData, which pairs answer entries with node ids by position and lets PutRows copy
 * the values. A bad entry, row or time is logged or skipped and the rest goes on, while a decoding
 * or request error ends the step.
 */
#include "internal/app/bll/history_handler.h"

#include <set>

#include "service/logger/logger.h"
#include "service/util/timex/timex.h"

namespace app::bll {
namespace {

namespace entity = model::entity;
namespace logger = service::logger;
namespace timex = service::timex;

json::Value NodeReference(const std::string& id) { return {{"id", id}, {"_tableName", "node"}}; }

// Puts the rows of `result` into `target`, later rows overwriting earlier ones.
void PutRows(const entity::HistoryDataResult& result, json::Value& target) {
  for (const auto& series : result.Series) {
    for (const auto& row : series.Values) {
      // Values are matched to columns by index, so a row of another length cannot be assigned and
      // is dropped whole.
      if (row.size() != series.Columns.size()) {
        logger::Warnf("查询的历史数据结果长度和列长度不一致");
        continue;
      }
      for (size_t i = 0; i < row.size(); ++i) {
        const std::string& column = series.Columns[i];
        if (column != "time") {
          target[column] = row[i];
          continue;
        }
        if (!row[i].is_string()) continue;  // an epoch number is left out
        const auto& text = row[i].get_ref<const std::string&>();
        auto time = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text);
        if (!time) {
          logger::Warnf("查询的历史数据时间转换失败:{}", time.error().Message());
          // Only the time is given up: the row's other columns are still written, so they can
          // stand beside the time of an earlier row.
          continue;
        }
        target["time"] = timex::UnixMilli(*time);
      }
    }
  }
}

}  // namespace

json::Value ReshapeHistoryData(const std::vector<json::Value>& query,
                               const entity::HistoryData& answer) {
  std::vector<std::string> nodeIDList;
  std::set<std::string> distinct;
  for (const auto& element : query) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    // An element without a text id takes no position, so answer entry i belongs to the i-th usable
    // id, not to the i-th element.
    if (id == element.end() || !id->is_string()) continue;
    nodeIDList.push_back(id->get<std::string>());
    distinct.insert(nodeIDList.back());
  }

  json::Value dataMap = json::Value::object();
  dataMap["results"] = entity::ResultsToJson(answer.Results);
  // Counts distinct ids, so a node queried twice is still flat. With no usable id the loop below
  // skips each entry and only "results" is returned.
  if (distinct.size() == 1) {
    dataMap["#$node"] = NodeReference(nodeIDList.front());
    for (const auto& result : answer.Results) PutRows(result, dataMap);
    return dataMap;
  }
  // Runs over the entries, so an id that got no entry has no key in the result.
  for (size_t i = 0; i < answer.Results.size(); ++i) {
    if (i >= nodeIDList.size()) {
      logger::Warnf("查询的历史数据结果多于节点ID, 忽略第{}个结果", i + 1);
      continue;
    }
    const std::string& id = nodeIDList[i];
    auto existing = dataMap.find(id);
    if (existing != dataMap.end()) {
      if (existing->is_object()) PutRows(answer.Results[i], *existing);
      continue;  // only "results" can be taken by a non-object
    }
    json::Value dataInnerMap = {{"#$node", NodeReference(id)}};
    PutRows(answer.Results[i], dataInnerMap);
    dataMap[id] = std::move(dataInnerMap);
  }
  return dataMap;
}

errors::Result<json::Value> HandleHistoryData(const std::string& projectId,
                                              const json::Value& settings,
                                              const HistoryQuery& post) {
  // Decoded before the request, so settings of the wrong shape send nothing.
  auto config = entity::DecodeHistoryDataHandlerConfig(settings);
  if (!config) return errors::Fail(config.error());

  service::api::Headers headers{{"x-request-project", projectId}};
  // A missing list goes out as null, not as an empty array.
  json::Value query = config->Query ? json::Value(*config->Query) : json::Value(nullptr);
  json::Value answer;
  if (auto sent = post(headers, query, answer); !sent) return errors::Fail(sent.error());
  auto decoded = entity::DecodeHistoryData(answer);
  if (!decoded) return errors::Fail(decoded.error());

  auto dataMap = ReshapeHistoryData(config->Query.value_or(std::vector<json::Value>{}), *decoded);
  if (logger::GetLevel() >= logger::DebugLevel)  // spare the text when it is not logged
    logger::Debugf("历史数据查询结果:{}", json::Marshal(dataMap));
  return dataMap;
}

}  // namespace app::bll
