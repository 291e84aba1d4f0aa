#include "lib/hlsmux/mp4.h"

#include <cstring>
#include <string_view>

#include "lib/h264/sps.h"

namespace vistrel::hlsmux {
namespace {

// Big-endian writer where each box is opened and closed around its content,
// the size being patched in when it closes.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint32_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) { u8(v >> 8); u8(v); }
  void u32(std::uint32_t v) { u16(v >> 16); u16(v & 0xffff); }
  void u64(std::uint64_t v) { u32(static_cast<std::uint32_t>(v >> 32)); u32(static_cast<std::uint32_t>(v)); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void fourcc(std::string_view t) { out_.insert(out_.end(), t.begin(), t.end()); }

  std::size_t open(std::string_view type) {
    const std::size_t at = out_.size();
    u32(0);
    fourcc(type);
    return at;
  }
  std::size_t openFull(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    const std::size_t at = open(type);
    u8(version);
    u8(flags >> 16);
    u16(flags & 0xffff);
    return at;
  }
  void close(std::size_t at) {
    const auto size = static_cast<std::uint32_t>(out_.size() - at);
    for (int i = 0; i < 4; ++i) out_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }
  void matrix() {
    // Unity transformation matrix, §8.2.2.3.
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
  }
  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

// §8.8.3.1 sample flags: sample_depends_on and sample_is_non_sync_sample.
constexpr std::uint32_t kSyncFlags = 0x02000000;
constexpr std::uint32_t kNonSyncFlags = 0x01010000;

}  // namespace

base::Result<std::vector<std::uint8_t>> MakeInit(std::span<const std::uint8_t> sps,
                                                 std::span<const std::uint8_t> pps) {
  auto parsed = h264::ParseSPS(sps);
  if (!parsed) return tl::unexpected(parsed.error());
  auto avcc = h264::AVCDecoderConfig(sps, pps);
  if (!avcc) return tl::unexpected(avcc.error());
  const std::uint32_t width = parsed->width, height = parsed->height;

  std::vector<std::uint8_t> out;
  out.reserve(800 + avcc->size());
  Writer w(out);

  auto ftyp = w.open("ftyp");
  w.fourcc("mp42");
  w.u32(1);
  for (auto brand : {"mp41", "mp42", "isom", "hlsf"}) w.fourcc(brand);
  w.close(ftyp);

  auto moov = w.open("moov");
  {
    auto mvhd = w.openFull("mvhd", 0, 0);
    w.u32(0);     // creation_time
    w.u32(0);     // modification_time
    w.u32(1000);  // timescale
    w.u32(0);     // duration: unknown, the movie is fragmented
    w.u32(0x00010000);  // rate 1.0
    w.u16(0x0100);      // volume 1.0
    w.zeros(10);
    w.matrix();
    w.zeros(24);  // pre_defined
    w.u32(kTrackID + 1);  // next_track_ID
    w.close(mvhd);

    auto trak = w.open("trak");
    auto tkhd = w.openFull("tkhd", 0, 3);  // enabled, in movie
    w.u32(0);
    w.u32(0);
    w.u32(kTrackID);
    w.u32(0);  // reserved
    w.u32(0);  // duration
    w.zeros(8);
    w.u16(0);  // layer
    w.u16(0);  // alternate_group
    w.u16(0);  // volume: video
    w.u16(0);
    w.matrix();
    w.u32(width << 16);
    w.u32(height << 16);
    w.close(tkhd);

    auto mdia = w.open("mdia");
    auto mdhd = w.openFull("mdhd", 0, 0);
    w.u32(0);
    w.u32(0);
    w.u32(kVideoTimescale);
    w.u32(0);
    w.u16(0x55c4);  // language "und", packed ISO 639-2/T
    w.u16(0);
    w.close(mdhd);

    auto hdlr = w.openFull("hdlr", 0, 0);
    w.u32(0);
    w.fourcc("vide");
    w.zeros(12);
    const char name[] = "VideoHandler";
    w.bytes({reinterpret_cast<const std::uint8_t*>(name), sizeof name});  // with its NUL
    w.close(hdlr);

    auto minf = w.open("minf");
    auto vmhd = w.openFull("vmhd", 0, 1);
    w.zeros(8);  // graphicsmode, opcolor
    w.close(vmhd);
    auto dinf = w.open("dinf");
    auto dref = w.openFull("dref", 0, 0);
    w.u32(1);
    w.close(w.openFull("url ", 0, 1));  // media in this file
    w.close(dref);
    w.close(dinf);

    auto stbl = w.open("stbl");
    auto stsd = w.openFull("stsd", 0, 0);
    w.u32(1);
    auto avc1 = w.open("avc1");
    w.zeros(6);
    w.u16(1);  // data_reference_index
    w.zeros(16);
    w.u16(width);
    w.u16(height);
    w.u32(0x00480000);  // 72 dpi
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);  // frame_count
    w.zeros(32);  // compressorname
    w.u16(0x0018);
    w.u16(0xffff);
    auto avcC = w.open("avcC");
    w.bytes(*avcc);
    w.close(avcC);
    w.close(avc1);
    w.close(stsd);
    // Empty sample tables: every sample lives in the fragments.
    for (auto type : {"stts", "stsc", "stco"}) {
      auto b = w.openFull(type, 0, 0);
      w.u32(0);
      w.close(b);
    }
    auto stsz = w.openFull("stsz", 0, 0);
    w.u32(0);
    w.u32(0);
    w.close(stsz);
    w.close(stbl);
    w.close(minf);
    w.close(mdia);
    w.close(trak);

    auto mvex = w.open("mvex");
    auto trex = w.openFull("trex", 0, 0);
    w.u32(kTrackID);
    w.u32(1);  // default_sample_description_index
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.close(trex);
    w.close(mvex);
  }
  w.close(moov);
  return out;
}

std::vector<std::uint8_t> MakeSegment(std::uint32_t sequence, std::uint64_t baseDecodeTime,
                                      std::span<const Sample> samples,
                                      std::span<const std::uint8_t> payload) {
  bool offsets = false;
  for (const auto& s : samples) offsets = offsets || s.compositionOffset != 0;
  const std::size_t perSample = offsets ? 16 : 12;

  std::vector<std::uint8_t> out;
  out.reserve(120 + samples.size() * perSample + payload.size());
  Writer w(out);
  auto moof = w.open("moof");
  auto mfhd = w.openFull("mfhd", 0, 0);
  w.u32(sequence);
  w.close(mfhd);
  auto traf = w.open("traf");
  auto tfhd = w.openFull("tfhd", 0, 0x020000);  // default-base-is-moof
  w.u32(kTrackID);
  w.close(tfhd);
  auto tfdt = w.openFull("tfdt", 1, 0);
  w.u64(baseDecodeTime);
  w.close(tfdt);
  // data-offset, sample duration, size, flags and, when needed, composition
  // offsets; version 1 makes the offsets signed (§8.8.8).
  const std::uint32_t trunFlags = 0x000001 | 0x000100 | 0x000200 | 0x000400 | (offsets ? 0x000800 : 0);
  auto trun = w.openFull("trun", 1, trunFlags);
  w.u32(static_cast<std::uint32_t>(samples.size()));
  const std::size_t dataOffsetAt = w.size();
  w.u32(0);
  for (const auto& s : samples) {
    w.u32(s.duration);
    w.u32(s.size);
    w.u32(s.sync ? kSyncFlags : kNonSyncFlags);
    if (offsets) w.u32(static_cast<std::uint32_t>(s.compositionOffset));
  }
  w.close(trun);
  w.close(traf);
  w.close(moof);
  // The data offset counts from the start of the moof to the first sample
  // byte, past the mdat header.
  const auto dataOffset = static_cast<std::uint32_t>(w.size() - moof + 8);
  for (int i = 0; i < 4; ++i) out[dataOffsetAt + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(dataOffset >> (24 - 8 * i));
  auto mdat = w.open("mdat");
  w.bytes(payload);
  w.close(mdat);
  return out;
}

}  // namespace vistrel::hlsmux
