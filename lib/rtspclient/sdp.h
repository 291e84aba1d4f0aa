#pragma once
// The parts of a session description (RFC 4566) that an RTSP client needs:
// media in order, their formats with rtpmap/fmtp, and control attributes
// (RFC 2326 §C.1). H.264 formats carry what RFC 6184 §8.1 puts in fmtp.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace vistrel::rtspclient {

enum class Codec { Other, H264, H265 };

struct Format {
  std::uint8_t PayloadType = 0;
  std::string EncodingName;  // as written in rtpmap
  std::uint32_t ClockRate = 0;
  // rtpmap's encoding parameters, the channel count for audio (RFC 4566
  // §6: one when left out); 0 when written but unreadable.
  unsigned Channels = 1;
  bool HasRTPMap = false;  // static payload types may come without one
  std::vector<std::pair<std::string, std::string>> FMTP;
  Codec Kind = Codec::Other;
  // H.264 only.
  int PacketizationMode = 0;
  std::vector<std::uint8_t> SPS;
  std::vector<std::uint8_t> PPS;
};

struct Media {
  std::string Type;     // "video", "audio", ...
  std::string Control;  // media-level control attribute, may be empty
  std::vector<Format> Formats;
};

struct SessionDescription {
  std::string Control;  // session-level control attribute, may be empty
  std::vector<Media> Medias;
};

// Failures read "invalid SDP: <reason>". Parameter sets that cannot be read
// leave SPS and PPS empty and fail nothing.
base::Result<SessionDescription> ParseSDP(std::string_view text);

// Standard Base64 (RFC 4648 §4), with or without its padding.
base::Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view s);
std::string EncodeBase64(std::string_view s);

}  // namespace vistrel::rtspclient
