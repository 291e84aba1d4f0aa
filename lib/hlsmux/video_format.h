#pragma once
// What the files and playlists say of a period's pictures whatever their
// codec, and the few rules in which the codecs differ: which NAL units are
// parameter sets, which pictures a segment may begin with, which units
// leave the samples. Everything else about segments is the same for both.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/h264/sps.h"
#include "lib/hlsmux/mp4.h"

namespace vistrel::hlsmux {

enum class VideoCodec : std::uint8_t { H264, H265 };

// The facts of a period's video that the playlists and the decode times
// need, read from its sequence parameter set.
struct VideoFormat {
  std::string codec;                    // its entry in the CODECS attribute
  std::uint32_t width = 0, height = 0;  // displayed pixels
  std::optional<double> frameRate;      // when the stream says
  // How many pictures may precede one in decode order and follow it in
  // output order.
  std::uint32_t reorderDepth = 0;

  VideoFormat() = default;
  // An H.264 SPS says all of it. Implicit, as an SPS is what described
  // H.264 periods before there were others.
  VideoFormat(const h264::SPS& sps);  // NOLINT(google-explicit-constructor)
};

// A period's parameter sets by role; H.264 has no VPS.
enum ParamSlot : std::size_t { kVPSSlot = 0, kSPSSlot = 1, kPPSSlot = 2 };
using ParamSets = std::array<std::vector<std::uint8_t>, 3>;
using ParamSetViews = std::array<std::span<const std::uint8_t>, 3>;

// What one NAL unit is to the segmenter.
struct UnitRole {
  enum class Kind : std::uint8_t {
    Keep,          // goes into the sample as it is
    Drop,          // left out of the sample and otherwise ignored
    ParameterSet,  // noted; in the sample only where the codec keeps them there
    Picture,       // a slice of the access unit's picture
  };
  Kind kind = Kind::Keep;
  ParamSlot slot = kSPSSlot;  // of a parameter set
  // Of a picture: decoding can start here, so a segment may begin with it.
  bool sync = false;
  // Of a sync picture: the leading pictures after it that reference
  // pictures before it are undecodable always (a broken link), or when
  // decoding starts here (an open GOP).
  bool brokenLink = false;
  bool openGOP = false;
  // Of a picture: one of those leading pictures.
  bool skippedLeading = false;
};

// The role of `nalu`, which is not empty.
UnitRole Classify(VideoCodec codec, std::span<const std::uint8_t> nalu);

// Whether in-band parameter sets stay in the samples. H.264's always have;
// hvc1 samples must carry none, their sets living in the sample entry.
bool SamplesKeepParameterSets(VideoCodec codec);

// Whether sets announced out of band are worth noting: H.264 periods have
// always wanted both; an H.265 SPS is worth keeping alone, as cameras that
// announce it may send the VPS in-band only.
bool WorthNoting(VideoCodec codec, const ParamSetViews& sets);

// The format the sets describe; fails only when the SPS does not parse.
base::Result<VideoFormat> DescribeVideo(VideoCodec codec, const ParamSets& sets);

// The sample entry for the sets: fails when one is missing or malformed.
base::Result<VisualEntry> VideoEntry(VideoCodec codec, const ParamSets& sets);

}  // namespace vistrel::hlsmux
