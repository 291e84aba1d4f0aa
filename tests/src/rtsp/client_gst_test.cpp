// Interoperability with a camera written elsewhere: the GStreamer RTSP server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/rtsp/client.h"
#include "tests/src/rtsp/client_test_support.h"

namespace vistrel::rtsp {
namespace {

using namespace std::chrono_literals;

bool HaveGStreamerServer() {
  return std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\")' 2>/dev/null") ==
         0;
}

std::vector<std::string> ServerArgv(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VISTREL_SOURCE_DIR) + "/tests/support/gst_rtsp_server.py",
                                   "--fps", "25"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

namespace asio = boost::asio;

using testing::configFor;

struct Ran {
  base::Status connect, start;
};

// Connects, lets `connected` look at the described session, then streams
// until `stop` is emitted or 15 s pass, and closes.
Ran ConnectAndStream(asio::io_context& ioc, Client& client, asio::cancellation_signal& stop,
                     const std::function<void()>& connected = {}) {
  Ran ran;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    ran.connect = co_await client.Connect();
    if (!ran.connect) co_return;
    if (connected) connected();
    asio::steady_timer guard(ioc, 15s);
    guard.async_wait([&stop](boost::system::error_code ec) {
      if (!ec) stop.emit(asio::cancellation_type::terminal);
    });
    ran.start = co_await asio::co_spawn(ioc, client.Start(),
                                        asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
    guard.cancel();
    client.Close();
  }, asio::detached);
  ioc.run();
  return ran;
}

// Streams until 50 access units arrived and checks they come at 25 fps with
// an IDR among them and without any fallback on the console.
void ExpectSmoothStream(const std::string& url, TransportType transport, std::optional<Credentials> creds,
                        const std::function<void(rtspclient::SessionSettings&)>& tune = {}) {
  std::vector<H264Frame> frames;
  std::vector<std::string> console;
  asio::io_context ioc;
  asio::cancellation_signal stop;
  auto client = NewClient(ioc.get_executor(), configFor(url, creds, 5s, transport), [&](H264Frame f) {
    frames.push_back(std::move(f));
    if (frames.size() == 50) asio::post(ioc, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  });
  ASSERT_TRUE(client) << client.error().Message();
  (*client)->TuneSession([&](rtspclient::SessionSettings& s) {
    s.Console = [&](std::string_view line) { console.emplace_back(line); };
    if (tune) tune(s);
  });
  const Ran ran = ConnectAndStream(ioc, **client, stop, [&] { EXPECT_FALSE((*client)->SPS().empty()); });
  ASSERT_TRUE(ran.connect) << ran.connect.error().Message();
  EXPECT_TRUE(ran.start) << ran.start.error().Message();

  ASSERT_GE(frames.size(), 50u);
  // No fallback either: this server takes UDP as asked.
  EXPECT_TRUE(console.empty()) << console.front();
  bool sawIDR = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (const auto& n : frames[i].AU) sawIDR |= (n.at(0) & 0x1f) == 5;
    if (i == 0) continue;
    // 25 fps: 3600 ticks, 40 ms; one tick of slack for the encoder's rounding.
    auto step = frames[i].PTS - frames[i - 1].PTS;
    EXPECT_NEAR(double(step.count()), 40e6, 11112) << "frame " << i;
  }
  EXPECT_TRUE(sawIDR);
}

TEST(ClientGStreamer, EveryAccessUnitArrivesAtTheFrameRate) {
  if (!HaveGStreamerServer()) GTEST_SKIP() << "GStreamer RTSP server bindings are not installed";
  struct Case {
    std::vector<std::string> args;
    std::optional<Credentials> creds;
    TransportType transport;
  };
  const Case cases[] = {{{}, std::nullopt, TransportTCP},
                        {{"--digest", "cam:s3cret"}, Credentials{"cam", "s3cret"}, TransportTCP},
                        {{}, std::nullopt, TransportUDP},
                        {{"--digest", "cam:s3cret"}, Credentials{"cam", "s3cret"}, TransportAuto}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ToString(c.transport));
    testing::CameraProcess server(ServerArgv(c.args));
    ASSERT_FALSE(server.URL().empty());
    ExpectSmoothStream(server.URL(), c.transport, c.creds);
  }
}

