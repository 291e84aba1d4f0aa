// H.265 periods: which units reach the samples, which pictures begin
// segments, which leading pictures are left out, what the playlists say,
// and writes of the wrong codec.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lib/hlsmux/muxer.h"
#include "lib/hlsmux/segmenter.h"
#include "tests/lib/hlsmux/box_reader.h"

namespace vistrel::hlsmux {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// libx265's sets for 1280x720 at 25 fps with B-frames (reorder depth 2),
// and for 1920x1080 as the set a camera may switch to.
const Bytes kVPS = hex("40010c01ffff01600000030090000003000003005d959809");
const Bytes kSPS = hex("42010101600000030090000003000003005da00280802d165959a4932bc05a020000030002000003003210");
const Bytes kPPS = hex("4401c172b46240");
const Bytes kVPS1080 = hex("40010c01ffff016000000300900000030000030078959809");
const Bytes kSPS1080 = hex("420101016000000300900000030000030078a003c0801107cb965664e4caf0168080000003008000000c84");
constexpr Ticks kFrame{3600};  // 25 fps

// Units by letter: parameter sets (v, s, p; V, S for the 1080p ones),
// a delimiter (a), SEI (e), and pictures: IDR (I), CRA (C), BLA (B),
// trailing (T), RASL (R), RADL (D), a reserved IRAP type (X) and a
// trailing picture of another layer (L).
Bytes unitOf(char c) {
  auto nal = [](int type, std::uint8_t second = 0x01) {
    return Bytes{static_cast<std::uint8_t>(type << 1), second, 0xaf, 0x01};
  };
  switch (c) {
    case 'v': return kVPS;
    case 's': return kSPS;
    case 'p': return kPPS;
    case 'V': return kVPS1080;
    case 'S': return kSPS1080;
    case 'a': return {0x46, 0x01, 0x50};
    case 'e': return nal(39);
    case 'I': return nal(19);
    case 'C': return nal(21);
    case 'B': return nal(16);
    case 'T': return nal(1);
    case 'R': return nal(8);
    case 'D': return nal(6);
    case 'X': return nal(22);
    case 'L': return nal(1, 0x09);  // nuh_layer_id 1
    default: return {};
  }
}

// Parameter sets by their header alone, whichever of a kind they are.
char letterOf(std::span<const std::uint8_t> nalu) {
  for (char c : std::string_view("vspaeICBTRDXL")) {
    const Bytes u = unitOf(c);
    const bool set = c == 'v' || c == 's' || c == 'p';
    if (nalu.size() >= 2 && u[0] == nalu[0] && u[1] == nalu[1] &&
        (set || std::equal(u.begin(), u.end(), nalu.begin(), nalu.end()))) {
      return c;
    }
  }
  return '?';
}

// A segment's samples as letters, "*" after a sync sample: "[eI* T T]".
std::string describe(const Bytes& segment) {
  const auto f = testing::ReadFragment(segment);
  std::string out = "[";
  std::size_t at = f.mdatPayloadAt;
  for (std::size_t i = 0; i < f.samples.size(); ++i) {
    if (i > 0) out += " ";
    const std::size_t end = at + f.samples[i].size;
    while (at + 4 <= end) {
      const std::size_t n = testing::be32(segment, at);
      out += letterOf(std::span(segment).subspan(at + 4, n));
      at += 4 + n;
    }
    if (f.samples[i].flags == 0x02000000) out += "*";
  }
  return out + "]";
}

TEST(H265Segments, UnitsSyncPicturesAndLeadingPictures) {
  struct Case {
    const char* name;
    const char* announced;           // the sets that come out of band
    std::vector<const char*> units;  // access units in decode order
    const char* want;                // segments, "^" where a new init file comes
  };
  const Case cases[] = {
      {"sets only in-band: taken out of the samples, delimiters dropped, SEI kept",
       "",
       {"aT", "avspeI", "aT", "aT", "avspeC", "aT"},
       "^[eI* T T][eC* T]"},
      {"announced sets serve a stream that repeats none", "vsp", {"I", "T", "T", "C", "T"}, "^[I* T T][C* T]"},
      {"an announced SPS and PPS complete a VPS sent in-band", "sp", {"vI", "T", "T"}, "^[I* T T]"},
      {"a CRA where decoding starts: its RASL pictures are left out, a later CRA keeps its own",
       "vsp",
       {"R", "C", "R", "R", "T", "T", "C", "R", "T"},
       "^[C* T T][C* R T]"},
      {"a BLA's RASL pictures are left out mid-stream too, RADL pictures kept",
       "vsp",
       {"I", "T", "T", "B", "R", "D", "T"},
       "^[I* T T][B* D T]"},
      {"units of reserved types and other layers are dropped; a reserved IRAP begins nothing",
       "vsp",
       {"X", "T", "I", "TL", "T", "X", "T"},
       "^[I* T T T]"},
      {"new sets in-band: a new init at the next IRAP, whose RASL are left out",
       "vsp",
       {"vspI", "T", "T", "VSpC", "R", "T", "T"},
       "^[I* T T]^[C* T T]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int prefixes = 0;
    Segmenter seg(2 * kFrame, 50 << 20, [] { return WallTime{}; },
                  [&]() -> base::Result<std::string> { return "p" + std::to_string(prefixes++); });
    ParamSetViews announced;
    for (const char* u = c.announced; *u; ++u) {
      announced[*u == 'v' ? kVPSSlot : *u == 's' ? kSPSSlot : kPPSSlot] = *u == 'v' ? kVPS : *u == 's' ? kSPS : kPPS;
    }
    ASSERT_TRUE(seg.BeginPeriodOf(VideoCodec::H265, announced));
    std::string got;
    std::vector<Bytes> inits;
    auto take = [&](const std::optional<Finished>& f) {
      if (f) got += describe(*f->data);
    };
    for (std::size_t i = 0; i < c.units.size(); ++i) {
      std::vector<Bytes> owned;
      for (const char* u = c.units[i]; *u; ++u) owned.push_back(unitOf(*u));
      const std::vector<std::span<const std::uint8_t>> au(owned.begin(), owned.end());
      auto w = seg.Write(static_cast<std::int64_t>(i) * kFrame, SteadyTime{}, au, false);
      ASSERT_TRUE(w) << c.units[i] << ": " << w.error().Message();
      take(w->finished);
      if (w->init) {
        got += "^";
        inits.push_back(*w->init->data);
      }
    }
    auto last = seg.EndPeriod();
    ASSERT_TRUE(last);
    take(*last);
    EXPECT_EQ(got, c.want);
    for (const auto& init : inits) {
      // One hvc1 entry in the stsd, carrying its hvcC.
      auto in = [](std::span<const std::uint8_t> body, const char* type) {
        const auto boxes = testing::Children(body);
        const auto* box = testing::Find(boxes, type);
        return box ? box->body : std::span<const std::uint8_t>();
      };
      const auto stsd = in(in(in(in(in(in(init, "moov"), "trak"), "mdia"), "minf"), "stbl"), "stsd");
      ASSERT_GT(stsd.size(), 8u);
      const auto entry = testing::Children(stsd.subspan(8));
      ASSERT_EQ(testing::Types(entry), "hvc1");
      EXPECT_EQ(testing::Types(testing::Children(entry[0].body.subspan(78))), "hvcC");
    }
  }
}

TEST(H265Muxer, PlaylistNamesTheCodecAndWritesOfTheOtherCodecFail) {
  auto made = Muxer::Make(Config{.segmentCount = 3, .segmentMinDuration = 1s});
  ASSERT_TRUE(made);
  Muxer& m = **made;
  const Bytes idr = unitOf('I'), trail = unitOf('T');
  const Bytes h264SPS = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xb4, 0x0a, 0x0f, 0xd8, 0x08, 0x80, 0x00,
                         0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x47, 0x8a, 0x15, 0x50};
  const Bytes h264PPS = {0x68, 0xef, 0x0f, 0xcb}, h264IDR = {0x65, 0x88, 0x84, 0x00, 0x33},
              h264P = {0x41, 0x9a, 0x02, 0x04};
  auto wrong = [](const base::Status& st, VideoCodec period, VideoCodec written) {
    ASSERT_FALSE(st);
    const auto* d = st.error().Find<WrongCodec>();
    ASSERT_NE(d, nullptr) << st.error().Message();
    EXPECT_EQ(d->period, period);
    EXPECT_EQ(d->written, written);
  };

  m.BeginH265Period(kVPS, kSPS, kPPS);
  std::int64_t frame = 0;
  for (; frame < 75; ++frame) {
    const std::vector<std::span<const std::uint8_t>> au{frame % 25 == 0 ? idr : trail};
    ASSERT_TRUE(m.WriteH265(frame * kFrame, au));
  }
  wrong(m.WriteH264(frame * kFrame, std::vector<std::span<const std::uint8_t>>{h264IDR}), VideoCodec::H265,
        VideoCodec::H264);
  auto s = m.Current();
  ASSERT_TRUE(s->Ready());
  EXPECT_NE(MultivariantPlaylist(s->listed, *s->window.CurrentVideo(), "").find(
                "CODECS=\"hvc1.1.6.L93.90\",RESOLUTION=1280x720,FRAME-RATE=25.000\n"),
            std::string::npos);

  // The next camera attempt sends H.264: its own init and codec string.
  m.BeginPeriod(h264SPS, h264PPS);
  wrong(m.WriteH265(frame * kFrame, std::vector<std::span<const std::uint8_t>>{idr}), VideoCodec::H264,
        VideoCodec::H265);
  for (int i = 0; i < 61; ++i) {
    const std::vector<std::span<const std::uint8_t>> au{i % 30 == 0 ? h264IDR : h264P};
    ASSERT_TRUE(m.WriteH264(Ticks{i * 3000}, au));
  }
  s = m.Current();
  EXPECT_NE(MultivariantPlaylist(s->listed, *s->window.CurrentVideo(), "").find("CODECS=\"avc1.64000d\""),
            std::string::npos);
  EXPECT_NE(s->listed.back().prefix, s->listed.front().prefix);
}

}  // namespace
}  // namespace vistrel::hlsmux
