// Decides whether a script may run in a context without lodash and moment.
//
// A script can observe the libraries only through a name that reaches them: `_` and `moment`
// themselves, the global object (`this`, `globalThis`, sloppy functions), dynamic code (`eval`,
// `Function`, any `constructor`), reflection (`Object`, `Reflect`, `__proto__`), modules
// (`require`) or a member name computed at run time (`x[...]`). The scan is a conservative
// tokenizer: anything it cannot classify with certainty (regular expressions, comments, template
// literals, escapes or non-ASCII outside strings, unterminated strings) counts as reaching them.
// Pure function; safe from any thread.
#pragma once

#include <string_view>

namespace service::flow::js {

// False only when `script` certainly cannot observe whether `_` and `moment` are loaded.
bool MayReachLibraries(std::string_view script);

}  // namespace service::flow::js
