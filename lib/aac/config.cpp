/*
 * Turns the bits of an AudioSpecificConfig into object type, rate and channel fields, and builds
 * such bits for plain AAC-LC. ParseAudioSpecificConfig runs ReadAudioSpecificConfig first and
 * then, unless SBR was already signalled, looks for sync extensions in the bits left over.
 * Truncation shows in the reader's Failed flag, which is tested after groups of reads rather than
 * after each one.
 */
#include "lib/aac/config.h"

#include <array>

#include <fmt/format.h>

#include "lib/aac/errors.h"

namespace vistrel::aac {
namespace {

// ISO/IEC 14496-3 Table 1.18; indexes 13 and 14 are reserved, 15 escapes to
// an explicit 24-bit rate.
constexpr std::array<std::uint32_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                  22050, 16000, 12000, 11025, 8000,  7350};
constexpr unsigned kExplicitRate = 15;

int readObjectType(BitReader& r) {
  int t = int(r.ReadBits(5));
  // Five bits reach type 30; 31 escapes to six more, so 31 followed by 10 gives type 42.
  if (t == 31) t = 32 + int(r.ReadBits(6));
  return t;
}

base::Result<std::uint32_t> readRate(BitReader& r) {
  const unsigned index = r.ReadBits(4);
  if (index == kExplicitRate) return r.ReadBits(24);
  if (index >= kRates.size()) return base::Fail(MalformedError(fmt::format("reserved sampling frequency index {}", index)));
  return kRates[index];
}

bool isAACCore(int t) { return t >= kAACMain && t <= kAACLTP; }

// The two trailing extensions of Table 1.15 that announce SBR and PS to a
// decoder which knows them, while an older one reads plain AAC.
void readSyncExtensions(BitReader& r, AudioSpecificConfig& c) {
  // 16 bits are the sync word's 11 and the 5 of an object type. A mismatch still consumes bits,
  // which is harmless because the caller reads nothing afterwards.
  if (r.BitsLeft() < 16 || r.ReadBits(11) != 0x2b7) return;
  if (readObjectType(r) != kSBR) return;
  if (!r.ReadFlag()) return;
  auto rate = readRate(r);
  // Nothing is stored until the rate has been read whole, so a cut-off extension leaves plain AAC
  // instead of failing the configuration.
  if (r.Failed() || !rate) return;
  c.SBR = true;
  c.ExtensionSampleRate = *rate;
  if (r.BitsLeft() >= 12 && r.ReadBits(11) == 0x548) c.PS = r.ReadFlag() && !r.Failed();
}

}  // namespace

std::string AudioSpecificConfig::Codec() const { return fmt::format("mp4a.40.{}", SignalledObjectType); }

base::Result<AudioSpecificConfig> ReadAudioSpecificConfig(BitReader& r) {
  AudioSpecificConfig c;
  auto truncated = [] { return base::Fail(MalformedError("AudioSpecificConfig ends early")); };
  c.SignalledObjectType = c.ObjectType = readObjectType(r);
  auto rate = readRate(r);
  if (!rate) return base::Fail(rate.error());
  c.SampleRate = *rate;
  c.ChannelConfiguration = int(r.ReadBits(4));
  // The core rate comes first, then the output rate, then the core type: 5, 24000, stereo, 48000,
  // 2 gives SampleRate 24000, ExtensionSampleRate 48000 and ObjectType 2, while Codec() still says
  // mp4a.40.5.
  if (c.ObjectType == kSBR || c.ObjectType == kPS) {
    c.SBR = true;
    c.PS = c.ObjectType == kPS;
    auto ext = readRate(r);
    if (!ext) return base::Fail(ext.error());
    c.ExtensionSampleRate = *ext;
    c.ObjectType = readObjectType(r);
  }
  // Tested before the type, so that short input is reported as Malformed and not as an unsupported
  // type.
  if (r.Failed()) return truncated();
  if (!isAACCore(c.ObjectType)) return base::Fail(UnsupportedError(fmt::format("audio object type {}", c.ObjectType)));
  // Only an explicit 24-bit rate can be 0. ParseLATMFormat divides by this value, so it must not
  // get through.
  if (c.SampleRate == 0) return base::Fail(MalformedError("sampling frequency 0"));
  // Table 1.19: 7 is 7.1, 8 and above are reserved here; 0 defers to a
  // program_config_element, which no camera sends.
  if (c.ChannelConfiguration == 0 || c.ChannelConfiguration > 7) {
    return base::Fail(UnsupportedError(fmt::format("channel configuration {}", c.ChannelConfiguration)));
  }
  c.Channels = c.ChannelConfiguration == 7 ? 8 : c.ChannelConfiguration;
  // GASpecificConfig (§4.4.1).
  c.FrameLength960 = r.ReadFlag();
  if (r.ReadFlag()) r.SkipBits(14);  // dependsOnCoreCoder: coreCoderDelay
  const bool extensionFlag = r.ReadFlag();
  if (extensionFlag) r.SkipBits(1);  // extensionFlag3; the AAC types have no fields before it
  if (r.Failed()) return truncated();
  return c;
}

base::Result<AudioSpecificConfig> ParseAudioSpecificConfig(std::span<const std::uint8_t> bytes) {
  BitReader r(bytes);
  auto c = ReadAudioSpecificConfig(r);
  if (!c) return c;
  if (!c->SBR) readSyncExtensions(r, *c);
  return c;
}

base::Result<std::vector<std::uint8_t>> BuildAudioSpecificConfig(std::uint32_t sampleRate, int channels) {
  // The explicit rate field has 24 bits; a larger value would lose its top bits.
  if (sampleRate == 0 || sampleRate >= (1u << 24)) {
    return base::Fail(fmt::format("no AudioSpecificConfig for a rate of {} Hz", sampleRate));
  }
  int config = channels;
  // Configuration 7 stands for eight channels, so a count of 7 has no code and is refused.
  if (channels == 8) config = 7;
  else if (channels < 1 || channels > 6) return base::Fail(fmt::format("no AudioSpecificConfig for {} channels", channels));
  BitWriter w;
  w.WriteBits(kAACLC, 5);
  unsigned index = kExplicitRate;
  for (unsigned i = 0; i < kRates.size(); ++i) {
    if (kRates[i] == sampleRate) index = i;
  }
  // 44100 Hz stereo writes 00010 0100 0010 000, the bytes 12 10; a rate outside the table takes 40
  // bits, five bytes.
  w.WriteBits(index, 4);
  if (index == kExplicitRate) w.WriteBits(sampleRate, 24);
  w.WriteBits(unsigned(config), 4);
  w.WriteBits(0, 3);  // 1024-sample frames, no core coder, no extension
  return std::move(w).Finish();
}

base::Result<std::vector<std::uint8_t>> ParseHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return base::Fail(fmt::format("odd number of hex digits ({})", hex.size()));
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  // The even length checked above keeps i + 1 in range; empty text gives an empty vector, not an
  // error.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(fmt::format("invalid hex digit at {}", hi < 0 ? i : i + 1));
    out.push_back(std::uint8_t(hi << 4 | lo));
  }
  return out;
}

}  // namespace vistrel::aac
