/*
 * Sorts NAL units into the roles the segmenter acts on, and turns parameter sets into the video's
 * format and its sample entry. Each public function picks the H.264 or H.265 path from the codec
 * it is given and keeps no state between calls. Classification looks at one unit at a time, so
 * what depends on its neighbours, such as whether a leading picture is really dropped, is left to
 * the caller. Parse and build errors are passed on unchanged.
 */
#include "lib/hlsmux/video_format.h"

#include "lib/h264/nal.h"
#include "lib/h265/nal.h"
#include "lib/h265/sps.h"

namespace vistrel::hlsmux {
namespace {

// Types not named here, SEI for one, keep the default role and go into the sample as they are.
// Only an IDR is a sync picture, so the open GOP, broken link and leading picture flags stay false
// for H.264.
UnitRole classifyH264(std::span<const std::uint8_t> nalu) {
  UnitRole role;
  switch (h264::TypeOf(nalu)) {
    // A delimiter says nothing a sample's boundaries do not.
    case h264::NALUType::AccessUnitDelimiter:
      role.kind = UnitRole::Kind::Drop;
      break;
    case h264::NALUType::SPS:
      role.kind = UnitRole::Kind::ParameterSet;
      role.slot = kSPSSlot;
      break;
    case h264::NALUType::PPS:
      role.kind = UnitRole::Kind::ParameterSet;
      role.slot = kPPSSlot;
      break;
    case h264::NALUType::IDR:
      role.kind = UnitRole::Kind::Picture;
      role.sync = true;
      break;
    case h264::NALUType::NonIDR:
      role.kind = UnitRole::Kind::Picture;
      break;
    default:
      break;
  }
  return role;
}

UnitRole classifyH265(std::span<const std::uint8_t> nalu) {
  UnitRole role;
  const auto header = h265::ReadHeader(nalu);
  // The sample entry describes the base layer alone, and a unit whose
  // header is broken cannot be placed at all.
  if (!header || header->LayerID != 0) {
    role.kind = UnitRole::Kind::Drop;
    return role;
  }
  const auto type = header->Type;
  const auto value = static_cast<std::uint8_t>(type);
  switch (type) {
    case h265::NALUType::VPS:
      role.kind = UnitRole::Kind::ParameterSet;
      role.slot = kVPSSlot;
      return role;
    case h265::NALUType::SPS:
      role.kind = UnitRole::Kind::ParameterSet;
      role.slot = kSPSSlot;
      return role;
    case h265::NALUType::PPS:
      role.kind = UnitRole::Kind::ParameterSet;
      role.slot = kPPSSlot;
      return role;
    case h265::NALUType::AccessUnitDelimiter:
      role.kind = UnitRole::Kind::Drop;
      return role;
    default:
      break;
  }
  // What is neither a slice nor handled above, such as SEI, stays in the sample.
  if (!h265::IsVCL(type)) return role;
  // H.265 §7.4.2.2: decoders discard units of reserved types (10..15 and
  // 22..31 among slices), so no sample need carry them.
  if ((value >= 10 && value <= 15) || value >= 22) {
    role.kind = UnitRole::Kind::Drop;
    return role;
  }
  role.kind = UnitRole::Kind::Picture;
  role.sync = h265::IsIRAP(type);
  role.brokenLink = h265::IsBLA(type);
  // After a CRA the RASL pictures decode if decoding began earlier; after a BLA they never do,
  // hence two separate flags.
  role.openGOP = type == h265::NALUType::Cra;
  role.skippedLeading = h265::IsRASL(type);
  return role;
}

std::optional<double> h265FrameRate(const h265::SPS& sps) {
  // H.265 §E.3.1: one clock tick per picture, unlike H.264's field ticks.
  if (!sps.TimingInfoPresent || sps.NumUnitsInTick == 0 || sps.TimeScale == 0) return std::nullopt;
  // The cast keeps the fraction: 30000 / 1001 gives about 29.97, where integer division would give
  // 29.
  return static_cast<double>(sps.TimeScale) / sps.NumUnitsInTick;
}

}  // namespace

VideoFormat::VideoFormat(const h264::SPS& sps)
    : codec(sps.Codec()), width(sps.width), height(sps.height), frameRate(sps.FrameRate()),
      reorderDepth(sps.ReorderDepth()) {}

UnitRole Classify(VideoCodec codec, std::span<const std::uint8_t> nalu) {
  return codec == VideoCodec::H265 ? classifyH265(nalu) : classifyH264(nalu);
}

bool SamplesKeepParameterSets(VideoCodec codec) { return codec == VideoCodec::H264; }

bool WorthNoting(VideoCodec codec, const ParamSetViews& sets) {
  // A VPS alone never counts, and H.264 needs its PPS as well as its SPS.
  return !sets[kSPSSlot].empty() && (codec == VideoCodec::H265 || !sets[kPPSSlot].empty());
}

base::Result<VideoFormat> DescribeVideo(VideoCodec codec, const ParamSets& sets) {
  if (codec == VideoCodec::H264) {
    auto sps = h264::ParseSPS(sets[kSPSSlot]);
    if (!sps) return tl::unexpected(sps.error());
    return VideoFormat(*sps);
  }
  // Only the SPS is read, so a missing VPS or PPS goes unnoticed here and first matters in
  // VideoEntry.
  auto sps = h265::ParseSPS(sets[kSPSSlot]);
  if (!sps) return tl::unexpected(sps.error());
  VideoFormat f;
  f.codec = sps->Codec();
  f.width = sps->Width;
  f.height = sps->Height;
  f.frameRate = h265FrameRate(*sps);
  f.reorderDepth = sps->MaxNumReorderPics;
  return f;
}

base::Result<VisualEntry> VideoEntry(VideoCodec codec, const ParamSets& sets) {
  if (codec == VideoCodec::H264) {
    auto track = H264Track(kTrackID, sets[kSPSSlot], sets[kPPSSlot]);
    if (!track) return tl::unexpected(track.error());
    // The track is built just for its sample entry, which is moved out; the rest is discarded.
    return std::get<VisualEntry>(std::move(track->entry));
  }
  auto track = H265Track(kTrackID, sets[kVPSSlot], sets[kSPSSlot], sets[kPPSSlot]);
  if (!track) return tl::unexpected(track.error());
  return std::get<VisualEntry>(std::move(track->entry));
}

}  // namespace vistrel::hlsmux
