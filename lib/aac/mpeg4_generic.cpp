#include "lib/aac/mpeg4_generic.h"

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

base::Error lost() { return base::WithDetail<FragmentLost>("AAC access unit lost: a fragment is missing"); }

}  // namespace

base::Result<GenericFormat> ParseGenericFormat(FormatParameters fmtp, std::uint32_t clockRate) {
  // The numeric parameters read; the rest (constantSize, maxDisplacement,
  // de-interleaveBufferSize, objectType) change nothing for AAC.
  enum Field { Size, Index, IndexDelta, CTS, DTS, RAP, StreamState, Auxiliary, StreamType, Profile, Duration, kFields };
  static constexpr std::string_view kNames[kFields] = {
      "sizelength",      "indexlength",           "indexdeltalength",        "ctsdeltalength",
      "dtsdeltalength",  "randomaccessindication", "streamstateindication",  "auxiliarydatasizelength",
      "streamtype",      "profile-level-id",       "constantduration"};
  std::optional<unsigned> n[kFields];
  std::optional<std::string_view> mode, config;
  for (const auto& [key, value] : fmtp) {
    if (base::EqualFold(key, "mode")) mode = value;
    if (base::EqualFold(key, "config")) config = value;
    for (int i = 0; i < kFields; ++i) {
      if (!base::EqualFold(key, kNames[i])) continue;
      unsigned v = 0;
      if (!parseUint(value, v)) return base::Fail(MalformedError(fmt::format("invalid {} ({})", key, value)));
      n[i] = v;
    }
  }
  // RFC 3640 §4.1: 5 is an audio stream; anything else is no sound.
  if (n[StreamType] && *n[StreamType] != 5) {
    return base::Fail(UnsupportedError(fmt::format("mpeg4-generic streamtype {}", *n[StreamType])));
  }

  GenericFormat f;
  // RFC 3640 §3.3.5 and §3.3.6 fix the field lengths of each AAC mode. A
  // camera that writes its own lengths is believed over the mode, since the
  // lengths are what its packets are built with.
  unsigned defaults[3] = {13, 3, 3};
  if (mode && base::EqualFold(*mode, "AAC-lbr")) {
    f.Mode = GenericFormat::AACMode::LowBitrate;
    defaults[0] = 6;
    defaults[1] = defaults[2] = 2;
  } else if (mode && !base::EqualFold(*mode, "AAC-hbr")) {
    return base::Fail(UnsupportedError(fmt::format("mpeg4-generic mode {}", *mode)));
  }
  f.SizeLength = n[Size].value_or(defaults[0]);
  f.IndexLength = n[Index].value_or(defaults[1]);
  f.IndexDeltaLength = n[IndexDelta].value_or(defaults[2]);
  f.CTSDeltaLength = n[CTS].value_or(0);
  f.DTSDeltaLength = n[DTS].value_or(0);
  f.RandomAccessIndication = n[RAP].value_or(0) != 0;
  f.StreamStateIndication = n[StreamState].value_or(0);
  f.AuxiliaryDataSizeLength = n[Auxiliary].value_or(0);
  if (n[Profile]) f.ProfileLevelID = int(*n[Profile]);
  const std::uint32_t constantDuration = n[Duration].value_or(0);
  for (unsigned len : {f.SizeLength, f.IndexLength, f.IndexDeltaLength, f.CTSDeltaLength, f.DTSDeltaLength,
                       f.StreamStateIndication, f.AuxiliaryDataSizeLength}) {
    if (len > 32) return base::Fail(MalformedError(fmt::format("mpeg4-generic field length {} over 32 bits", len)));
  }
  // Without AU sizes several units in a packet cannot be told apart; no
  // AAC mode leaves them out.
  if (f.SizeLength == 0) return base::Fail(UnsupportedError("mpeg4-generic without AU sizes"));

  if (!config) return base::Fail(MalformedError("mpeg4-generic without config"));
  auto bytes = ParseHex(*config);
  if (!bytes) return base::Fail(MalformedError("mpeg4-generic config: " + bytes.error().Message()));
  auto asc = ParseAudioSpecificConfig(*bytes);
  if (!asc) return base::FailWrap("mpeg4-generic config", asc.error());
  f.Config = *asc;
  f.ConfigBytes = std::move(*bytes);

  if (constantDuration != 0) {
    f.FrameDuration = constantDuration;
  } else {
    // The RTP clock is the core rate or, for HE-AAC, often the output
    // rate: a frame lasts its samples scaled to the clock.
    const std::uint64_t clock = clockRate != 0 ? clockRate : f.Config.SampleRate;
    f.FrameDuration = std::uint32_t(std::uint64_t(f.Config.FrameSamples()) * clock / f.Config.SampleRate);
  }
  if (f.FrameDuration == 0) return base::Fail(MalformedError("mpeg4-generic frame lasts no RTP tick"));
  return f;
}

GenericDepacketizer::GenericDepacketizer(GenericFormat format) : format_(std::move(format)) {}

