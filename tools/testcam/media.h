#pragma once
// The camera's picture source: an H.264 Annex-B clip cut into access units,
// and the RFC 6184 packetiser that turns each access unit into RTP payloads.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vistrel::testcam {

using Bytes = std::span<const std::uint8_t>;
using AccessUnit = std::vector<Bytes>;

// Groups NAL units into access units: a slice whose first_mb_in_slice is 0,
// or an AUD/SEI/SPS/PPS after a slice, begins the next one (H.264 §7.4.1.2.3).
std::vector<AccessUnit> GroupAccessUnits(std::span<const Bytes> nals);

// A clip read once and shared by every session. Not copyable: the access
// units view into `data`.
struct Clip {
  std::vector<std::uint8_t> data;
  std::vector<AccessUnit> units;
  Bytes sps;
  Bytes pps;

  Clip() = default;
  Clip(const Clip&) = delete;
  Clip& operator=(const Clip&) = delete;
};

// Reads and cuts the clip; fails when it holds no access unit, SPS or PPS.
base::Status LoadClip(const std::string& path, Clip& clip);

struct PacketizeOptions {
  std::size_t maxPayload = 1400;
  // Aggregate runs of SPS/PPS into one STAP-A (RFC 6184 §5.7.1).
  bool stapA = false;
};

// The RTP payloads of one access unit, in order: single NAL unit packets,
// FU-A fragments for NAL units above maxPayload, STAP-A when asked.
std::vector<std::vector<std::uint8_t>> PacketizeAccessUnit(const AccessUnit& au,
                                                           const PacketizeOptions& opts);

struct RtpHeader {
  std::uint8_t payloadType = 96;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};

// Appends `payload` as an RTP packet inside an RTSP interleaved frame
// ('$', channel, 16-bit length; RFC 2326 §10.12).
void AppendInterleaved(std::string& out, std::uint8_t channel, const RtpHeader& h, Bytes payload);

// Standard Base64 without line breaks, as sprop-parameter-sets wants it.
std::string Base64(Bytes in);
// Decodes standard Base64; fails on anything else.
base::Result<std::string> DecodeBase64(std::string_view in);

}  // namespace vistrel::testcam
