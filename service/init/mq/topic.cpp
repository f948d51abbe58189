#include "service/init/mq/topic.h"

namespace service::mq {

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
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    size_t end = topic.find(separator, start);
    if (end == std::string_view::npos) break;
    parts.emplace_back(topic.substr(start, end - start));
    start = end + 1;
  }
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
    if (want[i] == "#") return i + 1 == want.size();
    if (i >= have.size()) return false;
    if (want[i] != "+" && want[i] != have[i]) return false;
  }
  return want.size() == have.size();
}

}  // namespace service::mq
