/*
 * Makes errors and decides what they print and when they are equal. New and WithStack record a
 * call stack, while NewResponse fills in the code and status without one. WithCause nests one
 * error inside another, after which the text comes from the innermost cause.
 */
#include "service/errors/errors.h"

#include <sstream>

#include <boost/stacktrace.hpp>

namespace service::errors {
namespace {

std::shared_ptr<const std::string> CaptureStack() {
  // Skip this function and its caller inside this file so the stack starts at the maker's caller.
  std::ostringstream out;
  out << boost::stacktrace::stacktrace(2, 32);
  // The stack is rendered to text once, here; copies of the error then share that string instead
  // of duplicating it.
  return std::make_shared<const std::string>(out.str());
}

}  // namespace

std::string Error::Detailed() const {
  // Without a stack of its own, an error defers to its cause, whose stack is printed if it has
  // one. An error that has both prints its own stack only.
  if (!stack_) return cause_ ? cause_->Detailed() : Message();
  return Message() + "\n" + *stack_;
}

bool Error::operator==(const Error& other) const {
  // Message() follows the cause, so the hidden own message is compared as well. The stack takes no
  // part, so errors made in different places can still be equal.
  return Message() == other.Message() && message_ == other.message_ && code_ == other.code_ &&
         status_code_ == other.status_code_ && key_ == other.key_;
}

Error New(std::string message) {
  Error err(std::move(message));
  err.stack_ = CaptureStack();
  return err;
}

Error WithStack(Error err) {
  err.stack_ = CaptureStack();
  return err;
}

Error NewResponse(int code, int status_code, std::string message) {
  Error err(std::move(message));
  err.code_ = code;
  err.status_code_ = status_code;
  return err;
}

Error WithCause(Error record, Error cause) {
  // The record keeps its own message, code and status; only Message() and what builds on it switch
  // to the cause.
  record.cause_ = std::make_shared<const Error>(std::move(cause));
  return record;
}

// These objects are constructed during static initialisation, whose order between source files C++
// leaves open, so initialisers of globals in other files must not read them.
const Error ErrBadRequest = NewResponse(400, 400, std::string("请求发生错误"));
const Error ErrInvalidParent = NewResponse(400, 400, std::string("无效的父级节点"));
const Error ErrNotAllowDeleteWithChild = NewResponse(400, 400, std::string("含有子级，不能删除"));
const Error ErrNotAllowDelete = NewResponse(400, 400, std::string("资源不允许删除"));
const Error ErrInvalidUserName = NewResponse(400, 400, std::string("无效的用户名"));
const Error ErrInvalidPassword = NewResponse(400, 400, std::string("无效的密码"));
const Error ErrInvalidUser = NewResponse(400, 400, std::string("无效的用户"));
const Error ErrUserDisable = NewResponse(400, 400, std::string("用户被禁用，请联系管理员"));
const Error ErrNoPerm = NewResponse(401, 401, std::string("无访问权限"));
const Error ErrInvalidToken = NewResponse(401, 401, std::string("令牌失效"));
const Error ErrNotToken = NewResponse(401, 401, std::string("未找到令牌"));
const Error ErrNotFound = NewResponse(404, 404, std::string("资源不存在"));
const Error ErrMethodNotAllow = NewResponse(405, 405, std::string("方法不被允许"));
const Error ErrTooManyRequests = NewResponse(429, 429, std::string("请求过于频繁"));
const Error ErrInternalServer = NewResponse(500, 500, std::string("服务器发生错误"));

}  // namespace service::errors
