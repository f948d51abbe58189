// QueryOption: the platform's query form, as the services exchange it in JSON.
//
// Every field is optional and left out of the JSON text when unset. The store translation
// (filter.h) works on the JSON object itself, so that keys of any kind pass through as given;
// this record is the typed view for callers that build or read a query.
#pragma once

#include <cstdint>
#include <optional>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::mongodb {

struct QueryOption {
  std::optional<int64_t> Limit;                // "limit"
  std::optional<int64_t> Skip;                 // "skip"
  std::optional<json::Value> Sort;             // "sort": field to 1 or -1
  std::optional<json::Value> Filter;           // "filter": conditions and joins
  std::optional<bool> WithCount;               // "withCount"
  std::optional<bool> WithoutBody;             // "withoutBody"
  std::optional<json::Value> Project;          // "project"
  std::optional<json::Value> GroupFields;      // "groupFields"
  std::optional<json::Value> GroupBy;          // "groupBy"
  std::optional<bool> HasForeignKey;           // "hasForeignKey"
  std::optional<json::Value> QueryLookupList;  // "queryLookupList"
  std::optional<bool> SortFirst;               // "sortFirst"
  std::optional<json::Value> Pipeline;         // "pipeline"
};

// The JSON object of `q`, unset fields left out.
json::Value ToJSON(const QueryOption& q);

// The record of a JSON object (keys matched without regard to letter case); an error naming the
// key whose value has the wrong kind.
errors::Result<QueryOption> QueryOptionFromJSON(const json::Value& object);

}  // namespace service::mongodb
