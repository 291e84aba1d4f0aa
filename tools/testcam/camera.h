#pragma once
// The RTSP side of the camera. Asio stays inside camera.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/testcam/audio.h"
#include "tools/testcam/media.h"
#include "tools/testcam/options.h"

namespace vistrel::testcam {

// One media of the session description, in SDP order.
struct Track {
  enum Kind { kH264, kH265, kPCMU, kPCMA, kAAC, kLATM, kOpus } kind = kH264;
  std::uint8_t payloadType = 96;
  std::uint32_t rate = 90000;  // RTP clock
  std::uint8_t channels = 1;
  bool sound = false;  // the --audio media, the only one besides H.264 that streams
};

std::vector<Track> TracksFor(CodecMode mode);
// The codec mode's media, then the --audio media when there is one.
std::vector<Track> TracksFor(const Options& opts, const AudioClip& audio);

// The session description for DESCRIBE; `eol` ends each line.
std::string BuildSDP(const Options& opts, const Clip& clip, std::string_view eol, const AudioClip& audio = {});

// What a client's Transport header asks for (RFC 2326 §12.39): RTP
// interleaved in the RTSP connection, or RTP over UDP unicast to the
// client's ports.
struct TransportChoice {
  bool tcp = false;
  std::optional<int> channel;  // first interleaved channel asked for
  std::uint16_t clientRTP = 0;  // UDP: where RTP and RTCP go on the client
  std::uint16_t clientRTCP = 0;
};
// The first transport of the list the camera serves: TCP interleaving, and
// UDP unicast with client ports when `udp` is set; nullopt when none is.
std::optional<TransportChoice> ChooseTransport(std::string_view header, bool udp = true);

// The path of an RTSP URL ("/stream/trackID=0"), query removed.
std::string URLPath(std::string_view uri);

// Serves until SIGINT or SIGTERM; prints the listening line once bound.
// Returns the process exit code.
int RunCamera(const Options& opts, const Clip& clip, const AudioClip& audio = {});

}  // namespace vistrel::testcam
