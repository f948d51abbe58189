/*
 * JavaScript function expressions, kept as text, that make a context with moment and lodash loaded
 * fit to be reused, and that describe a context so two can be compared. One lists starting objects
 * as [label, value] pairs; the lockdown and the fingerprint take it as `rootsOf`, the first using
 * only the values, the second printing the labels too. The lockdown needs both libraries on `g`.
 * Warming belongs before it, because moment stores its parsing tables on the locale object, which
 * the lockdown freezes. The final freeze runs for each kept context and stops at objects already
 * frozen.
 */
#include "service/flow/js/lockdown.h"

namespace service::flow::js::internal {

// Only persistent objects are listed: prototypes of what a call makes, never the made value
// itself (a fingerprint compares identities).
const std::string_view kRoots = R"js((function (g) {
  'use strict';
  var P = Object.getPrototypeOf, out = [['global', g]];
  function add(label, make) {
    var values;
    try { values = make(); } catch (e) { return; }
    values.forEach(function (v, i) {
      if (v !== null && (typeof v === 'object' || typeof v === 'function')) {
        out.push([label + (values.length > 1 ? '.' + i : ''), v]);
      }
    });
  }
  add('%ArrayIteratorPrototype%', function () { return [P([][Symbol.iterator]())]; });
  add('%StringIteratorPrototype%', function () { return [P(''[Symbol.iterator]())]; });
  add('%MapIteratorPrototype%', function () { return [P(new Map().entries())]; });
  add('%SetIteratorPrototype%', function () { return [P(new Set().values())]; });
  add('%RegExpStringIteratorPrototype%', function () { return [P(/a/g[Symbol.matchAll](''))]; });
  add('%GeneratorFunction%', function () { return [P(function* () {})]; });
  add('%AsyncFunction%', function () { return [P(async function () {})]; });
  add('%AsyncGeneratorFunction%', function () { return [P(async function* () {})]; });
  add('%SegmentsPrototype%', function () {
    var segments = new Intl.Segmenter().segment('a');
    return [P(segments), P(segments[Symbol.iterator]())];
  });
  add('%ThrowTypeError%', function () {
    return [Object.getOwnPropertyDescriptor(arguments, 'callee').get];
  });
  var moment = g.moment, _ = g._;
  if (typeof moment === 'function') {
    add('moment.localeData()', function () { return [moment.localeData()]; });
    add('moment().localeData()', function () { return [moment().localeData()]; });
    add('moment.duration()', function () { return [P(moment.duration(1))]; });
    add('moment().creationData().locale', function () { return [moment().creationData().locale]; });
  }
  if (typeof _ === 'function') {
    add('_()', function () { return [P(_([]))]; });
    add('LazyWrapper', function () { return [P(_([1, 2]).map(_.identity).__wrapped__)]; });
    add('MapCache', function () {
      var cache = new _.memoize.Cache();
      cache.set('k', 1);
      return [P(cache), P(cache.__data__.hash), P(cache.__data__.map)];
    });
    add('Stack', function () {
      var found = null;
      _.isEqualWith([{a: 1}], [{a: 1}], function (a, b, key, x, y, stack) {
        if (stack) found = stack;
      });
      return found ? [P(found), P(found.__data__)] : [];
    });
  }
  return out;
}))js";

// Fills what moment computes lazily, so that these writes come before the locale is frozen. Month
// 11 counts from zero, hence December; as the last month, and with the sample's weekday the last
// of the week, a search by name passes all the others first and stores their patterns. Texts are
// parsed both loosely and strictly because moment keeps separate patterns for the two. The empty
// match has to stay last: a regular expression that matched after it would leave its own text in
// the statics, so a new step that matches text belongs above it.
const std::string_view kWarm = R"js((function (moment) {
  'use strict';
  // 26 December 2020 is a Saturday: parsing its names walks every month and weekday.
  var locale = moment.localeData();
  ['monthsRegex', 'monthsShortRegex', 'weekdaysRegex', 'weekdaysShortRegex', 'weekdaysMinRegex',
   'erasNameRegex', 'erasAbbrRegex', 'erasNarrowRegex'].forEach(function (name) {
    locale[name](true);
    locale[name](false);
  });
  locale.eras();
  var sample = moment.utc([2020, 11, 26, 13, 14, 15, 16]);
  ['MMMM', 'MMM', 'dddd', 'ddd', 'dd', 'Do', 'N', 'NN', 'NNN', 'NNNN', 'NNNNN', 'y', 'yo', 'A', 'a',
   'LT', 'LTS', 'L', 'LL', 'LLL', 'LLLL', 'l', 'll', 'lll', 'llll', 'YYYY-MM-DD'].forEach(function (f) {
    var text = sample.format(f);
    moment(text, f);
    moment(text, f, true);
    moment.utc(text, f);
    moment.utc(text, f, true);
  });
  moment.duration(90, 'minutes').humanize();
  // moment's deprecated functions describe their first call's arguments in a warning (which can
  // throw) and remember that they did: called once now, every context starts past it.
  var m = moment.utc(0);
  moment('not a date');
  m.dates(); m.months(); m.years(); m.zone(); m.isDSTShifted(); m.lang();
  m.min(moment.utc(1)); m.max(moment.utc(1));
  moment.lang(); moment.langData();
  moment.duration(1).toIsoString();
  // RegExp's legacy statics read as in a context that never matched anything.
  /(?:)/.exec('');
  return true;
}))js";

