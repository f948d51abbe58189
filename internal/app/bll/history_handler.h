// The history data step: send the settings' query list to the platform's history endpoint and
// reshape the answer into one object — the last row's values per node (flat when the query names
// one node), each with a reference to its node under "#$node" and "time" as Unix milliseconds.
//
// Pure functions over their arguments; safe to call from several threads at once.
#pragma once

#include <functional>
#include <string>

#include "internal/app/model/entity/history_data.h"
#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::bll {

namespace json = service::json;
namespace errors = service::errors;

// Sends a history query: headers, the query list (or null), the decoded answer.
using HistoryQuery = std::function<errors::Result<void>(
    service::api::Headers& headers, const json::Value& query, json::Value& answer)>;

// The step's result object for `projectId` and the resolved `settings`, the request made through
// `post`. Errors: the settings' decoding, the request's, the answer's decoding — unchanged.
errors::Result<json::Value> HandleHistoryData(const std::string& projectId,
                                              const json::Value& settings,
                                              const HistoryQuery& post);

// The result object made from the query list and the answer (the reshaping alone).
json::Value ReshapeHistoryData(const std::vector<json::Value>& query,
                               const model::entity::HistoryData& answer);

}  // namespace app::bll
