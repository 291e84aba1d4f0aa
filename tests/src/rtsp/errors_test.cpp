#include "src/rtsp/errors.h"

#include <gtest/gtest.h>

#include "lib/rtspclient/errors.h"

namespace vistrel::rtsp {
namespace {

TEST(WrapError, NoErrorGivesNoError) { EXPECT_FALSE(wrapError(std::nullopt).has_value()); }

// The kind comes from typed details only; the texts are deliberately
// misleading (a port holding "401", a reason phrase saying "refused").
TEST(WrapError, ClassifiesByTypedDetails) {
  using base::Error;
  using base::WithDetail;
  auto status = [](int code, const char* text) {
    return WithDetail<rtspclient::StatusError>(text, code, "x", "DESCRIBE");
  };
  auto sys = [](std::errc e, const char* text) {
    return WithDetail<base::SystemError>(text, std::make_error_code(e));
  };
  struct Case {
    Error err;
    ErrorCode code;
    const char* full;
  } cases[] = {
      {status(401, "bad status code: 401 (Unauthorized)"), ErrorCodeAuthFailed,
       "RTSP authentication failed (401 Unauthorized): bad status code: 401 (Unauthorized)"},
      {base::Wrap("describe", status(401, "bad status code: 401 (Nope)")), ErrorCodeAuthFailed, nullptr},
      {status(403, "bad status code: 403 (connection refused 401 timeout)"), ErrorCodeUnknown,
       "bad status code: 403 (connection refused 401 timeout)"},
      {sys(std::errc::connection_refused, "dial tcp 10.0.0.1:8401: connect: connection refused"),
       ErrorCodeConnectionRefused, "RTSP connection refused: dial tcp 10.0.0.1:8401: connect: connection refused"},
      {sys(std::errc::timed_out, "dial tcp 10.0.0.1:554: connect: connection timed out"), ErrorCodeTimeout,
       nullptr},
      {sys(std::errc::connection_reset, "read: connection reset by peer (timeout 401)"), ErrorCodeUnknown, nullptr},
      {WithDetail<base::TimeoutError>("TCP timeout"), ErrorCodeTimeout, "RTSP connection timeout: TCP timeout"},
      {WithDetail<base::TimeoutError>("request timed out"), ErrorCodeTimeout, nullptr},
      {Error("Unauthorized 401 connection refused timeout"), ErrorCodeUnknown, nullptr},
      {Error("EOF"), ErrorCodeUnknown, "EOF"},
  };
  for (const auto& c : cases) {
    const std::string text = c.err.Message();
    auto e = wrapError(c.err);
    ASSERT_TRUE(e.has_value());
    const auto* re = e->Find<RTSPError>();
    ASSERT_NE(re, nullptr) << text;
    EXPECT_EQ(re->Code, c.code) << text;
    EXPECT_EQ(e->Message(), re->Error());
    if (c.full) {
      EXPECT_EQ(e->Message(), c.full);
    }
    // The wrapped failure, with its details, stays reachable.
    ASSERT_NE(e->Cause(), nullptr);
    EXPECT_EQ(e->Cause()->Message(), text);
  }
}

TEST(WrapError, AlreadyClassifiedKeepsItsKind) {
  auto e = wrapError(ErrH265NotSupported());
  EXPECT_EQ(e->Find<RTSPError>()->Code, ErrorCodeUnsupportedCodec);
  EXPECT_EQ(e->Message(), kH265NotSupported);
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
  auto e = base::Wrap("attempt", *wrapError(base::WithDetail<base::TimeoutError>("TCP timeout")));
  ASSERT_NE(e.Find<RTSPError>(), nullptr);
  EXPECT_EQ(e.Find<RTSPError>()->Code, ErrorCodeTimeout);
}

// Exit codes and metric labels are what scripts and dashboards already
// read; the kinds that are not retried say so in the log.
TEST(ErrorKinds, OneRowPerKind) {
  struct Row {
    ErrorCode code;
    int exit;
    const char* label;
    bool retried;
  } want[] = {
      {ErrorCodeUnknown, 1, "unknown", true},       {ErrorCodeAuthFailed, 2, "auth", false},
      {ErrorCodeConnectionRefused, 3, "refused", true}, {ErrorCodeTimeout, 4, "timeout", true},
      {ErrorCodeUnsupportedCodec, 5, "codec", false},
  };
  ASSERT_EQ(ErrorKinds().size(), std::size(want));
  for (const auto& w : want) {
    const ErrorKind& k = KindOf(w.code);
    EXPECT_EQ(k.Code, w.code);
    EXPECT_EQ(k.ExitCode, w.exit) << w.label;
    EXPECT_EQ(k.Label, w.label);
    EXPECT_EQ(k.Retried, w.retried) << w.label;
  }
  EXPECT_EQ(KindOf(ErrorCodeAuthFailed).NotRetrying, "Authentication failed - not retrying");
  EXPECT_EQ(KindOf(ErrorCodeUnsupportedCodec).NotRetrying,
            "Codec not supported - not retrying (set the camera's video stream to H.264)");
}

TEST(ErrorKinds, ExitCodeByKindAnywhereInTheChain) {
  auto kind = [](ErrorCode c) { return NewRTSPError(c, "failed", std::nullopt); };
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    int want;
  };
  const Case cases[] = {
      {"none", std::nullopt, 0},
      {"plain", base::Error("listen tcp :8000: address already in use"), 1},
      {"unknown kind", kind(ErrorCodeUnknown), 1},
      {"auth", kind(ErrorCodeAuthFailed), 2},
      {"refused", kind(ErrorCodeConnectionRefused), 3},
      {"timeout", kind(ErrorCodeTimeout), 4},
      {"codec", kind(ErrorCodeUnsupportedCodec), 5},
      {"wrapped timeout", base::Wrap("attempt", base::Wrap("connect", kind(ErrorCodeTimeout))), 4},
      {"kind as a cause of a plain error",
       base::Error("outer", NewRTSPError(ErrorCodeAuthFailed, "x", std::nullopt)), 2},
      {"kind out of range", kind(static_cast<ErrorCode>(9)), 1},
      {"negative kind", kind(static_cast<ErrorCode>(-1)), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCode(c.err), c.want) << c.name;
  EXPECT_EQ(KindOf(base::Error("plain")).Label, "unknown");
  EXPECT_EQ(KindOf(base::Wrap("attempt", kind(ErrorCodeUnsupportedCodec))).Label, "codec");
}

// Hints follow the typed details through the classified chain; texts that
// only look like the fault give none.
TEST(Hint, ByTypedDetailsOnly) {
  using base::Error;
  auto status = [](int code) {
    return *wrapError(base::WithDetail<rtspclient::StatusError>("bad status code", code, "x", "DESCRIBE"));
  };
  const auto http = *wrapError(base::WithDetail<rtspclient::HTTPAnswer>(
      "invalid request line \"HTTP/1.1 400 Bad Request\""));
  const auto withUser = *base::ParseURL("rtsp://admin:secret@cam.local:8080/live/ch1?x=1");
  const auto noUser = *base::ParseURL("rtsp://192.168.1.10/");
  struct Case {
    const char* name;
    Error err;
    const base::URL& camera;
    std::optional<std::string> hint;
  } cases[] = {
      {"http", http, withUser,
       "port 8080 of cam.local speaks HTTP, not RTSP: it is a web server (often the camera's settings "
       "page); use the camera's RTSP port in --rtsp (554 unless its settings say otherwise)"},
      {"http, default port", base::Wrap("describe", http), noUser,
       "port 554 of 192.168.1.10 speaks HTTP, not RTSP: it is a web server (often the camera's settings "
       "page); use the camera's RTSP port in --rtsp (554 unless its settings say otherwise)"},
      {"404", status(404), withUser,
       "the camera has no stream at the path \"/live/ch1\": check the camera's stream path (its manual or "
       "settings page names it)"},
      {"401 with credentials", status(401), withUser,
       "the camera refused the user and password: check the user and password (--user, --pass or "
       "--pass-file, or user:password@ in the URL)"},
      {"401 without", status(401), noUser,
       "the camera asks for a user and password: give them with --user and --pass (or --pass-file)"},
      {"H.265 only", *wrapError(ErrH265NotSupported()), noUser,
       "run with --h265 to pass H.265 through; it plays in Safari and in browsers with hardware H.265 decoding"},
      {"no H.264 nor H.265", *wrapError(ErrNoH264Track()), noUser, std::nullopt},
      {"H.265 named in a text alone", Error(kH265NotSupported), noUser, std::nullopt},
      {"other status", status(403), withUser, std::nullopt},
      {"texts alone", Error("invalid request line \"HTTP/1.1 404 401\""), withUser, std::nullopt},
      {"refused", *wrapError(base::WithDetail<base::SystemError>(
                      "connect: connection refused", std::make_error_code(std::errc::connection_refused))),
       withUser, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hint(c.err, c.camera), c.hint) << c.name;
    EXPECT_EQ(Hint(c.err, c.camera).value_or("").find("secret"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vistrel::rtsp
