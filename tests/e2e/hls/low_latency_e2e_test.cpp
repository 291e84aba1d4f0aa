// Low-latency HLS of the real program as a polling player meets it: every
// name it is shown answers, names that can never come are refused at once,
// a held part always ends with an answer, and parts fit their target at
// slow and ordinary frame rates.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

std::string mediaPlaylist(std::uint16_t port) { return httpGet(port, "/hls/video1_stream.m3u8", 20s).body; }

// What a player may fetch from a media playlist; the preload hint is kept
// apart, since it names a part that does not exist yet.
struct Listed {
  std::vector<std::string> names;
  std::string hint;
};

Listed listed(const std::string& playlist) {
  Listed l;
  static const std::regex uri("URI=\"([^\"]+)\"");
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.starts_with("#EXT-X-PRELOAD-HINT:")) {
      if (std::regex_search(line, m, uri)) l.hint = m[1];
    } else if (line.starts_with("#EXT-X-MAP:") || line.starts_with("#EXT-X-PART:")) {
      if (std::regex_search(line, m, uri)) l.names.push_back(m[1]);
    } else if (!line.empty() && line[0] != '#') {
      l.names.push_back(line);
    }
  }
  return l;
}

bool isNumbered(const std::string& name) { return name.find("_seg") != std::string::npos; }

struct Timed {
  HTTPReply reply;
  Clock::duration took;
};

Timed timedGet(std::uint16_t port, const std::string& target, std::chrono::seconds limit) {
  const auto start = Clock::now();
  HTTPReply r = httpGet(port, target, limit);
  return {std::move(r), Clock::now() - start};
}

// A camera that hangs up every few seconds: each reconnect starts a period
// under a new prefix, and a player polling the playlist is shown that
// period's init and parts as soon as they are listed. Every one of them
// must answer then, not only once the period's first segment is done.
TEST(LowLatencyReconnect, EveryListedNameAnswersWhenListed) {
  Server cam(testcamArgs({"--close-after", "3"}));
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--low-latency", "--segment-duration", "1s",
             "--reconnect-max", "1s"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  const std::uint16_t port = v.Port();

  std::set<std::string> fetched;
  std::vector<std::string> prefixes;  // in the order periods appeared
  std::vector<std::string> misses;
  long highest = 0;
  bool thirdPeriodHasSegment = false;
  const auto end = Clock::now() + 45s;
  while (Clock::now() < end && !thirdPeriodHasSegment) {
    const auto poll = Clock::now();
    const std::string playlist = mediaPlaylist(port);
    for (const auto& name : listed(playlist).names) {
      if (!fetched.insert(name).second) continue;
      const std::string prefix = prefixOf(name);
      if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
      if (isNumbered(name)) highest = std::max(highest, segmentNumber(name));
      const int status = httpGet(port, "/hls/" + name).status;
      if (status != 200 && misses.size() < 5) {
        misses.push_back(name + " answered " + std::to_string(status) + " when listed in:\n" + playlist);
      }
      if (prefixes.size() >= 3 && prefix == prefixes[2] && isNumbered(name) &&
          name.find("_part") == std::string::npos) {
        thirdPeriodHasSegment = true;
      }
    }
    std::this_thread::sleep_until(poll + 100ms);
  }
  ASSERT_GE(prefixes.size(), 3u) << "fewer than two reconnects were seen\n" << v.Log();
  EXPECT_TRUE(thirdPeriodHasSegment) << v.Log();
  for (const auto& miss : misses) ADD_FAILURE() << miss;

  // A part under an ended period's prefix can never come: a miss at once,
  // not a request held until the hold runs out.
  const Timed ended =
      timedGet(port, "/hls/" + prefixes.front() + "_video1_seg" + std::to_string(highest + 2) + "_part0.mp4", 10s);
  EXPECT_EQ(ended.reply.status, 404);
  EXPECT_LT(ended.took, 1s);
}

// With the camera gone, a player asks for the part after the newest one:
// the last hint in low-latency mode, which may never be fulfilled and is
// answered within the hold, and in plain mode, where no part is ever made,
// a plain miss at once. Neither may hang.
struct HeldCase {
  bool lowLatency;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << (c.lowLatency ? "low latency" : "plain"); }

class HeldParts : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldParts, NextPartWhileTheCameraIsGoneIsAnswered) {
  const bool lowLatency = GetParam().lowLatency;
  auto cam = std::make_unique<Server>(testcamArgs({}));
  std::vector<std::string> args{"--rtsp", cam->URL(), "--listen", "127.0.0.1:0", "--segment-duration", "1s",
                                "--reconnect-max", "2s"};
  if (lowLatency) args.push_back("--low-latency");
  Vistrel v(args);
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  const std::uint16_t port = v.Port();
  const auto ready = [lowLatency](const std::string& p) {
    return lowLatency ? !listed(p).hint.empty() : !segmentNames(p).empty();
  };
  std::string playlist;
  const auto end = Clock::now() + 20s;
  while (!ready(playlist) && Clock::now() < end) {
    playlist = mediaPlaylist(port);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready(playlist)) << playlist << v.Log();

