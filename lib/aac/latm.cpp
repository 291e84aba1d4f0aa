#include "lib/aac/latm.h"

#include <charconv>

#include <fmt/format.h>

#include "lib/aac/errors.h"
#include "lib/base/strings.h"

namespace vistrel::aac {
namespace {

template <class T>
bool parseUint(std::string_view s, T& out) {
  s = base::Trim(s);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Past the backward-compatible sync extension(s) of an AudioSpecificConfig
// (ISO/IEC 14496-3 Table 1.15), starting at the SBR sync word.
void SkipSyncExtension(BitReader& r) {
  r.SkipBits(11);  // 0x2b7
  unsigned type = r.ReadBits(5);
  if (type == 31) type = 32 + r.ReadBits(6);
  if (type != 5 || !r.ReadFlag()) return;  // sbrPresentFlag
  if (r.ReadBits(4) == 0xf) r.SkipBits(24);  // extensionSamplingFrequency
  if (r.BitsLeft() >= 12) {
    BitReader ps = r;
    if (ps.ReadBits(11) == 0x548) r.SkipBits(12);  // psPresentFlag
  }
}

base::Error lost() { return base::WithDetail<FragmentLost>("AAC frames lost: part of an audioMuxElement is missing"); }

}  // namespace

base::Result<StreamMuxConfig> ParseStreamMuxConfig(std::span<const std::uint8_t> bytes) {
  StreamMuxConfig c;
  BitReader r(bytes);
  auto truncated = [] { return base::Fail(MalformedError("StreamMuxConfig ends early")); };
  if (r.ReadFlag()) return base::Fail(UnsupportedError("LATM audioMuxVersion 1"));
  const bool sameTimeFraming = r.ReadFlag();
  c.SubFrames = r.ReadBits(6) + 1;
  const unsigned programs = r.ReadBits(4) + 1;
  const unsigned layers = r.ReadBits(3) + 1;
  if (r.Failed()) return truncated();
  if (programs != 1 || layers != 1) {
    return base::Fail(UnsupportedError(fmt::format("LATM with {} programs of {} layers", programs, layers)));
  }
  // With one stream, framing alike only changes how lengths are written:
  // chunked lengths are not read here.
  if (!sameTimeFraming) return base::Fail(UnsupportedError("LATM with streams framed apart"));
  // The first layer of the first program always has its configuration,
  // without a length: it ends where its last field does.
  const std::size_t from = r.Position();
  auto asc = ReadAudioSpecificConfig(r);
  if (!asc) return base::FailWrap("StreamMuxConfig", asc.error());
  c.Config = *asc;
  // An encoder that signals SBR backward-compatibly (or its absence, as
  // GStreamer's do) puts the sync extension right after the configuration,
  // where version 0 has no length to bound it. Read as frame-length fields
  // it would be type 2, which is refused anyway, so its sync word decides.
  if (!c.Config.SBR) {
    if (BitReader ext = r; ext.ReadBits(11) == 0x2b7 && !ext.Failed()) {
      SkipSyncExtension(r);
      if (r.Failed()) return truncated();
      auto whole = ParseAudioSpecificConfig(CopyBits(bytes, from, r.Position()));
      if (!whole) return base::FailWrap("StreamMuxConfig", whole.error());
      c.Config = *whole;
    }
  }
  c.ConfigBytes = CopyBits(bytes, from, r.Position());
  // GStreamer's payloader ends the description with the configuration,
  // padded to the byte: nothing but zeros too short for the fields below
  // means their defaults (lengths in the payload, no other data, no CRC).
  if (r.BitsLeft() < 13) {
    BitReader rest = r;
    if (rest.ReadBits(static_cast<unsigned>(rest.BitsLeft())) == 0) return c;
  }
  const unsigned frameLengthType = r.ReadBits(3);
  if (r.Failed()) return truncated();
  if (frameLengthType != 0) return base::Fail(UnsupportedError(fmt::format("LATM frameLengthType {}", frameLengthType)));
  r.SkipBits(8);  // latmBufferFullness
  if (r.ReadFlag()) {
    // otherDataLenBits, eight bits at a time while the escape is set.
    bool more = true;
    for (int i = 0; more && i < 8 && !r.Failed(); ++i) {
      more = r.ReadFlag();
      c.OtherDataBits = c.OtherDataBits << 8 | r.ReadBits(8);
    }
    if (more && !r.Failed()) return base::Fail(MalformedError("LATM otherDataLenBits too long"));
  }
  if (r.ReadFlag()) r.SkipBits(8);  // crcCheckSum
  if (r.Failed()) return truncated();
  return c;
}

base::Result<LATMFormat> ParseLATMFormat(FormatParameters fmtp, std::uint32_t clockRate) {
  LATMFormat f;
  std::optional<std::string_view> config;
  std::optional<unsigned> cpresent;
  for (const auto& param : fmtp) {
    const std::string_view key = param.first, value = param.second;
    unsigned v = 0;
    auto number = [&]() -> base::Status {
      if (!parseUint(value, v)) return base::Fail(MalformedError(fmt::format("invalid {} ({})", key, value)));
      return {};
    };
    if (base::EqualFold(key, "config")) {
      config = value;
    } else if (base::EqualFold(key, "cpresent")) {
      if (auto st = number(); !st) return base::Fail(st.error());
      cpresent = v;
    } else if (base::EqualFold(key, "object")) {
      if (auto st = number(); !st) return base::Fail(st.error());
      f.Object = int(v);
    } else if (base::EqualFold(key, "bitrate")) {
      if (auto st = number(); !st) return base::Fail(st.error());
      f.Bitrate = v;
    } else if (base::EqualFold(key, "profile-level-id")) {
      if (auto st = number(); !st) return base::Fail(st.error());
      f.ProfileLevelID = int(v);
    }
  }
  // RFC 6416 §7.1: cpresent defaults to 1, a configuration in every
  // element. A camera that gives the config but leaves cpresent out means
  // it out of band, and its elements parse only that way.
  if (!config || cpresent.value_or(0) != 0) return base::Fail(UnsupportedError("MP4A-LATM with in-band configuration"));
  auto bytes = ParseHex(*config);
  if (!bytes) return base::Fail(MalformedError("MP4A-LATM config: " + bytes.error().Message()));
  auto mux = ParseStreamMuxConfig(*bytes);
  if (!mux) return base::FailWrap("MP4A-LATM config", mux.error());
  f.Mux = std::move(*mux);
  const std::uint64_t clock = clockRate != 0 ? clockRate : f.Mux.Config.SampleRate;
  f.FrameDuration = std::uint32_t(std::uint64_t(f.Mux.Config.FrameSamples()) * clock / f.Mux.Config.SampleRate);
  if (f.FrameDuration == 0) return base::Fail(MalformedError("MP4A-LATM frame lasts no RTP tick"));
  return f;
}

LATMDepacketizer::LATMDepacketizer(LATMFormat format) : format_(std::move(format)) {}

base::Status LATMDepacketizer::Decode(const Packet& pkt, const Emit& emit) {
  base::Status status;
  // RFC 6416 §6.1: an element split over packets keeps one timestamp and
  // has the marker on its last packet; a gap loses the whole element.
  if (element_.Broken(pkt)) status = base::Fail(lost());
  auto first = [&](base::Status st) { return status ? st : status; };
  if (!element_.open) {
    // Whole elements are read in place.
    if (pkt.Marker) return first(emitElements(pkt.Payload, pkt.Timestamp, emit));
    if (pkt.Payload.size() > kMaxFrameBytes) return first(base::Fail(MalformedError("LATM element too large")));
    pending_.assign(pkt.Payload.begin(), pkt.Payload.end());
    element_.Open(pkt.Timestamp);
    return status;
  }
  if (pending_.size() + pkt.Payload.size() > kMaxFrameBytes) {
    element_.open = false;
    return base::Fail(MalformedError("LATM element too large"));
  }
  pending_.insert(pending_.end(), pkt.Payload.begin(), pkt.Payload.end());
  if (!pkt.Marker) return status;
  element_.open = false;
  return emitElements(pending_, element_.timestamp, emit);
}

base::Status LATMDepacketizer::emitElements(std::span<const std::uint8_t> bytes, std::uint32_t timestamp,
                                            const Emit& emit) {
  // AudioMuxElement(0) with one layer is byte-aligned throughout: for each
  // frame its PayloadLengthInfo (bytes summed while they are 255), then its
  // bytes; other data and alignment close the element. All of it is
  // checked before the first frame leaves.
  frames_.clear();
  const std::size_t otherBytes = (format_.Mux.OtherDataBits + 7) / 8;
  std::size_t pos = 0;
  if (bytes.empty()) return base::Fail(MalformedError("empty LATM payload"));
  while (pos < bytes.size()) {
    for (unsigned i = 0; i < format_.Mux.SubFrames; ++i) {
      std::size_t len = 0;
      std::uint8_t b = 0;
      do {
        if (pos >= bytes.size()) return base::Fail(MalformedError("LATM frame length past the payload's end"));
        b = bytes[pos++];
        len += b;
      } while (b == 255);
      if (len == 0 || len > bytes.size() - pos) {
        return base::Fail(MalformedError(fmt::format("LATM frame of {} bytes, {} left", len, bytes.size() - pos)));
      }
      frames_.emplace_back(pos, len);
      pos += len;
    }
    if (otherBytes > bytes.size() - pos) return base::Fail(MalformedError("LATM other data past the payload's end"));
    pos += otherBytes;
  }
  std::uint32_t ts = timestamp;
  for (const auto& [offset, size] : frames_) {
    emit(Frame{bytes.subspan(offset, size), ts});
    ts += format_.FrameDuration;
  }
  return {};
}

}  // namespace vistrel::aac
