// Decides whether a script may run in a long-lived context instead of a fresh one.
//
// A context is reused only when the script provably cannot change anything that outlives it: no
// global, no builtin, no library state, nothing reachable from them. The check parses the script
// as a small expression language and refuses (so the script gets a fresh context) anything outside
// it:
//   - literals, arrays and objects of plain `key: value` members, operators without assignment,
//     increment or `delete`; `new` only for `Date`; no statements but expression statements;
//   - `_` and `moment` only as the head of a call (`_.map(...)`, `moment(...)`, `moment.utc(...)`)
//     of allow-listed functions (allow_list.h), and calls on what those return only of
//     allow-listed methods; the library objects, the builtins and the global object are never
//     values (never arguments, never stored);
//   - whitelisted builtins (`Math.*`, `JSON.*`, `Number`, `String`, `parseInt`, `Date`, ...) and
//     allow-listed methods on values the script made itself;
//   - arrow functions with plain parameters whose bodies pass the same check and return plain data.
// Values are tracked by kind: primitives and plain data the script made (safe to pass around and to
// call allow-listed methods on), moment objects (which hold the shared locale: only moment's own
// methods, never passed to lodash, never read into), and unknown values (anything a computed or
// builtin-named member read may give, a prototype included: they may only be compared, combined
// by operators or returned).
// Pure function; safe from any thread.
#pragma once

#include <string_view>

namespace service::flow::js {

// True only when running `script` cannot change any state that outlives it.
bool MayReuseContext(std::string_view script);

}  // namespace service::flow::js
