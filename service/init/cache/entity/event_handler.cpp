/*
 * Builds an event handler record from a stored document and gives the record its JSON form.
 * FromStore takes the text fields through ReadText, checks the settings itself, and stops at the
 * first field of the wrong kind, so no partly filled record gets out. The id is read from "_id"
 * but written as "id".
 */
#include "service/init/cache/entity/event_handler.h"

namespace service::cache::entity {
namespace {

// Copies the text under `key`, if any; an error when it is there but not a text.
errors::Result<void> ReadText(const json::Value& doc, const char* key, std::string& out) {
  // An absent or null field leaves `out` at its default and counts as success.
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return errors::Fail(fmt::format("cannot decode \"{}\" of an event handler as a text", key));
  }
  out = it->get<std::string>();
  return {};
}

}  // namespace

errors::Result<EventHandlerMongo> EventHandlerMongo::FromStore(const json::Value& doc) {
  EventHandlerMongo h;
  const std::pair<const char*, std::string*> texts[] = {
      {"_id", &h.ID}, {"handlerName", &h.HandlerName}, {"event", &h.Event}, {"type", &h.Type}};
  for (const auto& [key, field] : texts) {
    if (auto r = ReadText(doc, key, *field); !r) return errors::Fail(r.error());
  }
  if (auto it = doc.find("settings"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return errors::Fail("cannot decode \"settings\" of an event handler");
    h.Settings = *it;
  }
  return h;
}

void to_json(json::Value& out, const EventHandlerMongo& h) {
  out = {{"id", h.ID},
         {"handlerName", h.HandlerName},
         {"event", h.Event},
         {"settings", h.Settings},
         {"type", h.Type}};
}

}  // namespace service::cache::entity
