#pragma once
// The RTSP side of the camera. Asio stays inside camera.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/testcam/media.h"
#include "tools/testcam/options.h"

namespace vistrel::testcam {

// One media of the session description, in SDP order.
struct Track {
  enum Kind { kH264, kH265, kPCMU } kind = kH264;
  std::uint8_t payloadType = 96;
};

std::vector<Track> TracksFor(CodecMode mode);

// The session description for DESCRIBE; `eol` ends each line.
std::string BuildSDP(const Options& opts, const Clip& clip, std::string_view eol);

// What a client's Transport header asks for (RFC 2326 §12.39). Only TCP
// interleaving is served; a UDP delivery would hang off `tcp == false`.
struct TransportChoice {
  bool tcp = false;
  std::optional<int> channel;  // first interleaved channel asked for
};
// The first TCP transport of the list, or nullopt when only others are offered.
std::optional<TransportChoice> ChooseTransport(std::string_view header);

// The path of an RTSP URL ("/stream/trackID=0"), query removed.
std::string URLPath(std::string_view uri);

// Serves until SIGINT or SIGTERM; prints the listening line once bound.
// Returns the process exit code.
int RunCamera(const Options& opts, const Clip& clip);

}  // namespace vistrel::testcam
