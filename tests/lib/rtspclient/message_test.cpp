/*
 * Pins down the text side of RTSP: cutting a byte stream into messages, writing them out, reading
 * Session and control values, and escaping text for the console. ParseMessage has three outcomes
 * to tell apart: an error, an empty result that asks for more bytes, and a message with the count
 * of bytes to drop from the buffer. In the URL tables one column holds either the result or the
 * exact error text, so rewording an error breaks them.
 */
#include "lib/rtspclient/message.h"

#include "lib/rtspclient/console.h"
#include "lib/rtspclient/control.h"
#include "lib/rtspclient/errors.h"
#include "lib/rtspclient/transport_header.h"

#include <gtest/gtest.h>

#include <string>

namespace vistrel::rtspclient {
namespace {

using namespace std::string_literals;

// The span borrows the string's bytes, so the string must outlive it and stay unchanged while a
// parsed message still points into it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A reply, two interleaved frames and a camera's request back to back, with
// mixed line ends and the stray line ends some cameras put after a frame:
// every split must give the same four messages.
TEST(ParseMessage, SameResultAtEverySplit) {
  // The s suffix keeps the zero bytes in the frame headers, where a plain C string would end. Each
  // payload starts a new literal because its first letters are hex digits and would join the
  // escape before them. Content-Length 5 covers v=0 and its line end.
  std::string stream =
      "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n"
      "$\x01\x00\x03"
      "abc\r\n"
      "$\x00\x00\x02"
      "de\r\n"
      "OPTIONS * RTSP/1.0\nCSeq: 7\nX-Folded: a\n  b\n\n"s;
  // Both ends count: a split at 0 or at the full size feeds one empty part, and on an empty buffer
  // the parser must ask for more, not fail.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    std::string buf;
    std::vector<Message> got;
    std::vector<std::string> payloads;
    auto feed = [&](std::string_view part) {
      buf += part;
      while (true) {
        auto r = ParseMessage(bytes(buf));
        ASSERT_TRUE(r) << r.error().Message();
        if (!*r) break;
        // Frame payloads point into the buffer: copy them before it moves.
        if (auto* f = std::get_if<InterleavedFrame>(&(*r)->Msg)) payloads.emplace_back(f->Payload.begin(), f->Payload.end());
        got.push_back(std::move((*r)->Msg));
        buf.erase(0, (*r)->Consumed);
      }
    };
    feed(std::string_view(stream).substr(0, split));
    feed(std::string_view(stream).substr(split));
    ASSERT_EQ(got.size(), 4u) << "split " << split;
    auto& res = std::get<Response>(got[0]);
    EXPECT_EQ(res.StatusCode, 200);
    EXPECT_EQ(res.Reason, "OK");
    EXPECT_EQ(res.Header.Get("cseq"), "2");
    EXPECT_EQ(res.Body, "v=0\r\n");
    // Only the channel is read from the stored frame; its Payload pointed into buf, which has been
    // erased since.
    auto& frame = std::get<InterleavedFrame>(got[1]);
    EXPECT_EQ(frame.Channel, 1);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], "abc");
    EXPECT_EQ(payloads[1], "de");
    auto& req = std::get<Request>(got[3]);
    EXPECT_EQ(req.Method, "OPTIONS");
    EXPECT_EQ(req.URI, "*");
    EXPECT_EQ(req.Header.Get("X-Folded"), "a b");
    EXPECT_TRUE(buf.empty());
  }
}

TEST(ParseMessage, RefusesMalformedAndAbsurdInput) {
  struct Case {
    std::string in;
    std::string err;
    bool http = false;  // marked as an answer in HTTP
  };
  // An answer starting with HTTP/ fails as a request line but also carries HTTPAnswer; the GET
  // line does not, though it names HTTP too. The last case has no blank line and runs 17 bytes
  // past kMaxHeaderBytes, so the parser must refuse it instead of waiting for more.
  const Case cases[] = {
      {"RTSP/1.0 20 OK\r\n\r\n", R"(invalid status code "20")"},
      {"RTSP/1.0\r\n\r\n", R"(invalid status line "RTSP/1.0")"},
      {"HELLO\r\n\r\n", R"(invalid request line "HELLO")"},
      {"GET / HTTP/1.1\r\n\r\n", R"(invalid request line "GET / HTTP/1.1")"},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       R"(invalid request line "HTTP/1.1 400 Bad Request")", true},
      {"HTTP/1.0\r\n\r\n", R"(invalid request line "HTTP/1.0")", true},
      {"RTSP/1.0 200 OK\r\nNoColon\r\n\r\n", R"(invalid header "NoColon")"},
      {"RTSP/1.0 200 OK\r\n folded-first\r\n\r\n", R"(invalid header " folded-first")"},
      {"RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", R"(invalid Content-Length "-1")"},
      {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "Content-Length 99999999999 is too big"},
      {"RTSP/1.0 200 OK\r\n" + std::string(kMaxHeaderBytes, 'a'), "header section is too long"},
  };
  for (const auto& c : cases) {
    auto r = ParseMessage(bytes(c.in));
    ASSERT_FALSE(r) << c.in.substr(0, 40);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(r.error().Find<HTTPAnswer>() != nullptr, c.http) << c.in.substr(0, 40);
  }
}

