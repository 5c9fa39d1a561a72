#include <drel/error.h>

#include <gtest/gtest.h>

#include <type_traits>

#include "sdk/base/text.h"

namespace drel {
namespace {

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  std::string text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, AbsentErrorIsFalseAndPrintsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "<nil>");
  EXPECT_TRUE(e.is(Error{}));
  EXPECT_FALSE(e.is(ErrClosed()));
  EXPECT_EQ(e.as<CodeDetail>(), nullptr);
}

TEST(Error, IdentitySurvivesCopiesAndWrapping) {
  const Error sentinel = Error::make("sentinel");
  const Error lookalike = Error::make("sentinel");
  Error copy = sentinel;
  EXPECT_TRUE(copy.is(sentinel));
  EXPECT_FALSE(lookalike.is(sentinel));

  Error wrapped = errorf("outer: %w", {errorf("middle: %w", {copy})});
  EXPECT_EQ(wrapped.text(), "outer: middle: sentinel");
  EXPECT_TRUE(wrapped.is(sentinel));
  EXPECT_FALSE(errorf("outer: %v", {sentinel}).is(sentinel)) << "%v does not wrap";
}

TEST(Error, TwoCausesAreBothFoundDepthFirst) {
  auto first = std::make_shared<CodeDetail>(1);
  auto second = std::make_shared<CodeDetail>(2);
  const Error a = errorf("a: %w", {Error::of(first)});
  const Error b = Error::of(second, ErrKind::timeout);
  const Error both = errorf("%w (last attempt: %w)", {a, b});
  EXPECT_EQ(both.text(), "a: code 1 (last attempt: code 2)");
  EXPECT_TRUE(both.is(a));
  EXPECT_TRUE(both.is(b));
  EXPECT_TRUE(both.hasKind(ErrKind::timeout));
  EXPECT_FALSE(both.hasKind(ErrKind::eof));
  // The first cause's chain is searched before the second cause.
  ASSERT_NE(both.as<CodeDetail>(), nullptr);
  EXPECT_EQ(both.as<CodeDetail>()->code, 1);
  const Error reversed = errorf("%w / %w", {b, a});
  EXPECT_EQ(reversed.as<CodeDetail>()->code, 2);
}

TEST(Error, DetailIsReadThroughEveryWrapperButNeverChanged) {
  auto d = std::make_shared<CodeDetail>(7);
  const Error w = errorf("wrapped: %w", {Error::of(d)});
  EXPECT_EQ(w.as<CodeDetail>(), d.get());
  static_assert(std::is_same_v<decltype(w.as<CodeDetail>()), const CodeDetail*>,
                "an error hands out its detail for reading only");
}

TEST(Error, WrapSkipsAbsentCauses) {
  const Error c = Error::make("c");
  const Error w = Error::wrap("w", Error{}, c);
  EXPECT_TRUE(w.is(c));
  EXPECT_EQ(w.cause1(), c);
  EXPECT_FALSE(w.cause2());
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error::make("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace drel
