#include "lib/base/error.h"

#include <gtest/gtest.h>

namespace vistrel::base {
namespace {

struct KindA : ErrorDetail {
  int code = 0;
};
struct KindB : ErrorDetail {};

TEST(Error, WrapKeepsCauseAndFormatsContext) {
  Error inner("EOF");
  Error outer = Wrap("read reply", inner);
  EXPECT_EQ(outer.Message(), "read reply: EOF");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "EOF");
  EXPECT_EQ(inner.Cause(), nullptr);
}

TEST(Error, FindSearchesTheWholeChainByType) {
  auto a = std::make_shared<KindA>();
  a->code = 3;
  Error typed("RTSP connection timeout: TCP timeout", Error("TCP timeout"), a);
  Error wrapped = Wrap("bridge", Wrap("attempt", typed));
  ASSERT_NE(wrapped.Find<KindA>(), nullptr);
  EXPECT_EQ(wrapped.Find<KindA>()->code, 3);
  EXPECT_EQ(wrapped.Find<KindB>(), nullptr);
  EXPECT_EQ(Error("plain").Find<KindA>(), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  EXPECT_EQ(f(false).error().Message(), "nope");
  Status s = FailWrap("ctx", Error("cause"));
  EXPECT_EQ(s.error().Message(), "ctx: cause");
}

}  // namespace
}  // namespace vistrel::base
