// The library functions, builtins and methods a script may call and still run in a reused
// context (reuse.h), with the kind of value each gives. Internal to service/flow/js; the tables
// are constant and safe to read from any thread.
//
// Every entry leaves the libraries and the builtins untouched whatever its arguments, as long as
// the arguments are plain data the script made. The difference test (reuse_test.cpp) runs every
// entry with several argument shapes in a fresh and in a reused context and compares results and
// the reused context's fingerprint.
#pragma once

#include <span>
#include <string_view>

namespace service::flow::js::internal {

// The kind of value a call gives.
enum class Gives {
  kPrimitive,  // a number, string, boolean, null or undefined
  kData,       // plain data built from the arguments (or new)
  kMoment,     // a moment or duration object (or, for getter-setters, a primitive)
  kReads,      // values read through a path or iteratee argument: plain data only when that
               // argument is a literal path of harmless names or an arrow function
};

struct Callable {
  std::string_view name;
  Gives gives;
  // For kReads: the index of the path or iteratee argument (every later one for `at`).
  int path_arg = -1;
  // Writes into its first argument: allowed only when that argument is a literal.
  bool writes_first = false;
};

// `_.name(...)`.
std::span<const Callable> LodashFunctions();
// `moment.name(...)` (besides `moment(...)` itself).
std::span<const Callable> MomentFunctions();
// Methods of moment and duration objects.
std::span<const Callable> MomentMethods();
// Methods of strings, numbers, arrays, dates and plain objects the script made.
std::span<const Callable> DataMethods();

// A whitelisted global: a callable (`parseInt`, `Date`, `Number`) and/or a namespace of functions
// and constants (`Math.max`, `Number.MAX_SAFE_INTEGER`).
struct Builtin {
  std::string_view name;
  bool callable;  // name(...) itself
  Gives gives;    // of name(...)
  std::span<const Callable> functions;
  std::span<const std::string_view> constants;
};
std::span<const Builtin> Builtins();

// True when the function or method only calls the functions it is given (iteratees, predicates,
// comparators, customizers) and never keeps them in what it returns.
bool CallsBack(std::string_view name);

// Member names that, read from plain data, may give something other than the data's own values:
// the functions and accessors of the builtin prototypes plain data inherits from.
bool IsInheritedName(std::string_view name);

const Callable* Find(std::span<const Callable> list, std::string_view name);

}  // namespace service::flow::js::internal
