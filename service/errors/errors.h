// The service library's error vocabulary.
//
// `Error` is the one error value every layer returns: a message, an optional call stack recorded
// where it was made, an optional wrapped cause, and, for the platform's response errors, an
// application code, an HTTP status and a text key. `Result<T>` is `std::expected<T, Error>`:
// a fallible call returns its product or the error, and nothing is thrown across a module boundary.
//
// Errors are immutable values and cheap to copy (the stack is shared); safe to pass between
// threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace service::errors {

class Error {
 public:
  // An error whose text is `message`, without a call stack.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The error's text (the text of the wrapped cause when one is set, as `ResponseError` says).
  const std::string& Message() const { return cause_ ? cause_->Message() : message_; }
  // Alias of Message(), named as the platform names it.
  const std::string& Text() const { return Message(); }

  // The "%+v" form: the text followed by the recorded call stack, or the text alone.
  std::string Detailed() const;

  bool HasStack() const { return stack_ != nullptr; }

  // Response-error fields; zero/empty for errors that are not response errors.
  int Code() const { return code_; }
  int StatusCode() const { return status_code_; }
  const std::string& Key() const { return key_; }
  // The message stored in the record, which `Message()` hides when a cause is set.
  const std::string& OwnMessage() const { return message_; }
  const Error* Cause() const { return cause_.get(); }

  bool operator==(const Error& other) const;

 private:
  friend Error New(std::string message);
  friend Error WithStack(Error err);
  friend Error NewResponse(int code, int status_code, std::string message);
  friend Error WithCause(Error record, Error cause);

  std::string message_;
  std::shared_ptr<const std::string> stack_;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
  int status_code_ = 0;
  std::string key_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failing branch: `return Fail("...")` / `return Fail(err)`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// An error whose text is `message` and which records the call stack at this point.
Error New(std::string message);

// `err` annotated with the call stack at this point; its text stays the text of `err`.
Error WithStack(Error err);

// A response error: `Code` = code, `StatusCode` = status_code, `Message` = message.
Error NewResponse(int code, int status_code, std::string message);

// NewResponse with a printf-style message made with fmt's `{}` placeholders.
template <class... Args>
Error NewResponse(int code, int status_code, fmt::format_string<Args...> format, Args&&... args) {
  return NewResponse(code, status_code, fmt::format(format, std::forward<Args>(args)...));
}

// As NewResponse with Code 400 and StatusCode 400.
template <class... Args>
Error New400Response(fmt::format_string<Args...> format, Args&&... args) {
  return NewResponse(400, 400, fmt::format(format, std::forward<Args>(args)...));
}

// A response record whose text is the text of `cause` (the `ERR` field set).
Error WithCause(Error record, Error cause);

// Predefined errors of the platform's shared vocabulary.
extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace service::errors

// fmt prints an Error as its text ("{}", the "%s"/"%v" form).
template <>
struct fmt::formatter<service::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const service::errors::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