base::Status GenericDepacketizer::readHeaders(std::span<const std::uint8_t> payload, std::size_t& dataStart) {
  // RFC 3640 §3.2.1: AU-headers-length counts bits, the section is padded
  // to whole bytes.
  if (payload.size() < 2) return base::Fail(MalformedError("mpeg4-generic packet shorter than AU-headers-length"));
  const std::size_t headerBits = std::size_t(payload[0]) << 8 | payload[1];
  const std::size_t headerBytes = (headerBits + 7) / 8;
  if (2 + headerBytes > payload.size()) {
    return base::Fail(MalformedError(fmt::format("AU-headers-length {} bits past the packet's end", headerBits)));
  }
  const auto& f = format_;
  BitReader r(payload.subspan(2, headerBytes));
  headers_.clear();
  std::uint32_t position = 0;
  while (r.Position() < headerBits) {
    Header h;
    h.Size = r.ReadBits(f.SizeLength);
    // §3.2.1.1: the first header has the AU-Index, a serial number that
    // places nothing within the packet; later ones step by delta + 1.
    if (headers_.empty()) {
      r.SkipBits(f.IndexLength);
    } else {
      position += r.ReadBits(f.IndexDeltaLength) + 1;
    }
    if (f.CTSDeltaLength && r.ReadFlag()) r.SkipBits(f.CTSDeltaLength);
    if (f.DTSDeltaLength && r.ReadFlag()) r.SkipBits(f.DTSDeltaLength);
    if (f.RandomAccessIndication) r.SkipBits(1);
    r.SkipBits(f.StreamStateIndication);
    if (r.Failed() || r.Position() > headerBits) {
      return base::Fail(MalformedError(fmt::format("AU-header runs past AU-headers-length {}", headerBits)));
    }
    h.Position = position;
    headers_.push_back(h);
  }
  if (headers_.empty()) return base::Fail(MalformedError("mpeg4-generic packet without AU-header"));
  std::size_t offset = 2 + headerBytes;
  if (f.AuxiliaryDataSizeLength) {
    // §3.2.2: auxiliary data is skipped; it is nothing a player uses.
    BitReader a(payload.subspan(offset));
    const std::size_t bits = f.AuxiliaryDataSizeLength + std::size_t(a.ReadBits(f.AuxiliaryDataSizeLength));
    if (a.Failed() || (bits + 7) / 8 > payload.size() - offset) {
      return base::Fail(MalformedError("auxiliary section past the packet's end"));
    }
    offset += (bits + 7) / 8;
  }
  dataStart = offset;
  return {};
}

base::Status GenericDepacketizer::Decode(const Packet& pkt, const Emit& emit) {
  base::Status status;
  // §3.2.3: fragments of one unit come in consecutive packets with one
  // timestamp; a gap or a new timestamp means part of it is gone.
  if (split_.Broken(pkt)) status = base::Fail(lost());
  // A loss is the first thing to report: what follows it is its effect.
  auto first = [&](base::Status st) { return status ? st : status; };

  std::size_t dataStart = 0;
  if (auto st = readHeaders(pkt.Payload, dataStart); !st) {
    split_.open = false;
    return first(st);
  }
  const auto data = pkt.Payload.subspan(dataStart);
  if (split_.open) return continueFragment(pkt, data, emit);

  // §3.2.3: a fragment's AU-size is that of the whole unit, so a lone
  // header larger than the data is the first fragment.
  if (headers_.size() == 1 && headers_[0].Size > data.size()) {
    if (pkt.Marker) {
      return first(base::Fail(MalformedError(fmt::format("AU-size {} past the packet's end", headers_[0].Size))));
    }
    if (headers_[0].Size > kMaxFrameBytes) {
      return first(base::Fail(MalformedError(fmt::format("AU-size {} too large", headers_[0].Size))));
    }
    fragment_.assign(data.begin(), data.end());
    fragmentSize_ = headers_[0].Size;
    split_.Open(pkt.Timestamp);
    return status;
  }
  std::size_t total = 0;
  for (const auto& h : headers_) {
    if (h.Size == 0) return first(base::Fail(MalformedError("AU-size 0")));
    total += h.Size;
  }
  if (total > data.size()) {
    return first(
        base::Fail(MalformedError(fmt::format("AU-sizes add up to {} bytes, the packet holds {}", total, data.size()))));
  }
  std::size_t offset = 0;
  for (const auto& h : headers_) {
    // §3.2.1: the RTP timestamp is that of the first unit; the others
    // follow by their place times the duration of one.
    emit(Frame{data.subspan(offset, h.Size), pkt.Timestamp + h.Position * format_.FrameDuration});
    offset += h.Size;
  }
  return status;
}

base::Status GenericDepacketizer::continueFragment(const Packet& pkt, std::span<const std::uint8_t> data,
                                                  const Emit& emit) {
  if (headers_.size() != 1 || headers_[0].Size != fragmentSize_ || fragment_.size() + data.size() > fragmentSize_) {
    split_.open = false;
    return base::Fail(MalformedError("mpeg4-generic fragment does not continue its access unit"));
  }
  fragment_.insert(fragment_.end(), data.begin(), data.end());
  if (fragment_.size() == fragmentSize_) {
    split_.open = false;
    emit(Frame{fragment_, split_.timestamp});
    return {};
  }
  if (pkt.Marker) {
    split_.open = false;
    return base::Fail(lost());
  }
  return {};
}

}  // namespace vistrel::aac