TEST(ParseMessage, SerializeRoundTrips) {
  Request req{"DESCRIBE", "rtsp://h/p", {}, ""};
  req.Header.Add("CSeq", "1");
  req.Header.Add("Accept", "application/sdp");
  EXPECT_EQ(req.Serialize(), "DESCRIBE rtsp://h/p RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
  Response res{200, "OK", {}, "body"};
  res.Header.Add("CSeq", "1");
  // No Content-Length was added by hand, so Serialize has to supply it for the body to survive
  // parsing; the DESCRIBE above shows it is left out when the body is empty.
  std::string wire = res.Serialize();
  auto r = ParseMessage(bytes(wire));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<Response>((*r)->Msg).Body, "body");
  EXPECT_EQ((*r)->Consumed, wire.size());
}

TEST(ParseSessionHeader, ReadsTheTimeoutHoweverWritten) {
  // A timeout of 0 stands for none given or none usable, and the ID is kept either way. The
  // parameter name must match whole, so x-timeout is passed over.
  struct Case {
    const char* value;
    const char* id;
    int timeout;
  } cases[] = {
      {"12345678;timeout=60", "12345678", 60},
      {"12345678; timeout = 60", "12345678", 60},
      {"12345678;Timeout=60", "12345678", 60},
      {" ab12 ;\tTIMEOUT=\t30 ", "ab12", 30},
      {"ab12", "ab12", 0},
      {"ab12;timeout=sixty", "ab12", 0},
      {"ab12;timeout=-5", "ab12", 0},
      {"ab12;x-timeout=5", "ab12", 0},
  };
  for (const auto& c : cases) {
    auto h = ParseSessionHeader(c.value);
    EXPECT_EQ(h.ID, c.id) << c.value;
    EXPECT_EQ(h.TimeoutSeconds, c.timeout) << c.value;
  }
}

// The SETUP URL for each control, as cameras mean it.
TEST(ControlURL, JoinsRelativeControlsToTheBaseAsText) {
  // The base is joined as text, query included: trackID=0 lands after subtype=0/, not before the
  // question mark. A slash is put in only where the base lacks one. A full URL replaces the base,
  // a leading slash replaces its path, and a star or nothing keeps it.
  struct Case {
    const char* base;
    const char* control;
    const char* want;  // or the error
  } cases[] = {
      {"rtsp://h/cam/realmonitor?channel=1&subtype=0/", "trackID=0",
       "rtsp://h/cam/realmonitor?channel=1&subtype=0/trackID=0"},
      {"rtsp://h/Streaming/Channels/101", "trackID=1", "rtsp://h/Streaming/Channels/101/trackID=1"},
      {"rtsp://h/stream/", "trackID=1", "rtsp://h/stream/trackID=1"},
      {"rtsp://h:8554/stream", "rtsp://other:554/media/track1", "rtsp://other:554/media/track1"},
      {"rtsp://h/stream?x=1", "*", "rtsp://h/stream?x=1"},
      {"rtsp://h/stream", "", "rtsp://h/stream"},
      {"rtsp://h/a/b", "/c/track1", "rtsp://h/c/track1"},
      {"rtsp://u:p@h/stream", "trackID=2", "rtsp://u:p@h/stream/trackID=2"},
      {"rtsp://h/stream", "track%zz", "invalid control attribute: 'track%zz'"},
  };
  for (const auto& c : cases) {
    auto base = base::ParseURL(c.base);
    ASSERT_TRUE(base);
    auto got = ControlURL(*base, c.control);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.base << " + " << c.control;
  }
}

TEST(SessionBaseURL, ControlThenContentBaseThenContentLocationThenRequest) {
  auto request = *base::ParseURL("rtsp://u:p@cam:554/live?ch=1");
  using O = std::optional<std::string_view>;
  // Credentials come from the request URL, but host and port from the chosen one: a full URL
  // without a port does not pick up 554, while the bare path /base/ does. A star counts as no
  // control, and a relative control is an error here, not something to join.
  struct Case {
    const char* control;
    O contentBase, contentLocation;
    const char* want;
  } cases[] = {
      {"rtsp://cam/session", "rtsp://cam/base/", "rtsp://cam/loc/", "rtsp://u:p@cam/session"},
      {"*", "rtsp://cam/live?ch=1/", "rtsp://cam/loc/", "rtsp://u:p@cam/live?ch=1/"},
      {"", std::nullopt, "rtsp://cam/loc/", "rtsp://u:p@cam/loc/"},
      {"", "/base/", std::nullopt, "rtsp://u:p@cam:554/base/"},
      {"", std::nullopt, std::nullopt, "rtsp://u:p@cam:554/live?ch=1"},
      {"trackID=0", std::nullopt, std::nullopt, "invalid control attribute: 'trackID=0'"},
  };
  for (const auto& c : cases) {
    auto got = SessionBaseURL(c.control, c.contentBase, c.contentLocation, request);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.control;
  }
}

// A reason phrase or header value from a camera can hold any byte; none of
// its control bytes may reach the terminal through a console line.
TEST(EscapeControls, WritesControlBytesAsEscapes) {
  // The escapes themselves contain a backslash, which must pass untouched for a second pass to
  // change nothing. The literal is split before end because e is a hex digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1 RTP packet lost", "1 RTP packet lost"},
      {"red\x1b[31m", "red\\x1b[31m"},
      {"two\r\nlines\tand\x7f\x00" "end"s, "two\\x0d\\x0alines\\x09and\\x7f\\x00end"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want);
    EXPECT_EQ(EscapeControls(EscapeControls(c.in)), c.want) << "escaping twice must change nothing";
  }
}

}  // namespace
}  // namespace vistrel::rtspclient
