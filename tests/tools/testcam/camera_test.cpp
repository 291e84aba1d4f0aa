// The camera spoken to by hand, for what ffmpeg would hide: the exact
// replies, the RTP numbering and the deliberate faults.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "tests/tools/testcam/peer.h"

namespace vistrel::testcam::testing {
namespace {

// The extra flags go after the clip, as separate arguments that no shell splits or expands.
std::vector<std::string> camArgs(const std::string& clipFile, std::vector<std::string> extra) {
  std::vector<std::string> argv{camPath(), "--clip", clipFile};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// At 0.4 seconds the clip is shorter than the streaming tests run, so they pass its end and see it
// loop.
std::string shortClip() { return clip("short", {"--seconds", "0.4", "--size", "160x120"}); }

struct Rtp {
  bool marker;
  std::uint8_t pt;
  std::uint16_t seq;
  std::uint32_t ts;
};

// Reads the fixed RTP header fields in network byte order. A second byte of 0xE0 gives marker true
// and payload type 96. The at() call throws on a packet shorter than eight bytes instead of
// reading past it, and the top timestamp byte is widened before its shift because shifting it as
// an int could overflow.
Rtp parseRtp(const std::string& d) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(d.at(i)); };
  return {(b(1) & 0x80) != 0, static_cast<std::uint8_t>(b(1) & 0x7f), static_cast<std::uint16_t>(b(2) << 8 | b(3)),
          static_cast<std::uint32_t>(b(4)) << 24 | b(5) << 16 | b(6) << 8 | b(7)};
}

// Takes a fresh connection through DESCRIBE, SETUP and PLAY over TCP and returns the RTP-Info
// header, empty if there was none. The checks are EXPECTs, so a wrong status is recorded and the
// later requests are still sent. The default channels are 4-5 and not 0-1, which shows that the
// camera uses the pair it was asked for.
std::string setupAndPlay(RawClient& c, const std::string& url, const std::string& track = "trackID=0",
                         const std::string& transport = "RTP/AVP/TCP;unicast;interleaved=4-5") {
  Message d = c.Request("DESCRIBE", url, "Accept: application/sdp\r\n");
  EXPECT_EQ(d.status, 200);
  // The track name is appended to Content-Base directly, so this also relies on the base ending in
  // a slash.
  Message s = c.Request("SETUP", std::string(d.Header("Content-Base").value_or("")) + track,
                        "Transport: " + transport + "\r\n");
  EXPECT_EQ(s.status, 200);
  std::string session(s.Header("Session").value_or(""));
  // Drops parameters such as ";timeout=9", which do not belong in the Session header a client
  // sends back. Without a semicolon, find gives npos and the whole value stays.
  session = session.substr(0, session.find(';'));
  Message p = c.Request("PLAY", url + "/", "Session: " + session + "\r\nRange: npt=0-\r\n");
  EXPECT_EQ(p.status, 200);
  return std::string(p.Header("RTP-Info").value_or(""));
}

// A 12-picture clip at 200 fps loops several times within the test, so the
// numbering is checked across the wrap of the clip and of the timestamp.
TEST(CameraStream, NumbersContinueAcrossClipLoopsAndTimestampWrap) {
  for (bool marker : {true, false}) {
    // The start lies 296 ticks below 2^32. At 200 fps a picture lasts 90000 / 200 = 450 ticks, so
    // the second picture already wraps, to timestamp 154.
    std::vector<std::string> extra{"--fps", "200", "--ts-start", "4294967000"};
    if (!marker) extra.push_back("--no-marker");
    Server cam(camArgs(shortClip(), extra));
    RawClient a(cam.Port()), b(cam.Port());  // two sessions at once
    const std::string info = setupAndPlay(a, cam.URL());
    setupAndPlay(b, cam.URL());
    EXPECT_NE(info.find(";rtptime=4294967000"), std::string::npos) << info;

    std::vector<Rtp> pkts;
    RawClient::Item it;
    // Counts pictures by changes of timestamp, starting at 1 for the one the first packet opens.
    // The loop ends on the first packet of picture 40, which is past three ends of the 12-picture
    // clip.
    std::size_t units = 1;
    while (units < 40 && a.Next(it)) {
      if (!it.frame) continue;
      // Channel 5 would carry RTCP, so a report sent on this picture-only TCP session fails here
      // too.
      ASSERT_EQ(it.channel, 4);
      pkts.push_back(parseRtp(it.data));
      if (pkts.size() > 1 && pkts.back().ts != pkts[pkts.size() - 2].ts) ++units;
    }
    ASSERT_EQ(units, 40u);
    EXPECT_EQ(pkts.front().ts, 4294967000u);
    // RTP-Info has to name the sequence number of the first packet that really arrives. The
    // closing semicolon keeps 12 from matching 123.
    EXPECT_NE(info.find("seq=" + std::to_string(pkts.front().seq) + ";"), std::string::npos) << info;
    for (std::size_t i = 1; i < pkts.size(); ++i) {
      const Rtp &prev = pkts[i - 1], &cur = pkts[i];
      EXPECT_EQ(cur.pt, 96);
      // The cast brings the sum back to 16 bits, so 65535 is followed by 0 and not by 65536.
      EXPECT_EQ(static_cast<std::uint16_t>(prev.seq + 1), cur.seq) << "packet " << i;
      const bool newUnit = cur.ts != prev.ts;
      if (newUnit) {
        // The unsigned difference stays right across the wrap: 154 - 4294967000 is 450 in 32 bits.
        EXPECT_EQ(static_cast<std::uint32_t>(cur.ts - prev.ts), 450u) << "packet " << i;
      }
      // The marker belongs on the last packet of a picture, which is known only once the next
      // packet shows a new timestamp. That is why the previous packet is judged here. With
      // --no-marker the expected value is false throughout.
      EXPECT_EQ(prev.marker, marker && newUnit) << "packet " << i;
    }
    // The second session has been playing unread all this time, so its packets must not have held
    // up the first.
    int got = 0;
    while (got < 5 && b.Next(it)) got += it.frame;
    EXPECT_EQ(got, 5) << "second session streams too";
    EXPECT_EQ(cam.Stop(), 0) << "clean exit on SIGTERM";
  }
}

// One request to a camera started with the given flags, and what its reply must hold. The header
// field is split at its first ": " into a name and the text wanted in the value.
struct ReplyCase {
  const char* name;
  std::vector<std::string> flags;
  std::string method;
  std::string path;  // after the stream URL
  std::string headers;
  int status;
  // For Session the value is compared exactly from its semicolon on; for other headers it may
  // stand anywhere in the value.
  std::string header;  // "Name: wanted substring", or empty
};

TEST(CameraReplies, AnswerEachRequestAsConfigured) {
  const std::vector<ReplyCase> cases = {
      {"OPTIONS", {}, "OPTIONS", "", "", 200, "Public: DESCRIBE, SETUP, PLAY"},
      {"GET_PARAMETER advertised", {"--public-get-parameter"}, "OPTIONS", "", "", 200, "Public: GET_PARAMETER"},
      {"OPTIONS refused", {"--options-404"}, "OPTIONS", "", "", 404, ""},
      {"unknown path", {}, "DESCRIBE", "/other", "", 404, ""},
      {"describe status", {"--describe-status", "503"}, "DESCRIBE", "", "", 503, ""},
      {"redirect", {"--redirect", "rtsp://127.0.0.1:1/elsewhere"}, "DESCRIBE", "", "", 302,
       "Location: rtsp://127.0.0.1:1/elsewhere"},
      {"content base", {}, "DESCRIBE", "", "", 200, "Content-Type: application/sdp"},
      {"UDP", {}, "SETUP", "/trackID=0", "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n", 200,
       "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port="},
      {"UDP refused", {"--udp-mode", "461"}, "SETUP", "/trackID=0",
       "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n", 461, ""},
      {"UDP answered with TCP", {"--udp-mode", "tcp-answer"}, "SETUP", "/trackID=0",
       "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n", 200, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"},
      {"multicast", {}, "SETUP", "/trackID=0", "Transport: RTP/AVP;multicast;client_port=5000-5001\r\n", 461, ""},
      {"TCP among others", {"--udp-mode", "461"}, "SETUP", "/trackID=0",
       "Transport: RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;unicast;interleaved=2-3\r\n", 200,
       "Transport: RTP/AVP/TCP;unicast;interleaved=2-3"},
      {"no such track", {}, "SETUP", "/trackID=7", "Transport: RTP/AVP/TCP;unicast\r\n", 404, ""},
      {"session timeout", {"--session-timeout", "9"}, "SETUP", "/trackID=0", "Transport: RTP/AVP/TCP\r\n", 200,
       "Session: ;timeout=9"},
      {"PLAY without session", {}, "PLAY", "", "", 454, ""},
      {"digest challenge", {"--auth", "digest", "--realm", "cam"}, "OPTIONS", "", "", 401,
       "WWW-Authenticate: Digest realm=\"cam\", nonce="},
      {"unknown method", {}, "RECORD", "", "", 501, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own camera process, since the flags are fixed at start and no session may
    // carry over from the case before.
    Server cam(camArgs(shortClip(), c.flags));
    RawClient cl(cam.Port());
    Message m = cl.Request(c.method, cam.URL() + c.path, c.headers);
    EXPECT_EQ(m.status, c.status);
    if (c.header.empty()) continue;
    const auto colon = c.header.find(": ");
    const std::string name = c.header.substr(0, colon), want = c.header.substr(colon + 2);
    std::string got(m.Header(name).value_or("<none>"));
    if (name == "Session") {
      // Here ";timeout=9" must be the entire rest of the header, which a substring search would
      // not ensure.
      EXPECT_EQ(got.substr(got.find(';')), want);  // the identifier before it is random
    } else {
      EXPECT_NE(got.find(want), std::string::npos) << got;
    }
  }
}

TEST(CameraReplies, DescriptionFollowsCodecChoice) {
  // Pairs of camera flags and the SDP lines they must produce, in this order. The control lines
  // matter by position: with audio first, trackID=0 is the sound and the picture moves to
  // trackID=1.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {"m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", "sprop-parameter-sets=Z", "a=control:trackID=0"}},
      {{"--codec", "h265-only"}, {"m=video 0 RTP/AVP 96", "a=rtpmap:96 H265/90000"}},
      {{"--codec", "audio-first"}, {"m=audio 0 RTP/AVP 0", "a=control:trackID=0", "m=video 0 RTP/AVP 96",
                                    "a=rtpmap:96 H264/90000", "a=control:trackID=1"}},
      {{"--codec", "h265-then-h264"}, {"a=rtpmap:96 H265/90000", "a=rtpmap:97 H264/90000"}},
  };
  for (const auto& [flags, lines] : cases) {
    Server cam(camArgs(shortClip(), flags));
    RawClient cl(cam.Port());
    const std::string sdp = cl.Request("DESCRIBE", cam.URL()).body;
    EXPECT_NE(sdp.find("a=control:*"), std::string::npos);
    std::size_t pos = 0;
    for (const auto& l : lines) {
      // Searching from the end of the last match enforces the order. A line that is not found
      // leaves the position alone, so the lines after it are still checked on their own.
      const auto at = sdp.find(l, pos);
      EXPECT_NE(at, std::string::npos) << l << " in order in\n" << sdp;
      if (at != std::string::npos) pos = at + l.size();
    }
    // H265 must be absent for the default and audio-first cases and present in the other two. The
    // empty() test comes first because flags[1] does not exist in the default case.
    EXPECT_EQ(sdp.find("H265") == std::string::npos, flags.empty() || flags[1] == "audio-first");
  }
  Server noSprop(camArgs(shortClip(), {"--no-sprop"}));
  RawClient cl(noSprop.Port());
  const std::string sdp = cl.Request("DESCRIBE", noSprop.URL()).body;
  // The parameter sets may go but the rest of the format line must stay, so both are checked.
  EXPECT_NE(sdp.find("profile-level-id="), std::string::npos);
  EXPECT_EQ(sdp.find("sprop-parameter-sets"), std::string::npos);
}

// The H.264 track of a multi-media description streams under its own
// payload type on the channel its SETUP asked for.
TEST(CameraStream, SecondMediaStreamsWithItsPayloadType) {
  Server cam(camArgs(shortClip(), {"--codec", "h265-then-h264"}));
  RawClient cl(cam.Port());
  // Channels 2-3 differ from the default of the helper, and track 1 is set up without track 0, so
  // neither the channel nor the payload type can come from the first medium.
  setupAndPlay(cl, cam.URL(), "trackID=1", "RTP/AVP/TCP;unicast;interleaved=2-3");
  RawClient::Item it;
  // Skips replies until the first interleaved frame. The loop also ends when Next fails, which the
  // assertion after it catches.
  while (cl.Next(it) && !it.frame) {
  }
  ASSERT_TRUE(it.frame);
  EXPECT_EQ(it.channel, 2);
  EXPECT_EQ(parseRtp(it.data).pt, 97);
}

TEST(CameraFaults, LineEndsAndMalformedReplies) {
  {
    Server cam(camArgs(shortClip(), {"--bare-lf"}));
    RawClient cl(cam.Port());
    EXPECT_EQ(cl.Request("DESCRIBE", cam.URL()).status, 200);
    // Looks at the raw bytes because the parser accepts both line ends, so the parsed message
    // could not tell them apart.
    EXPECT_EQ(cl.Raw().find('\r'), std::string::npos) << cl.Raw();
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad-status-line", "bad data from camera: malformed start line"},
      {"bad-content-length", "bad data from camera: malformed Content-Length"},
  };
  for (const auto& [mode, want] : cases) {
    Server cam(camArgs(shortClip(), {"--malformed", mode}));
    RawClient cl(cam.Port());
    // The client's own parser must reject the reply, with the exact message expected. If Request
    // returns instead of throwing, the next statement records the failure.
    try {
      cl.Request("DESCRIBE", cam.URL());
      ADD_FAILURE() << mode << " gave a valid reply";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
  // These replies can be parsed, and their fault lies in the header alone, so they are read
  // normally and the header is inspected.
  for (const auto& [mode, header, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"no-content-type", "Content-Type", "<none>"}, {"wrong-content-type", "Content-Type", "text/plain"}}) {
    Server cam(camArgs(shortClip(), {"--malformed", mode}));
    RawClient cl(cam.Port());
    EXPECT_EQ(cl.Request("DESCRIBE", cam.URL()).Header(header).value_or("<none>"), type) << mode;
  }
  {
    Server cam(camArgs(shortClip(), {"--malformed", "garbage-after-play"}));
    RawClient cl(cam.Port());
    // The handshake has to succeed first: the garbage follows the PLAY reply, so it is the next
    // read that must throw.
    setupAndPlay(cl, cam.URL());
    RawClient::Item it;
    EXPECT_THROW(cl.Next(it), std::runtime_error);
  }
  {
    Server cam(camArgs(shortClip(), {"--oversized", "header"}));
    RawClient cl(cam.Port());
    // A header of more than a million bytes has to arrive whole; a camera that cut it short would
    // fail the size check.
    EXPECT_GT(cl.Request("DESCRIBE", cam.URL()).Header("X-Padding").value_or("").size(), 1000000u);
  }
}

TEST(CameraFaults, StopsAndClosesWhenTold) {
  Server stopping(camArgs(shortClip(), {"--stop-after", "0.3"}));
  RawClient s(stopping.Port());
  setupAndPlay(s, stopping.URL());
  // Twice the 0.3 seconds after which the stream stops, to leave room for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Whatever was sent before the stop is drained; then only the reply comes.
  s.Send("GET_PARAMETER " + stopping.URL() + " RTSP/1.0\r\nCSeq: 9\r\n\r\n");
  RawClient::Item it;
  // Reads past frames that were queued before the stop, up to the reply to CSeq 9.
  while (s.Next(it) && it.frame) {
  }
  EXPECT_EQ(it.message.status, 200) << "connection still served";
  // The queue is empty by now, so the very next item must be this reply. A frame in between would
  // have been sent after the stop.
  s.Send("GET_PARAMETER " + stopping.URL() + " RTSP/1.0\r\nCSeq: 10\r\n\r\n");
  ASSERT_TRUE(s.Next(it));
  EXPECT_FALSE(it.frame) << "no RTP after the stop";

  Server closing(camArgs(shortClip(), {"--close-after", "0.3"}));
  RawClient c(closing.Port());
  setupAndPlay(c, closing.URL());
  const auto start = std::chrono::steady_clock::now();
  // Runs until Next reports the end of the connection. The time limit below then tells a prompt
  // close from a client that merely gave up waiting.
  while (c.Next(it)) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// After PLAY the client only reads and sends nothing that would keep the session alive. The camera
// must close the connection by itself and say so on stderr.
TEST(CameraFaults, SessionTimeoutClosesASilentClient) {
  Server cam(camArgs(shortClip(), {"--session-timeout", "1"}));
  RawClient c(cam.Port());
  setupAndPlay(c, cam.URL());
  const auto start = std::chrono::steady_clock::now();
  RawClient::Item it;
  while (c.Next(it)) {
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The announced timeout is one second, but the camera must allow more than that before it
  // closes, so that a client whose keep-alive is a little late is not cut off.
  EXPECT_GT(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::milliseconds(4900)) << "closed before the receive deadline";
  EXPECT_NE(cam.Stderr().find("timed out"), std::string::npos);
}

TEST(CameraFaults, SendsItsOwnRequestsAfterPlay) {
  for (const std::string method : {"OPTIONS", "ANNOUNCE"}) {
    const std::string flag = method == "OPTIONS" ? "--send-options-request" : "--send-other-request";
    // The request log on stderr is how the test learns that the camera read the client's reply, as
    // nothing on the connection shows it.
    Server cam(camArgs(shortClip(), {flag, "--log-requests"}));
    RawClient c(cam.Port());
    setupAndPlay(c, cam.URL());
    RawClient::Item it;
    // Passes over RTP frames and late replies until a message that is a request.
    while (c.Next(it) && (it.frame || it.message.response)) {
    }
    EXPECT_EQ(it.message.method, method);
    ASSERT_TRUE(it.message.Header("CSeq"));
    // Echoes the camera's own CSeq, which is what pairs a response with its request.
    c.Send("RTSP/1.0 200 OK\r\nCSeq: " + std::string(*it.message.Header("CSeq")) + "\r\n\r\n");
    // The camera reads one connection in order, so an answer to this request means the response
    // sent before it has been taken in and the log can be examined.
    c.Request("GET_PARAMETER", cam.URL());  // the reply was read by then
    const std::string log = cam.Stderr();
    EXPECT_NE(log.find("< PLAY " + cam.URL() + "/ RTSP/1.0"), std::string::npos) << log;
    EXPECT_NE(log.find("< RTSP/1.0 200 OK"), std::string::npos) << log;
  }
}

struct UdpSession {
  // Stays 0 if the SETUP reply named no server port; callers check for that before relying on the
  // other fields.
  std::uint16_t serverPort = 0;
  std::string session;
  std::uint16_t seq = 0;  // from RTP-Info
};

// Sets up the picture track over UDP on the client's port pair, sends the opening packets and only
// then plays. It returns what the tests need to judge the datagrams: the server port, the session
// for later requests and the first sequence number PLAY announced.
UdpSession setupUdpAndPlay(RawClient& c, const std::string& url, UdpPorts& ports) {
  UdpSession u;
  Message d = c.Request("DESCRIBE", url);
  const std::string p = std::to_string(ports.Port()), q = std::to_string(ports.Port() + 1);
  Message s = c.Request("SETUP", url + "/trackID=0", "Transport: RTP/AVP;unicast;client_port=" + p + "-" + q + "\r\n");
  EXPECT_EQ(s.status, 200);
  const std::string transport(s.Header("Transport").value_or(""));
  const std::string want = "RTP/AVP;unicast;client_port=" + p + "-" + q + ";server_port=";
  EXPECT_EQ(transport.substr(0, want.size()), want);
  // Without this return a short Transport header would give an empty or out-of-range substring,
  // and the number conversion below would throw. PLAY is then never sent.
  if (transport.size() <= want.size()) return u;
  const std::string ports2 = transport.substr(want.size());
  // stoi stops at the hyphen, so "6000-6001;..." gives 6000. The check on the pair below then
  // covers the second number.
  u.serverPort = static_cast<std::uint16_t>(std::stoi(ports2));
  // By convention RTP takes the even port and RTCP the odd one after it.
  EXPECT_EQ(u.serverPort % 2, 0);
  EXPECT_EQ(ports2.substr(0, ports2.find(';')), std::to_string(u.serverPort) + "-" + std::to_string(u.serverPort + 1));
  u.session = std::string(s.Header("Session").value_or(""));
  u.session = u.session.substr(0, u.session.find(';'));
  // The empty packets a client sends first to open its NAT binding.
  ports.SendTo(false, u.serverPort, std::string("\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12));
  // The explicit length keeps the zero bytes, at which a plain C string would end. This one is an
  // RTCP packet, type 0xc9 = 201, a receiver report, and a later test looks for it in the camera's
  // log.
  ports.SendTo(true, static_cast<std::uint16_t>(u.serverPort + 1), std::string("\x80\xc9\x00\x01\x00\x00\x00\x01", 8));
  Message pl = c.Request("PLAY", url + "/", "Session: " + u.session + "\r\n");
  EXPECT_EQ(pl.status, 200);
  const std::string info(pl.Header("RTP-Info").value_or(""));
  // Skips the five characters of ";seq=" and reads the digits up to the next semicolon. If the
  // header has no such field, seq stays 0.
  if (auto at = info.find(";seq="); at != std::string::npos) u.seq = static_cast<std::uint16_t>(std::stoi(info.substr(at + 5)));
  return u;
}

TEST(CameraUDP, DeliversToClientPortsUntilTheSessionEnds) {
  // A UDP session can end by request or by loss of its control connection, and both must stop the
  // stream and free the ports.
  for (bool teardown : {true, false}) {
    SCOPED_TRACE(teardown ? "TEARDOWN" : "connection closed");
    Server cam(camArgs(shortClip(), {"--fps", "200"}));
    UdpPorts ports;
    // Held by pointer so that the connection can be closed in the middle of the test while the UDP
    // sockets stay open.
    auto cl = std::make_unique<RawClient>(cam.Port());
    const UdpSession u = setupUdpAndPlay(*cl, cam.URL(), ports);
    ASSERT_NE(u.serverPort, 0);

    UdpPorts::Datagram d;
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(ports.Receive(false, d, std::chrono::seconds(2))) << "datagram " << i;
      EXPECT_EQ(d.from, u.serverPort);
      const Rtp r = parseRtp(d.data);
      EXPECT_EQ(r.pt, 96);
      // The number is taken from RTP-Info, not from the first datagram, so losing the first packet
      // would show. The cast lets the count run through 65535.
      EXPECT_EQ(r.seq, static_cast<std::uint16_t>(u.seq + i));
    }
    // Unlike the picture alone over TCP, a UDP session does send RTCP; packet type 200 is the
    // sender report.
    ASSERT_TRUE(ports.Receive(true, d, std::chrono::seconds(2))) << "sender report";
    EXPECT_EQ(d.from, u.serverPort + 1);
    EXPECT_EQ(static_cast<std::uint8_t>(d.data.at(1)), 200);
    // The camera must have seen the receiver report from the client's odd port, which shows that
    // it listens on its RTCP socket.
    EXPECT_NE(cam.Stderr().find("RTCP receiver report from 127.0.0.1:" + std::to_string(ports.Port() + 1)),
              std::string::npos)
        << cam.Stderr();

    if (teardown) {
      EXPECT_EQ(cl->Request("TEARDOWN", cam.URL() + "/", "Session: " + u.session + "\r\n").status, 200);
    } else {
      cl.reset();
    }
    // Gives the camera a moment to end the session, then empties the socket of datagrams already
    // on their way. Without this they would count as sent after the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (ports.Receive(false, d, std::chrono::milliseconds(0))) {
    }
    EXPECT_FALSE(ports.Receive(false, d, std::chrono::milliseconds(300))) << "RTP after the session ended";
    // Both sockets must be gone, or a camera serving many sessions would run out of ports.
    EXPECT_TRUE(UdpPorts::Closed(u.serverPort));
    EXPECT_TRUE(UdpPorts::Closed(static_cast<std::uint16_t>(u.serverPort + 1)));
  }
}

// Offsets are sequence numbers counted from the first of the session.
TEST(CameraUDP, DropAndReorderPatternsOnTheWire) {
  // With a drop of 4 each fourth packet is missing, offsets 3, 7 and 11, and the numbers are not
  // closed up, so a receiver can see the gap. With a reorder of 2, offset 1 arrives after 2 and
  // offset 3 after 4. With a reorder of 5, each fifth packet arrives two places late: 4 after 6,
  // and 9 after 11.
  const std::vector<std::pair<std::vector<std::string>, std::vector<int>>> cases = {
      {{"--udp-drop", "4"}, {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14}},
      {{"--udp-reorder", "2"}, {0, 2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12}},
      {{"--udp-reorder", "5"}, {0, 1, 2, 3, 5, 6, 4, 7, 8, 10, 11, 9}},
  };
  for (const auto& [flags, offsets] : cases) {
    SCOPED_TRACE(flags[0] + " " + flags[1]);
    std::vector<std::string> args{"--fps", "200"};
    args.insert(args.end(), flags.begin(), flags.end());
    Server cam(camArgs(shortClip(), args));
    UdpPorts ports;
    RawClient cl(cam.Port());
    const UdpSession u = setupUdpAndPlay(cl, cam.URL(), ports);
    std::vector<int> got;
    UdpPorts::Datagram d;
    // Stops after two seconds without a datagram, so a stalled stream leaves a short list that
    // fails the comparison instead of hanging.
    while (got.size() < offsets.size() && ports.Receive(false, d, std::chrono::seconds(2))) {
      // The 16-bit difference stays right if the session starts near 65535: number 1 after a start
      // of 65534 is offset 3.
      got.push_back(static_cast<std::uint16_t>(parseRtp(d.data).seq - u.seq));
    }
    EXPECT_EQ(got, offsets);
  }
}

TEST(CameraUDP, SourcePortAndOversizeFaults) {
  {
    // The SETUP reply still names a proper port pair, which the helper checks, but the RTP must
    // come from neither of the two ports.
    Server cam(camArgs(shortClip(), {"--udp-source-port-mismatch"}));
    UdpPorts ports;
    RawClient cl(cam.Port());
    const UdpSession u = setupUdpAndPlay(cl, cam.URL(), ports);
    UdpPorts::Datagram d;
    ASSERT_TRUE(ports.Receive(false, d, std::chrono::seconds(2)));
    EXPECT_NE(d.from, u.serverPort);
    EXPECT_NE(d.from, u.serverPort + 1);
  }
  Server cam(camArgs(shortClip(), {"--oversize-udp", "--fps", "200"}));
  UdpPorts ports;
  RawClient cl(cam.Port());
  setupUdpAndPlay(cl, cam.URL(), ports);
  std::vector<std::size_t> sizes;
  UdpPorts::Datagram d;
  while (sizes.size() < 40 && ports.Receive(false, d, std::chrono::seconds(2))) {
    sizes.push_back(d.data.size());
    // An Ethernet packet of 1500 bytes less 20 for IPv4 and 8 for UDP leaves 1472, so 1473 is the
    // first size that has to be fragmented.
    if (d.data.size() >= 1473) {
      // Bit 0x10 of the first byte announces an RTP header extension. The added bytes lie there,
      // so the video payload itself stays intact.
      EXPECT_EQ(d.data[0] & 0x10, 0x10) << "grown by a header extension";
    }
  }
  ASSERT_EQ(sizes.size(), 40u);
  EXPECT_GE(sizes[0], 1500u) << "the first packet of each second";
  // Each picture takes at least one datagram, so 40 of them at 200 fps span at most about 0.2
  // seconds. A single oversized packet is therefore expected.
  EXPECT_EQ(std::count_if(sizes.begin(), sizes.end(), [](std::size_t n) { return n >= 1473; }), 1);
}

TEST(CameraUDP, RefusedThenTCPOnTheSameConnectionAndSilent) {
  {
    Server cam(camArgs(shortClip(), {"--udp-mode", "461"}));
    RawClient cl(cam.Port());
    cl.Request("DESCRIBE", cam.URL());
    EXPECT_EQ(cl.Request("SETUP", cam.URL() + "/trackID=0", "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n")
                  .status,
              461);
    // Runs the whole handshake again on the connection that was just refused, DESCRIBE included,
    // so the refusal must not have left the connection in a state that blocks a new SETUP.
    setupAndPlay(cl, cam.URL());
    RawClient::Item it;
    while (cl.Next(it) && !it.frame) {
    }
    EXPECT_TRUE(it.frame) << "streams over TCP after the refusal";
  }
  // In silent mode SETUP and PLAY succeed and name server ports, but neither RTP nor RTCP may
  // follow. The final request shows that the control connection is still answered.
  Server cam(camArgs(shortClip(), {"--udp-mode", "silent", "--fps", "200"}));
  UdpPorts ports;
  RawClient cl(cam.Port());
  const UdpSession u = setupUdpAndPlay(cl, cam.URL(), ports);
  EXPECT_NE(u.serverPort, 0);
  UdpPorts::Datagram d;
  EXPECT_FALSE(ports.Receive(false, d, std::chrono::milliseconds(600)));
  // No further wait is needed, since a report sent during the 600 ms above would already be queued
  // on this socket.
  EXPECT_FALSE(ports.Receive(true, d, std::chrono::milliseconds(0)));
  EXPECT_EQ(cl.Request("GET_PARAMETER", cam.URL() + "/", "Session: " + u.session + "\r\n").status, 200);
}

TEST(CameraCommandLine, HelpAndErrors) {
  auto help = run({camPath(), "--help"}, std::chrono::seconds(5));
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.output.find("--session-timeout"), std::string::npos);
  EXPECT_NE(help.output.find("--udp-mode"), std::string::npos);
  // Exit code 2 stands for a wrong command line. The file "x" need not exist: the options are
  // refused before the clip matters, or the code would be 1 as for the missing file below.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"--clip"}, {"--clip", "x", "--auth", "ntlm"}, {"--clip", "x", "--fps", "0"}, {"--clip", "x", "--bogus"},
           {"--clip", "x", "--udp-mode", "multicast"}, {"--clip", "x", "--udp-drop", "1"}}) {
    std::vector<std::string> argv{camPath()};
    argv.insert(argv.end(), bad.begin(), bad.end());
    auto r = run(argv, std::chrono::seconds(5));
    EXPECT_EQ(r.code, 2) << r.output;
  }
  auto missing = run({camPath(), "--clip", "/nonexistent.h264"}, std::chrono::seconds(5));
  EXPECT_EQ(missing.code, 1);
}


SoundFiles soundClip(const std::string& codec, const std::string& rate = {}) {
  // The qualified name reaches the three-argument function; unqualified, this wrapper would hide
  // it. The fixed name gives all sound tests the same base for their files.
  return testing::soundClip("sound", codec, rate);
}

// Like camArgs, but with a sound file and its codec, which the camera wants together.
std::vector<std::string> soundArgs(const SoundFiles& f, const std::string& codec, std::vector<std::string> extra) {
  std::vector<std::string> argv{camPath(), "--clip", f.video, "--audio", f.audio, "--audio-codec", codec};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

TEST(CameraSound, DescriptionForEachCodec) {
  struct Case {
    std::string codec, rate;
    std::vector<std::string> flags;
    std::vector<std::string> lines;  // after the video's, in order
  };
  // The lines for the sound alone; the loop adds the video's before them and the second control
  // line after. PCMU and PCMA have the fixed types 0 and 8, which stand for 8000 Hz, so PCMA at
  // 16000 Hz needs a dynamic type and gets 97. Opus is written as 48000/2 even for mono sound, as
  // its RTP format demands.
  const std::vector<Case> cases = {
      {"aac", "", {}, {"m=audio 0 RTP/AVP 97", "a=rtpmap:97 mpeg4-generic/48000/1",
                       "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                       "indexdeltalength=3;config=1188"}},
      {"aac", "", {"--aac-latm"}, {"a=rtpmap:97 MP4A-LATM/48000/1", "cpresent=0;config=400023103fc0"}},
      {"pcmu", "", {}, {"m=audio 0 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"}},
      {"pcma", "", {}, {"m=audio 0 RTP/AVP 8", "a=rtpmap:8 PCMA/8000"}},
      {"pcma", "", {"--audio-pt", "101"}, {"m=audio 0 RTP/AVP 101", "a=rtpmap:101 PCMA/8000"}},
      {"pcma", "16000", {"--audio-rate", "16000"}, {"m=audio 0 RTP/AVP 97", "a=rtpmap:97 PCMA/16000"}},
      {"opus", "", {}, {"m=audio 0 RTP/AVP 97", "a=rtpmap:97 opus/48000/2", "a=fmtp:97 sprop-stereo=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + (c.flags.empty() ? "" : c.flags[0]));
    Server cam(soundArgs(soundClip(c.codec, c.rate), c.codec, c.flags));
    RawClient cl(cam.Port());
    const std::string sdp = cl.Request("DESCRIBE", cam.URL()).body;
    // The picture must keep track 0 and type 96 whatever the sound is, so clients that take the
    // first medium are not affected by it.
    std::vector<std::string> lines{"m=video 0 RTP/AVP 96", "a=control:trackID=0"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back("a=control:trackID=1");
    std::size_t pos = 0;
    for (const auto& l : lines) {
      const auto at = sdp.find(l, pos);
      EXPECT_NE(at, std::string::npos) << l << " in order in\n" << sdp;
      if (at != std::string::npos) pos = at + l.size();
    }
  }
}

// The fields of an RTCP sender report that tie a stream's RTP clock to wall clock time. ntp has
// whole seconds in its upper 32 bits and the fraction in its lower 32.
struct Report {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp = 0;
};

std::optional<Report> parseReport(const std::string& d) {
  // A sender report has 8 bytes of header and 20 of sender information, 28 in all. Shorter packets
  // and other RTCP types give no value instead of an error, so callers can pass in whatever
  // arrives on the channel.
  if (d.size() < 28 || static_cast<std::uint8_t>(d[1]) != 200) return std::nullopt;
  auto u32 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[i])) << 24 |
           static_cast<std::uint8_t>(d[i + 1]) << 16 | static_cast<std::uint8_t>(d[i + 2]) << 8 |
           static_cast<std::uint8_t>(d[i + 3]);
  };
  return Report{u32(4), static_cast<std::uint64_t>(u32(8)) << 32 | u32(12), u32(16)};
}

// The source identifier is in bytes 8 to 11 of the RTP header; a shorter packet throws.
std::uint32_t ssrcOf(const std::string& rtp) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(rtp.at(i))); };
  return b(8) << 24 | b(9) << 16 | b(10) << 8 | b(11);
}

// rtptime= of the RTP-Info entry whose url ends in `track`.
std::uint32_t rtpInfoTime(const std::string& info, const std::string& track) {
  // The semicolon makes the track match whole, so trackID=1 is not found inside trackID=10.
  const auto at = info.find(track + ";");
  if (at == std::string::npos) throw std::runtime_error("no " + track + " in RTP-Info " + info);
  // Searching from the track's position finds the time of the same entry and not that of an
  // earlier one. The conversion stops at the comma before the next entry.
  const auto rt = info.find("rtptime=", at);
  return static_cast<std::uint32_t>(std::stoul(info.substr(rt + 8)));
}

using Clock = std::chrono::steady_clock;

// What a client receives from one session with both media set up: per
// stream, RTP packets with their arrival and the sender reports.
struct Received {
  struct Packet {
    Rtp rtp;
    std::uint32_t ssrc;
    Clock::time_point at;
  };
  std::vector<Packet> rtp[2];  // picture, sound
  std::vector<Report> reports[2];
  std::string rtpInfo;
  // The ssrc parameter of each SETUP reply, kept as text to be compared with the packets later.
  std::string setupSSRC[2];
};

// Sets up both tracks in one session, plays, and sorts what arrives into the two streams until the
// span is over. Index 0 is the picture and 1 the sound throughout, following the track numbers.
Received receiveBoth(const std::string& url, std::uint16_t port, bool udp, std::chrono::milliseconds span) {
  Received r;
  RawClient c(port);
  UdpPorts ports[2];
  Message d = c.Request("DESCRIBE", url);
  const std::string base(d.Header("Content-Base").value_or(""));
  std::string session;
  for (int t = 0; t < 2; ++t) {
    // Track t gets channels 2t and 2t+1 over TCP, so the picture has 0-1 and the sound 2-3. Over
    // UDP each track has its own pair of ports.
    const std::string transport = udp ? "RTP/AVP;unicast;client_port=" + std::to_string(ports[t].Port()) + "-" +
                                            std::to_string(ports[t].Port() + 1)
                                      : "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * t) + "-" +
                                            std::to_string(2 * t + 1);
    // The second SETUP carries the session of the first, which joins the two tracks so that a
    // single PLAY starts both.
    Message s = c.Request("SETUP", base + "trackID=" + std::to_string(t),
                          "Transport: " + transport + "\r\n" + (session.empty() ? "" : "Session: " + session + "\r\n"));
    EXPECT_EQ(s.status, 200);
    const std::string reply(s.Header("Transport").value_or(""));
    EXPECT_EQ(reply.substr(0, reply.find(";server_port")).substr(0, transport.size()), transport);
    // Takes all that follows "ssrc=", so the parameter must come last for the later comparison
    // with eight hex digits to hold.
    r.setupSSRC[t] = reply.substr(reply.find("ssrc=") + 5);
    session = std::string(s.Header("Session").value_or(""));
    session = session.substr(0, session.find(';'));
  }
  Message p = c.Request("PLAY", url + "/", "Session: " + session + "\r\n");
  EXPECT_EQ(p.status, 200);
  r.rtpInfo = std::string(p.Header("RTP-Info").value_or(""));
  auto take = [&](int stream, bool rtcp, const std::string& data) {
    if (rtcp) {
      if (auto rep = parseReport(data)) r.reports[stream].push_back(*rep);
    } else {
      r.rtp[stream].push_back({parseRtp(data), ssrcOf(data), Clock::now()});
    }
  };
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    if (!udp) {
      RawClient::Item it;
      if (!c.Next(it)) break;
      // Channel 3 gives stream 1 and RTCP, channel 2 gives stream 1 and RTP.
      if (it.frame && it.channel < 4) take(it.channel / 2, it.channel % 2 == 1, it.data);
      continue;
    }
    // Visits all four sockets without waiting and sleeps only if all were empty. Blocking on one
    // would delay the others and spoil the arrival times, which this way are late by a few
    // milliseconds at most.
    bool any = false;
    for (int stream = 0; stream < 2; ++stream) {
      for (bool rtcp : {false, true}) {
        UdpPorts::Datagram dg;
        while (ports[stream].Receive(rtcp, dg, std::chrono::milliseconds(0))) take(stream, rtcp, dg.data), any = true;
      }
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return r;
}

// Seconds between the instants two streams' reports give to RTP times
// `a` and `b` of their clocks.
double wallDifference(const Report& ra, std::uint32_t a, std::uint32_t rateA, const Report& rb, std::uint32_t b,
                      std::uint32_t rateB) {
  // The difference is taken in 64 bits and then read as signed, so either report may be the
  // earlier one. Dividing by 2^32 turns the fixed-point value into seconds.
  const double ntp = static_cast<double>(static_cast<std::int64_t>(ra.ntp - rb.ntp)) / 4294967296.0;
  // Each RTP time is moved from its report's to the wanted one. If both reports carry the same
  // ntp, a lies 45000 ticks after its report at 90000 Hz and b 24000 after its own at 48000 Hz,
  // the result is 0.5 - 0.5 = 0. The signed 32-bit differences also serve times before the report
  // and across a wrap.
  return ntp + static_cast<std::int32_t>(a - ra.rtp) / static_cast<double>(rateA) -
         static_cast<std::int32_t>(b - rb.rtp) / static_cast<double>(rateB);
}

// Both media of one session, over TCP and over UDP: the sound packets
// follow its clock rate, and the reports of both streams put the instant
// PLAY named (RTP-Info) at the same wall clock time.
TEST(CameraSound, BothMediaOnOneClock) {
  struct Case {
    std::string codec, rate;
    bool udp;
    std::uint8_t pt;
    // perPacket is in ticks of the clock: an AAC frame has 1024 samples, while 320 at 16000 Hz and
    // 960 at 48000 Hz are both 20 ms.
    std::uint32_t clock, perPacket;
  };
  const std::vector<Case> cases = {
      {"aac", "", false, 97, 48000, 1024},
      {"pcma", "16000", true, 97, 16000, 320},
      {"opus", "", true, 97, 48000, 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + (c.udp ? " over UDP" : " over TCP"));
    std::vector<std::string> flags;
    if (!c.rate.empty()) flags = {"--audio-rate", c.rate};
    Server cam(soundArgs(soundClip(c.codec, c.rate), c.codec, flags));
    // Long enough for a second report, as reports come at the start and again after one second.
    const Received r = receiveBoth(cam.URL(), cam.Port(), c.udp, std::chrono::milliseconds(1300));
    ASSERT_GE(r.rtp[0].size(), 30u);
    ASSERT_GE(r.rtp[1].size(), 20u);
    ASSERT_GE(r.reports[0].size(), 2u) << "one a second, from the first packet on";
    ASSERT_GE(r.reports[1].size(), 2u);

    const auto& sound = r.rtp[1];
    for (std::size_t i = 1; i < sound.size(); ++i) {
      EXPECT_EQ(sound[i].rtp.pt, c.pt);
      EXPECT_EQ(sound[i].rtp.seq, static_cast<std::uint16_t>(sound[i - 1].rtp.seq + 1)) << i;
      // The step must be the same for every packet, also where the clip starts over, so the loop
      // may not leave a jump in the sound's clock.
      EXPECT_EQ(sound[i].rtp.ts - sound[i - 1].rtp.ts, c.perPacket) << i;
    }
    const double mediaSpan = static_cast<double>(sound.back().rtp.ts - sound.front().rtp.ts) / c.clock;
    const double wallSpan = std::chrono::duration<double>(sound.back().at - sound.front().at).count();
    // Compares the time the timestamps cover with the time the packets took to arrive. A camera
    // sending in bursts or drifting by more than 0.1 seconds would fail.
    EXPECT_NEAR(mediaSpan, wallSpan, 0.1) << "paced in real time";
    EXPECT_EQ(sound.front().rtp.ts, rtpInfoTime(r.rtpInfo, "trackID=1")) << "the first packet is the PLAY instant's";

    // Eight hex digits and the closing zero.
    char ssrc[9];
    for (int s = 0; s < 2; ++s) {
      std::snprintf(ssrc, sizeof ssrc, "%08X", r.rtp[s].front().ssrc);
      // The identifier must agree in three places, the SETUP reply, the RTP packets and the
      // reports, or a client could not match a report to its stream.
      EXPECT_EQ(r.setupSSRC[s], ssrc);
      EXPECT_EQ(r.reports[s].front().ssrc, r.rtp[s].front().ssrc);
    }
    EXPECT_NE(r.rtp[0].front().ssrc, r.rtp[1].front().ssrc);
    // Compares all pairs and not just the first, so the two clocks must also agree a second later.
    // Within 1 ms the PLAY instant has to fall at the same wall time for both.
    for (const Report& video : r.reports[0]) {
      for (const Report& audio : r.reports[1]) {
        const double off = wallDifference(video, rtpInfoTime(r.rtpInfo, "trackID=0"), 90000, audio,
                                          rtpInfoTime(r.rtpInfo, "trackID=1"), c.clock);
        EXPECT_LT(std::abs(off), 0.001) << "the PLAY instant, by the picture's and the sound's reports";
      }
    }
  }
}

TEST(CameraSound, LossAndReportFaults) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool sound;
    bool lossy, reports;
  };
  const std::vector<Case> cases = {
      {"loss", {"--audio-loss", "30"}, true, true, true},
      {"no RTCP", {"--no-rtcp"}, true, false, false},
      // Over TCP a camera without sound has always sent no report.
      {"picture alone", {}, false, false, false},
  };
  const SoundFiles files = soundClip("pcmu");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.sound ? soundArgs(files, "pcmu", c.flags) : camArgs(files.video, c.flags);
    Server cam(argv);
    RawClient cl(cam.Port());
    Message d = cl.Request("DESCRIBE", cam.URL());
    std::string session;
    // Sets up one track or two, the second within the session of the first, with the picture on
    // channels 0-1 and the sound on 2-3.
    for (int t = 0; t < (c.sound ? 2 : 1); ++t) {
      Message s = cl.Request("SETUP", cam.URL() + "/trackID=" + std::to_string(t),
                             "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * t) + "-" +
                                 std::to_string(2 * t + 1) + "\r\n" +
                                 (session.empty() ? "" : "Session: " + session + "\r\n"));
      ASSERT_EQ(s.status, 200);
      session = std::string(s.Header("Session").value_or(""));
      session = session.substr(0, session.find(';'));
    }
    ASSERT_EQ(cl.Request("PLAY", cam.URL() + "/", "Session: " + session + "\r\n").status, 200);
    std::vector<Rtp> sound;
    std::vector<std::string> payloads;
    int reports = 0;
    RawClient::Item it;
    const auto end = Clock::now() + std::chrono::milliseconds(1200);
    while (Clock::now() < end && cl.Next(it)) {
      if (!it.frame) continue;
      // The payload starts right after the 12-byte header, so the sound packets may carry no
      // extension or extra source identifiers.
      if (it.channel == 2) sound.push_back(parseRtp(it.data)), payloads.push_back(it.data.substr(12));
      if (it.channel % 2 == 1) ++reports;
    }
    EXPECT_EQ(reports > 0, c.reports) << reports;
    if (!c.sound) continue;
    ASSERT_GE(sound.size(), 20u);
    // Past the end of the one-second picture the sound starts over with
    // it: every packet carries the file's bytes at its place in the loop.
    const std::string file = readFile(files.audio);
    ASSERT_GE(file.size(), 8000u);
    for (std::size_t i = 0; i < sound.size(); ++i) {
      // PCMU has one byte per sample, so ticks are also byte offsets, and one second is 8000 of
      // them. A packet 8160 ticks after the first must hold the 160 bytes at offset 160. Going by
      // timestamp and not by packet count keeps this right when packets are lost.
      const std::uint32_t at = (sound[i].ts - sound.front().ts) % 8000;
      EXPECT_EQ(payloads[i], file.substr(at, 160)) << "packet at " << sound[i].ts - sound.front().ts;
    }
    int lost = 0;
    for (std::size_t i = 1; i < sound.size(); ++i) {
      // The step in sequence number, 1 when nothing is missing. A step from 65535 to 1 is 2 in 16
      // bits: one packet lost and 320 ticks passed.
      const auto gap = static_cast<std::uint16_t>(sound[i].seq - sound[i - 1].seq);
      EXPECT_EQ(sound[i].ts - sound[i - 1].ts, 160u * gap) << "a lost packet leaves its time out too";
      lost += gap - 1;
    }
    // Lost packets as a share of those sent: 12 missing and 48 received give 20 percent. Losses
    // before the first or after the last received packet cannot be seen.
    const double share = 100.0 * lost / (lost + static_cast<double>(sound.size()));
    if (c.lossy) {
      // About 60 packets of 20 ms fit into 1.2 seconds, too few to hit 30 percent closely, so the
      // limits are wide.
      EXPECT_GT(share, 10);
      EXPECT_LT(share, 50);
    } else {
      EXPECT_EQ(lost, 0);
    }
  }
}

