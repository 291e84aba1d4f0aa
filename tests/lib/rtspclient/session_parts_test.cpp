// The pure parts of a session: reading the reply to DESCRIBE, taking the
// camera's messages off the connection, keep-alives, and deciding whether
// the camera is still there.
#include "lib/rtspclient/description.h"
#include "lib/rtspclient/inbound.h"
#include "lib/rtspclient/keep_alive.h"
#include "lib/rtspclient/liveness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vistrel::rtspclient {
namespace {

using namespace std::string_literals;
using std::chrono::seconds;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Response reply(int status, std::vector<std::pair<std::string, std::string>> fields, std::string body = "") {
  Response r{status, "", {}, std::move(body)};
  for (auto& [k, v] : fields) r.Header.Add(k, v);
  return r;
}

// Whether `got` succeeded; a failure must be the one expected, whose text
// holds `error` (empty: none expected).
template <class T>
bool succeedsOrFailsWith(const base::Result<T>& got, const std::string& error) {
  if (error.empty()) {
    EXPECT_TRUE(got) << got.error().Message();
  } else {
    EXPECT_FALSE(got) << "expected: " << error;
    if (!got) {
      EXPECT_NE(got.error().Message().find(error), std::string::npos) << got.error().Message();
    }
  }
  return bool(got);
}

TEST(RedirectTarget, FollowsOneLocationKeepingTheCredentials) {
  auto from = base::ParseURL("rtsps://admin:p%2Fw@cam1/stream");
  ASSERT_TRUE(from);
  struct Case {
    Response res;
    std::string want;   // the next URL; empty for none
    std::string error;  // the failure; empty for none
  } cases[] = {
      {reply(302, {{"Location", "rtsps://cam2:8322/live"}}), "rtsps://admin:p%2Fw@cam2:8322/live", ""},
      {reply(301, {{"Location", "rtsps://cam2/a"}, {"Location", "rtsps://cam3/b"}}), "", ""},  // ambiguous: not followed
      {reply(200, {{"Location", "rtsps://cam2/a"}}), "", ""},
      {reply(306, {{"Location", "rtsps://cam2/a"}}), "", ""},
      {reply(303, {{"Location", "rtsp://cam2/a"}}), "", "connection cannot be downgraded from RTSPS to RTSP"},
      {reply(305, {{"Location", "rtsps://[::1/a"}}), "", "invalid Location header"},
  };
  for (const auto& c : cases) {
    auto got = RedirectTarget(c.res, *from);
    if (!succeedsOrFailsWith(got, c.error)) continue;
    EXPECT_EQ(*got ? (*got)->String() : "", c.want);
  }
}

TEST(ReadDescription, ContentTypeBodyAndBase) {
  const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
  auto u = base::ParseURL("rtsp://u:p@cam/ch1");
  ASSERT_TRUE(u);
  struct Case {
    Response res;
    std::string base;   // the base URL when it reads
    std::string error;  // else the failure
  } cases[] = {
      {reply(200, {{"Content-Type", "Application/SDP; charset=utf-8"}, {"Content-Base", "rtsp://cam/ch1?x=1/"}}, sdp),
       "rtsp://u:p@cam/ch1?x=1/", ""},
      {reply(200, {{"Content-Type", "application/sdp"}}, sdp), "rtsp://u:p@cam/ch1", ""},
      {reply(200, {}, sdp), "", "Content-Type header is missing"},
      {reply(200, {{"Content-Type", "text/html"}}, sdp), "", "unsupported Content-Type header '[text/html]'"},
      {reply(200, {{"Content-Type", "application/sdp"}, {"Content-Type", "text/plain"}}, sdp), "",
       "unsupported Content-Type header '[application/sdp text/plain]'"},
      {reply(200, {{"Content-Type", "application/sdp"}}, ""), "", "invalid SDP"},
  };
  for (const auto& c : cases) {
    auto got = ReadDescription(c.res, *u);
    if (!succeedsOrFailsWith(got, c.error)) continue;
    EXPECT_EQ(got->BaseURL.String(), c.base);
    ASSERT_EQ(got->SDP.Medias.size(), 1u);
    EXPECT_EQ(got->SDP.Medias[0].Control, "trackID=1");
  }
}

// Frames before a reply are handed on, the camera's OPTIONS is answered with
// its CSeq, the take stops at the reply and leaves what follows for later.
TEST(TakeInbound, FramesAnswersThenStopsAtTheReply) {
  std::string wire = "$\x00\x00\x02" "ab" "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n"
                     "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n" "$\x00\x00\x01" "c"s;
  std::vector<std::string> frames;
  auto sink = [&](const InterleavedFrame& f) { frames.emplace_back(f.Payload.begin(), f.Payload.end()); };
  Inbound in = TakeInbound(bytes(wire), sink, "agent/1");
  ASSERT_FALSE(in.Error);
  ASSERT_TRUE(in.Reply);
  EXPECT_EQ(in.Reply->Header.Get("CSeq"), "4");
  EXPECT_EQ(frames, std::vector<std::string>{"ab"});
  ASSERT_EQ(in.Answers.size(), 1u);
  EXPECT_NE(in.Answers[0].find("RTSP/1.0 200 OK\r\n"), std::string::npos);
  EXPECT_NE(in.Answers[0].find("CSeq: 9\r\n"), std::string::npos);
  EXPECT_NE(in.Answers[0].find("Server: agent/1\r\n"), std::string::npos);

  Inbound rest = TakeInbound(bytes(wire).subspan(in.Consumed), sink, "agent/1");
  EXPECT_FALSE(rest.Reply);
  EXPECT_EQ(rest.Consumed, 5u);
  EXPECT_EQ(frames, (std::vector<std::string>{"ab", "c"}));
}

TEST(TakeInbound, PartialWaitsAndOtherRequestsOrGarbageFail) {
  struct Case {
    std::string wire;
    bool error;
    std::size_t consumed;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 4\r\n", false, 0},                      // more bytes needed
      {"$\x00\x00\x05" "ab"s, false, 0},                                  // a frame cut short
      {"ANNOUNCE rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, 0},        // nothing we answer
      {"HTTP/1.1 200 OK\r\n\r\n", true, 0},                               // not RTSP
  };
  for (const auto& c : cases) {
    Inbound in = TakeInbound(bytes(c.wire), nullptr, "a");
    EXPECT_EQ(bool(in.Error), c.error) << c.wire;
    EXPECT_FALSE(in.Reply) << c.wire;
    if (!c.error) {
      EXPECT_EQ(in.Consumed, c.consumed) << c.wire;
    }
  }
}

TEST(KeepAlive, PeriodFollowsTheSessionTimeout) {
  EXPECT_EQ(KeepAlivePeriod(0), seconds(30));   // none given: RFC 2326's default of 60 s, halved
  EXPECT_EQ(KeepAlivePeriod(60), seconds(55));
  EXPECT_EQ(KeepAlivePeriod(5), seconds(1));    // never a busy loop
  EXPECT_EQ(KeepAlivePeriod(-3), seconds(30));
}

// Only a 401 to the last keep-alive asks for a repeat, and only once.
TEST(KeepAlive, RepeatsOnceAfterARotatedNonce) {
  auto reply = [](int status, std::string cseq) {
    Response r{status, "", {}, ""};
    if (!cseq.empty()) r.Header.Add("CSeq", cseq);
    return r;
  };
  KeepAliveTracker t;
  EXPECT_FALSE(t.ShouldRepeat(reply(401, "7")));  // nothing sent yet
  t.Sent(7, false);
  EXPECT_TRUE(t.ShouldRepeat(reply(401, "7")));
  EXPECT_FALSE(t.ShouldRepeat(reply(200, "7")));
  EXPECT_FALSE(t.ShouldRepeat(reply(401, "6")));  // an older request's reply
  EXPECT_FALSE(t.ShouldRepeat(reply(401, "")));
  EXPECT_FALSE(t.ShouldRepeat(reply(401, "7x")));
  t.Sent(8, true);
  EXPECT_FALSE(t.ShouldRepeat(reply(401, "8")));  // the repeat's own 401 is final
}

TEST(Liveness, DecidesByTransportAndWhatLastArrived) {
  using Clock = LivenessFacts::Clock;
  const Clock::time_point t0{};
  const auto timeout = seconds(10);
  struct Case {
    const char* name;
    LivenessFacts facts;
    Clock::duration elapsed;  // since t0
    Liveness want;
  } cases[] = {
      {"tcp, recent frame", {Protocol::TCP, false, false, t0, t0, t0}, seconds(9), Liveness::Alive},
      {"tcp, silent", {Protocol::TCP, false, false, t0, t0, t0}, seconds(10), Liveness::TCPTimeout},
      {"tcp ignores udp", {Protocol::TCP, false, true, t0, t0, t0 + seconds(9)}, seconds(10), Liveness::TCPTimeout},
      {"auto udp, probing", {Protocol::UDP, true, false, t0, t0, t0}, seconds(2), Liveness::Alive},
      {"auto udp, nothing came", {Protocol::UDP, true, false, t0, t0, t0}, seconds(3), Liveness::SwitchToTCP},
      {"auto udp, flowing", {Protocol::UDP, true, true, t0, t0, t0 + seconds(5)}, seconds(14), Liveness::Alive},
      {"udp, went silent", {Protocol::UDP, true, true, t0, t0, t0 + seconds(5)}, seconds(15), Liveness::UDPTimeout},
      {"udp chosen, no probe", {Protocol::UDP, false, false, t0, t0, t0}, seconds(5), Liveness::Alive},
      {"udp, replies count", {Protocol::UDP, false, true, t0, t0 + seconds(8), t0}, seconds(15), Liveness::Alive},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckLiveness(c.facts, t0 + c.elapsed, timeout), c.want) << c.name;
}

}  // namespace
}  // namespace vistrel::rtspclient
