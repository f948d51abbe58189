/*
 * Checks which text an error reports with and without a cause, how equality treats predefined
 * errors, and when a call stack is present.
 */
#include "service/errors/errors.h"

#include <gtest/gtest.h>

namespace service::errors {
namespace {

TEST(ErrorsTest, ResponseErrorWithCauseReportsTheCause) {
  Error err = WithCause(NewResponse(500, 500, std::string("outer")), Error("inner"));
  EXPECT_EQ(err.Message(), "inner");
  EXPECT_EQ(err.OwnMessage(), "outer");
}

TEST(ErrorsTest, PredefinedErrorsEqualTheirConstructors) {
  // Passes although the two objects were built separately, because equality compares texts, codes
  // and key and not identity.
  EXPECT_EQ(NewResponse(401, 401, std::string("无访问权限")), ErrNoPerm);
  EXPECT_EQ(ErrNotAllowDeleteWithChild.Message(), "含有子级，不能删除");
  EXPECT_EQ(ErrNotFound.StatusCode(), 404);
}

TEST(ErrorsTest, New400ResponseFormatsTheMessage) {
  Error err = New400Response("bad {} of {}", "field", 3);
  EXPECT_EQ(err.Message(), "bad field of 3");
  EXPECT_EQ(err.Code(), 400);
  EXPECT_EQ(err.StatusCode(), 400);
}

TEST(ErrorsTest, NewRecordsAStackAndKeepsAnEmptyText) {
  Error err = New("");
  EXPECT_EQ(err.Message(), "");
  EXPECT_TRUE(err.HasStack());
  // The stack follows the message after a line break, so the detailed form must be longer than the
  // four characters of "boom".
  EXPECT_GT(New("boom").Detailed().size(), std::string("boom").size());
}

TEST(ErrorsTest, WithStackKeepsTheText) {
  Error err = WithStack(Error("plain"));
  EXPECT_EQ(err.Message(), "plain");
  EXPECT_TRUE(err.HasStack());
  // The plain constructor records no stack, so the detailed form is the bare text.
  EXPECT_EQ(Error("plain").Detailed(), "plain");
}

}  // namespace
}  // namespace service::errors
