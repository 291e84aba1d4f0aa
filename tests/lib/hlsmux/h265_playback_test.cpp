// The files of an H.265 camera as ffmpeg reads them: a libx265 stream with
// B-frames and open GOPs, made at test time, goes through the segmenter, and
// the init file with its segments decodes without error to exactly the
// pictures ffmpeg decodes from the camera's own stream, in the same order.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/base/bit_reader.h"
#include "lib/h264/annexb.h"
#include "lib/h264/bit_reader.h"
#include "lib/h265/nal.h"
#include "lib/h265/sps.h"
#include "lib/hlsmux/segmenter.h"
#include "tests/lib/hlsmux/box_reader.h"

namespace vistrel::hlsmux {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Bytes readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string run(const std::string& cmd) {
  std::string out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

struct AccessUnit {
  std::vector<std::span<const std::uint8_t>> nalus;
  h265::NALUType type = h265::NALUType::TrailN;  // of its picture
  std::int64_t poc = 0;
};

// Splits an Annex B stream into access units, one picture each as libx265
// writes them, with each picture's order count from its slice header
// (H.265 §7.3.6.1, §8.3.1).
std::vector<AccessUnit> accessUnits(std::span<const std::uint8_t> stream) {
  std::vector<AccessUnit> out;
  AccessUnit cur;
  bool hasPicture = false;
  std::uint32_t log2MaxLsb = 4, extraBits = 0;
  bool outputFlag = false;
  std::int64_t prevPOC = 0;
  for (auto nalu : h264::SplitAnnexB(stream)) {
    const auto header = h265::ReadHeader(nalu);
    if (!header) continue;
    const auto type = header->Type;
    if (!h265::IsVCL(type)) {
      if (hasPicture) {
        out.push_back(std::move(cur));
        cur = AccessUnit{};
        hasPicture = false;
      }
      if (type == h265::NALUType::SPS) log2MaxLsb = h265::ParseSPS(nalu)->Log2MaxPicOrderCntLsb;
      if (type == h265::NALUType::PPS) {
        const auto rbsp = h264::UnescapeRBSP(nalu.subspan(2));
        base::BitReader r(rbsp);
        r.ReadUE();  // pps_pic_parameter_set_id
        r.ReadUE();  // pps_seq_parameter_set_id
        r.ReadFlag();  // dependent_slice_segments_enabled_flag
        outputFlag = r.ReadFlag();
        extraBits = r.ReadBits(3);
      }
      cur.nalus.push_back(nalu);
      continue;
    }
    const auto rbsp = h264::UnescapeRBSP(nalu.subspan(2, std::min<std::size_t>(nalu.size() - 2, 32)));
    base::BitReader r(rbsp);
    const bool first = r.ReadFlag();
    if (first && hasPicture) {
      out.push_back(std::move(cur));
      cur = AccessUnit{};
    }
    if (first) {
      if (h265::IsIRAP(type)) r.ReadFlag();  // no_output_of_prior_pics_flag
      r.ReadUE();                            // slice_pic_parameter_set_id
      r.SkipBits(extraBits);
      r.ReadUE();  // slice_type
      if (outputFlag) r.ReadFlag();
      std::int64_t poc = 0;
      if (!h265::IsIDR(type)) {
        const std::int64_t lsb = r.ReadBits(log2MaxLsb), max = std::int64_t{1} << log2MaxLsb;
        const std::int64_t prevLsb = ((prevPOC % max) + max) % max, prevMsb = prevPOC - prevLsb;
        std::int64_t msb = prevMsb;
        if (lsb < prevLsb && prevLsb - lsb >= max / 2) msb += max;
        if (lsb > prevLsb && lsb - prevLsb > max / 2) msb -= max;
        poc = msb + lsb;
      }
      cur.type = type;
      cur.poc = poc;
      // Leading and sub-layer non-reference pictures do not anchor the next
      // count; libx265's streams have one temporal layer.
      if (!h265::IsRASL(type) && !h265::IsRADL(type)) prevPOC = poc;
      hasPicture = true;
    }
    cur.nalus.push_back(nalu);
  }
  if (hasPicture) out.push_back(std::move(cur));
  return out;
}

// "key=value" pairs of ffprobe's compact output.
std::map<std::string, std::string> fields(std::string line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  for (std::string kv; std::getline(in, kv, '|');) {
    if (auto eq = kv.find('='); eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

// The hash column of ffmpeg's framemd5 lines, and their presentation times.
struct Frames {
  std::vector<std::string> hashes;
  std::vector<std::int64_t> pts;
};
Frames frames(const std::string& framemd5) {
  Frames f;
  std::istringstream in(framemd5);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::istringstream l(line);
    for (std::string c; std::getline(l, c, ',');) cols.push_back(c.substr(c.find_first_not_of(' ')));
    if (cols.size() < 6) continue;
    f.pts.push_back(std::stoll(cols[2]));
    f.hashes.push_back(cols[5]);
  }
  return f;
}

TEST(H265Playback, FFmpegDecodesEveryPictureInOrder) {
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  const fs::path dir = fs::path(::testing::TempDir()) / "hlsmux-h265";
  fs::create_directories(dir);
  const fs::path camera = dir / "camera.h265";
  // Two B-frames and libx265's open GOPs: the key frames after the first
  // are CRA pictures followed by RASL pictures.
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -c:v libx265 "
                           "-x265-params keyint=25:bframes=2:log-level=error -frames:v 60 -f hevc " +
                           camera.string() + " 2>/dev/null";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "ffmpeg cannot encode H.265";
  const Bytes stream = readFile(camera);
  const auto units = accessUnits(stream);
  ASSERT_EQ(units.size(), 60u);
  std::vector<std::size_t> irap;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (h265::IsIRAP(units[i].type)) irap.push_back(i);
  }
  ASSERT_GE(irap.size(), 2u);
  ASSERT_EQ(units[irap[1]].type, h265::NALUType::Cra);
  ASSERT_TRUE(h265::IsRASL(units[irap[1] + 1].type)) << "no RASL picture after the CRA";
  const std::span<const std::uint8_t> vps = units[0].nalus[0], sps = units[0].nalus[1], pps = units[0].nalus[2];
  ASSERT_EQ(h265::ReadHeader(vps)->Type, h265::NALUType::VPS);

  struct Case {
    const char* name;
    bool fromCRA;     // the camera's stream begins at its first CRA
    bool announced;   // the sets come out of band too
    bool lowLatency;
  };
  const Case cases[] = {
      {"B-frames", false, true, false},
      {"B-frames in parts", false, true, true},
      {"starting at a CRA with RASL pictures after it", true, true, false},
      {"sets only in-band, in parts", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = units.begin() + static_cast<std::ptrdiff_t>(c.fromCRA ? irap[1] : 0);
    const std::vector<AccessUnit> fed(first, units.end());
    Segmenter seg(1s, 50 << 20, [] { return WallTime{}; },
                  []() -> base::Result<std::string> { return std::string("p"); });
    if (c.lowLatency) seg.SetPartTarget(200ms);
    ASSERT_TRUE(seg.BeginPeriodOf(VideoCodec::H265, c.announced ? ParamSetViews{vps, sps, pps} : ParamSetViews{}));
    Bytes file, fedStream;
    std::optional<Init> init;
    std::size_t samples = 0;
    auto keep = [&](const std::optional<Finished>& f) {
      if (!f) return;
      file.insert(file.end(), f->data->begin(), f->data->end());
      for (const auto& fragment : c.lowLatency ? f->partData : std::vector{f->data}) {
        samples += testing::ReadFragment(*fragment).samples.size();
      }
      // Every segment begins at a picture decoding can start at.
      if (c.lowLatency) {
        EXPECT_TRUE(!f->info.parts.empty() && f->info.parts[0].independent) << f->info.number;
      }
    };
    for (const auto& au : fed) {
      for (auto nalu : au.nalus) {
        fedStream.insert(fedStream.end(), {0, 0, 0, 1});
        fedStream.insert(fedStream.end(), nalu.begin(), nalu.end());
      }
      // The camera's clock starts anywhere.
      auto w = seg.Write(Ticks{900000 + au.poc * 3600}, SteadyTime{}, au.nalus, false);
      ASSERT_TRUE(w) << w.error().Message();
      keep(w->finished);
      if (w->init) {
        ASSERT_FALSE(init) << "one init file for one set of parameters";
        init = w->init;
      }
    }
    auto last = seg.EndPeriod();
    ASSERT_TRUE(last);
    keep(*last);
    ASSERT_TRUE(init);
    file.insert(file.begin(), init->data->begin(), init->data->end());
    const fs::path out = dir / "out.mp4", in = dir / "fed.h265";
    writeFile(out, file);
    writeFile(in, fedStream);

    // What the camera sends and what the files say of it.
    const auto probe = [](const fs::path& p) {
      return fields(run("ffprobe -v error -select_streams v:0 -show_entries "
                        "stream=codec_name,codec_tag_string,profile,level,width,height -of compact " +
                        p.string()));
    };
    auto want = probe(in), got = probe(out);
    EXPECT_EQ(got["codec_name"], "hevc");
    EXPECT_EQ(got["codec_tag_string"], "hvc1");
    for (const char* key : {"profile", "level", "width", "height"}) EXPECT_EQ(got[key], want[key]) << key;
    EXPECT_EQ(want["profile"], "Main");
    EXPECT_EQ(init->video.codec.rfind("hvc1.1.6.L" + want["level"] + ".", 0), 0u) << init->video.codec;
    EXPECT_EQ(init->video.width, 320u);
    EXPECT_EQ(init->video.height, 240u);
    const std::string initText(init->data->begin(), init->data->end());
    EXPECT_NE(initText.find("hvcC"), std::string::npos);

    // No parameter set travels in a sample, and every picture decodes.
    const fs::path errors = dir / "errors.txt";
    const Frames decoded = frames(run("ffmpeg -nostdin -v error -i " + out.string() +
                                      " -fps_mode passthrough -f framemd5 - 2>" + errors.string()));
    const Frames direct = frames(run("ffmpeg -nostdin -v error -i " + in.string() +
                                     " -fps_mode passthrough -f framemd5 - 2>/dev/null"));
    std::ifstream e(errors);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>()), "");
    std::size_t skipped = 0;  // the RASL pictures of the CRA that begins the stream
    for (std::size_t i = 1; c.fromCRA && i < fed.size() && !h265::IsIRAP(fed[i].type); ++i) {
      skipped += h265::IsRASL(fed[i].type);
    }
    EXPECT_EQ(decoded.hashes.size(), fed.size() - skipped);
    EXPECT_EQ(samples, decoded.hashes.size()) << "samples no player shows";
    EXPECT_EQ(decoded.hashes, direct.hashes);
    for (std::size_t i = 1; i < decoded.pts.size(); ++i) EXPECT_GT(decoded.pts[i], decoded.pts[i - 1]) << i;
  }
}

}  // namespace
}  // namespace vistrel::hlsmux
