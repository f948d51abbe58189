// BSON documents and their JSON-tree form.
//
// `Bson` owns one libbson document (bson_t) and frees it when it goes. `ToBson` and `FromBson`
// convert between BSON and the service's JSON tree (Document) without losing a BSON type:
//
//   BSON            tree
//   int32           integer (number_integer)
//   int64           {"$numberLong": "<decimal text>"}
//   double          floating-point number (number_float)
//   bool, null      boolean, null
//   string          string
//   ObjectId        {"$oid": "<24 lowercase hexadecimal digits>"}
//   UTC datetime    {"$date": <milliseconds since the Unix epoch, integer>}; written also from
//                   {"$date": {"$numberLong": "<ms>"}} and {"$date": "<ISO-8601 text>"}
//   decimal128      {"$numberDecimal": "<text>"}
//   regex           {"$regularExpression": {"pattern": "<text>", "options": "<flags>"}}
//   timestamp       {"$timestamp": {"t": <seconds>, "i": <increment>}}
//   binary          {"$binary": {"base64": "<text>", "subType": "<2 hex digits>"}} (read only)
//   undefined       null (read only); symbol and code: their text (read only)
//
// Writing, an integer becomes int32 when it fits and int64 otherwise; a one-member object of the
// forms above becomes that BSON type, every other object a document. So a document read and
// written back keeps its types (int64 stays int64 even when small).
//
// Objects are written in the order their members have in the tree (document.h).
//
// Conversions are pure functions; a `Bson` is a plain value owned by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <bson/bson.h>

#include "service/errors/errors.h"
#include "service/init/mongodb/document.h"
#include "service/util/json/json.h"

namespace service::mongodb {

// One owned BSON document.
class Bson {
 public:
  Bson() : doc_(bson_new()) {}
  // Takes ownership of a document made by bson_new / bson_copy (or nullptr for an empty one).
  explicit Bson(bson_t* owned) : doc_(owned ? owned : bson_new()) {}
  Bson(const Bson& other) : doc_(bson_copy(other.get())) {}
  Bson& operator=(const Bson& other) {
    if (this != &other) Reset(bson_copy(other.get()));
    return *this;
  }
  Bson(Bson&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  Bson& operator=(Bson&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.doc_, nullptr));
    return *this;
  }
  ~Bson() { Reset(nullptr); }

  const bson_t* get() const { return doc_; }
  bson_t* get() { return doc_; }

 private:
  void Reset(bson_t* doc) {
    if (doc_) bson_destroy(doc_);
    doc_ = doc;
  }
  bson_t* doc_;  // owned; null only after a move
};

// The BSON document of a JSON object; an error for any other kind of value, for numbers out of
// the 64-bit signed range and for trees nested too deeply.
errors::Result<Bson> ToBson(const Document& object);

// The JSON tree of a BSON document (as the table above maps it); an error for a document nested
// more deeply than ToBson would write.
errors::Result<Document> FromBson(const bson_t& doc);

// The tree form of an ObjectId and of a UTC datetime.
Document ObjectIdValue(const bson_oid_t& oid);
Document DateValue(int64_t millis);

// A fresh ObjectId as 24 lowercase hexadecimal digits.
std::string NewObjectIdHex();

// The integer an int32, an int64 ({"$numberLong"}) or an integral double holds, if any.
std::optional<int64_t> IntegerOf(const Document& value);

}  // namespace service::mongodb
