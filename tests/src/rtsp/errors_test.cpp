#include "src/rtsp/errors.h"

#include <gtest/gtest.h>

namespace vistrel::rtsp {
namespace {

TEST(WrapError, NoErrorGivesNoError) { EXPECT_FALSE(wrapError(std::nullopt).has_value()); }

TEST(WrapError, ClassifiesByOrderedSubstrings) {
  struct Case {
    const char* text;
    ErrorCode code;
    const char* full;
  } cases[] = {
      {"bad status code: 401 (Unauthorized)", ErrorCodeAuthFailed,
       "RTSP authentication failed (401 Unauthorized): bad status code: 401 (Unauthorized)"},
      {"bad status code: 401 (Nope)", ErrorCodeAuthFailed, nullptr},
      {"dial tcp 10.0.0.1:8401: connect: connection refused", ErrorCodeAuthFailed, nullptr},
      {"Unauthorized timeout", ErrorCodeAuthFailed, nullptr},
      {"connection refused timeout", ErrorCodeConnectionRefused, nullptr},
      {"dial tcp 127.0.0.1:554: connect: connection refused", ErrorCodeConnectionRefused,
       "RTSP connection refused: dial tcp 127.0.0.1:554: connect: connection refused"},
      {"Connection refused", ErrorCodeUnknown, nullptr},
      {"TCP timeout", ErrorCodeTimeout, "RTSP connection timeout: TCP timeout"},
      {"UDP timeout", ErrorCodeTimeout, nullptr},
      {"context deadline exceeded", ErrorCodeTimeout, nullptr},
      {"request timed out", ErrorCodeUnknown, "request timed out: request timed out"},
      {"i/o Timeout", ErrorCodeUnknown, nullptr},
      {"EOF", ErrorCodeUnknown, "EOF: EOF"},
  };
  for (const auto& c : cases) {
    auto e = wrapError(base::Error(c.text));
    ASSERT_TRUE(e.has_value());
    const auto* re = e->Find<RTSPError>();
    ASSERT_NE(re, nullptr) << c.text;
    EXPECT_EQ(re->Code, c.code) << c.text;
    EXPECT_EQ(e->Message(), re->Error());
    if (c.full) {
      EXPECT_EQ(e->Message(), c.full);
    }
    ASSERT_NE(re->Unwrap(), nullptr);
    EXPECT_EQ(re->Unwrap()->Message(), c.text);
  }
}

TEST(WrapError, UnknownKeepsTheTextAsMessage) {
  auto e = wrapError(base::Error("EOF"));
  const auto* re = e->Find<RTSPError>();
  EXPECT_EQ(re->Message, "EOF");
}

TEST(CodecErrors, HaveNoCauseAndTheirMessageAlone) {
  for (auto [err, text] : {std::pair{ErrH265NotSupported(), kH265NotSupported},
                           std::pair{ErrNoH264Track(), kNoH264Track}}) {
    EXPECT_EQ(err.Message(), text);
    const auto* re = err.Find<RTSPError>();
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Code, ErrorCodeUnsupportedCodec);
    EXPECT_EQ(re->Unwrap(), nullptr);
  }
}

TEST(RTSPErrorChain, FoundThroughWrappingLayers) {
  auto e = base::Wrap("attempt", *wrapError(base::Error("TCP timeout")));
  ASSERT_NE(e.Find<RTSPError>(), nullptr);
  EXPECT_EQ(e.Find<RTSPError>()->Code, ErrorCodeTimeout);
}

}  // namespace
}  // namespace vistrel::rtsp
