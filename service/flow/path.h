// Path lookup in the variables document (the job's variables as compact JSON text).
//
// A path is dot-separated member names; on an array a component that is a decimal number selects
// the element (zero-based). Member names are matched exactly and may contain "#" and "$". A path
// finds a value (a present null counts as found) or nothing. Immutable after parsing; safe to
// share between threads.
#pragma once

#include <string>
#include <string_view>

#include "service/util/json/json.h"

namespace service::flow {

class Document {
 public:
  // The document of a JSON text; a text that is not JSON holds nothing, so every path is absent.
  static Document Parse(std::string_view text);
  explicit Document(json::Value root) : root_(std::move(root)) {}

  // The value at `path`, or nullptr when there is none.
  const json::Value* Find(std::string_view path) const { return Lookup(root_, path); }

  // The value at `path` inside `root`, or nullptr.
  static const json::Value* Lookup(const json::Value& root, std::string_view path);

 private:
  json::Value root_;
};

// The text form of a found value: a string's characters, a number's decimal text, true/false,
// the empty text for null, an object's or array's compact JSON (sorted keys, <>& escaped).
inline std::string TextOf(const json::Value& value) { return json::TextForm(value); }

}  // namespace service::flow
