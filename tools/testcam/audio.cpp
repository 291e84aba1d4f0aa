/*
 * Turns a sound file into the pieces that go into RTP packets and builds the AAC configuration and
 * payload headers that describe them. LoadAudio reads the file and fills an AudioClip, using
 * SplitADTS for AAC and SplitOggOpus for Opus, while G.711 bytes are kept as one run of samples.
 * AudioFrameAt then picks what packet k carries from that clip, and for AAC the caller wraps the
 * result with AacHbrPayload or LatmPayload. The two configuration builders share putASC, so both
 * describe the same stream bit for bit.
 */
#include "tools/testcam/audio.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace vistrel::testcam {
namespace {

// Indexed by the ADTS sampling frequency index. SplitADTS refuses an index of 13 or more before it
// looks here.
constexpr std::uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};

// Packs fields of any bit width back to back, highest bit first. Bits left over in the last byte
// stay zero, because each new byte starts as zero and only one bits are set.
class BitWriter {
 public:
  void Put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) out_.push_back(0);
      if ((value >> i) & 1) out_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  // Moves the bytes out but leaves the bit count as it was, so a writer is finished after this
  // call.
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::size_t used_ = 0;
};

// Writes 16 bits. For object type 2, frequency index 4 and 2 channels they are 00010 0100 0010
// 000, which is 12 10 in hex when written at a byte boundary; StreamMuxConfig writes them from bit
// 15 on.
void putASC(BitWriter& w, std::uint8_t objectType, std::uint8_t freqIndex, std::uint8_t channels) {
  w.Put(objectType, 5);
  w.Put(freqIndex, 4);
  w.Put(channels, 4);
  w.Put(0, 3);  // GASpecificConfig: 1024-sample frames, no core coder, no extension
}

