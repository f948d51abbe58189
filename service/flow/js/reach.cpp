#include "service/flow/js/reach.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace service::flow::js {
namespace {

// Names that reach the libraries, the global object, dynamic code or reflection.
constexpr std::array<std::string_view, 40> kReaching = {
    "_",
    "moment",
    "require",
    "module",
    "exports",
    "globalThis",
    "global",
    "self",
    "window",
    "this",
    "eval",
    "Function",
    "function",
    "class",
    "import",
    "arguments",
    "with",
    "super",
    "constructor",
    "prototype",
    "__proto__",
    "__defineGetter__",
    "__defineSetter__",
    "__lookupGetter__",
    "__lookupSetter__",
    "caller",
    "callee",
    "Object",
    "Reflect",
    "Proxy",
    "Error",
    "getPrototypeOf",
    "setPrototypeOf",
    "WebAssembly",
    "Atomics",
    "SharedArrayBuffer",
    "FinalizationRegistry",
    "WeakRef",
    "async",
    "yield",
};

bool IsReaching(std::string_view name) {
  for (auto r : kReaching) {
    if (r == name) return true;
  }
  return false;
}

bool IsIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}
bool IsIdentPart(char c) { return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// What the previous significant token was: decides whether "/" divides and "[" opens an array.
enum class Prev {
  kStart,
  kOperand,
  kCloseParen,
  kKeyword,
  kOpenOrOperator,
  kCloseBrace,
  kComma,
  kDot,
  kOpenBrace
};

// Keywords after which an expression (so a regular expression or an array literal) may follow,
// also on the next line of a statement that a line break ends ("debugger", "break", "continue").
bool IsExpressionKeyword(std::string_view word) {
  for (std::string_view k :
       {"return", "typeof", "void", "delete", "in", "of", "instanceof", "new", "case", "do", "else",
        "throw", "await", "debugger", "break", "continue", "yield"}) {
    if (k == word) return true;
  }
  return false;
}

bool NextIsColon(std::string_view s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i < s.size() && s[i] == ':';
}

}  // namespace

bool MayReachLibraries(std::string_view s) {
  Prev prev = Prev::kStart;
  // For each open parenthesis: whether it follows "if", "while", "for" or "with", after whose
  // closing parenthesis a "/" starts a regular expression rather than dividing.
  std::vector<bool> parens;
  std::string_view last_word;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\' || c == '`' || c == '#' || c == '@') {
      return true;
    }
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (; j < s.size() && s[j] != c; ++j) {
        if (s[j] == '\n' || s[j] == '\r') return true;
        if (s[j] == '\\') ++j;  // the escaped character, a line continuation included
      }
      if (j >= s.size()) return true;
      // A quoted key ("{'constructor': F} = x" reads a member): it is checked like a name.
      if ((prev == Prev::kOpenBrace || prev == Prev::kComma) && NextIsColon(s, j + 1)) {
        std::string_view key = s.substr(i + 1, j - i - 1);
        if (key.find('\\') != std::string_view::npos || IsReaching(key)) return true;
      }
      i = j + 1;
      prev = Prev::kOperand;
      continue;
    }
    if (IsIdentStart(c)) {
      size_t j = i;
      while (j < s.size() && IsIdentPart(s[j])) ++j;
      std::string_view word = s.substr(i, j - i);
      if (IsReaching(word)) return true;
      last_word = word;
      // A member name is an operand whatever it spells ("Array.of[...]" indexes).
      prev = prev != Prev::kDot && IsExpressionKeyword(word) ? Prev::kKeyword : Prev::kOperand;
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i;
      const bool hex = s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X');
      bool point = false, exponent = false;
      while (j < s.size()) {
        if (s[j] == '.') {
          // A second point, one after an exponent or in a hex literal, or one before a name is a
          // member access ("1..constructor", "1e0.constructor"): the name is read as a name.
          const bool name_follows = j + 1 < s.size() && IsIdentPart(s[j + 1]) &&
                                    !std::isdigit(static_cast<unsigned char>(s[j + 1]));
          if (point || exponent || hex || name_follows) break;
          point = true;
        } else if (!IsIdentPart(s[j])) {
          break;
        } else if (!hex && (s[j] == 'e' || s[j] == 'E')) {
          exponent = true;
        }
        ++j;
      }
      // An exponent's sign and digits belong to the number; in a hex literal "e" is a digit and
      // a sign after it is an operator ("0xe+_" reads "_").
      while (!hex && j < s.size() && (s[j] == '+' || s[j] == '-') &&
             (s[j - 1] == 'e' || s[j - 1] == 'E')) {
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      i = j;
      prev = Prev::kOperand;
      continue;
    }
    if (c == '/') {
      // Only a division after an operand is certain; regular expressions and comments are not
      // classified.
      if (prev != Prev::kOperand) return true;
      if (i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) return true;
      ++i;
      prev = Prev::kOpenOrOperator;
      continue;
    }
    if (c == '[') {
      // A computed member name or a computed key may spell any name at run time.
      if (prev == Prev::kOperand || prev == Prev::kCloseParen || prev == Prev::kCloseBrace ||
          prev == Prev::kComma || prev == Prev::kDot || prev == Prev::kOpenBrace) {
        return true;
      }
      ++i;
      prev = Prev::kOpenOrOperator;
      continue;
    }
    // HTML-like comments of classic scripts.
    if (s.substr(i, 4) == "<!--" || s.substr(i, 3) == "-->") return true;
    switch (c) {
      case '(':
        parens.push_back(prev == Prev::kOperand &&
                         (last_word == "if" || last_word == "while" || last_word == "for"));
        prev = Prev::kOpenOrOperator;
        break;
      case ')':
        // "(x) / 2" divides but "if (x) /re/" does not.
        if (parens.empty()) return true;
        prev = parens.back() ? Prev::kCloseParen : Prev::kOperand;
        parens.pop_back();
        break;
      case '{':
        prev = Prev::kOpenBrace;
        break;
      case ']':
        prev = Prev::kOperand;
        break;
      case '}':
        prev = Prev::kCloseBrace;
        break;
      case ',':
        prev = Prev::kComma;
        break;
      case '.':
        // The "." of a member access: the name after it is checked like any other name.
        prev = Prev::kDot;
        break;
      default:
        if (std::string_view("(){};:?=+-*%<>!&|^~").find(c) == std::string_view::npos) return true;
        prev = Prev::kOpenOrOperator;
    }
    ++i;
  }
  return false;
}

}  // namespace service::flow::js
