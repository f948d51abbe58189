// Topic texts of the message queue: a topic is named by a list of parts, joined with "/" for MQTT
// and with "." for AMQP routing keys, and a received topic is split back into parts.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"

namespace service::mq {

// The parts joined with `separator`; no prefix is added.
std::string JoinTopic(const std::vector<std::string>& parts, char separator);

// `topic` split at `separator`: for n > 0 at most n parts, the last holding the unsplit remainder;
// for n == 0 no parts; for n < 0 every part. An empty topic gives one empty part.
std::vector<std::string> SplitTopic(std::string_view topic, char separator, int n);

// Nothing when `topic` may be published to by the MQTT 3.1.1 rules: 1 to 65535 bytes of
// well-formed UTF-8 without U+0000, control characters or non-characters (a broker may drop the
// connection over those), and no wildcard. Otherwise the error "invalid MQTT topic name <topic
// quoted>: <reason>".
errors::Result<void> CheckTopicName(std::string_view topic);

// As CheckTopicName for a subscription filter: "+" and "#" are allowed, each as a whole level,
// and "#" only as the last level. The error reads "invalid MQTT topic filter <filter>: <reason>".
errors::Result<void> CheckTopicFilter(std::string_view filter);

// Whether the MQTT topic `topic` matches the subscription filter `filter` ("+" one level, "#" the
// rest); wildcards at the first level do not match topics starting with "$".
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace service::mq
