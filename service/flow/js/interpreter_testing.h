// Helpers the interpreter's tests share: an outcome as one line of text, and a kept context's
// fingerprint without the identities of its objects.
#pragma once

#include <string>
#include <variant>

#include "service/flow/js/outcome.h"

namespace service::flow::js::testing {

// A value as its JSON text, "script error: …" or "limit error: …".
inline std::string Show(const Outcome& outcome) {
  if (auto* v = std::get_if<json::Value>(&outcome)) return json::Marshal(*v);
  if (auto* s = std::get_if<ScriptError>(&outcome)) return "script error: " + s->message;
  return "limit error: " + std::get<errors::Error>(outcome).Message();
}

// What a kept context made anew shares with the one it replaced: the fingerprint without its
// identities line.
inline std::string Structure(const std::string& fingerprint) {
  return fingerprint.substr(0, fingerprint.find("\nidentities"));
}

}  // namespace service::flow::js::testing
