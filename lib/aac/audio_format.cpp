#include "lib/aac/audio_format.h"

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace vistrel::aac {
namespace {

struct Static {
  std::uint8_t PayloadType;
  std::string_view Name;
  std::uint32_t ClockRate;
  unsigned Channels;
};

// RFC 3551 §6, Table 4: the audio payload types fixed without an rtpmap.
constexpr Static kStatic[] = {
    {0, "PCMU", 8000, 1},  {3, "GSM", 8000, 1},    {4, "G723", 8000, 1},     {5, "DVI4", 8000, 1},
    {6, "DVI4", 16000, 1}, {7, "LPC", 8000, 1},    {8, "PCMA", 8000, 1},     {9, "G722", 8000, 1},
    {10, "L16", 44100, 2}, {11, "L16", 44100, 1},  {12, "QCELP", 8000, 1},   {13, "CN", 8000, 1},
    {14, "MPA", 90000, 0}, {15, "G728", 8000, 1},  {16, "DVI4", 11025, 1},   {17, "DVI4", 22050, 1},
    {18, "G729", 8000, 1},
};

std::string_view param(FormatParameters fmtp, std::string_view key) {
  for (const auto& [k, v] : fmtp) {
    if (base::EqualFold(k, key)) return v;
  }
  return {};
}

}  // namespace

AudioFormat ClassifyAudio(const RTPMap& in) {
  AudioFormat out;
  std::string_view name = in.EncodingName;
  out.ClockRate = in.ClockRate;
  out.Channels = in.Channels;
  if (name.empty()) {
    for (const auto& s : kStatic) {
      if (s.PayloadType != in.PayloadType) continue;
      name = s.Name;
      if (out.ClockRate == 0) out.ClockRate = s.ClockRate;
      if (out.Channels == 0) out.Channels = s.Channels;
    }
  }
  if (name.empty()) {
    out.Name = fmt::format("payload type {}", in.PayloadType);
    return out;
  }
  // RFC 4566 §6: channels default to one when the rtpmap leaves them out.
  if (out.Channels == 0) out.Channels = 1;
  out.Name = out.Channels > 1 ? fmt::format("{}/{}/{}", name, out.ClockRate, out.Channels)
                              : fmt::format("{}/{}", name, out.ClockRate);
  if (out.ClockRate == 0) return out;

  if (base::EqualFold(name, "PCMA") || base::EqualFold(name, "PCMU")) {
    // G.711 is one byte per sample at any rate; cameras use 8 and 16 kHz.
    if (out.ClockRate <= 48000 && out.Channels <= 2) {
      out.Codec = base::EqualFold(name, "PCMA") ? AudioCodec::PCMA : AudioCodec::PCMU;
    }
  } else if (base::EqualFold(name, "mpeg4-generic")) {
    // RFC 3640 carries many kinds of stream under one name; only an audio
    // stream in an AAC mode is AAC.
    const auto mode = param(in.FMTP, "mode");
    const auto streamType = param(in.FMTP, "streamtype");
    const bool aacMode = mode.empty() || base::EqualFold(mode, "AAC-hbr") || base::EqualFold(mode, "AAC-lbr");
    if (aacMode && (streamType.empty() || streamType == "5")) {
      out.Codec = AudioCodec::AACGeneric;
    } else if (!aacMode) {
      out.Name += fmt::format(" (mode {})", mode);
    } else {
      out.Name += fmt::format(" (streamtype {})", streamType);
    }
  } else if (base::EqualFold(name, "MP4A-LATM")) {
    out.Codec = AudioCodec::AACLATM;
  } else if (base::EqualFold(name, "opus")) {
    // RFC 7587 §7: always 48000/2 in the rtpmap, whatever the stream holds.
    if (out.ClockRate == 48000) out.Codec = AudioCodec::Opus;
  }
  return out;
}

}  // namespace vistrel::aac
