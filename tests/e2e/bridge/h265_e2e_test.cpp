// The built program against H.265 cameras: which codec it takes with and
// without --h265, and what ffprobe and ffmpeg find in its H.265 output,
// from a live x265 camera and from ffmpeg publishing a clip with B-frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>

#include "tests/e2e/bridge/e2e_support.h"

namespace vistrel::e2e {
namespace {

using testcam::testing::Server;

const std::string kHint =
    "WARN: run with --h265 to pass H.265 through; it plays in Safari and in browsers with hardware H.265 decoding";

// Without the flag an H.265-only camera ends the run as it always has, and
// one more line says what would take it; retrying or not, it is said once.
TEST(H265Choice, OnlyH265WithoutTheFlagEndsWithTheHint) {
  Server cam(testcamArgs({"--codec", "h265-only"}));
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--reconnect=false"}}) {
    SCOPED_TRACE(extra.empty() ? "retrying" : "not retrying");
    std::vector<std::string> args{"--rtsp", cam.URL(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Vistrel v(args);
    EXPECT_EQ(v.Wait(30s), 5) << v.Log();
    const std::string error =
        "ERROR: Bridge error: camera sends H.265/HEVC which is not supported; only H.264/AVC is supported";
    const std::string log = v.Log();
    EXPECT_EQ(v.Count(error), 1u) << log;
    EXPECT_EQ(v.Count("Codec not supported - not retrying (set the camera's video stream to H.264)"),
              extra.empty() ? 1u : 0u)
        << log;
    EXPECT_EQ(lineAfter(log, error), kHint) << log;
    EXPECT_EQ(v.Count(kHint.substr(6)), 1u) << log;
  }
}

// A camera offering both keeps H.264 with the flag, and says so.
TEST(H265Choice, BothOfferedKeepsH264WithTheFlag) {
  Server cam(testcamArgs({"--codec", "h265-then-h264"}));
  Vistrel v({"--rtsp", cam.URL(), "--listen", "127.0.0.1:0", "--h265"});
  ASSERT_TRUE(v.WaitForState("streaming", 20s)) << v.Log();
  EXPECT_EQ(v.Count("INFO: Connected to RTSP stream (H.264, transport: tcp)"), 1u) << v.Log();
  EXPECT_EQ(v.Count("H.265"), 0u) << v.Log();
  const HTTPReply index = httpGet(v.Port(), "/hls/index.m3u8", 20s);
  ASSERT_EQ(index.status, 200) << v.Log();
  EXPECT_NE(index.body.find("CODECS=\"avc1."), std::string::npos) << index.body;
  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(10s), 0) << v.Log();
}

// ffprobe's "key=value" fields of the first video stream in `input`
// (ffprobe's own arguments before the URL or file may lead).
std::map<std::string, std::string> probeVideo(std::vector<std::string> input) {
  std::vector<std::string> argv{"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,codec_tag_string,profile,level,width,height", "-of",
                                "default=noprint_wrappers=1"};
  argv.insert(argv.end(), input.begin(), input.end());
  const auto r = testcam::testing::run(argv, 30s);
  EXPECT_EQ(r.code, 0) << r.output;
  std::map<std::string, std::string> fields;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (const auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// The payload of the first box nesting as `path` in `data`, under any of
// same-named siblings (the sound's trak beside the picture's).
std::optional<std::string_view> findBox(std::string_view data, std::span<const std::string_view> path) {
  for (std::size_t at = 0; at + 8 <= data.size();) {
    const std::size_t size = be32(data, at);
    if (size < 8 || size > data.size() - at) return std::nullopt;
    const std::string_view type = data.substr(at + 4, 4);
    if (type == path.front()) {
      if (path.size() == 1) return data.substr(at + 8, size - 8);
      // stsd's entry count and a visual sample entry's own fields come
      // before the boxes they hold.
      const std::size_t skip = type == "stsd" ? 8 : (type == "hvc1" || type == "hev1" || type == "avc1") ? 78 : 0;
      if (8 + skip <= size) {
        if (auto found = findBox(data.substr(at + 8 + skip, size - 8 - skip), path.subspan(1))) return found;
      }
    }
    at += size;
  }
  return std::nullopt;
}

// The NAL unit types of hvcC's arrays, each with how many units it holds.
std::map<int, int> hvcCArrays(std::string_view hvcC) {
  std::map<int, int> arrays;
  if (hvcC.size() < 23) return arrays;
  std::size_t at = 23;
  for (int n = static_cast<unsigned char>(hvcC[22]); n > 0 && at + 3 <= hvcC.size(); --n) {
    const int type = hvcC[at] & 0x3F;
    const int units = static_cast<unsigned char>(hvcC[at + 1]) << 8 | static_cast<unsigned char>(hvcC[at + 2]);
    at += 3;
    for (int u = 0; u < units && at + 2 <= hvcC.size(); ++u) {
      at += 2 + (static_cast<std::size_t>(static_cast<unsigned char>(hvcC[at])) << 8 |
                 static_cast<unsigned char>(hvcC[at + 1]));
    }
    arrays[type] += units;
  }
  return arrays;
}

// A segment or a part as the media playlist lists it.
struct Piece {
  std::string uri;
  double seconds;
  bool segment;  // a whole segment rather than one of its parts
  std::string body;
};

std::vector<Piece> piecesOf(const std::string& playlist) {
  std::vector<Piece> pieces;
  const std::regex part("^#EXT-X-PART:DURATION=([0-9.]+),URI=\"([^\"]+)\"");
  std::istringstream lines(playlist);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, part)) {
      pieces.push_back({m[2], std::stod(m[1]), false, {}});
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      const double seconds = std::stod(line.substr(8));
      if (std::getline(lines, line)) pieces.push_back({line, seconds, true, {}});
    }
  }
  return pieces;
}

// The picture's packets as ffprobe reads them, in decoding order.
struct Packet {
  long long pts;
  bool key;  // a sync sample
};

// Files in the scratch directory, gone with the test.
class ScratchFiles {
 public:
  ScratchFiles() = default;
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;
  ~ScratchFiles() {
    for (const auto& p : paths_) std::filesystem::remove(p);
  }
  // A fresh name ending in `suffix`, for a file that a tool writes.
  std::string Name(const std::string& stem, const std::string& suffix) {
    static int counter = 0;
    paths_.push_back(scratchDir() + "/" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
                     suffix);
    return paths_.back();
  }
  std::string Write(const std::string& stem, const std::string& bytes) {
    const std::string path = Name(stem, ".mp4");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  std::vector<std::string> paths_;
};

// `pieces` joined behind `init` in one file, which is returned, and the
// picture's packets of each piece, told apart by where in the file they lie:
// one ffprobe for them all rather than one for each 200 ms part.
std::string joinAndProbe(ScratchFiles& scratch, const std::string& name, const std::string& init,
                         const std::vector<Piece*>& pieces, std::vector<std::vector<Packet>>& packets) {
  std::string bytes = init;
  std::vector<std::size_t> ends;
  for (const Piece* p : pieces) {
    bytes += p->body;
    ends.push_back(bytes.size());
  }
  const std::string file = scratch.Write(name, bytes);
  const auto r = testcam::testing::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "packet=pts,pos,flags", "-of", "csv=p=0", file},
                                       30s);
  EXPECT_EQ(r.code, 0) << r.output;
  packets.assign(pieces.size(), {});
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex("(-?[0-9]+),([0-9]+),(.*)"))) {
      ADD_FAILURE() << line;
      continue;
    }
    const auto pos = std::stoull(m[2]);
    const auto in = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), pos) - ends.begin());
    if (in < pieces.size()) packets[in].push_back({std::stoll(m[1]), m[3].str().starts_with("K")});
  }
  return file;
}

