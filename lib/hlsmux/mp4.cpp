/*
 * Serialises tracks and samples into MP4 bytes through one Writer that appends to a single vector.
 * Each box function opens a box, writes its fields or nested boxes in the order the format fixes,
 * and closes it, which fills in the size. MakeInit emits the track descriptions with empty sample
 * tables; MakeFragment emits the timing, sizes and bytes of actual samples. A fragment refers to
 * tracks by id and counts time in their timescale, so both must agree with the init file it is
 * played with.
 */
#include "lib/hlsmux/mp4.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "lib/h264/sps.h"
#include "lib/h265/decoder_config.h"
#include "lib/h265/sps.h"

namespace vistrel::hlsmux {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian writer where each box is opened and closed around its content,
// the size being patched in when it closes.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void u8(std::uint32_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) { u8(v >> 8); u8(v); }
  void u32(std::uint32_t v) { u16(v >> 16); u16(v & 0xffff); }
  void u64(std::uint64_t v) { u32(static_cast<std::uint32_t>(v >> 32)); u32(static_cast<std::uint32_t>(v)); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void fourcc(std::string_view t) { out_.insert(out_.end(), t.begin(), t.end()); }

  // Writes a zero size and the type, and returns the box's position for close. A position stays
  // valid when the vector reallocates while growing, which a pointer would not.
  std::size_t open(std::string_view type) {
    const std::size_t at = out_.size();
    u32(0);
    fourcc(type);
    return at;
  }
  // A full box has one version byte and 24 bits of flags after its header, so it starts with 12
  // bytes instead of 8.
  std::size_t openFull(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    const std::size_t at = open(type);
    u8(version);
    u8(flags >> 16);
    u16(flags & 0xffff);
    return at;
  }
  // The size counts from the box's first byte, its own header included. It must be called before
  // anything that follows the box is written, or that would be counted as content. Sizes are 32
  // bits wide, so a box has to stay below 4 GiB.
  void close(std::size_t at) { patch32(at, static_cast<std::uint32_t>(out_.size() - at)); }
  void patch32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  std::size_t size() const { return out_.size(); }

 private:
  Bytes& out_;
};

// Box flags and fixed values, §8 of ISO/IEC 14496-12.
constexpr std::uint32_t kTrackEnabled = 0x000001;      // tkhd
constexpr std::uint32_t kTrackInMovie = 0x000002;      // tkhd
constexpr std::uint32_t kMediaInThisFile = 0x000001;   // url
constexpr std::uint32_t kNoColourOps = 0x000001;       // vmhd: flags must be 1
constexpr std::uint16_t kFullVolume = 0x0100;          // tkhd of a sound track, 8.8 fixed
constexpr std::uint32_t kDefaultBaseIsMoof = 0x020000; // tfhd
constexpr std::uint32_t kDataOffsetPresent = 0x000001;              // trun
constexpr std::uint32_t kSampleDurationPresent = 0x000100;          // trun
constexpr std::uint32_t kSampleSizePresent = 0x000200;              // trun
constexpr std::uint32_t kSampleFlagsPresent = 0x000400;             // trun
constexpr std::uint32_t kSampleCompositionOffsetPresent = 0x000800; // trun
// §8.8.3.1 sample flags: sample_depends_on and sample_is_non_sync_sample.
constexpr std::uint32_t kSyncSampleFlags = 0x02000000;
// Marks a sample that depends on others (1 in the depends-on field) and sets the non-sync bit; the
// sync value above has 2 there, meaning independent, and leaves that bit clear.
constexpr std::uint32_t kNonSyncSampleFlags = 0x01010000;
constexpr std::uint32_t kMovieTimescale = 1000;
constexpr std::uint32_t kFixed16_16One = 0x00010000;
constexpr std::uint32_t kDPI72 = 0x00480000;
// Each letter is stored as its offset from 0x60 in five bits: u, n, d are 21, 14, 4, and 21 * 1024
// + 14 * 32 + 4 = 0x55c4.
constexpr std::uint16_t kLanguageUnd = 0x55c4;  // "und", packed ISO 639-2/T

// Unity transformation matrix, §8.2.2.3.
void matrix(Writer& w) {
  // The last element is 1.0 in 2.30 fixed point, unlike the 16.16 ones on the rest of the
  // diagonal, hence the different constant.
  for (std::uint32_t v : {kFixed16_16One, 0u, 0u, 0u, kFixed16_16One, 0u, 0u, 0u, 0x40000000u}) w.u32(v);
}

void ftyp(Writer& w) {
  auto b = w.open("ftyp");
  w.fourcc("mp42");
  w.u32(1);  // minor version
  for (auto brand : {"mp41", "mp42", "isom", "hlsf"}) w.fourcc(brand);
  w.close(b);
}

void mvhd(Writer& w, std::uint32_t nextTrackID) {
  auto b = w.openFull("mvhd", 0, 0);
  w.u32(0);  // creation_time
  w.u32(0);  // modification_time
  w.u32(kMovieTimescale);
  w.u32(0);  // duration: unknown, the movie is fragmented
  w.u32(kFixed16_16One);  // rate 1.0
  w.u16(0x0100);          // volume 1.0
  w.zeros(10);
  matrix(w);
  w.zeros(24);  // pre_defined
  w.u32(nextTrackID);
  w.close(b);
}

void tkhd(Writer& w, std::uint32_t id, std::uint32_t width, std::uint32_t height, bool sound) {
  auto b = w.openFull("tkhd", 0, kTrackEnabled | kTrackInMovie);
  w.u32(0);  // creation_time
  w.u32(0);  // modification_time
  w.u32(id);
  w.u32(0);  // reserved
  w.u32(0);  // duration
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(0);  // alternate_group
  w.u16(sound ? kFullVolume : 0);
  w.u16(0);
  matrix(w);
  // Track dimensions are 16.16 fixed point, so 1920 becomes 0x07800000. A width or height above
  // 65535 would lose its top bits in the shift.
  w.u32(width << 16);
  w.u32(height << 16);
  w.close(b);
}

void mdhd(Writer& w, std::uint32_t timescale) {
  auto b = w.openFull("mdhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(timescale);
  w.u32(0);
  w.u16(kLanguageUnd);
  w.u16(0);
  w.close(b);
}

void hdlr(Writer& w, bool sound) {
  auto b = w.openFull("hdlr", 0, 0);
  w.u32(0);
  w.fourcc(sound ? "soun" : "vide");
  w.zeros(12);
  const std::string_view name = sound ? "SoundHandler" : "VideoHandler";
  // The name is written as plain bytes and must be followed by the zero below, as the format reads
  // it as a terminated string.
  w.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  w.u8(0);
  w.close(b);
}

void vmhd(Writer& w) {
  auto b = w.openFull("vmhd", 0, kNoColourOps);
  w.zeros(8);  // graphicsmode, opcolor
  w.close(b);
}

void smhd(Writer& w) {
  auto b = w.openFull("smhd", 0, 0);
  w.u16(0);  // balance: centre
  w.u16(0);
  w.close(b);
}

void dinf(Writer& w) {
  auto b = w.open("dinf");
  auto dref = w.openFull("dref", 0, 0);
  w.u32(1);
  // The flag says the media is in the same file, so the box needs no location string and is closed
  // as soon as it is opened: 12 bytes.
  w.close(w.openFull("url ", 0, kMediaInThisFile));
  w.close(dref);
  w.close(b);
}

void visualEntry(Writer& w, const VisualEntry& e) {
  auto b = w.open(e.coding);
  w.zeros(6);
  w.u16(1);  // data_reference_index
  w.zeros(16);
  // Here the size is in whole pixels in 16 bits, not the fixed point that tkhd uses.
  w.u16(e.width);
  w.u16(e.height);
  w.u32(kDPI72);
  w.u32(kDPI72);
  w.u32(0);
  w.u16(1);     // frame_count
  w.zeros(32);  // compressorname
  w.u16(0x0018);  // depth
  w.u16(0xffff);  // pre_defined
  // The decoder configuration is a child box of the sample entry, so it must be closed before the
  // entry is.
  auto c = w.open(e.configType);
  w.bytes(e.config);
  w.close(c);
  w.close(b);
}

// ISO/IEC 14496-1 §8.3.3: a descriptor's size in as few bytes as it
// takes, seven bits each, all but the last with the top bit set.
int sizeFieldBytes(std::size_t size) {
  // Bodies up to 127 bytes need one byte and 128 needs two. The loop stops at four bytes, which
  // hold sizes below 2^28; an empty body still takes one.
  int bytes = 1;
  while (bytes < 4 && size >> (7 * bytes)) ++bytes;
  return bytes;
}

void descriptorSize(Writer& w, std::size_t size) {
  // Writes the most significant group first. A size of 200 takes two bytes: 200 >> 7 = 1 with the
  // top bit set gives 0x81, then the low seven bits give 0x48.
  for (int i = sizeFieldBytes(size) - 1; i >= 0; --i) w.u8(((size >> (7 * i)) & 0x7f) | (i ? 0x80 : 0));
}

// A whole descriptor: tag, size field, body.
std::size_t descriptorBytes(std::size_t body) { return 1 + std::size_t(sizeFieldBytes(body)) + body; }

// ISO/IEC 14496-1 §7.2.6.5: the ES_Descriptor of an MPEG-4 audio stream.
void esds(Writer& w, const AudioEntry& e, std::uint32_t trackID) {
  constexpr std::uint8_t kESDescrTag = 0x03, kDecoderConfigDescrTag = 0x04, kDecSpecificInfoTag = 0x05,
                         kSLConfigDescrTag = 0x06;
  constexpr std::uint8_t kMPEG4Audio = 0x40;     // objectTypeIndication
  constexpr std::uint8_t kAudioStream = 0x05;    // streamType
  constexpr std::uint8_t kSLPredefinedMP4 = 0x02;  // SLConfigDescriptor predefined
  // Descriptor sizes come before their bodies, so they are worked out from the innermost outwards
  // before anything is written. With a 2-byte configuration, decoderConfig is 13 + 4 = 17 and es
  // is 3 + 19 + 3 = 25.
  const std::size_t specific = e.decoderConfig.size();
  // The 13 are the fixed fields written below: object type 1, stream type 1, buffer size 3 and two
  // bitrates of 4 each. A field added there must be added here too.
  const std::size_t decoderConfig = 13 + descriptorBytes(specific);
  // The 3 are the ES_ID and the flags byte; the last term is the SL descriptor with its one-byte
  // body.
  const std::size_t es = 3 + descriptorBytes(decoderConfig) + descriptorBytes(1);

  auto b = w.openFull("esds", 0, 0);
  w.u8(kESDescrTag);
  descriptorSize(w, es);
  w.u16(trackID & 0xffff);  // ES_ID
  w.u8(0);                  // no dependence, URL or OCR stream; priority 0
  w.u8(kDecoderConfigDescrTag);
  descriptorSize(w, decoderConfig);
  w.u8(kMPEG4Audio);
  w.u8(kAudioStream << 2 | 1);  // upStream 0, reserved 1
  w.u8(0);                      // bufferSizeDB, 24 bits: not known
  w.u16(0);
  w.u32(e.maxBitrate);
  w.u32(e.avgBitrate);
  w.u8(kDecSpecificInfoTag);
  descriptorSize(w, specific);
  w.bytes(e.decoderConfig);
  w.u8(kSLConfigDescrTag);
  descriptorSize(w, 1);
  w.u8(kSLPredefinedMP4);
  w.close(b);
}

// ISO/IEC 14496-12 §12.2.3 AudioSampleEntry, as ISO/IEC 14496-14 §5.6
// makes it for MPEG-4 audio: the rate field is 16.16 and cannot hold rates
// from 64 kHz up, where the esds's configuration is what players read.
void audioEntry(Writer& w, const AudioEntry& e, std::uint32_t trackID) {
  auto b = w.open("mp4a");
  w.zeros(6);
  w.u16(1);  // data_reference_index
  w.zeros(8);
  w.u16(e.channels);
  w.u16(16);  // samplesize
  w.u16(0);   // pre_defined
  w.u16(0);
  w.u32(e.sampleRate <= 0xffff ? e.sampleRate << 16 : 0);
  esds(w, e, trackID);
  w.close(b);
}

// Empty sample tables: every sample lives in the fragments.
void stbl(Writer& w, const Track& track) {
  auto b = w.open("stbl");
  auto stsd = w.openFull("stsd", 0, 0);
  w.u32(1);
  // The variant alone decides the kind of entry; whatever is not audio is written as visual.
  if (const auto* audio = std::get_if<AudioEntry>(&track.entry)) {
    audioEntry(w, *audio, track.id);
  } else {
    visualEntry(w, std::get<VisualEntry>(track.entry));
  }
  w.close(stsd);
  // Each of these tables is just an entry count of zero. They are still written because the format
  // requires them in a sample table.
  for (auto type : {"stts", "stsc", "stco"}) {
    auto t = w.openFull(type, 0, 0);
    w.u32(0);
    w.close(t);
  }
  auto stsz = w.openFull("stsz", 0, 0);
  w.u32(0);  // sample_size
  w.u32(0);  // sample_count
  w.close(stsz);
  w.close(b);
}

// This box is what tells a player to expect fragments. The three zeros in each trex are the
// default duration, size and flags, which stay unused because trun writes all three for every
// sample.
void mvex(Writer& w, std::span<const Track> tracks) {
  auto b = w.open("mvex");
  for (const auto& t : tracks) {
    auto trex = w.openFull("trex", 0, 0);
    w.u32(t.id);
    w.u32(1);  // default_sample_description_index
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.close(trex);
  }
  w.close(b);
}

void trak(Writer& w, const Track& t) {
  // A null pointer means the track is sound. The flag derived from it selects the handler and
  // media header and gives the track a size of 0 by 0.
  const auto* visual = std::get_if<VisualEntry>(&t.entry);
  const bool sound = visual == nullptr;
  auto b = w.open("trak");
  tkhd(w, t.id, sound ? 0 : visual->width, sound ? 0 : visual->height, sound);
  auto mdia = w.open("mdia");
  mdhd(w, t.timescale);
  hdlr(w, sound);
  auto minf = w.open("minf");
  if (sound) {
    smhd(w);
  } else {
    vmhd(w);
  }
  dinf(w);
  stbl(w, t);
  w.close(minf);
  w.close(mdia);
  w.close(b);
}

void mfhd(Writer& w, std::uint32_t sequence) {
  auto b = w.openFull("mfhd", 0, 0);
  w.u32(sequence);
  w.close(b);
}

void tfhd(Writer& w, std::uint32_t trackID) {
  // With this flag, data offsets in the traf count from the first byte of the enclosing moof,
  // which is how MakeFragment computes them.
  auto b = w.openFull("tfhd", 0, kDefaultBaseIsMoof);
  w.u32(trackID);
  w.close(b);
}

void tfdt(Writer& w, Ticks baseDecodeTime) {
  // Version 1 makes the time 64 bits wide. At 90 kHz a 32-bit time would wrap after about 13
  // hours.
  auto b = w.openFull("tfdt", 1, 0);
  w.u64(static_cast<std::uint64_t>(baseDecodeTime.count()));
  w.close(b);
}

// Returns where the data offset is to be patched in. Version 1 makes the
// composition offsets signed (§8.8.8); they are written only when some
// picture is reordered.
std::size_t trun(Writer& w, std::span<const Sample> samples) {
  bool offsets = false;
  // One non-zero offset makes the field present for every sample of the run, since the flags
  // describe the layout of all entries alike.
  for (const auto& s : samples) offsets = offsets || s.compositionOffset != Ticks{0};
  const std::uint32_t flags = kDataOffsetPresent | kSampleDurationPresent | kSampleSizePresent |
                              kSampleFlagsPresent | (offsets ? kSampleCompositionOffsetPresent : 0);
  auto b = w.openFull("trun", 1, flags);
  w.u32(static_cast<std::uint32_t>(samples.size()));
  // The offset depends on the size of the finished moof, which later runs still add to, so zero
  // holds its place until MakeFragment patches it.
  const std::size_t dataOffsetAt = w.size();
  w.u32(0);
  for (const auto& s : samples) {
    w.u32(static_cast<std::uint32_t>(s.duration.count()));
    w.u32(s.size);
    w.u32(s.sync ? kSyncSampleFlags : kNonSyncSampleFlags);
    // The cast keeps the two's complement bits, so -3000 is written as 0xfffff448, which version 1
    // readers take as negative.
    if (offsets) w.u32(static_cast<std::uint32_t>(s.compositionOffset.count()));
  }
  w.close(b);
  return dataOffsetAt;
}

}  // namespace

base::Result<Track> H264Track(std::uint32_t id, std::span<const std::uint8_t> sps,
                              std::span<const std::uint8_t> pps) {
  // The parameter set is parsed only for the picture size; the configuration is built from the raw
  // bytes. The first failing step returns its error and no track is made.
  auto parsed = h264::ParseSPS(sps);
  if (!parsed) return tl::unexpected(parsed.error());
  auto avcc = h264::AVCDecoderConfig(sps, pps);
  if (!avcc) return tl::unexpected(avcc.error());
  return Track{id, kVideoTimescale,
               VisualEntry{"avc1", static_cast<std::uint32_t>(parsed->width),
                           static_cast<std::uint32_t>(parsed->height), "avcC", std::move(*avcc)}};
}

base::Result<Track> H265Track(std::uint32_t id, std::span<const std::uint8_t> vps,
                              std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  // The same two steps as for H.264, with the VPS going into the configuration as well.
  auto parsed = h265::ParseSPS(sps);
  if (!parsed) return tl::unexpected(parsed.error());
  auto hvcc = h265::HEVCDecoderConfig(vps, sps, pps);
  if (!hvcc) return tl::unexpected(hvcc.error());
  // The entry's size is the displayed one, the conformance window applied,
  // as for H.264's cropping.
  return Track{id, kVideoTimescale, VisualEntry{"hvc1", parsed->Width, parsed->Height, "hvcC", std::move(*hvcc)}};
}

Track AACTrack(std::uint32_t id, std::uint32_t sampleRate, std::uint16_t channels, std::vector<std::uint8_t> config) {
  // Using the sample rate as the timescale makes one tick one sample, so a frame of 1024 samples
  // lasts exactly 1024 ticks with no rounding. The bitrates keep their default of 0.
  return Track{id, sampleRate, AudioEntry{sampleRate, channels, std::move(config)}};
}

Bytes MakeInit(std::span<const Track> tracks) {
  std::size_t configs = 0;
  std::uint32_t nextID = 1;
  for (const auto& t : tracks) {
    configs += std::visit(
        [](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, AudioEntry>) {
            return e.decoderConfig.size();
          } else {
            return e.config.size();
          }
        },
        t.entry);
    // One above the highest id, whatever the order of the tracks: ids 1 and 2 give 3, and an empty
    // list leaves 1.
    nextID = std::max(nextID, t.id + 1);
  }
  Bytes out;
  // An estimate to avoid reallocation; the result is right even if it is too small.
  out.reserve(100 + 700 * tracks.size() + configs);
  Writer w(out);
  ftyp(w);
  auto moov = w.open("moov");
  mvhd(w, nextID);
  for (const auto& t : tracks) trak(w, t);
  mvex(w, tracks);
  w.close(moov);
  return out;
}

