#include "service/flow/js/reuse.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "service/flow/js/allow_list.h"

namespace service::flow::js {
namespace {

using internal::Builtin;
using internal::Callable;
using internal::Gives;

// Longer scripts are not worth checking: they are not settings expressions.
constexpr size_t kMaxChecked = 16 << 10;
constexpr int kMaxDepth = 200;

// Anything the check does not accept.
struct Refused {};
[[noreturn]] void Refuse() { throw Refused{}; }

// Words that may never appear as a name: statements, declarations, dynamic code, the global
// object, reflection and modules.
constexpr auto kBanned = std::to_array<std::string_view>({
    "break",
    "case",
    "catch",
    "class",
    "const",
    "continue",
    "debugger",
    "default",
    "delete",
    "do",
    "else",
    "export",
    "extends",
    "finally",
    "for",
    "function",
    "if",
    "import",
    "return",
    "super",
    "switch",
    "this",
    "throw",
    "try",
    "var",
    "while",
    "with",
    "yield",
    "let",
    "static",
    "enum",
    "await",
    "async",
    "implements",
    "package",
    "protected",
    "interface",
    "private",
    "public",
    "arguments",
    "eval",
    "require",
    "module",
    "exports",
    "globalThis",
    "global",
    "self",
    "window",
    "Function",
    "Reflect",
    "Proxy",
    "Symbol",
    "RegExp",
    "Promise",
    "WebAssembly",
    "Atomics",
    "SharedArrayBuffer",
    "FinalizationRegistry",
    "WeakRef",
    "constructor",
    "prototype",
    "in",
    "instanceof",
    "typeof",
    "void",
    "new",
});

bool Banned(std::string_view word) {
  return word.starts_with("__") || std::find(kBanned.begin(), kBanned.end(), word) != kBanned.end();
}

// ---- Tokens ----------------------------------------------------------------------------------

struct Token {
  enum Type { kIdent, kNumber, kString, kPunct, kEnd } type = kEnd;
  std::string_view text;  // strings: the contents between the quotes
  bool newline_before = false;
  bool plain = true;  // strings: no escape sequence
};

bool IdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}
bool IdentPart(char c) { return IdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool Digit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }

// Punctuators, longest first. Assignments and increments are tokenized so that they are refused
// by the parser rather than misread.
constexpr auto kPuncts = std::to_array<std::string_view>({
    ">>>=", "...", "===", "!==", "**=", "<<=", ">>=", ">>>", "&&=", "||=", "?\?=", "=>",
    "==",   "!=",  "<=",  ">=",  "&&",  "||",  "??",  "?.",  "++",  "--",  "+=",   "-=",
    "*=",   "/=",  "%=",  "&=",  "|=",  "^=",  "**",  "<<",  ">>",  "{",   "}",    "(",
    ")",    "[",   "]",   ";",   ",",   "<",   ">",   "+",   "-",   "*",   "/",    "%",
    "&",    "|",   "^",   "!",   "~",   "?",   ":",   "=",   ".",
});

// A numeric literal of one of the forms 12, 1_000, 1.5, .5, 1e-3, 0x1f, 0o7, 0b1, 12n.
bool ValidNumber(std::string_view n) {
  if (n.size() > 2 && n[0] == '0' &&
      std::string_view("xXoObB").find(n[1]) != std::string_view::npos) {
    for (size_t i = 2; i < n.size(); ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(n[i])) && n[i] != '_' &&
          !(i + 1 == n.size() && n[i] == 'n')) {
        return false;
      }
    }
    return true;
  }
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < n.size() && (Digit(n[i]) || n[i] == '_')) ++i;
    return i > start;
  };
  bool whole = digits();
  bool fraction = false;
  if (i < n.size() && n[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (!whole && !fraction) return false;
  if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
    ++i;
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
    if (!digits()) return false;
  }
  if (i < n.size() && n[i] == 'n') ++i;
  return i == n.size();
}

