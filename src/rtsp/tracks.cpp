/*
 * Picks at most one video and one audio format from a session description, in two separate passes
 * over its medias. The video pass stops at the first H.264 and remembers the first H.265 on the
 * way as a fallback. The audio pass takes the first format that is both supported and readable by
 * describe, which also builds the sound's description and unpacking parameters; otherwise the
 * reason for the first audio media's refusal is kept.
 */
#include "src/rtsp/tracks.h"

#include <fmt/format.h>

namespace vistrel::rtsp {
namespace {

base::Result<ChosenAudio> describe(const rtspclient::Media& m, const rtspclient::Format& f,
                                   const aac::AudioFormat& classified) {
  auto d = std::make_shared<AudioFormat>();
  d->Codec = classified.Codec;
  d->Name = classified.Name;
  d->ClockRate = classified.ClockRate;
  d->SampleRate = classified.ClockRate;
  d->Channels = classified.Channels;
  AudioPacking packing;
  // The AAC config overrides the rtpmap for the sound but not for the timestamps: an output rate
  // of 48000 beside a clock of 24000 gives SampleRate 48000 and leaves ClockRate 24000. It has to
  // run before the parsed format is moved into `packing`.
  const auto setAAC = [&d](const aac::AudioSpecificConfig& c, std::vector<std::uint8_t> bytes) {
    d->AAC = c;
    d->Config = std::move(bytes);
    d->SampleRate = c.OutputSampleRate();
    d->Channels = unsigned(c.Channels);
  };
  if (classified.Codec == aac::AudioCodec::AACGeneric) {
    auto g = aac::ParseGenericFormat(f.FMTP, f.ClockRate);
    if (!g) return base::Fail(g.error());
    setAAC(g->Config, g->ConfigBytes);
    packing = std::move(*g);
  } else if (classified.Codec == aac::AudioCodec::AACLATM) {
    auto l = aac::ParseLATMFormat(f.FMTP, f.ClockRate);
    if (!l) return base::Fail(l.error());
    setAAC(l->Mux.Config, l->Mux.ConfigBytes);
    packing = std::move(*l);
  }
  // Only AAC can change anything here, as SampleRate otherwise still equals ClockRate.
  if (d->ClockRate == 0) d->ClockRate = d->SampleRate;
  return ChosenAudio{m, f, std::move(d), std::move(packing)};
}

}  // namespace

aac::RTPMap AudioRTPMap(const rtspclient::Format& f) {
  // Without an rtpmap a static payload type keeps its table's channels.
  return aac::RTPMap{f.PayloadType, f.EncodingName, f.ClockRate, f.HasRTPMap ? f.Channels : 0u, f.FMTP};
}

TrackChoice ChooseTracks(const rtspclient::SessionDescription& sdp, bool audio, bool h265) {
  TrackChoice c;
  std::optional<ChosenVideo> firstH265;
  for (const auto& media : sdp.Medias) {
    for (const auto& format : media.Formats) {
      if (format.Kind == rtspclient::Codec::H265) {
        c.H265 = true;
        if (!firstH265) firstH265 = ChosenVideo{media, format};
      }
      if (format.Kind == rtspclient::Codec::H264) {
        c.Video = ChosenVideo{media, format};
        break;
      }
    }
    // The inner break leaves only this media's formats; this one ends the search, so an H.265
    // listed after the first H.264 is not noted in `c.H265`.
    if (c.Video) break;
  }
  if (!c.Video && h265) c.Video = std::move(firstH265);
  if (!audio) return c;

  std::optional<std::string> firstLeftOut;
  for (const auto& media : sdp.Medias) {
    if (media.Type != "audio" || media.Formats.empty()) continue;
    std::optional<std::string> why;
    for (const auto& format : media.Formats) {
      // A zero from an rtpmap is refused here, while a format without an rtpmap goes on to
      // AudioRTPMap, where zero is allowed.
      if (format.HasRTPMap && format.Channels == 0) {
        if (!why) why = fmt::format("audio {} has no readable channel count", format.EncodingName);
        continue;
      }
      const auto classified = aac::ClassifyAudio(AudioRTPMap(format));
      if (!classified.Supported()) {
        if (!why) why = fmt::format("audio {} is not supported", classified.Name);
        continue;
      }
      auto chosen = describe(media, format, classified);
      if (!chosen) {
        if (!why) why = fmt::format("audio {} cannot be read: {}", classified.Name, chosen.error().Message());
        continue;
      }
      c.Audio = std::move(*chosen);
      return c;
    }
    // Each refused format leaves a reason and empty medias were skipped, so `why` is set here and
    // later medias cannot replace the first one's reason.
    if (!firstLeftOut) firstLeftOut = std::move(why);
  }
  c.AudioLeftOut = std::move(firstLeftOut);
  return c;
}

}  // namespace vistrel::rtsp