// Frames of both tracks with the wall time each came at: on one timeline,
// PTS minus arrival is about the same for sound and picture (what differs
// is only how long each took from the camera's capture to here).
struct Timed {
  base::Duration PTS{};
  std::chrono::steady_clock::time_point At;
};

double medianOffsetMs(const std::vector<Timed>& frames, std::chrono::steady_clock::time_point origin) {
  std::vector<double> offsets;
  for (const auto& f : frames) offsets.push_back(double((f.PTS - (f.At - origin)).count()) / 1e6);
  std::sort(offsets.begin(), offsets.end());
  return offsets.empty() ? 0 : offsets[offsets.size() / 2];
}

struct AVRun {
  base::Status connect, start;
  std::shared_ptr<const AudioFormat> format;
  std::vector<Timed> video, byArrival, byReports;
  std::vector<AudioFrame> audio;
};

// Streams from `url` with sound asked for, until 50 pictures and
// `reportFrames` sound frames placed by sender reports came (the camera's
// first reports come within seconds), or 15 s passed.
AVRun StreamWithSound(const std::string& url, TransportType transport, std::size_t reportFrames) {
  AVRun run;
  asio::io_context ioc;
  asio::cancellation_signal stop;
  auto enough = [&] { return run.video.size() >= 50 && run.byReports.size() >= reportFrames; };
  auto stopOnce = [&, stopped = false]() mutable {
    if (stopped || !enough()) return;
    stopped = true;
    asio::post(ioc, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  };
  auto client = NewClient(ioc.get_executor(), configFor(url, std::nullopt, 5s, transport), [&](H264Frame f) {
    run.video.push_back({f.PTS, std::chrono::steady_clock::now()});
    stopOnce();
  });
  EXPECT_TRUE(client);
  if (!client) return run;
  (*client)->OnAudioFrame([&](AudioFrame f) {
    const Timed t{f.PTS, std::chrono::steady_clock::now()};
    (f.Placement == AudioPlacement::SenderReports ? run.byReports : run.byArrival).push_back(t);
    run.audio.push_back(std::move(f));
    stopOnce();
  });
  (*client)->TuneSession([](rtspclient::SessionSettings& s) { s.Console = [](std::string_view) {}; });
  const Ran ran = ConnectAndStream(ioc, **client, stop, [&] { run.format = (*client)->Audio(); });
  run.connect = ran.connect;
  run.start = ran.start;
  return run;
}

TEST(ClientGStreamer, SoundAndPictureArriveOnOneTimeline) {
  if (!HaveGStreamerServer()) GTEST_SKIP() << "GStreamer RTSP server bindings are not installed";
  struct Case {
    const char* codec;
    aac::AudioCodec want;
    bool aac;
  };
  const Case cases[] = {
      {"aac", aac::AudioCodec::AACGeneric, true},
      {"pcma", aac::AudioCodec::PCMA, false},
      {"pcmu", aac::AudioCodec::PCMU, false},
      {"opus", aac::AudioCodec::Opus, false},
  };
  for (const auto& c : cases) {
    for (auto transport : {TransportTCP, TransportUDP}) {
      SCOPED_TRACE(std::string(c.codec) + " over " + std::string(ToString(transport)));
      testing::CameraProcess server(ServerArgv({"--audio", c.codec}));
      ASSERT_FALSE(server.URL().empty());
      const AVRun run = StreamWithSound(server.URL(), transport, 10);
      ASSERT_TRUE(run.connect) << run.connect.error().Message();
      EXPECT_TRUE(run.start) << run.start.error().Message();

      ASSERT_NE(run.format, nullptr);
      EXPECT_EQ(run.format->Codec, c.want);
      EXPECT_EQ(run.format->Config.empty(), !c.aac);
      ASSERT_GE(run.video.size(), 50u);
      ASSERT_GE(run.byReports.size(), 10u) << "no frame was placed by sender reports";
      for (const auto& f : run.audio) {
        EXPECT_EQ(f.Format, run.format);
        EXPECT_FALSE(f.Discontinuity);
        EXPECT_FALSE(f.Bytes.empty());
        // Raw access units, the camera's bytes: no ADTS header in front.
        if (c.aac) {
          EXPECT_FALSE(f.Bytes.size() > 1 && f.Bytes[0] == 0xff && (f.Bytes[1] & 0xf0) == 0xf0);
        }
      }
      for (std::size_t i = 1; i < run.audio.size(); ++i) {
        const auto &a = run.audio[i - 1], &b = run.audio[i];
        // Placement may switch once; within one, time only moves on.
        if (a.Placement == b.Placement) {
          EXPECT_GT(b.PTS, a.PTS) << i;
        }
        EXPECT_GT(b.ArrivalPTS, a.ArrivalPTS) << i;
      }
      const auto origin = run.video.front().At;
      const double v = medianOffsetMs(run.video, origin);
      EXPECT_NEAR(medianOffsetMs(run.byReports, origin), v, 100);
      if (!run.byArrival.empty()) {
        EXPECT_NEAR(medianOffsetMs(run.byArrival, origin), v, 100);
      }
    }
  }
}

TEST(ClientGStreamer, RefusedSoundLeavesThePicture) {
  if (!HaveGStreamerServer()) GTEST_SKIP() << "GStreamer RTSP server bindings are not installed";
  for (auto transport : {TransportTCP, TransportUDP}) {
    SCOPED_TRACE(ToString(transport));
    testing::CameraProcess server(ServerArgv({"--audio", "pcma", "--refuse-audio-setup"}));
    ASSERT_FALSE(server.URL().empty());
    const AVRun run = StreamWithSound(server.URL(), transport, 0);
    ASSERT_TRUE(run.connect) << run.connect.error().Message();
    EXPECT_TRUE(run.start) << run.start.error().Message();
    EXPECT_EQ(run.format, nullptr);
    EXPECT_TRUE(run.audio.empty());
    EXPECT_GE(run.video.size(), 50u);
  }
}

// A throwaway CA and a certificate it signed for the name "localhost" only,
// made with the openssl command so that no key is ever kept in the tree.
class ThrowawayPKI {
 public:
  ThrowawayPKI() : dir_(std::filesystem::temp_directory_path() / ("vistrel-tls-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmd =
        "(cd " + d + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 1 -subj '/CN=vistrel test CA'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
        " && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost" +
        " && printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > server.ext" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1" +
        " -extfile server.ext -out server.pem) >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~ThrowawayPKI() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool OK() const { return ok_; }
  std::string CA() const { return (dir_ / "ca.pem").string(); }
  std::string Cert() const { return (dir_ / "server.pem").string(); }
  std::string Key() const { return (dir_ / "server.key").string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// "rtsps://127.0.0.1:PORT/stream" with the host replaced.
std::string WithHost(const std::string& url, const std::string& host) {
  auto start = url.find("://") + 3;
  return url.substr(0, start) + host + url.substr(url.find(':', start));
}

// An H.265 camera, taken when asked for: its access units arrive whole, at
// the frame rate, with IRAP pictures among them, over TCP and UDP. Without
// parameter sets in the description the stream brings all three; sound
// beside the picture comes as beside H.264.
TEST(ClientGStreamer, H265AccessUnitsWithIRAPPictures) {
  if (!HaveGStreamerServer()) GTEST_SKIP() << "GStreamer RTSP server bindings are not installed";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    TransportType transport;
    bool sprop;  // the description carries VPS, SPS and PPS
  };
  const Case cases[] = {{"TCP", {"--h265"}, TransportTCP, true},
                        {"UDP", {"--h265"}, TransportUDP, true},
                        {"TCP, sets in-band only", {"--h265", "--no-sprop"}, TransportTCP, false},
                        {"UDP, sets in-band only", {"--h265", "--no-sprop"}, TransportUDP, false},
                        {"with sound", {"--h265", "--audio", "aac"}, TransportTCP, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CameraProcess server(ServerArgv(c.args));
    ASSERT_FALSE(server.URL().empty());
    std::vector<H264Frame> frames;
    asio::io_context ioc;
    asio::cancellation_signal stop;
    auto cfg = configFor(server.URL(), std::nullopt, 5s, c.transport);
    cfg.H265 = true;
    auto client = NewClient(ioc.get_executor(), cfg, [&](H264Frame f) {
      frames.push_back(std::move(f));
      if (frames.size() == 60) asio::post(ioc, [&stop] { stop.emit(asio::cancellation_type::terminal); });
    });
    ASSERT_TRUE(client);
    const bool sound = c.args.size() > 1 && c.args[1] == "--audio";
    std::size_t soundFrames = 0;
    if (sound) (*client)->OnAudioFrame([&](AudioFrame) { ++soundFrames; });
    const Ran ran = ConnectAndStream(ioc, **client, stop, [&] {
      EXPECT_EQ((*client)->VideoCodec(), rtspclient::Codec::H265);
      EXPECT_EQ((*client)->Audio() != nullptr, sound);
      EXPECT_EQ((*client)->VPS().empty(), !c.sprop);
      EXPECT_EQ((*client)->SPS().empty(), !c.sprop);
      EXPECT_EQ((*client)->PPS().empty(), !c.sprop);
    });
    ASSERT_TRUE(ran.connect) << ran.connect.error().Message();
    EXPECT_TRUE(ran.start) << ran.start.error().Message();
    ASSERT_GE(frames.size(), 60u);

    std::size_t irap = 0;
    bool vps = false, sps = false, pps = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Codec, rtspclient::Codec::H265);
      bool picture = false;
      for (const auto& n : frames[i].AU) {
        const auto type = (n.at(0) >> 1) & 0x3f;
        picture |= type < 32;
        irap += type >= 16 && type <= 23 ? 1 : 0;
        vps |= type == 32;
        sps |= type == 33;
        pps |= type == 34;
      }
      // Every unit the session hands on holds a picture, never a set alone.
      EXPECT_TRUE(picture) << "frame " << i;
      if (i == 0) continue;
      // 25 fps: 40 ms, one tick of slack for the encoder's rounding.
      EXPECT_NEAR(double((frames[i].PTS - frames[i - 1].PTS).count()), 40e6, 11112) << "frame " << i;
    }
    // One IRAP a second at 25 fps: at least two in 60 pictures.
    EXPECT_GE(irap, 2u);
    EXPECT_TRUE(vps && sps && pps) << "the camera repeats its sets before each IRAP";
    // 60 pictures at 25 fps hold over two seconds of 1024-sample frames at 48 kHz.
    if (sound) {
      EXPECT_GT(soundFrames, 50u);
    }
  }
}

TEST(ClientGStreamer, RtspsChecksTheCameraCertificate) {
  if (!HaveGStreamerServer()) GTEST_SKIP() << "GStreamer RTSP server bindings are not installed";
  ThrowawayPKI pki;
  ASSERT_TRUE(pki.OK()) << "openssl could not make the test certificates";
  testing::CameraProcess server(ServerArgv({"--tls", pki.Cert(), pki.Key()}));
  ASSERT_TRUE(server.URL().starts_with("rtsps://")) << server.URL();
  const std::string trusted = WithHost(server.URL(), "localhost");

  {
    SCOPED_TRACE("trusted name and anchor");
    // The automatic transport keeps media inside the TLS connection.
    ExpectSmoothStream(trusted, TransportAuto, std::nullopt,
                       [&](rtspclient::SessionSettings& s) { s.ExtraCAFile = pki.CA(); });
  }

  struct Refusal {
    const char* name;
    std::string url;
    bool addCA;
  };
  const Refusal refusals[] = {
      {"issuer not trusted", trusted, false},
      // The certificate names localhost, not the address it is served on.
      {"host name not in the certificate", WithHost(server.URL(), "127.0.0.1"), true},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    asio::io_context ioc;
    auto client = NewClient(ioc.get_executor(), configFor(r.url, std::nullopt, 5s, TransportAuto), [](H264Frame) {});
    ASSERT_TRUE(client);
    (*client)->TuneSession([&](rtspclient::SessionSettings& s) {
      if (r.addCA) s.ExtraCAFile = pki.CA();
    });
    base::Status st;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { st = co_await (*client)->Connect(); }, asio::detached);
    ioc.run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Contains("certificate verify failed")) << st.error().Message();
    EXPECT_NE(st.error().Find<base::TLSError>(), nullptr);
    const auto* rtspErr = st.error().Find<RTSPError>();
    ASSERT_NE(rtspErr, nullptr);
    EXPECT_EQ(rtspErr->Code, ErrorCodeUnknown);
    EXPECT_FALSE((*client)->Connected());
  }
}

}  // namespace
}  // namespace vistrel::rtsp
