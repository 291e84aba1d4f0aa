/*
 * Pushes hand-built and recorded RTP payloads through GenericDepacketizer and LATMDepacketizer and
 * checks the frames, their timestamps and the kind of failure of each packet. A table row lists
 * packets, run feeds them in order to one depacketizer, and the two lists it returns are compared
 * with the row. The depacketizers are constructed from parsed parameters, so the parsers have
 * tests of their own here, with refusals sorted into Unsupported and Malformed. Reassembly state
 * lives in the depacketizer from one packet to the next, so each row starts with a new one. The
 * last test compares ffmpeg's packets with the same encoding stored as ADTS.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/aac/bits.h"
#include "lib/aac/latm.h"
#include "lib/aac/mpeg4_generic.h"
#include "tests/lib/aac/support.h"

namespace vistrel::aac {
namespace {

using testing::Hex;
using testing::Kind;
using testing::KindOf;
using testing::ToHex;
using Params = std::vector<std::pair<std::string, std::string>>;

// A packet as the network hands it over: its payload in an allocation of
// its own, so that a read past its end is caught by the address sanitiser.
struct Pkt {
  std::vector<std::uint8_t> Payload;
  std::uint32_t Timestamp = 0;
  std::uint16_t Seq = 0;
  // Set by default, so rows spell it out only for a fragment with more to follow.
  bool Marker = true;
};

// A delivered frame in comparable form. The bytes are kept as hex text so that a failed comparison
// prints something readable.
struct Out {
  std::string Hex;
  std::uint32_t Timestamp;
  bool operator==(const Out&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print Out values, also inside
// vectors.
std::ostream& operator<<(std::ostream& os, const Out& o) { return os << o.Hex << "@" << o.Timestamp; }

// Feeds every packet; returns the frames and the kind of each packet's
// failure (nullopt for none).
template <class D>
std::pair<std::vector<Out>, std::vector<std::optional<Kind>>> run(D& d, const std::vector<Pkt>& pkts) {
  std::vector<Out> frames;
  std::vector<std::optional<Kind>> errors;
  for (const auto& p : pkts) {
    std::vector<std::uint8_t> payload = p.Payload;  // exactly sized copy
    // The callback may run several times for one packet or not at all, so frames from all packets
    // gather in one flat list and only errors stays parallel to pkts.
    auto st = d.Decode(Packet{payload, p.Timestamp, p.Seq, p.Marker},
                       [&](const Frame& f) { frames.push_back({ToHex(f.Bytes), f.Timestamp}); });
    // A failure is recorded and the loop goes on, which lets a row check that the packets after a
    // loss still play.
    errors.push_back(st ? std::nullopt : std::optional<Kind>(KindOf(st.error())));
  }
  return {frames, errors};
}

// AU-headers of AAC-hbr (13-bit size, 3-bit index or delta) and the data.
std::vector<std::uint8_t> hbr(std::vector<std::pair<unsigned, unsigned>> sizeAndIndex, std::string data) {
  // The leading 16-bit field counts header bits, not bytes or units. One unit {2, 0} with data
  // aabb gives 0010 for the count, 0010 for the header (2 << 3 | 0), then aabb.
  BitWriter w;
  w.WriteBits(unsigned(sizeAndIndex.size() * 16), 16);
  for (auto [size, index] : sizeAndIndex) {
    // The size is written as given and not compared with data. Fragment rows depend on this: {5,
    // 0} with two bytes of data announces a five-byte unit of which this packet holds a part.
    w.WriteBits(size, 13);
    w.WriteBits(index, 3);
  }
  // Each header fills 16 bits, so the writer ends on a byte boundary and the data can follow
  // directly.
  auto out = std::move(w).Finish();
  auto bytes = Hex(data);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// The clock rate is passed as 0, and the tests built on this still expect units 1024 ticks apart.
// The value() call throws on parameters that don't parse, so a bad fixture fails before any packet
// is fed.
GenericDepacketizer generic(Params params = {{"mode", "AAC-hbr"}, {"config", "1210"}}) {
  return GenericDepacketizer(ParseGenericFormat(params, 0).value());
}

TEST(GenericFormat, ReadsTheParameters) {
  struct Case {
    Params params;
    std::uint32_t clock;
    unsigned size, index, delta;
    std::uint32_t duration;
  };
  // The duration is counted in RTP clock ticks. At 48 kHz with a 90 kHz clock it is 1024 * 90000 /
  // 48000 = 1920. Config 2b920800 has a 22050 Hz core, so a 44100 Hz clock gives 2048 and a 22050
  // Hz clock 1024. An explicit constantDuration wins over the computed value, as 960 shows.
  const Case cases[] = {
      // As ffmpeg writes it, with the trailing sync extension in config.
      {{{"profile-level-id", "1"}, {"mode", "AAC-hbr"}, {"sizelength", "13"}, {"indexlength", "3"},
        {"indexdeltalength", "3"}, {"config", "121056E500"}},
       44100, 13, 3, 3, 1024},
      {{{"mode", "aac-LBR"}, {"config", "1188"}}, 48000, 6, 2, 2, 1024},  // mode's lengths; any case
      {{{"sizelength", "13"}, {"config", "1188"}}, 48000, 13, 3, 3, 1024},  // no mode: explicit lengths
      {{{"mode", "AAC-hbr"}, {"config", "2b920800"}}, 44100, 13, 3, 3, 2048},  // HE-AAC at the output rate
      {{{"mode", "AAC-hbr"}, {"config", "2b920800"}}, 22050, 13, 3, 3, 1024},  // ...or at the core rate
      {{{"mode", "AAC-hbr"}, {"config", "1188"}}, 90000, 13, 3, 3, 1920},    // a 90 kHz clock
      {{{"mode", "AAC-hbr"}, {"config", "1188"}, {"constantDuration", "960"}}, 48000, 13, 3, 3, 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.back().second);
    auto f = ParseGenericFormat(c.params, c.clock);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->SizeLength, c.size);
    EXPECT_EQ(f->IndexLength, c.index);
    EXPECT_EQ(f->IndexDeltaLength, c.delta);
    EXPECT_EQ(f->FrameDuration, c.duration);
  }
  // The first row is parsed again for the fields the table has no columns for. ConfigBytes keeps
  // the trailing extension, and the upper-case hex of the parameter comes back in lower case
  // because the comparison is made on bytes.
  auto ffmpeg = ParseGenericFormat(cases[0].params, 44100).value();
  EXPECT_EQ(ToHex(ffmpeg.ConfigBytes), "121056e500");
  EXPECT_EQ(ffmpeg.ProfileLevelID, 1);
  EXPECT_EQ(ffmpeg.Config.Codec(), "mp4a.40.2");
}

TEST(GenericFormat, RefusesByKind) {
  struct Case {
    Params params;
    Kind kind;
  };
  // Unsupported marks a description that can be read but asks for something not handled, such as a
  // zero sizelength. Malformed marks one that can't be used as written: a missing or truncated
  // config, bad hex, a word for a number, or a width of 33 bits.
  const Case cases[] = {
      {{{"mode", "CELP-cbr"}, {"config", "1210"}}, Kind::Unsupported},
      {{{"mode", "AAC-hbr"}, {"streamtype", "4"}, {"config", "1210"}}, Kind::Unsupported},
      {{{"mode", "AAC-hbr"}, {"config", "4210"}}, Kind::Unsupported},  // CELP inside
      {{{"sizelength", "0"}, {"config", "1210"}}, Kind::Unsupported},
      {{{"mode", "AAC-hbr"}}, Kind::Malformed},
      {{{"mode", "AAC-hbr"}, {"config", "12g0"}}, Kind::Malformed},
      {{{"mode", "AAC-hbr"}, {"config", "12"}}, Kind::Malformed},
      {{{"mode", "AAC-hbr"}, {"sizelength", "33"}, {"config", "1210"}}, Kind::Malformed},
      {{{"mode", "AAC-hbr"}, {"indexlength", "three"}, {"config", "1210"}}, Kind::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.back().second);
    auto f = ParseGenericFormat(c.params, 44100);
    ASSERT_FALSE(f);
    EXPECT_EQ(KindOf(f.error()), c.kind) << f.error().Message();
  }
}

TEST(GenericDepacketizer, TakesUnitsOutOfPackets) {
  struct Case {
    std::string name;
    std::vector<Pkt> pkts;
    std::vector<Out> frames;
    std::vector<std::optional<Kind>> errors;
  };
  const auto M = Kind::Malformed, L = Kind::FragmentLost;
  // An empty optional, which is what run records for a packet that was taken without an error.
  const std::optional<Kind> ok;
  // The second unit of the index row has delta 1, which means one frame is skipped, so it lands
  // two durations on: 1000 + 2 * 1024 = 3048. The first unit's index of 5 does not move its time.
  // FragmentLost belongs to the packet that reveals the loss, which may still deliver its own
  // unit: in the new-timestamp row, 99 comes out of the same packet that reports the failure. The
  // size errors are found by adding up: 2 + 2 bytes overrun a unit of 3.
  const Case cases[] = {
      {"one unit each",
       {{hbr({{2, 0}}, "aabb"), 1000, 1}, {hbr({{1, 1}}, "cc"), 2024, 2}},
       {{"aabb", 1000}, {"cc", 2024}},
       {ok, ok}},
      {"three units, timed one frame apart",
       {{hbr({{1, 0}, {2, 0}, {3, 0}}, "112222333333"), 1000, 1}},
       {{"11", 1000}, {"2222", 2024}, {"333333", 3048}},
       {ok}},
      {"an index delta leaves a frame out",
       {{hbr({{1, 5}, {1, 1}}, "1122"), 1000, 1}},
       {{"11", 1000}, {"22", 3048}},
       {ok}},
      {"padding after the units is ignored", {{hbr({{1, 0}}, "11ffff"), 0, 1}}, {{"11", 0}}, {ok}},
      {"a unit in three fragments",
       {{hbr({{5, 0}}, "0102"), 7, 1, false}, {hbr({{5, 0}}, "03"), 7, 2, false}, {hbr({{5, 0}}, "0405"), 7, 3}},
       {{"0102030405", 7}},
       {ok, ok, ok}},
      {"a lost middle fragment drops the unit, the next one plays",
       {{hbr({{5, 0}}, "0102"), 7, 1, false}, {hbr({{5, 0}}, "0405"), 7, 3}, {hbr({{1, 0}}, "99"), 1031, 4}},
       {{"99", 1031}},
       {ok, L, ok}},
      {"a new timestamp before the last fragment",
       {{hbr({{5, 0}}, "0102"), 7, 1, false}, {hbr({{1, 0}}, "99"), 1031, 2}},
       {{"99", 1031}},
       {ok, L}},
      {"the marker comes before the unit is whole",
       {{hbr({{5, 0}}, "0102"), 7, 1, false}, {hbr({{5, 0}}, "03"), 7, 2}},
       {},
       {ok, L}},
      {"a continuation that changes the size",
       {{hbr({{5, 0}}, "0102"), 7, 1, false}, {hbr({{4, 0}}, "0304"), 7, 2}},
       {},
       {ok, M}},
      {"a continuation longer than the unit",
       {{hbr({{3, 0}}, "0102"), 7, 1, false}, {hbr({{3, 0}}, "0304"), 7, 2}},
       {},
       {ok, M}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = generic();
    auto [frames, errors] = run(d, c.pkts);
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(GenericDepacketizer, RefusesBadLengthsWithinThePacket) {
  // Nothing is delivered from a refused packet, not even a unit that would fit: with sizes 2 and 2
  // over three bytes, the first unit is withheld too. The length 000f announces 15 bits, one short
  // of a header. The last row would look like a first fragment if its marker were clear; with the
  // marker set, no more can follow, so the size is wrong.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"half a length", "00"},
      {"no AU-header", "0000aa"},
      {"headers past the end", "00200010"},
      {"a header cut by its length", "000f0010aa"},
      {"sizes past the data", ToHex(hbr({{2, 0}, {2, 0}}, "aabbcc"))},
      {"an empty unit", ToHex(hbr({{1, 0}, {0, 0}}, "aa"))},
      {"a lone unit past the data with the marker", ToHex(hbr({{3, 0}}, "aabb"))},
  };
  for (const auto& [name, hex] : cases) {
    SCOPED_TRACE(name);
    auto d = generic();
    auto [frames, errors] = run(d, {{Hex(hex), 0, 1}});
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(errors, std::vector<std::optional<Kind>>{Kind::Malformed});
  }
}

TEST(GenericDepacketizer, LowBitrateAndOptionalHeaderFields) {
  // AAC-lbr: 6-bit size, 2-bit index: one byte per header.
  auto lbr = generic({{"mode", "AAC-lbr"}, {"config", "1188"}});
  // The field 0010 announces 16 header bits. Then 04 is 000001 00, size 1 and index 0, and 0c is
  // 000011 00, size 3 and delta 0. The literals are split at the field borders.
  auto [frames, errors] = run(lbr, {{Hex("0010" "04" "0c" "aa" "bbbbbb"), 0, 1}});
  EXPECT_EQ(frames, (std::vector<Out>{{"aa", 0}, {"bbbbbb", 1024}}));

  // A CTS delta and a random access flag in each header, and an
  // auxiliary section before the data, all stepped over.
  auto rich = generic({{"sizelength", "13"}, {"indexlength", "3"}, {"indexdeltalength", "3"}, {"ctsdeltalength", "4"},
                       {"randomaccessindication", "1"}, {"auxiliarydatasizelength", "8"}, {"config", "1188"}});
  BitWriter w;
  // The first header takes 13 + 3 + 1 + 1 = 18 bits and the second 22, because its set CTS-flag
  // brings a 4-bit delta. Together they make 40 bits, whole bytes, so the auxiliary section starts
  // right behind them.
  w.WriteBits(18 + 22, 16);
  for (int i = 0; i < 2; ++i) {
    w.WriteBits(1, 13);
    w.WriteBits(0, 3);
    w.WriteBits(i, 1);  // CTS-flag, set on the second
    if (i) w.WriteBits(3, 4);
    w.WriteBits(1, 1);  // RAP-flag
  }
  auto payload = std::move(w).Finish();
  for (auto b : Hex("10" "eeee" "11" "22")) payload.push_back(b);  // 16 bits of aux data, then the units
  std::tie(frames, errors) = run(rich, {{payload, 5, 1}});
  // The second unit is at 5 + 1024. Its CTS delta of 3 is read past and does not shift the
  // timestamp.
  EXPECT_EQ(frames, (std::vector<Out>{{"11", 5}, {"22", 1029}}));
}

// StreamMuxConfig of audioMuxVersion 0, one program and layer, around `asc`.
std::string muxConfig(std::string asc, unsigned subFrames = 1, unsigned otherBits = 0, bool sameFraming = true,
                      unsigned programs = 1, unsigned layers = 1, unsigned frameLengthType = 0) {
  // Fifteen bits come before the audio config, so it sits one bit off the byte grid: 1210 shows up
  // as 2420 in 400024203fc0, which is what muxConfig("1210") returns. The counts of subframes,
  // programs and layers are stored minus one. Raising programs or layers changes only the count
  // and adds no further config, which is enough for the refusal rows.
  BitWriter w;
  w.WriteBits(0, 1);
  w.WriteBits(sameFraming, 1);
  w.WriteBits(subFrames - 1, 6);
  w.WriteBits(programs - 1, 4);
  w.WriteBits(layers - 1, 3);
  for (auto b : Hex(asc)) w.WriteBits(b, 8);  // an ASC of whole bytes, as 1210 and 1188 are
  w.WriteBits(frameLengthType, 3);
  w.WriteBits(0xff, 8);
  w.WriteBits(otherBits != 0, 1);
  if (otherBits) {
    // The zero bit says that no further length byte follows, so otherBits has to fit in 8 bits.
    w.WriteBits(0, 1);
    w.WriteBits(otherBits, 8);
  }
  w.WriteBits(0, 1);  // no CRC
  return ToHex(std::move(w).Finish());
}

TEST(StreamMuxConfig, ExtractsTheAudioConfig) {
  struct Case {
    std::string hex;
    std::string asc;
    unsigned subFrames;
    std::uint64_t otherBits;
  };
  // In 40002420 a single zero bit is left after the 15 leading bits and the 16 of the config, and
  // it is accepted as padding. The refused 400024203f further down goes on past that point and
  // stops inside a field.
  const Case cases[] = {
      {"400024203fc0", "1210", 1, 0},  // ffmpeg, 44.1 kHz stereo
      {"400023103fc0", "1188", 1, 0},  // ffmpeg, 48 kHz mono
      {"40002b103fc0", "1588", 1, 0},  // ffmpeg, 8 kHz mono
      // GStreamer: the configuration with its sync extension saying "no
      // SBR", then nothing but padding.
      {"40002310adca00", "118856e500", 1, 0},
      {"40002420", "1210", 1, 0},  // the same without the extension
      {muxConfig("1188", 4, 16), "1188", 4, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto m = ParseStreamMuxConfig(Hex(c.hex));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(ToHex(m->ConfigBytes), c.asc);
    EXPECT_EQ(m->Config.ObjectType, kAACLC);
    EXPECT_EQ(m->SubFrames, c.subFrames);
    EXPECT_EQ(m->OtherDataBits, c.otherBits);
  }
  struct Bad {
    std::string hex;
    Kind kind;
  };
  // The muxConfig rows with more than one argument each move one of them away from its default, so
  // the refusal can be put down to that field.
  const Bad bad[] = {
      {"c00024203fc0", Kind::Unsupported},  // audioMuxVersion 1
      {muxConfig("1210", 1, 0, true, 2), Kind::Unsupported},
      {muxConfig("1210", 1, 0, true, 1, 2), Kind::Unsupported},
      {muxConfig("1210", 1, 0, false), Kind::Unsupported},
      {muxConfig("1210", 1, 0, true, 1, 1, 1), Kind::Unsupported},  // fixed frame length
      {muxConfig("4210"), Kind::Unsupported},                      // CELP inside
      {"4000", Kind::Malformed},
      {"400024203f", Kind::Malformed},  // cut in the buffer fullness
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.hex);
    auto m = ParseStreamMuxConfig(Hex(c.hex));
    ASSERT_FALSE(m);
    EXPECT_EQ(KindOf(m.error()), c.kind) << m.error().Message();
  }
}

TEST(LATMFormat, ReadsAndRefusesParameters) {
  auto f = ParseLATMFormat(Params{{"profile-level-id", "41"}, {"cpresent", "0"}, {"config", "400024203fc0"},
                                  {"object", "2"}, {"bitrate", "64000"}},
                           44100);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->FrameDuration, 1024u);
  EXPECT_EQ(f->Object, 2);
  EXPECT_EQ(f->Bitrate, 64000u);
  EXPECT_EQ(f->ProfileLevelID, 41);
  EXPECT_EQ(f->Mux.Config.Codec(), "mp4a.40.2");
  EXPECT_TRUE(ParseLATMFormat(Params{{"config", "400024203fc0"}}, 44100));  // cpresent left out

  struct Bad {
    Params params;
    Kind kind;
  };
  // A missing config with cpresent 0 counts as Unsupported here, whereas ParseGenericFormat calls
  // a missing config Malformed. The value 40002 has an odd number of hex digits. The kind found by
  // the mux config parser is passed on, as the c000 row shows.
  const Bad bad[] = {
      {{{"cpresent", "1"}, {"config", "400024203fc0"}}, Kind::Unsupported},
      {{{"cpresent", "0"}}, Kind::Unsupported},
      {{{"cpresent", "0"}, {"config", "40002"}}, Kind::Malformed},
      {{{"cpresent", "no"}, {"config", "400024203fc0"}}, Kind::Malformed},
      {{{"cpresent", "0"}, {"config", "c00024203fc0"}}, Kind::Unsupported},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.params.back().second);
    auto b = ParseLATMFormat(c.params, 44100);
    ASSERT_FALSE(b);
    EXPECT_EQ(KindOf(b.error()), c.kind) << b.error().Message();
  }
}

TEST(LATMDepacketizer, TakesFramesOutOfElements) {
  // Chosen to need a second length byte: 260 = 255 + 5, written ff05.
  const std::string big(2 * 260, 'a');  // 260 bytes of 0xaa
  struct Case {
    std::string name;
    std::string config;
    std::vector<Pkt> pkts;
    std::vector<Out> frames;
    std::vector<std::optional<Kind>> errors;
  };
  const auto M = Kind::Malformed, L = Kind::FragmentLost;
  const std::optional<Kind> ok;
  const std::string one = "400024203fc0";
  // Length bytes add up until one is below 255, so exactly 255 needs ff00. A continuation packet
  // carries bare data with no length of its own. In the row with two frames per element, 12 bits
  // of other data occupy two bytes because the next element starts on a whole byte, and time runs
  // on across elements in steps of 1024. As in the generic tests, one bad element withholds the
  // whole packet: aa is not delivered before 05bb.
  const Case cases[] = {
      {"one frame each", one, {{Hex("02aabb"), 10, 1}, {Hex("01cc"), 1034, 2}}, {{"aabb", 10}, {"cc", 1034}}, {ok, ok}},
      {"a length over 255 in two bytes", one, {{Hex("ff05" + big), 10, 1}}, {{big, 10}}, {ok}},
      {"a length of exactly 255 ends with a zero byte", one,
       {{Hex("ff00" + std::string(510, 'b')), 10, 1}}, {{std::string(510, 'b'), 10}}, {ok}},
      {"two elements in one packet", one, {{Hex("01aa01bb"), 10, 1}}, {{"aa", 10}, {"bb", 1034}}, {ok}},
      {"an element over two packets", one,
       {{Hex("03aa"), 10, 1, false}, {Hex("bbcc"), 10, 2}}, {{"aabbcc", 10}}, {ok, ok}},
      {"a lost part drops the element, the next one plays", one,
       {{Hex("03aa"), 10, 1, false}, {Hex("cc"), 10, 3}, {Hex("01dd"), 1034, 4}}, {{"dd", 1034}}, {ok, L, ok}},
      {"two frames per element and other data", muxConfig("1188", 2, 12),
       {{Hex("01aa02bbbb" "eeee" "01cc01dd" "eeee"), 0, 1}},
       {{"aa", 0}, {"bbbb", 1024}, {"cc", 2048}, {"dd", 3072}}, {ok}},
      {"a length past the end", one, {{Hex("03aabb"), 10, 1}}, {}, {M}},
      {"a length run that never ends", one, {{Hex("ffff"), 10, 1}}, {}, {M}},
      {"an empty frame", one, {{Hex("00"), 10, 1}}, {}, {M}},
      {"an empty payload", one, {{Hex(""), 10, 1}}, {}, {M}},
      {"a second element cut short refuses the packet", one, {{Hex("01aa05bb"), 10, 1}}, {}, {M}},
      {"other data past the end", muxConfig("1188", 1, 16), {{Hex("01aaee"), 10, 1}}, {}, {M}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LATMDepacketizer d(ParseLATMFormat(Params{{"cpresent", "0"}, {"config", c.config}}, 0).value());
    auto [frames, errors] = run(d, c.pkts);
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(errors, c.errors);
  }
}

// A file that can't be opened yields an empty vector rather than an error; the checks on the
// number of frames in the caller catch that.
std::vector<std::uint8_t> readFile(const std::string& name) {
  std::ifstream f(std::filesystem::path(VISTREL_SOURCE_DIR) / "tests/lib/aac/testdata" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// ffmpeg sent one encoding of a 440 Hz tone three ways (the files hold each
// RTP packet behind a 16-bit length): mpeg4-generic with several units per
// packet (four each; the last four it kept back at the end), mpeg4-generic
// and LATM split into small packets. Every way must give back exactly the
// frames of the same encoding written as ADTS, one frame's duration apart.
TEST(Depacketizers, GiveBackFFmpegsFramesByteForByte) {
  std::vector<std::string> want;
  const auto adts = readFile("sine.aac");
  for (std::size_t at = 0; at + 7 <= adts.size();) {
    // The 13-bit length is spread over three bytes and includes the header. A length of 100 is
    // stored as 0, 12 and 4 in these fields, and 12 << 3 | 4 gives 100 again.
    const std::size_t len = std::size_t(adts[at + 3] & 3) << 11 | std::size_t(adts[at + 4]) << 3 | adts[at + 5] >> 5;
    const std::size_t header = adts[at + 1] & 1 ? 7 : 9;  // protection_absent
    // Must hold before subspan is called, which has undefined behaviour when asked for more than
    // is there.
    ASSERT_LE(at + len, adts.size());
    want.push_back(ToHex(std::span(adts).subspan(at + header, len - header)));
    at += len;
  }
  ASSERT_EQ(want.size(), 12u);

  const Params generic = {{"profile-level-id", "1"}, {"mode", "AAC-hbr"}, {"sizelength", "13"}, {"indexlength", "3"},
                          {"indexdeltalength", "3"}, {"config", "1210"}};
  const Params latm = {{"profile-level-id", "41"}, {"cpresent", "0"}, {"config", "400024203fc0"}};
  const struct {
    std::string name;
    bool isGeneric;
    std::size_t frames;
  } files[] = {{"sine_generic_aggregated.rtp", true, 8},
               {"sine_generic_fragmented.rtp", true, 12},
               {"sine_latm_fragmented.rtp", false, 12}};
  for (const auto& [name, isGeneric, count] : files) {
    SCOPED_TRACE(name);
    std::vector<Pkt> pkts;
    const auto bytes = readFile(name);
    for (std::size_t at = 0; at + 2 <= bytes.size();) {
      const std::size_t len = std::size_t(bytes[at]) << 8 | bytes[at + 1];
      ASSERT_GE(len, 12u);
      ASSERT_LE(at + 2 + len, bytes.size());
      const auto* h = &bytes[at + 2];
      // The payload is taken from byte 12 on, which is right only for the plain fixed header. Any
      // other first byte would move its start, so the test stops here instead.
      ASSERT_EQ(h[0], 0x80);  // version 2, no padding, extension or CSRC
      // Header fields are big-endian: sequence number in bytes 2 and 3, timestamp in 4 to 7,
      // marker in the top bit of byte 1. The inner braces build the payload from a pair of
      // pointers.
      pkts.push_back(Pkt{{h + 12, h + len},
                         std::uint32_t(h[4]) << 24 | std::uint32_t(h[5]) << 16 | std::uint32_t(h[6]) << 8 | h[7],
                         std::uint16_t(h[2] << 8 | h[3]),
                         (h[1] & 0x80) != 0});
      at += 2 + len;
    }
    std::vector<Out> frames;
    std::vector<std::optional<Kind>> errors;
    if (isGeneric) {
      auto d = GenericDepacketizer(ParseGenericFormat(generic, 44100).value());
      std::tie(frames, errors) = run(d, pkts);
    } else {
      LATMDepacketizer d(ParseLATMFormat(latm, 44100).value());
      std::tie(frames, errors) = run(d, pkts);
    }
    // A vector of this size holds empty optionals, so this demands that no packet failed.
    EXPECT_EQ(errors, std::vector<std::optional<Kind>>(pkts.size()));
    ASSERT_EQ(frames.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(frames[i].Hex, want[i]) << i;
      // Times are measured from the first packet, since an RTP stream may start at any timestamp.
      // The 44100 Hz clock equals the sample rate, so a frame lasts 1024 ticks.
      EXPECT_EQ(frames[i].Timestamp, pkts[0].Timestamp + 1024 * i) << i;
    }
  }
}

}  // namespace
}  // namespace vistrel::aac