// Replacements come first and the freeze last, since assigning to a frozen `moment` or `_` would
// throw in strict mode. Wrappers are needed because freezing cannot reach variables held in
// closures; the originals stay in local variables so that reads still work: moment.locale()
// answers, moment.locale('fr') throws, and relativeTimeThreshold('m') reads while ('m', 50)
// throws. The walk reads descriptors, so it queues getters without calling them, and `seen` ends
// cycles. Objects in `later` are walked but left unfrozen. Keep that list equal to the starting
// queue of kFreeze, which does not look behind frozen objects and could otherwise miss one.
const std::string_view kLockdown = R"js((function (g, rootsOf) {
  'use strict';
  var moment = g.moment, _ = g._;

  // RegExp's legacy statics hold the last text any regular expression saw; compile rewrites a
  // regular expression in place. Both throw (a fresh context answers a script that uses them).
  function refusal(what) {
    return function () { throw new TypeError(what + ' is not available in a kept context'); };
  }
  ['$1', '$2', '$3', '$4', '$5', '$6', '$7', '$8', '$9', 'input', '$_', 'lastMatch', '$&',
   'lastParen', '$+', 'leftContext', '$`', 'rightContext', "$'"].forEach(function (name) {
    var refuse = refusal('RegExp.' + name);
    Object.defineProperty(RegExp, name, {get: refuse, set: refuse});
  });
  RegExp.prototype.compile = refusal('RegExp.prototype.compile');

  // Functions that change what the libraries keep in their closures refuse; readers stay. A
  // replacement keeps the name and length of what it replaces.
  function like(original, replacement) {
    Object.defineProperty(replacement, 'name', {value: original.name});
    Object.defineProperty(replacement, 'length', {value: original.length});
    return replacement;
  }
  var getSetLocale = moment.locale, lang = moment.lang;
  moment.locale = like(getSetLocale, function (key) {
    if (key) throw new TypeError('moment.locale cannot change the global locale here');
    return getSetLocale.call(this);
  });
  moment.lang = like(lang, function (key) {
    if (key) throw new TypeError('moment.lang cannot change the global locale here');
    return lang.call(this);
  });
  moment.defineLocale = like(moment.defineLocale, refusal('moment.defineLocale'));
  moment.updateLocale = like(moment.updateLocale, refusal('moment.updateLocale'));
  var threshold = moment.relativeTimeThreshold, rounding = moment.relativeTimeRounding;
  moment.relativeTimeThreshold = like(threshold, function (unit, limit) {
    if (limit !== undefined) throw new TypeError('moment.relativeTimeThreshold is read-only here');
    return threshold(unit);
  });
  moment.relativeTimeRounding = like(rounding, function (round) {
    if (round !== undefined) throw new TypeError('moment.relativeTimeRounding is read-only here');
    return rounding();
  });
  // moment keeps every format it compiled in a closure table keyed by the format's text, and
  // looks a format that is not text up there too: it would find what an earlier evaluation left
  // (where a fresh context throws). Only a text, or nothing, is taken here. The table is a plain
  // object: a text naming a member it inherits ('constructor') finds that member, not a compiled
  // format, and is left to a fresh context too.
  var format = moment.fn.format;
  moment.fn.format = like(format, function (input) {
    if ((input && typeof input !== 'string') || (input && input in Object.prototype)) {
      throw new TypeError('moment().format takes a format text here');
    }
    return format.call(this, input);
  });
  // lodash's chain methods call the original functions, so both are replaced. attempt would hide
  // the error a refused write throws (so that no fresh context answers instead).
  ['uniqueId', 'mixin', 'runInContext', 'noConflict', 'attempt'].forEach(function (name) {
    _[name] = like(_[name], refusal('_.' + name));
    if (Object.prototype.hasOwnProperty.call(_.prototype, name)) {
      _.prototype[name] = like(_.prototype[name], refusal('_.prototype.' + name));
    }
  });

  // Everything reachable is frozen, breadth first from the roots, but for the objects V8 adds
  // its shipped features to as it makes a context from the snapshot (kFreeze does those).
  var later = new Set([g, Object, Error, Array.prototype, Array.prototype[Symbol.unscopables],
                       String.prototype, Object.getPrototypeOf(Uint8Array.prototype)]);
  var seen = new Set(), queue = rootsOf(g).map(function (root) { return root[1]; }), frozen = 0;
  while (queue.length > 0) {
    var o = queue.shift();
    if (o === null || (typeof o !== 'object' && typeof o !== 'function') || seen.has(o)) continue;
    seen.add(o);
    queue.push(Object.getPrototypeOf(o));
    Reflect.ownKeys(o).forEach(function (key) {
      var d = Object.getOwnPropertyDescriptor(o, key);
      if ('value' in d) queue.push(d.value); else queue.push(d.get, d.set);
    });
    if (!later.has(o)) {
      Object.freeze(o);
      ++frozen;
    }
  }
  return frozen;
}))js";