  cam->Stop();
  cam.reset();
  ASSERT_TRUE(v.WaitForLog("Connection lost", 15s)) << v.Log();
  const std::string gone = mediaPlaylist(port);
  std::string next;
  if (lowLatency) {
    next = listed(gone).hint.empty() ? listed(playlist).hint : listed(gone).hint;
  } else {
    const auto names = segmentNames(gone);
    ASSERT_FALSE(names.empty()) << gone;
    next = prefixOf(names.back()) + "_video1_seg" + std::to_string(segmentNumber(names.back()) + 1) + "_part0.mp4";
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(gone, m, std::regex("#EXT-X-TARGETDURATION:([0-9]+)\n"))) << gone;
  const auto hold = 3 * std::chrono::seconds(std::stoi(m[1]));

  // The client gives up well after the hold, so a hang fails here and the
  // suite goes on.
  const Timed got = timedGet(port, "/hls/" + next, hold + 10s);
  if (lowLatency) {
    EXPECT_TRUE(got.reply.status == 503 || got.reply.status == 404)
        << next << " answered " << got.reply.status << "\n" << gone;
    EXPECT_LE(got.took, hold + 3s) << next;
  } else {
    EXPECT_EQ(got.reply.status, 404) << next;
    EXPECT_LT(got.took, 1s) << next;
  }
  std::printf("%s answered %d after %lld ms\n", next.c_str(), got.reply.status,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(got.took).count()));
}

INSTANTIATE_TEST_SUITE_P(Modes, HeldParts, ::testing::Values(HeldCase{false}, HeldCase{true}),
                         [](const auto& param) { return param.param.lowLatency ? "LowLatency" : "Plain"; });

// One playlist's low-latency figures, with each part marked by whether
// the playlist shows it to be the last of its segment.
struct PartLine {
  double duration;
  bool independent;
  bool lastInSegment;
};

struct LowLatencyFigures {
  double partTarget = 0;
  double partHoldBack = 0;
  std::vector<PartLine> parts;
  std::size_t completeSegmentsWithParts = 0;
};

LowLatencyFigures figures(const std::string& playlist) {
  LowLatencyFigures f;
  std::smatch m;
  if (std::regex_search(playlist, m, std::regex("#EXT-X-PART-INF:PART-TARGET=([0-9.]+)"))) {
    f.partTarget = std::stod(m[1]);
  }
  if (std::regex_search(playlist, m, std::regex("PART-HOLD-BACK=([0-9.]+)"))) f.partHoldBack = std::stod(m[1]);
  static const std::regex part("#EXT-X-PART:DURATION=([0-9.]+),");
  std::istringstream lines(playlist);
  std::size_t open = 0;  // parts listed since the last segment line
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, part)) {
      f.parts.push_back({std::stod(m[1]), line.find("INDEPENDENT=YES") != std::string::npos, false});
      ++open;
    } else if (line.starts_with("#EXTINF:") && open > 0) {
      f.parts.back().lastInSegment = true;
      ++f.completeSegmentsWithParts;
      open = 0;
    } else if (line.starts_with("#EXTINF:")) {
      open = 0;
    }
  }
  // The segment still being built may end with its newest part; whether
  // that one is last is not known yet, so it is spared the lower bound.
  if (open > 0) f.parts.back().lastInSegment = true;
  return f;
}

struct PartCase {
  int fps;
  double partTarget;  // seconds
};

void PrintTo(const PartCase& c, std::ostream* os) { *os << c.fps << " fps"; }

class PartTargets : public ::testing::TestWithParam<PartCase> {};

// Parts are cut at frames, so a target that is not a whole number of frame
// intervals cannot be met: slow cameras need a longer one, ordinary ones
// keep the usual 0.2 s.
TEST_P(PartTargets, PartsFitAWholeNumberOfFrames) {
  const auto [fps, expected] = GetParam();
  const std::string rate = std::to_string(fps);
  Server cam({testcam::testing::camPath(), "--clip",
              testcam::testing::clip("e2e-gop1-fps" + rate, {"--gop", "1", "--seconds", "4", "--fps", rate}),
              "--fps", rate});
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--low-latency", "--segment-duration", "1s"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  const std::uint16_t port = v.Port();

  // The printed figures carry five decimals.
  constexpr double kSlack = 1e-5;
  double firstTarget = 0;
  std::size_t checked = 0;
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end && !HasFailure()) {
    const std::string playlist = mediaPlaylist(port);
    const LowLatencyFigures f = figures(playlist);
    if (f.parts.empty()) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    SCOPED_TRACE(playlist);
    if (firstTarget == 0) firstTarget = f.partTarget;
    EXPECT_EQ(f.partTarget, firstTarget) << "the part target changed after it was first listed";
    EXPECT_NEAR(f.partTarget, expected, kSlack);
    const double frames = f.partTarget * fps;
    EXPECT_GE(std::lround(frames), 1);
    EXPECT_NEAR(frames, std::round(frames), 1e-3) << "not a whole number of frame intervals";
    EXPECT_GE(f.partHoldBack, 3 * f.partTarget - kSlack);
    for (const auto& p : f.parts) {
      EXPECT_LE(p.duration, f.partTarget + kSlack);
      if (!p.independent && !p.lastInSegment) {
        EXPECT_GE(p.duration, 0.85 * f.partTarget - kSlack);
      }
    }
    ++checked;
    if (f.completeSegmentsWithParts >= 3 && checked >= 5) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(checked, 5u) << v.Log();
}

INSTANTIATE_TEST_SUITE_P(Rates, PartTargets, ::testing::Values(PartCase{4, 0.25}, PartCase{30, 0.2}),
                         [](const auto& param) { return std::to_string(param.param.fps) + "fps"; });

}  // namespace
}  // namespace vistrel::e2e
