// Conversions between the parsed configuration tree and the typed fields of the sections.
//
// Decoding is lenient, as operators write configuration by hand: a number or a flag may be given
// as a text ("5", "true"), a number may stand for a flag (0 is false), and a list of texts may be
// one text with its elements separated by ",". A value that still does not fit its field (a
// non-numeric text for a number, a number outside an unsigned 16-bit range, a list where a text is
// expected) is reported with the field's path; the other fields are still decoded, so every
// problem of a file is reported at once.
//
// Encoding gives the value as written by the printed configuration. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/sections.h"
#include "service/util/json/json.h"

namespace app::config::codec {

using Tree = service::json::Value;
using Printed = service::json::OrderedValue;

// The problems found while decoding, one line each ("cannot parse 'Log.Level' as …").
using Problems = std::vector<std::string>;

void Decode(const Tree& node, std::string& out, const std::string& path, Problems& problems);
void Decode(const Tree& node, bool& out, const std::string& path, Problems& problems);
void Decode(const Tree& node, int64_t& out, const std::string& path, Problems& problems);
void Decode(const Tree& node, uint64_t& out, const std::string& path, Problems& problems);
void Decode(const Tree& node, uint16_t& out, const std::string& path, Problems& problems);
void Decode(const Tree& node, std::optional<int64_t>& out, const std::string& path,
            Problems& problems);
void Decode(const Tree& node, std::optional<std::vector<std::string>>& out, const std::string& path,
            Problems& problems);
void Decode(const Tree& node, std::map<std::string, std::string>& out, const std::string& path,
            Problems& problems);
void Decode(const Tree& node, service::config::LogHook& out, const std::string& path,
            Problems& problems);

Printed Encode(const std::string& value);
Printed Encode(bool value);
Printed Encode(int64_t value);
Printed Encode(uint64_t value);
Printed Encode(uint16_t value);
Printed Encode(const std::optional<int64_t>& value);
Printed Encode(const std::optional<std::vector<std::string>>& value);
Printed Encode(const std::map<std::string, std::string>& value);
Printed Encode(const service::config::LogHook& value);

// The printed form of a secret text: "******" when set, "" when empty.
Printed Mask(const std::string& value);

// The name of a tree value's kind as the decode problems show it ("string", "map", "slice").
std::string KindName(const Tree& node);

}  // namespace app::config::codec