TEST(CameraSound, CommandLineErrors) {
  const SoundFiles files = soundClip("pcmu");
  // Each set of flags with its exit code: 2 when the flags themselves are wrong or do not fit
  // together, 1 when they are valid but the sound file cannot be used.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--audio", files.audio}, 2},
      {{"--audio-codec", "pcma"}, 2},
      {{"--audio", files.audio, "--audio-codec", "g726"}, 2},
      {{"--audio", files.audio, "--audio-codec", "pcmu", "--aac-latm"}, 2},
      {{"--audio", files.audio, "--audio-codec", "pcmu", "--audio-pt", "128"}, 2},
      {{"--audio", files.audio, "--audio-codec", "pcmu", "--audio-loss", "101"}, 2},
      {{"--audio", files.audio, "--audio-codec", "aac"}, 1},  // G.711 bytes are no ADTS
      {{"--audio", "/nonexistent.aac", "--audio-codec", "aac"}, 1},
  };
  for (const auto& [flags, code] : cases) {
    // The clip is a real one in all cases, so the failure has to come from the sound options.
    std::vector<std::string> argv{camPath(), "--clip", files.video};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto r = run(argv, std::chrono::seconds(5));
    EXPECT_EQ(r.code, code) << flags.back() << ": " << r.output;
  }
  auto help = run({camPath(), "--help"}, std::chrono::seconds(5));
  // The space after "--audio" keeps it from matching the longer flags that begin the same way.
  for (const char* flag : {"--audio ", "--audio-codec", "--audio-rate", "--audio-pt", "--aac-latm", "--audio-loss",
                           "--no-rtcp"}) {
    EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace vistrel::testcam::testing
