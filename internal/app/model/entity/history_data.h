// The history handler's records: the settings of a history data step and the platform's answer to
// a history query (InfluxDB style: results, series, columns, rows).
//
// Plain values; decoding reads member names without regard to letter case and drops members it
// does not know. Safe to share read-only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::model::entity {

namespace json = service::json;
namespace errors = service::errors;

// Settings of a history data step.
struct HistoryDataHandlerConfig {
  // The platform's query objects, sent unchanged; absent when the settings have none (sent as
  // null).
  std::optional<std::vector<json::Value>> Query;  // "query"
};

struct HistoryDataSeries {
  std::string Name;                              // "name"
  std::vector<std::string> Columns;              // "columns"
  std::vector<std::vector<json::Value>> Values;  // "values": rows, one value per column
};

struct HistoryDataResult {
  std::vector<HistoryDataSeries> Series;  // "series"
};

// The answer to a history query.
struct HistoryData {
  std::vector<HistoryDataResult> Results;  // "results"
};

// The settings as a HistoryDataHandlerConfig; null reads as empty. Error: the settings are not an
// object or their "query" is not an array.
errors::Result<HistoryDataHandlerConfig> DecodeHistoryDataHandlerConfig(
    const json::Value& settings);

// The answer as a HistoryData. Error: a member has the wrong kind of value.
errors::Result<HistoryData> DecodeHistoryData(const json::Value& answer);

// The result entries as JSON: [{"series": [{"name", "columns", "values"}]}].
json::Value ResultsToJson(const std::vector<HistoryDataResult>& results);

}  // namespace app::model::entity
