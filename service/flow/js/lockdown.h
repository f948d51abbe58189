// The scripts that make and check the hardened context kept contexts are made from. Internal to
// service/flow/js.
//
// A kept context serves one tenant for many evaluations, so nothing a script does there may
// outlive the evaluation. The hardened context holds moment and lodash (lodash loaded in strict
// mode, as moment already is) and is locked down when the start-up snapshot is built:
//   - RegExp's legacy statics (which hold the last text a regular expression saw),
//     RegExp.prototype.compile and Math.random (whose state outlives an evaluation) throw;
//   - the library functions that change the libraries' hidden state refuse (moment's locale
//     setters, defineLocale, updateLocale, relativeTimeThreshold and relativeTimeRounding setters;
//     lodash's uniqueId, mixin, runInContext, noConflict; and attempt, which would hide the error
//     a refused write throws);
//   - the lazy caches of the English locale that parsing and formatting fill are filled (in every
//     context of the snapshot: kWarm);
//   - then everything reachable from the global object and from what the libraries hand out
//     (kRoots) is frozen, transitively: own properties, accessors, prototypes (the few objects V8
//     adds to while it makes a context, as each kept context is made: kFreeze).
// Each kept context also refuses to compile code from strings (eval, every Function constructor)
// and has no `require`; the engine runs scripts there in strict mode, so every write to frozen
// state throws instead of silently doing nothing, and a script that throws, tries to compile code
// or makes a promise (whose rejection could be swallowed) is answered again in a fresh context.
#pragma once

#include <string_view>

namespace service::flow::js::internal {

// A function expression `(g) => [[label, value], ...]`: the objects a script can reach without
// holding a reference to them already: the global object, the intrinsics only reachable through
// syntax (iterator and generator prototypes, %ThrowTypeError%), and what the libraries' public
// functions hand out (a locale, wrappers, lodash's caches and stacks).
extern const std::string_view kRoots;

// A function expression `(moment)` that fills the caches moment's English locale fills on first
// use (parse tables, regular expressions, lowercase long date formats, eras). Run in every context
// of the snapshot, fresh ones included, so that all evaluations start from the same state and the
// caches are frozen with the locale in kept contexts.
extern const std::string_view kWarm;

// The lockdown: a function expression `(g, rootsOf)` called once in the hardened context after
// both libraries are loaded and warmed, with the global object and kRoots; it returns the number
// of objects frozen: all it reaches but the global object, Object, Error, Array.prototype and its
// unscopables, String.prototype and %TypedArray%.prototype, to which V8 adds its shipped features
// (Object.hasOwn, at, findLast, Error.stackTraceLimit, Atomics) as it makes a context from the
// snapshot.
extern const std::string_view kLockdown;

// A function expression `(g)` called in each kept context as it is made: freezes those objects
// and everything not yet frozen they reach; it returns how many.
extern const std::string_view kFreeze;

// A function expression `(g, rootsOf)` giving `[text, objects]`: a text that changes when anything
// reachable from kRoots changes: for each object reached (breadth first), its own property names
// with their descriptors (primitive values themselves, objects by the order they were first
// reached), its prototype and whether it is extensible and frozen; and every object reached, in
// order, so that the caller can compare identities too.
extern const std::string_view kFingerprint;

}  // namespace service::flow::js::internal