std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  bool newline = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n' || c == '\r') {
      newline = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
      ++i;
      continue;
    }
    // Comments: "//" and "/*" can never start a regular expression. Non-ASCII text in one is
    // refused: U+2028 and U+2029 end a line in JavaScript.
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') {
        if (static_cast<unsigned char>(s[i]) >= 0x80) Refuse();
        ++i;
      }
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) Refuse();
      for (size_t j = i; j < end; ++j) {
        if (static_cast<unsigned char>(s[j]) >= 0x80) Refuse();
      }
      if (s.substr(i, end - i).find_first_of("\n\r") != std::string_view::npos) newline = true;
      i = end + 2;
      continue;
    }
    // Templates, escapes and non-ASCII text outside strings, private names, decorators and the
    // HTML-like comments of classic scripts are not part of the language checked.
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\' || c == '`' || c == '#' || c == '@' ||
        s.substr(i, 4) == "<!--" || s.substr(i, 3) == "-->") {
      Refuse();
    }
    Token token;
    token.newline_before = newline;
    newline = false;
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (; j < s.size() && s[j] != c; ++j) {
        if (s[j] == '\n' || s[j] == '\r') Refuse();
        if (s[j] == '\\') {
          token.plain = false;
          ++j;
        }
      }
      if (j >= s.size()) Refuse();
      token.type = Token::kString;
      token.text = s.substr(i + 1, j - i - 1);
      i = j + 1;
    } else if (IdentStart(c)) {
      size_t j = i;
      while (j < s.size() && IdentPart(s[j])) ++j;
      token.type = Token::kIdent;
      token.text = s.substr(i, j - i);
      i = j;
    } else if (Digit(c) || (c == '.' && i + 1 < s.size() && Digit(s[i + 1]))) {
      size_t j = i;
      while (j < s.size() &&
             (IdentPart(s[j]) || s[j] == '.' ||
              ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E') &&
               !(s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X'))))) {
        ++j;
      }
      token.type = Token::kNumber;
      token.text = s.substr(i, j - i);
      if (!ValidNumber(token.text)) Refuse();
      i = j;
    } else {
      token.type = Token::kPunct;
      for (std::string_view p : kPuncts) {
        if (s.substr(i, p.size()) == p) {
          token.text = p;
          break;
        }
      }
      if (token.text.empty()) Refuse();
      // "?.5" is a conditional followed by a number.
      if (token.text == "?." && i + 2 < s.size() && Digit(s[i + 2])) token.text = "?";
      i += token.text.size();
    }
    out.push_back(token);
  }
  Token end;
  end.newline_before = newline;
  out.push_back(end);
  return out;
}

// ---- Values ----------------------------------------------------------------------------------

// What an expression may be at run time, from the most to the least harmless.
enum class Kind {
  kPrimitive = 0,
  kData = 1,     // plain data the script made, or new data built from it
  kMoment = 2,   // a moment or duration object, or data holding one
  kUnknown = 3,  // anything reachable from data through inherited or computed names
};

struct Value {
  Kind kind = Kind::kPrimitive;
  bool has_function = false;  // is or may hold one of the script's arrow functions
  bool is_arrow = false;      // an arrow function written right here
  bool container = false;     // an array or object literal written right here
  bool safe_path = false;     // a literal that, as a lodash path or iteratee, names only own data
  bool number = false;        // a numeric literal
  size_t params = 0;          // an arrow's: how many parameters it names
};

Value Of(Kind kind) { return Value{kind}; }

Value Join(const Value& a, const Value& b) {
  Value v;
  v.kind = std::max(a.kind, b.kind);
  v.has_function = a.has_function || b.has_function;
  return v;
}

// A string literal that, as a lodash path, names no inherited member: every run of name
// characters in it is harmless (a real key of the path is always such a whole run).
bool SafePathText(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!IdentPart(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && IdentPart(text[j])) ++j;
    if (internal::IsInheritedName(text.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

// What an operand of a member chain is: a value, or one of the named things that may only be
// called.
struct Operand {
  enum Ref {
    kValue,
    kLodash,
    kMoment,
    kBuiltin,
    kLodashFn,
    kMomentFn,
    kBuiltinFn,
    kMethod
  } ref = kValue;
  Value value;  // kValue; kMethod: the receiver
  const Builtin* builtin = nullptr;
  const Callable* fn = nullptr;
  std::string_view name;  // kMethod
};

Operand Holding(Value value) {
  Operand op;
  op.value = value;
  return op;
}

Operand Named(Operand::Ref ref, const Builtin* builtin = nullptr) {
  Operand op;
  op.ref = ref;
  op.builtin = builtin;
  return op;
}

struct Argument {
  Value value;
  bool spread = false;
};

// ---- Parser ----------------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  void Program() {
    while (!At(Token::kEnd)) {
      if (IsPunct(";")) {
        ++pos_;
        continue;
      }
      // A statement that starts with "{" is a block, not an object.
      if (IsPunct("{")) Refuse();
      Expression();
      if (At(Token::kEnd)) break;
      if (IsPunct(";")) {
        ++pos_;
        continue;
      }
      // Automatic semicolon insertion: only before a token that cannot go on an expression.
      if (!Peek().newline_before) Refuse();
    }
  }

 private:
  const Token& Peek(size_t ahead = 0) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  bool At(Token::Type type) const { return Peek().type == type; }
  bool IsPunct(std::string_view p, size_t ahead = 0) const {
    return Peek(ahead).type == Token::kPunct && Peek(ahead).text == p;
  }
  bool IsWord(std::string_view w) const { return At(Token::kIdent) && Peek().text == w; }
  void Expect(std::string_view p) {
    if (!IsPunct(p)) Refuse();
    ++pos_;
  }

  struct Depth {
    explicit Depth(int& d) : d_(d) {
      if (++d_ > kMaxDepth) Refuse();
    }
    ~Depth() { --d_; }
    int& d_;
  };

  Value Expression() {
    Value v = Assignment();
    while (IsPunct(",")) {
      ++pos_;
      v = Assignment();
    }
    return v;
  }

  Value Assignment() {
    Depth depth(depth_);
    if (ArrowAhead()) return Arrow();
    Value v = Conditional();
    // Every assignment operator is left unread here and refused by the caller.
    return v;
  }

  Value Conditional() {
    Value test = Binary(0);
    if (!IsPunct("?")) return test;
    ++pos_;
    Value a = Assignment();
    Expect(":");
    Value b = Assignment();
    return Join(a, b);
  }

  // Binary operators by precedence; "||", "&&" and "??" give one of their operands, the others a
  // primitive (their operands' own valueOf/toString are the only code they run).
  static int Precedence(const Token& t) {
    if (t.type == Token::kIdent) return (t.text == "in" || t.text == "instanceof") ? 7 : -1;
    if (t.type != Token::kPunct) return -1;
    static constexpr std::pair<std::string_view, int> kOps[] = {
        {"??", 1},  {"||", 1},  {"&&", 2}, {"|", 3},  {"^", 4},  {"&", 5},  {"==", 6},  {"!=", 6},
        {"===", 6}, {"!==", 6}, {"<", 7},  {">", 7},  {"<=", 7}, {">=", 7}, {"<<", 8},  {">>", 8},
        {">>>", 8}, {"+", 9},   {"-", 9},  {"*", 10}, {"/", 10}, {"%", 10}, {"**", 11},
    };
    for (auto [op, prec] : kOps) {
      if (t.text == op) return prec;
    }
    return -1;
  }

  Value Binary(int min_prec) {
    Value left = Unary();
    for (;;) {
      const Token& op = Peek();
      int prec = Precedence(op);
      if (prec < 0 || prec < min_prec) return left;
      std::string_view text = op.text;
      ++pos_;
      Value right = Binary(text == "**" ? prec : prec + 1);
      if (text == "||" || text == "&&" || text == "??") {
        left = Join(left, right);
      } else {
        left = Of(Kind::kPrimitive);
      }
    }
  }

  Value Unary() {
    Depth depth(depth_);
    if (At(Token::kPunct)) {
      std::string_view t = Peek().text;
      if (t == "!" || t == "~" || t == "+" || t == "-") {
        ++pos_;
        Unary();
        return Of(Kind::kPrimitive);
      }
    }
    if (IsWord("typeof") || IsWord("void")) {
      ++pos_;
      Unary();
      return Of(Kind::kPrimitive);
    }
    return Postfix();
  }

  Value Postfix() {
    Operand op = Primary();
    for (;;) {
      if (IsPunct(".") || IsPunct("?.")) {
        ++pos_;
        if (!At(Token::kIdent)) Refuse();
        std::string_view name = Peek().text;
        ++pos_;
        op = Member(op, name);
      } else if (IsPunct("[")) {
        ++pos_;
        Value key = Expression();
        Expect("]");
        op = Computed(op, key);
      } else if (IsPunct("(")) {
        std::vector<Argument> args = Arguments();
        op = Call(op, args);
      } else {
        break;
      }
    }
    if (op.ref != Operand::kValue) Refuse();
    return op.value;
  }

  Operand Member(const Operand& op, std::string_view name) {
    Operand out;
    switch (op.ref) {
      case Operand::kLodash:
        if (name == "VERSION") return Holding(Of(Kind::kPrimitive));
        out.fn = internal::Find(internal::LodashFunctions(), name);
        out.ref = Operand::kLodashFn;
        break;
      case Operand::kMoment:
        if (name == "version") return Holding(Of(Kind::kPrimitive));
        out.fn = internal::Find(internal::MomentFunctions(), name);
        out.ref = Operand::kMomentFn;
        break;
      case Operand::kBuiltin:
        if (std::find(op.builtin->constants.begin(), op.builtin->constants.end(), name) !=
            op.builtin->constants.end()) {
          return Holding(Of(Kind::kPrimitive));
        }
        out.fn = internal::Find(op.builtin->functions, name);
        out.ref = Operand::kBuiltinFn;
        break;
      case Operand::kValue:
        if (IsPunct("(")) {
          out.ref = Operand::kMethod;
          out.value = op.value;
          out.name = name;
          return out;
        }
        return Holding(Read(op.value, name));
      default:
        Refuse();
    }
    if (out.fn == nullptr) Refuse();
    return out;
  }

  // A member read that is not called.
  static Value Read(const Value& object, std::string_view name) {
    // Moment objects hold the shared locale: nothing is read out of them.
    if (object.kind == Kind::kMoment) Refuse();
    if (object.kind == Kind::kUnknown || internal::IsInheritedName(name)) return Of(Kind::kUnknown);
    if (name == "length" && !object.has_function) return Of(Kind::kPrimitive);
    Value v = Of(Kind::kData);
    v.has_function = object.has_function;
    return v;
  }

  Operand Computed(const Operand& op, const Value& key) {
    if (op.ref != Operand::kValue || op.value.kind == Kind::kMoment || IsPunct("(")) Refuse();
    // An index names an element; any other key may name anything.
    if (!key.number || op.value.kind == Kind::kUnknown) return Holding(Of(Kind::kUnknown));
    Value v = Of(Kind::kData);
    v.has_function = op.value.has_function;
    return Holding(v);
  }

  std::vector<Argument> Arguments() {
    Expect("(");
    std::vector<Argument> args;
    while (!IsPunct(")")) {
      Argument arg;
      if (IsPunct("...")) {
        ++pos_;
        arg.spread = true;
      }
      arg.value = Assignment();
      if (arg.spread) {
        if (arg.value.kind == Kind::kUnknown) Refuse();
        arg.value = Value{arg.value.kind, arg.value.has_function};
      }
      args.push_back(arg);
      if (IsPunct(",")) {
        ++pos_;
      } else if (!IsPunct(")")) {
        Refuse();
      }
    }
    Expect(")");
    return args;
  }

  // A call that hands over one of the script's functions: everything else it gets (arguments and
  // receiver) is plain data without functions, and every function handed over returns such data.
  // The functions' parameters can then only ever be plain data.
  static void CheckFunctions(const std::vector<Argument>& args, const Value* receiver) {
    bool any = std::any_of(args.begin(), args.end(),
                           [](const Argument& a) { return a.value.has_function; });
    if (!any) return;
    if (receiver && (receiver->kind > Kind::kData || receiver->has_function)) Refuse();
    for (const Argument& a : args) {
      if (a.value.kind > Kind::kData) Refuse();
      if (a.value.has_function && !a.value.is_arrow) Refuse();
    }
  }

  // What is called back is one of the script's arrows, never a value that might be some other
  // function (a library's internal method read as a member); a primitive or a literal array or
  // object there is not called (`replace`'s text, `JSON.stringify`'s list of keys).
  static void OnlyArrowCalled(const std::vector<Argument>& args, size_t callback) {
    if (std::any_of(args.begin(), args.end(), [](const Argument& a) { return a.spread; })) {
      Refuse();
    }
    if (callback >= args.size()) return;
    const Value& f = args[callback].value;
    if (!f.is_arrow && f.kind != Kind::kPrimitive && !(f.container && !f.has_function)) Refuse();
  }

  // Lodash's deep customizers get its own bookkeeping (a stack of the objects being walked)
  // after the values, keys and objects they compare, clone or merge: an arrow may name only
  // the parameters that are plain data.
  static void CheckCustomizerParams(std::string_view name, const std::vector<Argument>& args) {
    size_t data_params = SIZE_MAX;
    if (name == "cloneWith" || name == "cloneDeepWith") data_params = 3;
    if (name == "isEqualWith" || name == "isMatchWith" || name == "mergeWith") data_params = 5;
    for (const Argument& a : args) {
      if (a.value.is_arrow && a.value.params > data_params) Refuse();
    }
  }

  static void AtMost(const std::vector<Argument>& args, Kind kind) {
    for (const Argument& a : args) {
      if (a.value.kind > kind) Refuse();
    }
  }

  static Value Gave(Gives gives, bool has_function) {
    Value v;
    switch (gives) {
      case Gives::kPrimitive:
        return Of(Kind::kPrimitive);
      case Gives::kMoment:
        return Of(Kind::kMoment);
      case Gives::kData:
      case Gives::kReads:
        v.kind = Kind::kData;
        v.has_function = has_function;
        return v;
    }
    return Of(Kind::kUnknown);
  }

  static bool AnyFunction(const std::vector<Argument>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const Argument& a) { return a.value.has_function; });
  }

  // Whether what a call gives may hold one of the script's functions: those it was handed, unless
  // it only calls them (the functions' own results never hold functions). Only an arrow where a
  // callback goes (`callback`, or also the last argument) is only called: one anywhere else may
  // come back (a reduce's start value, a forEach's collection, a clone's value handed to its
  // customizer).
  static bool Keeps(std::string_view name, const std::vector<Argument>& args, size_t callback,
                    bool last_too = false) {
    if (!AnyFunction(args)) return false;
    if (!internal::CallsBack(name)) return true;
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& a = args[i].value;
      if (!a.has_function) continue;
      const bool called = i == callback || (last_too && i + 1 == args.size());
      if (!a.is_arrow || !called || args[i].spread) return true;
    }
    return false;
  }

  Operand Call(const Operand& op, const std::vector<Argument>& args) {
    switch (op.ref) {
      case Operand::kMoment:  // moment(...)
        return Holding(MomentCall(args, Gives::kMoment));
      case Operand::kMomentFn:
        // moment.locale(name) sets the global locale.
        if (op.fn->name == "locale" && !args.empty()) Refuse();
        return Holding(MomentCall(args, op.fn->gives));
      case Operand::kLodashFn:
        return Holding(LodashCall(*op.fn, args));
      case Operand::kBuiltin:
        if (!op.builtin->callable) Refuse();
        return Holding(BuiltinCall(args, op.builtin->gives, op.builtin->name));
      case Operand::kBuiltinFn:
        return Holding(BuiltinCall(args, op.fn->gives, op.fn->name));
      case Operand::kMethod:
        return Holding(MethodCall(op.value, op.name, args));
      default:
        // `_(...)`, and calling a value: only named functions are called.
        Refuse();
    }
  }

  // Moment's functions read their arguments (and copy what they keep); they are never handed a
  // function, which they might call with a moment object.
  static Value MomentCall(const std::vector<Argument>& args, Gives gives) {
    AtMost(args, Kind::kMoment);
    if (AnyFunction(args)) Refuse();
    return Gave(gives, false);
  }

  static Value BuiltinCall(const std::vector<Argument>& args, Gives gives, std::string_view name) {
    // Builtins that give primitives only read their arguments' primitive values; those that give
    // data (Array.from, Object.values, ...) may hand the arguments' members out again, so they
    // get plain data only.
    AtMost(args, gives == Gives::kPrimitive ? Kind::kMoment : Kind::kData);
    CheckFunctions(args, nullptr);
    // Array.from(items, map), JSON.parse(text, reviver), JSON.stringify(value, replacer).
    if (internal::CallsBack(name)) OnlyArrowCalled(args, 1);
    return Gave(gives, Keeps(name, args, 1));
  }

  static Value LodashCall(const Callable& fn, const std::vector<Argument>& args) {
    // Lodash never gets a moment object (it would walk into the shared locale) nor anything
    // unknown.
    AtMost(args, Kind::kData);
    CheckFunctions(args, nullptr);
    CheckCustomizerParams(fn.name, args);
    if (fn.writes_first && (args.empty() || !args[0].value.container || args[0].spread)) Refuse();
    Value v = Gave(fn.gives, Keeps(fn.name, args, 1, fn.name.ends_with("With")));
    const bool spread =
        std::any_of(args.begin(), args.end(), [](const Argument& a) { return a.spread; });
    // Where lodash expects an iteratee it reads a text as a property path of each element or
    // index ("constructor.constructor" gives Function): what comes back is plain data only when
    // every argument after the collection is an arrow, a number, a literal text naming harmless
    // members, or an array or object written here (lodash matches those, giving booleans). A
    // text that is data (a parameter, an element) may be any path.
    if (internal::CallsBack(fn.name) && fn.name != "replace") {
      for (size_t i = 1; i < args.size(); ++i) {
        const Value& a = args[i].value;
        if (spread || !(a.is_arrow || a.number || a.safe_path || a.container)) {
          return Of(Kind::kUnknown);
        }
      }
    }
    if (fn.gives == Gives::kReads) {
      // get and at read a function given as the path through its source text.
      const bool calls_path = fn.name != "get" && fn.name != "at";
      size_t last = fn.name == "at" ? args.size() : static_cast<size_t>(fn.path_arg) + 1;
      for (size_t i = static_cast<size_t>(fn.path_arg); i < std::min(last, args.size()); ++i) {
        const Value& path = args[i].value;
        if (spread || !((calls_path && path.is_arrow) || path.safe_path)) {
          return Of(Kind::kUnknown);
        }
      }
    }
    return v;
  }

  static Value MethodCall(const Value& receiver, std::string_view name,
                          const std::vector<Argument>& args) {
    switch (receiver.kind) {
      case Kind::kPrimitive:
      case Kind::kData: {
        const Callable* fn = internal::Find(internal::DataMethods(), name);
        if (fn == nullptr) Refuse();
        AtMost(args, Kind::kData);
        CheckFunctions(args, &receiver);
        // A method that does not call a function it gets may store it in its receiver (push,
        // fill, splice), where nothing would follow it.
        if (!internal::CallsBack(name) && AnyFunction(args)) Refuse();
        const size_t callback = name == "replace" || name == "replaceAll" ? 1 : 0;
        if (internal::CallsBack(name)) OnlyArrowCalled(args, callback);
        return Gave(fn->gives, receiver.has_function || Keeps(name, args, callback));
      }
      case Kind::kMoment: {
        const Callable* fn = internal::Find(internal::MomentMethods(), name);
        if (fn == nullptr) Refuse();
        return MomentCall(args, fn->gives);
      }
      case Kind::kUnknown:
        break;
    }
    Refuse();
  }

  Operand Primary() {
    Depth depth(depth_);
    const Token& t = Peek();
    switch (t.type) {
      case Token::kNumber: {
        ++pos_;
        Value v = Of(Kind::kPrimitive);
        v.safe_path = true;
        v.number = true;
        return Holding(v);
      }
      case Token::kString: {
        ++pos_;
        Value v = Of(Kind::kPrimitive);
        v.safe_path = t.plain && SafePathText(t.text);
        return Holding(v);
      }
      case Token::kPunct:
        if (t.text == "(") {
          ++pos_;
          Value v = Expression();
          Expect(")");
          return Holding(v);
        }
        if (t.text == "[") return Holding(ArrayLiteral());
        if (t.text == "{") return Holding(ObjectLiteral());
        // Regular expressions among the rest.
        Refuse();
      case Token::kIdent:
        return Name();
      case Token::kEnd:
        break;
    }
    Refuse();
  }

  Operand Name() {
    std::string_view word = Peek().text;
    ++pos_;
    if (word == "true" || word == "false" || word == "null" || word == "undefined" ||
        word == "NaN" || word == "Infinity") {
      Value v = Of(Kind::kPrimitive);
      v.safe_path = true;
      return Holding(v);
    }
    if (word == "new") {
      // Only dates are made with new.
      if (!IsWord("Date")) Refuse();
      ++pos_;
      if (IsPunct("(")) {
        std::vector<Argument> args = Arguments();
        BuiltinCall(args, Gives::kPrimitive, "Date");  // reads a primitive
      } else if (IsPunct(".") || IsPunct("?.") || IsPunct("[")) {
        Refuse();
      }
      return Holding(Of(Kind::kData));
    }
    if (Banned(word)) Refuse();
    if (std::find(params_.begin(), params_.end(), word) != params_.end()) {
      return Holding(Of(Kind::kData));
    }
    if (word == "_") return Named(Operand::kLodash);
    if (word == "moment") return Named(Operand::kMoment);
    for (const Builtin& b : internal::Builtins()) {
      if (b.name == word) return Named(Operand::kBuiltin, &b);
    }
    // Any other global: at most read (a missing one throws).
    return Holding(Of(Kind::kUnknown));
  }

  Value ArrayLiteral() {
    Expect("[");
    Value v = Of(Kind::kData);
    v.container = true;
    bool flat_literals = true;
    while (!IsPunct("]")) {
      if (IsPunct(",")) {
        ++pos_;
        continue;
      }
      bool spread = false;
      if (IsPunct("...")) {
        ++pos_;
        spread = true;
      }
      Value e = Assignment();
      if (spread && e.kind == Kind::kUnknown) Refuse();
      flat_literals = flat_literals && !spread && e.safe_path && !e.container && !e.is_arrow;
      v.kind = std::max(v.kind, e.kind);
      v.has_function = v.has_function || e.has_function;
      if (IsPunct(",")) {
        ++pos_;
      } else if (!IsPunct("]")) {
        Refuse();
      }
    }
    Expect("]");
    v.safe_path = flat_literals && v.kind <= Kind::kData;
    return v;
  }

  Value ObjectLiteral() {
    Expect("{");
    Value v = Of(Kind::kData);
    v.container = true;
    while (!IsPunct("}")) {
      Value member;
      if (IsPunct("...")) {
        ++pos_;
        member = Assignment();
        if (member.kind == Kind::kUnknown) Refuse();
      } else {
        const Token& key = Peek();
        if (key.type != Token::kIdent && key.type != Token::kString && key.type != Token::kNumber) {
          Refuse();  // computed keys
        }
        if (key.type == Token::kString && !key.plain) Refuse();
        if (key.text.starts_with("__") || key.text == "constructor" || key.text == "prototype") {
          Refuse();
        }
        ++pos_;
        if (IsPunct(":")) {
          ++pos_;
          member = Assignment();
        } else if (key.type == Token::kIdent && (IsPunct(",") || IsPunct("}"))) {
          --pos_;  // shorthand: the name's value
          Operand named = Name();
          if (named.ref != Operand::kValue) Refuse();
          member = named.value;
        } else {
          Refuse();  // methods, getters, setters
        }
      }
      v.kind = std::max(v.kind, member.kind);
      v.has_function = v.has_function || member.has_function;
      if (IsPunct(",")) {
        ++pos_;
      } else if (!IsPunct("}")) {
        Refuse();
      }
    }
    Expect("}");
    v.safe_path = !v.has_function && v.kind <= Kind::kData;
    return v;
  }

  bool ArrowAhead() const {
    if (At(Token::kIdent)) return IsPunct("=>", 1);
    if (!IsPunct("(")) return false;
    int open = 0;
    for (size_t i = pos_; i < tokens_.size(); ++i) {
      const Token& t = tokens_[i];
      if (t.type != Token::kPunct) continue;
      if (t.text == "(") ++open;
      if (t.text == ")" && --open == 0) {
        return i + 1 < tokens_.size() && tokens_[i + 1].type == Token::kPunct &&
               tokens_[i + 1].text == "=>";
      }
    }
    return false;
  }

  void Param() {
    if (!At(Token::kIdent)) Refuse();
    std::string_view name = Peek().text;
    // Parameters never hide the names the check gives a meaning to.
    if (Banned(name) || name == "_" || name == "moment" || name == "true" || name == "false" ||
        name == "null" || name == "undefined" || name == "NaN" || name == "Infinity") {
      Refuse();
    }
    for (const Builtin& b : internal::Builtins()) {
      if (b.name == name) Refuse();
    }
    params_.push_back(name);
    ++pos_;
  }

  Value Arrow() {
    size_t scope = params_.size();
    if (At(Token::kIdent)) {
      Param();
    } else {
      Expect("(");
      while (!IsPunct(")")) {
        Param();
        if (IsPunct(",")) {
          ++pos_;
        } else if (!IsPunct(")")) {
          Refuse();
        }
      }
      Expect(")");
    }
    Expect("=>");
    const size_t named = params_.size() - scope;
    Value body;
    if (IsPunct("{")) {
      ++pos_;
      if (!IsWord("return")) Refuse();
      ++pos_;
      body = Expression();
      if (IsPunct(";")) ++pos_;
      Expect("}");
    } else {
      body = Assignment();
    }
    params_.resize(scope);
    // What a function gives back may be handed to other code as data.
    if (body.kind > Kind::kData || body.has_function) Refuse();
    Value v = Of(Kind::kData);
    v.has_function = true;
    v.is_arrow = true;
    v.params = named;
    return v;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::string_view> params_;
};

}  // namespace

bool MayReuseContext(std::string_view script) {
  if (script.size() > kMaxChecked) return false;
  try {
    Parser parser(Tokenize(script));
    parser.Program();
    return true;
  } catch (const Refused&) {
    return false;
  }
}

}  // namespace service::flow::js