// The caller must have checked that four bytes are there. The top byte is widened to unsigned
// before the shift, since a value of 0x80 or more would not fit a signed int.
std::uint32_t le32(Bytes b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

// Walks the file frame by frame, each header giving the distance to the next. The first defect
// ends the split with an error and no frames are returned, so a caller gets the whole file or
// nothing.
base::Result<AdtsStream> SplitADTS(Bytes d) {
  AdtsStream s;
  std::size_t pos = 0;
  while (pos < d.size()) {
    // Seven bytes is the header without its checksum. The two extra checksum bytes are covered by
    // the length test further down.
    if (d.size() - pos < 7) return base::Fail("ADTS header cut short at byte " + std::to_string(pos));
    const Bytes h = d.subspan(pos, 7);
    // The mask ignores the MPEG version bit and the protection bit but demands a zero layer, so
    // 0xf1 and 0xf9 both pass as second byte.
    if (h[0] != 0xff || (h[1] & 0xf6) != 0xf0) return base::Fail("no ADTS sync word at byte " + std::to_string(pos));
    // The bit says that protection is absent, so zero means two checksum bytes follow the header.
    const bool crc = (h[1] & 1) == 0;
    // The header stores the object type less one: a stored 1 is AAC-LC, object type 2.
    const auto objectType = static_cast<std::uint8_t>((h[2] >> 6) + 1);
    const auto freqIndex = static_cast<std::uint8_t>((h[2] >> 2) & 0x0f);
    const auto channels = static_cast<std::uint8_t>((h[2] & 1) << 2 | h[3] >> 6);
    // Thirteen bits spread over three bytes, counting the header too. With h[3] & 3 = 0, h[4] =
    // 0x20 and h[5] = 0x1f the frame is 256 bytes long, 249 of them sound when there is no
    // checksum.
    const std::size_t length = static_cast<std::size_t>(h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5;
    const std::size_t headerLength = crc ? 9 : 7;
    if (freqIndex >= 13) return base::Fail("ADTS sampling frequency index " + std::to_string(freqIndex));
    // A configuration in a program_config_element would need a decoder to read.
    if (channels == 0) return base::Fail("ADTS frame without channel configuration");
    // The field holds the number of raw data blocks less one. Each entry in `frames` is sent as
    // one access unit, so a frame with several blocks cannot be taken over as it is.
    if ((h[6] & 3) != 0) return base::Fail("ADTS frame with several raw data blocks");
    // A frame must hold at least one byte of sound and end inside the file. This also keeps the
    // loop moving, as `pos` grows by more than a header each time.
    if (length <= headerLength || length > d.size() - pos) {
      return base::Fail("ADTS frame length " + std::to_string(length) + " at byte " + std::to_string(pos));
    }
    // The configuration is announced once for the whole stream, so the first frame sets it and a
    // later one that differs is an error.
    if (s.frames.empty()) {
      s.objectType = objectType;
      s.freqIndex = freqIndex;
      s.channels = channels;
      s.rate = kAdtsRates[freqIndex];
    } else if (objectType != s.objectType || freqIndex != s.freqIndex || channels != s.channels) {
      return base::Fail("ADTS configuration changes at byte " + std::to_string(pos));
    }
    s.frames.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(pos + headerLength),
                          d.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  if (s.frames.empty()) return base::Fail("no ADTS frame");
  return s;
}

// Rebuilds packets from Ogg pages: a packet may span segments and pages, so bytes collect in
// `partial` until a segment ends it. Only pages with the first page's serial number are used, and
// the two header packets are taken off at the end.
base::Result<OggOpus> SplitOggOpus(Bytes d) {
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint8_t> partial;
  bool open = false;  // `partial` continues on the next page
  std::optional<std::uint32_t> serial;
  std::size_t pos = 0;
  while (pos < d.size()) {
    if (d.size() - pos < 27) return base::Fail("Ogg page header cut short at byte " + std::to_string(pos));
    const Bytes h = d.subspan(pos);
    if (h[0] != 'O' || h[1] != 'g' || h[2] != 'g' || h[3] != 'S' || h[4] != 0) {
      return base::Fail("no Ogg page at byte " + std::to_string(pos));
    }
    const bool continued = (h[5] & 1) != 0;
    const std::uint32_t pageSerial = le32(h, 14);
    const std::size_t segments = h[26];
    // The segment table must be complete before its entries are added up, and the body must be
    // complete before it is copied; hence two checks in this order.
    if (h.size() < 27 + segments) return base::Fail("Ogg segment table cut short at byte " + std::to_string(pos));
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += h[27 + i];
    if (h.size() - 27 - segments < body) return base::Fail("Ogg page body cut short at byte " + std::to_string(pos));
    // The position moves past the whole page before the serial number is compared, so that
    // `continue` skips a foreign page instead of reading it again.
    pos += 27 + segments + body;
    if (!serial) serial = pageSerial;
    // Other logical streams multiplexed in are none of the camera's business.
    if (pageSerial != *serial) continue;
    // The page's continued flag must agree with how the previous page of this stream ended.
    // Otherwise a page is lost and two unrelated packet halves would be joined.
    if (continued != open) return base::Fail("Ogg packet continuation breaks at byte " + std::to_string(pos));
    std::size_t at = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) {
      // A packet of 600 bytes has the segment lengths 255, 255, 90. One of 510 bytes has 255, 255,
      // 0, where the zero adds nothing but still ends the packet.
      const std::size_t len = h[27 + i];
      partial.insert(partial.end(), h.begin() + static_cast<std::ptrdiff_t>(at),
                     h.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
      // A lacing value of 255 means the packet goes on (RFC 3533 §5).
      if (len < 255) {
        packets.push_back(std::move(partial));
        // A moved-from vector has no promised content, so it is cleared before the next packet
        // collects in it.
        partial.clear();
      }
    }
    open = segments > 0 && h[27 + segments - 1] == 255;
  }
  if (open) return base::Fail("Ogg stream ends inside a packet");
  auto starts = [](const std::vector<std::uint8_t>& p, std::string_view magic) {
    return p.size() >= magic.size() && std::equal(magic.begin(), magic.end(), p.begin());
  };
  // Two header packets and at least one of sound are required, which is what lets LoadAudio call
  // front(). The 19-byte minimum covers the fixed OpusHead fields read below.
  if (packets.size() < 3 || !starts(packets[0], "OpusHead") || packets[0].size() < 19 || !starts(packets[1], "OpusTags")) {
    return base::Fail("no Ogg Opus stream with audio");
  }
  OggOpus o;
  o.channels = packets[0][9];
  o.preSkip = static_cast<std::uint16_t>(packets[0][10] | packets[0][11] << 8);
  o.packets.assign(std::make_move_iterator(packets.begin() + 2), std::make_move_iterator(packets.end()));
  return o;
}

// The top five bits of the first byte select the frame length and the low two the frame count. For
// 0xfc that is configuration 31 and code 0: one frame of 960 samples, or 20 ms.
std::uint32_t OpusPacketSamples(Bytes p) {
  if (p.empty()) return 0;
  const unsigned config = p[0] >> 3;
  static constexpr std::uint32_t kSilk[4] = {480, 960, 1920, 2880}, kHybrid[2] = {480, 960},
                                 kCelt[4] = {120, 240, 480, 960};
  const std::uint32_t frame = config < 12 ? kSilk[config % 4] : config < 16 ? kHybrid[config % 2] : kCelt[config % 4];
  std::uint32_t count = 1;
  switch (p[0] & 3) {
    case 0: break;
    case 1:
    case 2: count = 2; break;
    default:
      if (p.size() < 2) return 0;
      // A count of zero makes the total zero, which callers already treat as malformed.
      count = p[1] & 0x3f;
  }
  const std::uint32_t total = frame * count;
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet may last.
  return total > 5760 ? 0 : total;
}

std::vector<std::uint8_t> AudioSpecificConfig(std::uint8_t objectType, std::uint8_t freqIndex, std::uint8_t channels) {
  BitWriter w;
  putASC(w, objectType, freqIndex, channels);
  return w.Take();
}

// 15 bits come before the AudioSpecificConfig and 13 after it, 44 in all, so the result is 6 bytes
// with four zero bits at the end. Object type 2, index 4 and 2 channels give 40 00 24 20 3f c0.
std::vector<std::uint8_t> StreamMuxConfig(std::uint8_t objectType, std::uint8_t freqIndex, std::uint8_t channels) {
  BitWriter w;
  w.Put(0, 1);  // audioMuxVersion
  w.Put(1, 1);  // allStreamsSameTimeFraming
  w.Put(0, 6);  // numSubFrames - 1
  w.Put(0, 4);  // numProgram - 1
  w.Put(0, 3);  // numLayer - 1
  putASC(w, objectType, freqIndex, channels);
  w.Put(0, 3);     // frameLengthType: payload lengths are given per element
  w.Put(0xff, 8);  // latmBufferFullness
  w.Put(0, 1);     // otherDataPresent
  w.Put(0, 1);     // crcCheckPresent
  return w.Take();
}

std::string Hex(Bytes in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : in) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The first two bytes say that 16 bits of unit headers follow; the next two hold the size and a
// zero index. A unit of 300 bytes gives 00 10 09 60. Sizes must stay below 8192, which holds for
// units from SplitADTS as their frame length has 13 bits.
std::vector<std::uint8_t> AacHbrPayload(Bytes au) {
  const auto size = static_cast<std::uint32_t>(au.size());
  // Sized once: growing a four-byte vector by insert trips GCC 12's
  // array-bounds analysis at -O3.
  std::vector<std::uint8_t> p(4 + au.size());
  p[0] = 0x00;
  p[1] = 0x10;
  p[2] = static_cast<std::uint8_t>(size >> 5);
  p[3] = static_cast<std::uint8_t>((size & 0x1f) << 3);
  std::copy(au.begin(), au.end(), p.begin() + 4);
  return p;
}

// The size is written as a run of 255s and a remainder: 300 becomes 255, 45. An exact multiple
// still needs its final zero, so 255 becomes 255, 0.
std::vector<std::uint8_t> LatmPayload(Bytes au) {
  std::vector<std::uint8_t> p;
  std::size_t n = au.size();
  for (; n >= 255; n -= 255) p.push_back(255);
  p.push_back(static_cast<std::uint8_t>(n));
  p.insert(p.end(), au.begin(), au.end());
  return p;
}

// Once the file is open `out` is reset, and a later failure can leave it partly filled. Its
// content counts only when the returned status is success.
base::Status LoadAudio(const std::string& path, AudioCodec codec, std::uint32_t rate, AudioClip& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot open sound file " + path);
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  out = AudioClip{};
  out.codec = codec;
  switch (codec) {
    case AudioCodec::kAAC: {
      auto s = SplitADTS(data);
      if (!s) return base::Fail(path + ": " + s.error().Message());
      if (rate != 0 && rate != s->rate) {
        return base::Fail(path + " holds AAC at " + std::to_string(s->rate) + " Hz, not " + std::to_string(rate));
      }
      out.rate = s->rate;
      out.channels = s->channels;
      out.objectType = s->objectType;
      out.freqIndex = s->freqIndex;
      // AAC frames are 1024 samples long here, in step with the zero bits putASC writes for the
      // frame length.
      out.frameSamples = 1024;
      out.frames = std::move(s->frames);
      break;
    }
    case AudioCodec::kPCMA:
    case AudioCodec::kPCMU:
      if (data.empty()) return base::Fail("sound file " + path + " is empty");
      out.rate = rate != 0 ? rate : 8000;
      // 20 ms a packet, the usual G.711 packet time (RFC 3551 §4.5).
      out.frameSamples = out.rate / 50;
      // A rate under 50 Hz would give packets without samples, and later a division by zero in
      // AudioFrameAt.
      if (out.frameSamples == 0) return base::Fail("G.711 rate " + std::to_string(out.rate) + " too low");
      out.samples = data;
      break;
    case AudioCodec::kOpus: {
      auto o = SplitOggOpus(data);
      if (!o) return base::Fail(path + ": " + o.error().Message());
      // RFC 7587 §4.1: Opus always runs a 48 kHz RTP clock.
      if (rate != 0 && rate != 48000) return base::Fail("Opus is sent at 48000 Hz, not " + std::to_string(rate));
      out.rate = 48000;
      out.channels = o->channels;
      // The first packet's duration stands for all of them. It must be read before the packets are
      // moved into the clip below.
      out.frameSamples = OpusPacketSamples(o->packets.front());
      if (out.frameSamples == 0) return base::Fail(path + ": first Opus packet is malformed");
      out.frames = std::move(o->packets);
      break;
    }
    case AudioCodec::kNone: return base::Fail("no sound codec");
  }
  return {};
}

std::vector<std::uint8_t> AudioFrameAt(const AudioClip& clip, std::uint64_t k, std::uint64_t loopSamples,
                                       int driftPPM) {
  const std::uint64_t d = clip.frameSamples;
  const bool g711 = clip.codec == AudioCodec::kPCMA || clip.codec == AudioCodec::kPCMU;
  // Without a picture loop the sound repeats after its own length.
  if (loopSamples == 0) loopSamples = g711 ? clip.samples.size() : clip.frames.size() * d;
  if (d == 0 || loopSamples == 0) return {};
  // A sample counted on the drifting clock was captured where the file
  // has this one.
  const auto inFile = [driftPPM](std::uint64_t sample) {
    // With a drift of 100, sample 1000100 of the camera's clock maps to sample 1000000 of the
    // file. The drift must stay above minus one million, or the divisor is no longer positive.
    return sample * 1'000'000 / static_cast<std::uint64_t>(1'000'000 + driftPPM);
  };
  const std::uint64_t at = inFile(k * d) % loopSamples;
  if (g711) {
    // Past the end of a short file: silence (RFC 3551 §4.5.14 code words).
    const std::uint8_t silence = clip.codec == AudioCodec::kPCMA ? 0xd5 : 0xff;
    std::vector<std::uint8_t> out(d, silence);
    for (std::uint64_t i = 0; i < d; ++i) {
      // Each sample is mapped by itself, so a packet can run across the end of the loop and a
      // drifting clock repeats or skips single samples.
      const std::uint64_t s = inFile(k * d + i) % loopSamples;
      if (s < clip.samples.size()) out[i] = clip.samples[s];
    }
    return out;
  }
  // The frame nearest the place, so a packet time that does not divide
  // the loop costs at most half a frame, never a drift.
  const std::uint64_t j = (at + d / 2) / d % clip.frames.size();
  return clip.frames[j];
}

}  // namespace vistrel::testcam
