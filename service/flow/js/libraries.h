// The JavaScript libraries every settings script sees: lodash 4.17.15 (minified) as `_` and
// moment 2.29.1 as `moment`. Their texts are embedded into the program at build time; immutable,
// safe to read from any thread.
#pragma once

#include <string_view>

namespace service::flow::js {

// The source text of lodash 4.17.15 (lodash.min.js).
extern const std::string_view Lodash;
// The source text of moment 2.29.1 (moment.js).
extern const std::string_view Moment;

}  // namespace service::flow::js
