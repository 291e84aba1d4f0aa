#pragma once
// H.265 RTP payload (RFC 7798), one stream on one RTP session: single NAL
// unit packets, aggregation packets and fragmentation units gathered into
// access units; PACI packets read through to what they carry; decoding
// order numbers when the format announces them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/rtspclient/access_unit_assembler.h"
#include "lib/rtspclient/rtp.h"

namespace vistrel::rtspclient {

class H265Depacketizer : public AccessUnitAssembler {
 public:
  // `maxDonDiff` is the format's sprop-max-don-diff (0 when absent). Above
  // 0, every packet carries decoding order numbers (RFC 7798 §4.4): they are
  // read, and the NAL units of each access unit are emitted in their order.
  // A unit whose access unit has already been emitted is refused, as units
  // are never held back beyond their own access unit.
  explicit H265Depacketizer(std::uint32_t maxDonDiff = 0) : withDON_(maxDonDiff > 0) {}

 private:
  base::Status addPayload(const RTPPacket& pkt) override { return addPayload(pkt.Payload, pkt.SequenceNumber, false); }
  void arrange(AccessUnit& au) override;
  void unitClosed() override;

  base::Status addPayload(std::span<const std::uint8_t> p, std::uint16_t seq, bool insidePACI);
  base::Status addNALU(std::vector<std::uint8_t> nalu, std::int64_t don);
  base::Status addSingle(std::span<const std::uint8_t> p);
  base::Status addAggregation(std::span<const std::uint8_t> p);
  base::Status addFragment(std::span<const std::uint8_t> p, std::uint16_t seq);
  std::int64_t absoluteDON(std::uint16_t don);

  const bool withDON_;
  std::vector<std::int64_t> dons_;  // of the unit's NAL units, when withDON_
  std::int64_t fragmentDON_ = 0;
  // Decoding order numbers unwrapped from 16 bits: the last one received,
  // and the highest of any access unit already emitted.
  std::optional<std::pair<std::uint16_t, std::int64_t>> lastDON_;
  std::optional<std::int64_t> emittedDON_;
};

// What an H.265 format's fmtp says (RFC 7798 §7.1).
struct H265FormatParameters {
  // From sprop-vps, sprop-sps and sprop-pps, each a comma-separated list of
  // Base64 NAL units. Sets are taken by their NAL unit type whichever list
  // holds them, the first of each type (the first SPS that parses); all
  // three stay empty unless one of each was found, as a stream without
  // them in its description carries them in-band.
  std::vector<std::uint8_t> VPS, SPS, PPS;
  std::uint32_t MaxDonDiff = 0;  // sprop-max-don-diff
};

// Unreadable parameter sets fail nothing; a malformed or out-of-range
// sprop-max-don-diff does, as packets could not be read without it.
base::Result<H265FormatParameters> ReadH265FormatParameters(
    std::span<const std::pair<std::string, std::string>> fmtp);

}  // namespace vistrel::rtspclient