// profile_idc for ffprobe's name of the profile.
std::string profileIdc(const std::string& name) {
  static const std::map<std::string, std::string> idc{
      {"Main", "1"}, {"Main 10", "2"}, {"Main Still Picture", "3"}, {"Rext", "4"}};
  const auto it = idc.find(name);
  return it == idc.end() ? "?" + name : it->second;
}

enum class Camera {
  kGStreamer,  // x265 live, no B-frames
  kFfmpeg,     // ffmpeg publishing the libx265 clip with B-frames and open GOPs through the relay
};

struct OutputCase {
  const char* name;
  Camera camera;
  const char* transport;
  bool lowLatency;
  bool sprop = true;  // the description carries the parameter sets
  bool sound = false;
  // Short, for many segment boundaries soon against the cameras'
  // one-second GOPs; at two seconds a segment holds IRAPs that do not start it.
  const char* segment = "1s";
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

constexpr double kFps = 25;

std::vector<std::string> cameraArgs(const OutputCase& c) {
  if (c.camera == Camera::kFfmpeg) {
    std::vector<std::string> args{"-re", "-stream_loop", "-1", "-i", relayH265Clip("e2e-h265-relay")};
    if (c.sound) {
      args.insert(args.end(), {"-c", "copy"});
    } else {
      args.insert(args.end(), {"-c:v", "copy", "-an"});
    }
    return relayArgs(args);
  }
  std::vector<std::string> camera{"--h265", "--size", "352x288", "--fps", "25"};
  if (!c.sprop) camera.push_back("--no-sprop");
  return gstArgs(camera);
}

class H265Output : public ::testing::TestWithParam<OutputCase> {};

// The output against the camera: the same picture size, profile and level;
// an init segment and CODECS that describe it as hvc1; and every frame the
// camera sent over the listed segments and parts, decodable.
TEST_P(H265Output, FFmpegDecodesTheCamerasPicture) {
  const OutputCase& c = GetParam();
  Server cam(cameraArgs(c));
  const auto source = probeVideo({"-rtsp_transport", "tcp", cam.URL()});
  ASSERT_EQ(source.count("profile"), 1u) << cam.Stderr();
  std::vector<std::string> args{"--rtsp",      cam.URL(),  "--listen",           "127.0.0.1:0", "--transport",
                                c.transport, "--h265",   "--segment-duration", c.segment};
  if (c.lowLatency) args.push_back("--low-latency");
  Vistrel v(args);
  ASSERT_NE(v.Port(), 0) << v.Log();
  ASSERT_TRUE(v.WaitForState("streaming", 30s)) << v.Status() << v.Log();
  EXPECT_EQ(v.Count("INFO: Connected to RTSP stream (H.265, "), 1u) << v.Log();
  EXPECT_EQ(v.Count(std::string("transport: ") + c.transport + ")"), 1u) << v.Log();

  const HTTPReply index = httpGet(v.Port(), "/hls/index.m3u8", 20s);
  ASSERT_EQ(index.status, 200) << v.Log();
  // Three seconds in two segments or more, so that the output is read
  // across segment boundaries.
  HTTPReply media;
  const auto enough = [&] {
    double seconds = 0;
    for (const auto& p : piecesOf(media.body)) seconds += p.segment ? p.seconds : 0;
    return seconds >= 3 && segmentNames(media.body).size() >= 2;
  };
  for (const auto end = Clock::now() + 15s; Clock::now() < end && !enough(); std::this_thread::sleep_for(200ms)) {
    media = httpGet(v.Port(), "/hls/video1_stream.m3u8");
  }
  ASSERT_TRUE(enough()) << media.body << v.Log();

  // Main ↔ "hvc1.1.", level 93 ↔ "L93"; a camera's stream is Main tier.
  std::smatch codecs;
  ASSERT_TRUE(std::regex_search(index.body, codecs,
                                std::regex("CODECS=\"hvc1\\.[ABC]?([0-9]+)\\.[0-9A-F]+\\.([LH])([0-9]+)[.0-9A-F]*"
                                           "(,mp4a\\.40\\.2)?\"")))
      << index.body;
  EXPECT_EQ(codecs[1], profileIdc(source.at("profile"))) << index.body;
  EXPECT_EQ(codecs[2], "L") << index.body;
  EXPECT_EQ(codecs[3], source.at("level")) << index.body;
  EXPECT_EQ(codecs[4].matched, c.sound) << index.body;

  std::smatch map;
  ASSERT_TRUE(std::regex_search(media.body, map, std::regex("#EXT-X-MAP:URI=\"([^\"]+)\""))) << media.body;
  const HTTPReply init = httpGet(v.Port(), "/hls/" + map[1].str());
  ASSERT_EQ(init.status, 200) << map[1];
  using Path = std::vector<std::string_view>;
  const auto hvcC = findBox(init.body, Path{"moov", "trak", "mdia", "minf", "stbl", "stsd", "hvc1", "hvcC"});
  ASSERT_TRUE(hvcC) << "no hvc1 sample entry with hvcC";
  // One VPS, SPS and PPS each, wherever the camera sent them.
  EXPECT_EQ(hvcCArrays(*hvcC), (std::map<int, int>{{32, 1}, {33, 1}, {34, 1}}));
  EXPECT_EQ(init.body.find("avc1"), std::string::npos);
  EXPECT_EQ(init.body.find("avcC"), std::string::npos);

  // Fetched before any is probed, so that none leaves the window meanwhile.
  std::vector<Piece> pieces = piecesOf(media.body);
  std::vector<Piece*> segments, parts;
  for (auto& p : pieces) {
    const HTTPReply r = httpGet(v.Port(), "/hls/" + p.uri);
    ASSERT_EQ(r.status, 200) << p.uri << "\n" << media.body;
    p.body = r.body;
    (p.segment ? segments : parts).push_back(&p);
  }
  EXPECT_EQ(c.lowLatency, !parts.empty()) << media.body;

  std::vector<std::vector<Packet>> segmentPackets, partPackets;
  ScratchFiles scratch;
  const std::string joined = joinAndProbe(scratch, "h265-segments", init.body, segments, segmentPackets);
  if (!parts.empty()) joinAndProbe(scratch, "h265-parts", init.body, parts, partPackets);
  // A lost frame shows as a segment or part a whole frame short of what its
  // duration holds; the camera's clock may add a fraction of one.
  std::size_t total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(segments[i]->uri);
    const auto& packets = segmentPackets[i];
    EXPECT_LT(std::abs(static_cast<double>(packets.size()) - segments[i]->seconds * kFps), 1.0)
        << packets.size() << " frames in " << segments[i]->seconds << " s";
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key) << "a segment starts with a sync sample";
    total += packets.size();
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LT(std::abs(static_cast<double>(partPackets[i].size()) - parts[i]->seconds * kFps), 1.0)
        << parts[i]->uri << ": " << partPackets[i].size() << " frames in " << parts[i]->seconds << " s";
  }

  // What ffprobe reads of the output's picture is what it read of the camera's.
  const auto output = probeVideo({joined});
  EXPECT_EQ(output.at("codec_name"), "hevc");
  EXPECT_EQ(output.at("codec_tag_string"), "hvc1");
  for (const char* key : {"width", "height", "profile", "level"}) {
    EXPECT_EQ(output.at(key), source.at(key)) << key;
  }

  // Decoded from its first listed segment on, the output loses only the
  // pictures that lead that segment's first one and reach back before it.
  const auto& first = segmentPackets.front();
  const auto leading = static_cast<std::size_t>(
      std::count_if(first.begin(), first.end(), [&](const Packet& p) { return p.pts < first.front().pts; }));
  const std::string crc = scratch.Name("h265-frames", ".crc");
  const auto decode = testcam::testing::run({"ffmpeg", "-nostdin", "-v", "error", "-i", joined, "-map", "0:v:0",
                                             "-fps_mode", "passthrough", "-f", "framecrc", "-y", crc},
                                            60s);
  EXPECT_EQ(decode.code, 0) << decode.output;
  EXPECT_EQ(decode.output, "") << "ffmpeg reported errors while decoding the segments";
  std::istringstream frames(readFile(crc));
  std::size_t decoded = 0;
  for (std::string line; std::getline(frames, line);) decoded += !line.empty() && line[0] != '#';
  EXPECT_EQ(decoded, total - leading) << leading << " leading pictures";

  // The parameter sets are in hvcC only, even from a camera that repeats
  // them in its stream, for players that take hvc1 at its word.
  const auto trace = testcam::testing::run({"ffmpeg", "-nostdin", "-v", "info", "-i", joined, "-map", "0:v:0", "-c",
                                            "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
                                           60s);
  EXPECT_EQ(trace.code, 0) << trace.output;
  const std::regex nalType("nal_unit_type +[01]+ = ([0-9]+)");
  // What comes before the first packet is hvcC's.
  const auto packetsFrom = trace.output.find("] Packet: ");
  ASSERT_NE(packetsFrom, std::string::npos) << trace.output;
  std::map<int, int> types;
  for (auto it = std::sregex_iterator(trace.output.begin() + static_cast<std::ptrdiff_t>(packetsFrom),
                                      trace.output.end(), nalType);
       it != std::sregex_iterator(); ++it) {
    ++types[std::stoi((*it)[1])];
  }
  EXPECT_GT(types[19] + types[20] + types[21], 0) << "no IDR or CRA among the samples";
  for (int set : {32, 33, 34}) EXPECT_EQ(types[set], 0) << "NAL units of type " << set << " in the samples";

  // And as a player reads it, from the live playlist.
  const std::string url = "http://127.0.0.1:" + std::to_string(v.Port()) + "/hls/index.m3u8";
  const auto live = testcam::testing::run({"ffmpeg", "-v", "error", "-i", url, "-t", "4", "-f", "null", "-"}, 60s);
  EXPECT_EQ(live.code, 0) << live.output;
  EXPECT_EQ(live.output, "") << "ffmpeg reported errors while decoding";

  const std::string status = v.Status();
  EXPECT_EQ(jsonField(status, "state"), "\"streaming\"") << status;
  EXPECT_EQ(v.Count("HLS write error"), 0u) << v.Log();
  v.Signal(SIGTERM);
  EXPECT_EQ(v.Wait(10s), 0) << v.Log();
}

INSTANTIATE_TEST_SUITE_P(GStreamerX265, H265Output,
                         ::testing::Values(OutputCase{"PlainTCP", Camera::kGStreamer, "tcp", false},
                                           OutputCase{"PlainUDP", Camera::kGStreamer, "udp", false},
                                           OutputCase{"LowLatencyTCP", Camera::kGStreamer, "tcp", true},
                                           OutputCase{"LowLatencyUDP", Camera::kGStreamer, "udp", true},
                                           OutputCase{"SetsInBandOnly", Camera::kGStreamer, "tcp", false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(FfmpegX265BFrames, H265Output,
                         ::testing::Values(OutputCase{"PlainTCP", Camera::kFfmpeg, "tcp", false},
                                           OutputCase{"LowLatencyTCP", Camera::kFfmpeg, "tcp", true},
                                           OutputCase{"WithSoundTCP", Camera::kFfmpeg, "tcp", false, true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vistrel::e2e
