#pragma once
// The camera's command line: what to stream and which misbehaviour to show.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "tools/testcam/audio.h"
#include "tools/testcam/auth.h"

namespace vistrel::testcam {

enum class CodecMode { kH264, kH265Only, kAudioFirst, kH265ThenH264 };
enum class Malformed { kNone, kBadStatusLine, kBadContentLength, kGarbageAfterPlay, kBadSDP, kNoContentType,
                       kWrongContentType };
enum class Oversized { kNone, kHeader, kBody };
// How a SETUP that offers UDP is met.
enum class UdpMode { kNormal, k461, kTcpAnswer, kSilent, kNoServerPort };
// How sprop-parameter-sets is written.
enum class SpropMode { kNormal, kNone, kReordered, kUnpadded, kBad };

struct Options {
  bool help = false;
  std::string clip;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/stream";
  int fps = 30;
  AuthConfig auth{AuthMode::kNone, "user", "pass", "vistrel-testcam"};
  double stopAfter = 0;   // seconds after PLAY; 0 = never
  double stopVideoAfter = 0;  // seconds after PLAY; 0 = never
  double closeAfter = 0;  // seconds after the connection was accepted; 0 = never
  CodecMode codec = CodecMode::kH264;
  SpropMode sprop = SpropMode::kNormal;
  bool contentBaseQuery = false;
  int staleAfter = 0;  // accepted uses of a nonce before it goes stale; 0 = never
  bool spacedSessionHeader = false;
  bool crlfBetweenFrames = false;
  std::uint64_t tsJumpAfter = 0;  // access units before the clock steps back; 0 = never
  bool markerEveryNAL = false;
  bool annexBPayload = false;
  int sessionTimeout = 0;
  bool noMarker = false;
  std::optional<std::uint32_t> tsStart;
  bool bareLF = false;
  bool stapA = false;
  Malformed malformed = Malformed::kNone;
  Oversized oversized = Oversized::kNone;
  bool options404 = false;
  bool publicGetParameter = false;
  std::string redirect;
  int describeStatus = 0;
  bool sendOptionsRequest = false;
  bool sendOtherRequest = false;
  bool logRequests = false;
  UdpMode udpMode = UdpMode::kNormal;
  int udpReorder = 0;  // every Nth datagram goes out a little late; 0 = never
  int udpDrop = 0;     // every Nth RTP packet is never sent; 0 = never
  bool udpSourcePortMismatch = false;
  bool oversizeUdp = false;
  // Sound beside the picture.
  std::string audio;
  AudioCodec audioCodec = AudioCodec::kNone;
  std::uint32_t audioRate = 0;  // 0: what the file or codec implies
  std::optional<std::uint8_t> audioPT;
  bool aacLatm = false;
  double audioLoss = 0;  // percent of audio RTP packets never sent
  int audioDrift = 0;    // parts per million the sound's clock runs fast (negative: slow)
  double audioGapAt = 0, audioGapFor = 0;  // seconds after PLAY; 0 long = never
  bool noRTCP = false;
};

// Parses the arguments after the program name.
base::Result<Options> ParseOptions(std::span<const std::string_view> args);

std::string Usage();

}  // namespace vistrel::testcam
