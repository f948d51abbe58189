/*
 * Joins, splits, validates and matches topic texts, without any shared state. Both checks first
 * run the same scan over length, UTF-8 and forbidden characters, then apply their own wildcard
 * rule. The helpers return a reason as text, empty meaning no problem, and the public checks wrap
 * it into one error that quotes the topic. Filter checking and matching both work on the levels
 * that SplitTopic produces, so empty levels count as levels in both.
 */
#include "service/init/mq/topic.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace service::mq {
namespace {

// The longest text the protocol's two-byte length prefix can carry.
constexpr size_t kMaxTopicBytes = 65535;

// The code point that starts `text` at `at` and its length, or nullopt for ill-formed UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::pair<uint32_t, size_t>> DecodeUTF8(std::string_view text, size_t at) {
  // The cast matters where char is signed: a byte such as 0xFF would otherwise be negative and
  // pass as ASCII.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return std::pair<uint32_t, size_t>{lead, 1};
  size_t length = 0;
  // least is the smallest code point that needs the given length. Anything lower is an overlong
  // form: C0 AF decodes to 0x2F, below 0x80, and is refused.
  uint32_t point = 0, least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    // The lead is a stray continuation byte or lies in 0xF8 to 0xFF, which never start a
    // character.
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C2 85 starts with 0x02 and becomes (0x02 << 6) | 0x05
    // = 0x85.
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair<uint32_t, size_t>{point, length};
}

// Why `text` cannot be a topic of any kind, or empty.
std::string TextProblem(std::string_view text) {
  if (text.empty()) return "it is empty";
  if (text.size() > kMaxTopicBytes)
    return fmt::format("it is longer than {} bytes", kMaxTopicBytes);
  for (size_t at = 0; at < text.size();) {
    auto decoded = DecodeUTF8(text, at);
    if (!decoded) return fmt::format("byte {} is not well-formed UTF-8", at);
    const uint32_t point = decoded->first;
    if (point == 0) return "it holds U+0000";
    if (point <= 0x1F || (point >= 0x7F && point <= 0x9F)) {
      return fmt::format("it holds the control character U+{:04X}", point);
    }
    // The mask finds the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, just as
    // for U+FFFF.
    if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE) {
      return fmt::format("it holds the non-character U+{:04X}", point);
    }
    at += decoded->second;
  }
  return {};
}

// Expects text that TextProblem has accepted. Wildcards must fill a whole level, so "a+/b" is
// refused while "+/b" passes.
std::string FilterProblem(std::string_view filter) {
  const std::vector<std::string> levels = SplitTopic(filter, '/', -1);
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::string& level = levels[i];
    // For "a/#/b" the "#" sits at index 1 of 3 levels, and 1 + 1 != 3 gives the error.
    if (level == "#" && i + 1 != levels.size()) return "\"#\" must be the last level";
    if (level != "+" && level != "#" && level.find_first_of("+#") != std::string::npos) {
      return fmt::format("the level {:?} mixes a wildcard with other characters", level);
    }
  }
  return {};
}

}  // namespace

errors::Result<void> CheckTopicName(std::string_view topic) {
  std::string problem = TextProblem(topic);
  if (problem.empty() && topic.find_first_of("+#") != std::string_view::npos) {
    problem = "a topic name must not hold the wildcards \"+\" or \"#\"";
  }
  if (problem.empty()) return {};
  return errors::Fail(fmt::format("invalid MQTT topic name {:?}: {}", topic, problem));
}

errors::Result<void> CheckTopicFilter(std::string_view filter) {
  std::string problem = TextProblem(filter);
  // The first problem found wins, so the wildcard rules are looked at only for well-formed text.
  if (problem.empty()) problem = FilterProblem(filter);
  if (problem.empty()) return {};
  return errors::Fail(fmt::format("invalid MQTT topic filter {:?}: {}", filter, problem));
}

std::string JoinTopic(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::vector<std::string> SplitTopic(std::string_view topic, char separator, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  size_t start = 0;
  // Stops one part short of n to leave room for the remainder: with n = 2, "a/b/c" is cut once
  // into "a" and "b/c". With n = 1 the loop does not run.
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    size_t end = topic.find(separator, start);
    if (end == std::string_view::npos) break;
    parts.emplace_back(topic.substr(start, end - start));
    start = end + 1;
  }
  // start may equal the size after a trailing separator; substr then yields an empty part, so "a/"
  // gives "a" and "".
  parts.emplace_back(topic.substr(start));
  return parts;
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  const std::vector<std::string> want = SplitTopic(filter, '/', -1);
  const std::vector<std::string> have = SplitTopic(topic, '/', -1);
  for (size_t i = 0; i < want.size(); ++i) {
    // Tested before the length of the topic, so "a/#" also matches its parent "a". A "#" that is
    // not last matches nothing.
    if (want[i] == "#") return i + 1 == want.size();
    if (i >= have.size()) return false;
    if (want[i] != "+" && want[i] != have[i]) return false;
  }
  // Without "#" the level counts must agree; this is what keeps "a/b" from matching "a/b/c".
  return want.size() == have.size();
}

}  // namespace service::mq
