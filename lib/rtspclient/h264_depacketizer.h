#pragma once
// H.264 RTP payload (RFC 6184), non-interleaved: single NAL unit packets,
// STAP-A and FU-A, gathered into access units.

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/rtspclient/access_unit_assembler.h"
#include "lib/rtspclient/rtp.h"

namespace vistrel::rtspclient {

class H264Depacketizer : public AccessUnitAssembler {
 private:
  base::Status addPayload(const RTPPacket& pkt) override;
  void addSingle(std::span<const std::uint8_t> nalu, base::Status& st);
  base::Status addAnnexB(std::span<const std::uint8_t> payload);
};

}  // namespace vistrel::rtspclient
