/*
 * Checks how an SDP description becomes medias and formats, and how a camera's 401 challenge
 * becomes an Authorization header. Authenticator::New picks one scheme from the challenges, and
 * Authorization then works out the value for a method and URI. Requester adds the state of a
 * session on top: Make numbers and signs requests, Answer decides whether a refused one is sent
 * again, and Read keeps what a reply says of the session, so its tests depend on the order of
 * their calls.
 */
#include <gtest/gtest.h>

#include "lib/rtspclient/auth.h"
#include "lib/rtspclient/requester.h"
#include "lib/rtspclient/sdp.h"

namespace vistrel::rtspclient {
namespace {

// A real SPS (Baseline, 320x240) and PPS, as Base64.
constexpr const char* kSprop = "Z0LAHtkBQfsBEAAAAwAQAAADAyDxYuSA,aMuMsg==";

// A control before the first m= line belongs to the whole description, one after it to that media.
// The input also mixes line ends and letter case, and lists a third parameter set after the two of
// use.
TEST(ParseSDP, FindsFormatsControlsAndParameterSets) {
  std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\nt=0 0\r\na=control:*\r\n"
      "m=audio 0 RTP/AVP 0\r\na=control:trackID=0\r\n"
      "m=video 0 RTP/AVP 97 96 35\r\na=control:trackID=1\r\n"
      "a=rtpmap:97 H265/90000\r\n"
      "a=rtpmap:96 h264/90000\r\na=fmtp:96 Packetization-Mode=1; sprop-parameter-sets=" +
      std::string(kSprop) + ",AAAA\r\n"
      "a=rtpmap:35 H264/90000\r\n";
  auto r = ParseSDP(sdp);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Control, "*");
  ASSERT_EQ(r->Medias.size(), 2u);
  EXPECT_EQ(r->Medias[0].Formats[0].Kind, Codec::Other);
  const auto& v = r->Medias[1];
  EXPECT_EQ(v.Control, "trackID=1");
  ASSERT_EQ(v.Formats.size(), 3u);
  EXPECT_EQ(v.Formats[0].Kind, Codec::H265);
  EXPECT_EQ(v.Formats[1].Kind, Codec::H264);
  EXPECT_EQ(v.Formats[1].PacketizationMode, 1);
  ASSERT_EQ(v.Formats[1].SPS.size(), 24u);
  // The low five bits of the first byte give the NAL unit type: 0x67 gives 7, an SPS, and 0x68
  // below gives 8, a PPS.
  EXPECT_EQ(v.Formats[1].SPS[0], 0x67);
  EXPECT_EQ(v.Formats[1].PPS, (std::vector<std::uint8_t>{0x68, 0xcb, 0x8c, 0xb2}));
  EXPECT_EQ(v.Formats[2].Kind, Codec::H264);  // payload type 35 counts
}

TEST(ParseSDP, RecognitionAndParameterSetRules) {
  struct Case {
    std::string rtpmap, fmtp;
    Codec kind;
    bool hasSets;
  };
  // Recognition goes by codec name, clock and payload type together. Unusable parameter sets leave
  // both SPS and PPS empty but keep the format as H264, so a bad fmtp does not hide the video.
  const Case cases[] = {
      {"96 H264/8000", "", Codec::Other, false},   // wrong clock
      {"34 H264/90000", "", Codec::Other, false},  // payload type below 96 and not 35
      {"35 H265/90000", "", Codec::Other, false},
      {"96 H264/90000", "96 sprop-parameter-sets=Z0LAHtkBQfsBEAAAAwAQAAADAyDxYuSA", Codec::H264, false},
      {"96 H264/90000", "96 sprop-parameter-sets=aMuMsg==,aMuMsg==", Codec::H264, false},  // first is no SPS
      {"96 H264/90000", "96 sprop-parameter-sets=AAAAAWdCwB7ZAUH7ARAAAAMAEAAAAwMg8WLkgA==,aMuMsg==", Codec::H264,
       true},  // leading start code dropped
      // Cameras list the PPS first, leave out the padding, or add entries of no use.
      {"96 H264/90000", "96 sprop-parameter-sets=aMuMsg==,Z0LAHtkBQfsBEAAAAwAQAAADAyDxYuSA", Codec::H264, true},
      {"96 H264/90000", "96 sprop-parameter-sets=Z0LAHtkBQfsBEAAAAwAQAAADAyDxYuSA,aMuMsg", Codec::H264, true},
      {"96 H264/90000", "96 sprop-parameter-sets=!!!,Z0LAHtkBQfsBEAAAAwAQAAADAyDxYuSA,aMuMsg==", Codec::H264, true},
      {"96 H264/90000", "96 sprop-parameter-sets=!!!,aMuMsg==", Codec::H264, false},  // never fails the description
      {"96 H264/90000", "96 sprop-parameter-sets=Z0LAHtkBQfsBEAAAAwAQAAADAyDxYuSAx,aMuMsg==", Codec::H264, false},
  };
  for (const auto& c : cases) {
    // The payload type is cut from the front of the rtpmap text, 96 from 96 H264/8000, so the m=
    // line and the rtpmap name the same format.
    std::string pt = c.rtpmap.substr(0, c.rtpmap.find(' '));
    std::string sdp = "v=0\r\nm=video 0 RTP/AVP " + pt + "\r\na=rtpmap:" + c.rtpmap + "\r\n";
    if (!c.fmtp.empty()) sdp += "a=fmtp:" + c.fmtp + "\r\n";
    auto r = ParseSDP(sdp);
    ASSERT_TRUE(r) << r.error().Message();
    const auto& f = r->Medias[0].Formats[0];
    EXPECT_EQ(f.Kind, c.kind) << c.rtpmap;
    EXPECT_EQ(!f.SPS.empty(), c.hasSets) << c.fmtp;
    // The two sets come as a pair: one found alone is dropped.
    EXPECT_EQ(f.SPS.empty(), f.PPS.empty());
    if (c.hasSets) {
      EXPECT_EQ(f.SPS[0], 0x67);
    }
  }
}

TEST(ParseSDP, AudioChannels) {
  struct Case {
    const char* media;
    unsigned channels;
    bool hasRTPMap;
  };
  // Channels is 1 when no count is given and 0 when there is a second slash but no number after
  // it. Such a format stays in the list with HasRTPMap set.
  const Case cases[] = {
      {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n", 2, true},
      {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n", 2, true},
      {"m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", 1, true},  // one when left out
      {"m=audio 0 RTP/AVP 0\r\n", 1, false},                          // static type, no rtpmap
      // Unusable sound, but the description still stands for the picture.
      {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100/two\r\n", 0, true},
      {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100/\r\n", 0, true},
  };
  for (const auto& c : cases) {
    auto r = ParseSDP(std::string("v=0\r\n") + c.media);
    ASSERT_TRUE(r) << c.media << r.error().Message();
    const auto& f = r->Medias.at(0).Formats.at(0);
    EXPECT_EQ(f.Channels, c.channels) << c.media;
    EXPECT_EQ(f.HasRTPMap, c.hasRTPMap) << c.media;
  }
}

TEST(ParseSDP, Failures) {
  struct Case {
    std::string sdp, err;
  };
  // These errors reject the whole description, unlike a bad parameter set or channel count, which
  // costs only that value. After the empty description, each message quotes the text that failed.
  const Case cases[] = {
      {"", "invalid SDP: empty description"},
      {"v=0\r\nbogus\r\n", R"(invalid SDP: invalid line "bogus")"},
      {"v=0\r\nm=video 0\r\n", R"(invalid SDP: invalid media line "m=video 0")"},
      {"v=0\r\nm=video 0 RTP/AVP x\r\n", R"(invalid SDP: invalid payload type "x")"},
      {"v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/fast\r\n", R"(invalid SDP: invalid clock rate "fast")"},
      {"v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=one\r\n",
       "invalid SDP: invalid packetization-mode (one)"},
  };
  for (const auto& c : cases) {
    auto r = ParseSDP(c.sdp);
    ASSERT_FALSE(r) << c.sdp;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(Authenticator, ChoosesSchemeByTheRules) {
  struct Case {
    std::vector<std::string_view> challenges;
    std::string prefix;  // of the Authorization value, or the error
  };
  // Digest beats Basic and SHA-256 beats MD5, wherever they stand in the list. One header can hold
  // two challenges; realm b in the answer proves the second was taken. SHA-512-256, a Basic
  // without realm and a Digest without nonce are passed over.
  const Case cases[] = {
      {{R"(Basic realm="cam")"}, "Basic dXNlcjpwYXNz"},
      {{R"(Basic realm="cam")", R"(Digest realm="cam", nonce="n")"}, R"(Digest username="user", realm="cam")"},
      {{R"(Digest realm="cam", nonce="n", algorithm=SHA-256)", R"(Basic realm="cam")"}, "Digest "},
      {{R"(Digest realm="a", nonce="n", algorithm=MD5, Digest realm="b", nonce="m", algorithm=sha-256)"},
       R"(Digest username="user", realm="b")"},
      {{R"(Digest realm="a", nonce="n", algorithm=SHA-512-256)", R"(Basic realm="x")"}, "Basic "},
      {{"Basic", R"(Digest realm="a")", "Bearer realm=\"x\"", "Negotiate"}, "no authentication methods available"},
      {{}, "no authentication methods available"},
  };
  for (const auto& c : cases) {
    auto a = Authenticator::New(c.challenges, "user", "pass");
    std::string got = a ? a->Authorization("DESCRIBE", "rtsp://h/p") : a.error().Message();
    EXPECT_TRUE(got.starts_with(c.prefix)) << got;
  }
}

TEST(Authenticator, DigestResponseWithoutQop) {
  // RFC 2069-style answer: H(H(user:realm:pass):nonce:H(method:uri)).
  auto a = Authenticator::New({R"(Digest realm="r", nonce="abc", opaque="o")"}, "u", "p");
  ASSERT_TRUE(a);
  std::string want = MD5Hex(MD5Hex("u:r:p") + ":abc:" + MD5Hex("PLAY:rtsp://h/x"));
  // The whole value is compared, so field order and quoting are fixed too. No algorithm is written
  // back when the challenge named none, while the SHA-256 answer below must repeat it, unquoted.
  EXPECT_EQ(a->Authorization("PLAY", "rtsp://h/x"),
            R"(Digest username="u", realm="r", nonce="abc", uri="rtsp://h/x", response=")" + want +
                R"(", opaque="o")");
  auto s = Authenticator::New({R"(Digest realm="r", nonce="abc", algorithm=SHA-256)"}, "u", "p");
  ASSERT_TRUE(s);
  std::string want256 = SHA256Hex(SHA256Hex("u:r:p") + ":abc:" + SHA256Hex("PLAY:rtsp://h/x"));
  EXPECT_NE(s->Authorization("PLAY", "rtsp://h/x").find(want256 + R"(", algorithm=SHA-256)"), std::string::npos);
  // The expected MD5 response above is built with MD5Hex itself and would agree with a wrong hash;
  // the published digest of abc checks the helper on its own.
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// RFC 7616 §3.9.1, the worked example, for both algorithms: qop=auth with
// the client nonce pinned, nc counting up per use of the nonce.
TEST(Authenticator, DigestWithQopAuthMatchesTheRFCExample) {
  struct Case {
    const char* algorithm;
    const char* response;
  } cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto& c : cases) {
    std::string challenge = std::string(R"(Digest realm="http-auth@example.org", qop="auth, auth-int", algorithm=)") +
                            c.algorithm +
                            R"(, nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";
    auto a = Authenticator::New({challenge}, "Mufasa", "Circle of Life");
    ASSERT_TRUE(a);
    // The client nonce goes into the hash, so it has to be pinned before Authorization runs or the
    // published response could not match.
    a->SetCnonce("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    std::string got = a->Authorization("GET", "/dir/index.html");
    EXPECT_NE(got.find(std::string("response=\"") + c.response + "\""), std::string::npos) << got;
    EXPECT_NE(got.find(R"(qop=auth, nc=00000001, cnonce="f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ")"),
              std::string::npos)
        << got;
    // The count is eight hex digits and part of the hashed text, so this second value has a
    // different response; only the count is checked.
    EXPECT_NE(a->Authorization("GET", "/dir/index.html").find("nc=00000002"), std::string::npos);
  }
  // A user name with a quote or a backslash stays one quoted string; the
  // hash is over the name itself.
  auto q = Authenticator::New({R"(Digest realm="r", nonce="n")"}, R"(a"b\c)", "p");
  ASSERT_TRUE(q);
  // The hash takes the name with its bare quote and backslash; the header below writes each with a
  // backslash in front.
  std::string want = MD5Hex(MD5Hex(R"(a"b\c:r:p)") + ":n:" + MD5Hex("PLAY:rtsp://h/x"));
  EXPECT_EQ(q->Authorization("PLAY", "rtsp://h/x"),
            R"(Digest username="a\"b\\c", realm="r", nonce="n", uri="rtsp://h/x", response=")" + want + "\"");
}

TEST(Authenticator, StaleChallenges) {
  // The flag is read without regard to case, quoted or not, and one stale Digest among several
  // challenges is enough. The last line shows that stale=true inside a realm is just text.
  EXPECT_TRUE(IsStale({R"(Basic realm="r")", R"(Digest realm="r", nonce="n2", stale=TRUE)"}));
  EXPECT_TRUE(IsStale({R"(Digest realm="r", nonce="n2", stale="true")"}));
  EXPECT_FALSE(IsStale({R"(Digest realm="r", nonce="n2", stale=false)"}));
  EXPECT_FALSE(IsStale({R"(Digest realm="r", nonce="n2")", R"(Basic realm="stale=true")"}));
}

// Which 401 replies are answered by sending the request once more.
TEST(Requester, AnswersChallengesByTheRules) {
  auto reply = [](int code, std::vector<std::string> challenges) {
    Response r{code, "x", {}, ""};
    for (auto& c : challenges) r.Header.Add("WWW-Authenticate", c);
    return r;
  };
  const auto withUser = *base::ParseURL("rtsp://u:p@cam/s");
  const auto noUser = *base::ParseURL("rtsp://cam/s");
  const std::string digest = R"(Digest realm="r", nonce="n1")";
  const std::string stale = R"(Digest realm="r", nonce="n2", stale=true)";

  Requester r("agent");
  // Answer gives an error or a bool, and the star reads the bool: true means send the request
  // again. One Requester serves the calls below, so each is judged by what the earlier ones left
  // behind.
  EXPECT_FALSE(*r.Answer(reply(401, {digest}), noUser, false));  // nothing to answer with
  EXPECT_FALSE(*r.Answer(reply(200, {}), withUser, false));
  EXPECT_TRUE(*r.Answer(reply(401, {digest}), withUser, false));   // the first challenge
  EXPECT_FALSE(*r.Answer(reply(401, {digest}), withUser, false));  // wrong credentials: final
  EXPECT_TRUE(*r.Answer(reply(401, {stale}), withUser, false));    // only the nonce expired
  // Answer has stored the new nonce by the time it returns true, so the next Make signs with n2
  // and not n1.
  EXPECT_NE(r.Make("OPTIONS", withUser).Header.Get("Authorization")->find(R"(nonce="n2")"), std::string::npos);
  EXPECT_TRUE(*r.Answer(reply(401, {digest}), withUser, true));  // after PLAY, nonces rotate
  // With credentials at hand but no scheme to use them in, the result is an error, not a plain
  // false.
  auto none = r.Answer(reply(401, {"Bearer x"}), withUser, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "unable to setup authentication: no authentication methods available");
  // Reset drops the stored authentication, so the next request goes out unsigned.
  r.Reset();
  EXPECT_FALSE(r.Make("OPTIONS", withUser).Header.Get("Authorization"));
}

TEST(Requester, NumbersRequestsAndCarriesTheSession) {
  Requester r("agent/1");
  auto first = r.Make("OPTIONS", *base::ParseURL("rtsp://u:p@cam:554/s?ch=1#frag"));
  // Credentials and fragment are kept out of the request line; the port and query stay.
  EXPECT_EQ(first.URI, "rtsp://cam:554/s?ch=1");
  EXPECT_EQ(first.Header.Get("CSeq"), "1");
  EXPECT_EQ(first.Header.Get("User-Agent"), "agent/1");
  EXPECT_FALSE(first.Header.Get("Session"));
  Response setup{200, "OK", {}, ""};
  setup.Header.Add("Session", "abc ; Timeout = 60");
  // The session ID and timeout are learned from replies given to Read, which is why the first
  // request carried no Session header.
  r.Read(setup);
  Response play{200, "OK", {}, ""};
  play.Header.Add("Session", "abc");
  r.Read(play);
  auto second = r.Make("PLAY", *base::ParseURL("rtsp://cam/s"));
  EXPECT_EQ(second.Header.Get("CSeq"), "2");
  EXPECT_EQ(second.Header.Get("Session"), "abc");
  EXPECT_EQ(r.LastCSeq(), 2);
  EXPECT_EQ(r.SessionTimeout(), 60);  // kept when a later reply leaves it out
}

}  // namespace
}  // namespace vistrel::rtspclient