// Run as each kept context is made: the objects the lockdown left and whatever V8 added to them,
// everything not frozen yet that they reach.
const std::string_view kFreeze = R"js((function (g) {
  'use strict';
  var queue = [g, Object, Error, Array.prototype, Array.prototype[Symbol.unscopables],
               String.prototype, Object.getPrototypeOf(Uint8Array.prototype)];
  var frozen = 0;
  while (queue.length > 0) {
    var o = queue.shift();
    if (o === null || (typeof o !== 'object' && typeof o !== 'function') || Object.isFrozen(o)) {
      continue;
    }
    Object.freeze(o);
    ++frozen;
    queue.push(Object.getPrototypeOf(o));
    Reflect.ownKeys(o).forEach(function (key) {
      var d = Object.getOwnPropertyDescriptor(o, key);
      if ('value' in d) queue.push(d.value); else queue.push(d.get, d.set);
    });
  }
  return frozen;
}))js";

// Numbers objects in the order they are first seen, so contexts built alike give the same text
// although their objects differ. `show` appends to `order` while the loop walks it, which makes
// the walk breadth first and ends it when nothing new turns up; the global comes first, as #0. A
// plain property `a` holding 1 prints as a:ecw=number:1, while the text "1" prints quoted, so
// types stay apart. Getters are listed as functions, not called. Map entries and closure variables
// are not own properties and do not appear. In the returned `order`, index i is the object of line
// #i.
const std::string_view kFingerprint = R"js((function (g, rootsOf) {
  'use strict';
  var ids = new Map(), order = [], lines = [];
  function show(v) {
    if (v === null) return 'null';
    var t = typeof v;
    if (t === 'object' || t === 'function') {
      if (!ids.has(v)) { ids.set(v, order.length); order.push(v); }
      return '#' + ids.get(v);
    }
    if (t === 'symbol') return 'symbol(' + String(v.description) + ')';
    if (t === 'string') return JSON.stringify(v);
    return t + ':' + String(v);
  }
  rootsOf(g).forEach(function (root) { lines.push('root ' + root[0] + ' ' + show(root[1])); });
  for (var i = 0; i < order.length; ++i) {
    var o = order[i], parts = [];
    Reflect.ownKeys(o).forEach(function (key) {
      var d = Object.getOwnPropertyDescriptor(o, key);
      var name = typeof key === 'symbol' ? '[' + String(key.description) + ']' : key;
      var flags = (d.enumerable ? 'e' : '') + (d.configurable ? 'c' : '') + (d.writable ? 'w' : '');
      parts.push(name + ':' + flags + ('value' in d ? '=' + show(d.value)
          : ' get ' + show(d.get === undefined ? null : d.get) +
            ' set ' + show(d.set === undefined ? null : d.set)));
    });
    lines.push('#' + i + ' proto ' + show(Object.getPrototypeOf(o)) +
               (Object.isExtensible(o) ? ' extensible' : '') + (Object.isFrozen(o) ? ' frozen' : '') +
               ' {' + parts.join(', ') + '}');
  }
  return [lines.join('\n'), order];
}))js";

}  // namespace service::flow::js::internal
