/*
 * Checks the error type from creation through wrapping and joining to lookup. Wrap and Join build
 * chains and trees of causes, which Is searches by identity or errno meaning and As by type. An
 * empty Error stands for success, and Result carries either a value or an Error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tavix {
namespace {

class CodeError : public ErrorValue {
 public:
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, EmptyMeansNoErrorAndWrapPassesSuccessThrough) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  // Wrapping success stays success, so a caller can wrap a result without testing it first.
  EXPECT_FALSE(Wrap(none, "ctx"));
  EXPECT_FALSE(Join({none, none}));
}

TEST(ErrorTest, WrapChainsMessagesAndKeepsCausesReachable) {
  Error base = MakeError<CodeError>(7);
  Error outer = Wrapf(Wrap(base, "inner"), "outer {}", 1);
  EXPECT_EQ(outer.Message(), "outer 1: inner: code 7");
  ASSERT_NE(As<CodeError>(outer), nullptr);
  EXPECT_EQ(As<CodeError>(outer)->code, 7);
  EXPECT_TRUE(Is(outer, base));
  EXPECT_FALSE(Is(outer, NewError("code 7")));  // sentinels compare by identity
  EXPECT_EQ(As<PathError>(outer), nullptr);
}

TEST(ErrorTest, JoinReachesEveryBranch) {
  Error a = NewError("first");
  Error b = MakeError<CodeError>(2);
  // The empty error in the middle is skipped and leaves no blank line in the joined message.
  Error j = Join({a, Error(), Wrap(b, "second")});
  EXPECT_EQ(j.Message(), "first\nsecond: code 2");
  EXPECT_TRUE(Is(j, a));
  EXPECT_NE(As<CodeError>(j), nullptr);
}

TEST(ErrorTest, ErrnoUsesLowerCaseWordingAndMatchesSentinels) {
  Error e = PathErr("open", "/nope", ENOENT);
  EXPECT_EQ(e.Message(), "open /nope: no such file or directory");
  EXPECT_TRUE(Is(Wrap(e, "load"), ErrNotExist));
  EXPECT_FALSE(Is(e, ErrPermission));
  EXPECT_TRUE(Is(ErrnoErr(EACCES), ErrPermission));
  EXPECT_EQ(ErrnoErr(ECONNREFUSED).Message(), "connection refused");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  // The return type is spelled out because the two return statements have different types.
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(NewError("bad"));
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Message(), "bad");
}

}  // namespace
}  // namespace tavix