base::Result<Bytes> MakeInit(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  auto track = H264Track(kTrackID, sps, pps);
  if (!track) return tl::unexpected(track.error());
  // The span views the local track, which is fine because the bytes are fully built before it goes
  // out of scope.
  return MakeInit(std::span<const Track>(&*track, 1));
}

Bytes MakeFragment(std::uint32_t sequence, std::span<const TrackRun> runs) {
  std::size_t samples = 0, payload = 0;
  for (const auto& r : runs) {
    samples += r.samples.size();
    payload += r.payload.size();
  }
  Bytes out;
  out.reserve(120 * runs.size() + samples * 16 + payload);
  Writer w(out);
  auto moof = w.open("moof");
  mfhd(w, sequence);
  // Has one entry per run with samples, not per run. The three loops over the runs must therefore
  // skip empty ones by the same test, or offsets would land in the wrong trun and bytes in the
  // mdat would not match them.
  std::vector<std::size_t> dataOffsetAt;
  dataOffsetAt.reserve(runs.size());
  for (const auto& r : runs) {
    if (r.samples.empty()) continue;
    auto traf = w.open("traf");
    tfhd(w, r.trackID);
    tfdt(w, r.baseDecodeTime);
    dataOffsetAt.push_back(trun(w, r.samples));
    w.close(traf);
  }
  w.close(moof);
  // Each data offset counts from the start of the moof to the run's first
  // byte, past the mdat header; the runs follow one another in the mdat.
  std::size_t at = w.size() - moof + 8;
  std::size_t next = 0;
  for (const auto& r : runs) {
    if (r.samples.empty()) continue;
    // With a moof of 200 bytes and payloads of 5000 and 300, the offsets are 200 + 8 = 208 and 208
    // + 5000 = 5208.
    w.patch32(dataOffsetAt[next++], static_cast<std::uint32_t>(at));
    at += r.payload.size();
  }
  auto mdat = w.open("mdat");
  for (const auto& r : runs) {
    // Payloads are copied whole in run order. A reader splits them by the sizes in trun, so a
    // run's sample sizes must add up to its payload's length.
    if (!r.samples.empty()) w.bytes(r.payload);
  }
  w.close(mdat);
  return out;
}

Bytes MakeSegment(std::uint32_t sequence, Ticks baseDecodeTime, std::span<const Sample> samples,
                  std::span<const std::uint8_t> payload) {
  // The run only borrows the samples and payload; MakeFragment copies them into the result before
  // returning.
  const TrackRun run{kTrackID, baseDecodeTime, samples, payload};
  return MakeFragment(sequence, std::span<const TrackRun>(&run, 1));
}

}  // namespace vistrel::hlsmux
