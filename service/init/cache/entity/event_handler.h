// Event handler records as the store keeps them.
//
// A plain value; no shared state.
#pragma once

#include <string>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::cache::entity {

struct EventHandlerMongo {
  std::string ID;                                // JSON "id", stored as "_id"
  std::string HandlerName;                       // "handlerName"
  std::string Event;                             // "event"
  json::Value Settings = json::Value::object();  // "settings"
  std::string Type;                              // "type"

  // The record of a stored document; an error naming the field of the wrong kind.
  static errors::Result<EventHandlerMongo> FromStore(const json::Value& doc);
};

// The JSON form (keys "id", "handlerName", "event", "settings", "type").
void to_json(json::Value& out, const EventHandlerMongo& h);

}  // namespace service::cache::entity
