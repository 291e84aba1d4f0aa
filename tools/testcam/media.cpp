/*
 * Turns an H.264 Annex-B file into RTP payloads and frames them for the RTSP connection. LoadClip
 * reads the bytes, splits them into NAL units and groups those into access units that stay views
 * into clip.data, so that buffer must outlive them unchanged. PacketizeAccessUnit copies the NAL
 * units of one access unit into payloads of their own, and AppendInterleaved writes the
 * interleaving and RTP headers in front of a payload. The Base64 pair wraps OpenSSL's block
 * functions and corrects the output lengths.
 */
#include "tools/testcam/media.h"

#include <fstream>
#include <iterator>

#include <openssl/evp.h>

#include "lib/h264/annexb.h"

namespace vistrel::testcam {
namespace {

constexpr std::uint8_t kNalSEI = 6, kNalSPS = 7, kNalPPS = 8, kNalAUD = 9;
constexpr std::uint8_t kSTAPA = 24, kFUA = 28;

// Reads the first byte, so an empty NAL unit must be dropped before the call.
std::uint8_t nalType(Bytes nal) { return nal[0] & 0x1f; }
bool isSlice(std::uint8_t t) { return t >= 1 && t <= 5; }
bool isParameterSet(std::uint8_t t) { return t == kNalSPS || t == kNalPPS; }

}  // namespace

std::vector<AccessUnit> GroupAccessUnits(std::span<const Bytes> nals) {
  std::vector<AccessUnit> units;
  AccessUnit cur;
  bool sliceSeen = false;
  for (Bytes nal : nals) {
    if (nal.empty()) continue;
    const std::uint8_t t = nalType(nal);
    bool begins = false;
    // A new unit can begin only once the current one has a slice, which keeps leading AUD, SEI and
    // parameter sets with the picture they precede. AUD SPS PPS IDR AUD P gives two units, of four
    // and two NAL units.
    if (sliceSeen) {
      // first_mb_in_slice is ue(v): a value of 0 is the single bit 1.
      if ((t == 1 || t == 5) && nal.size() > 1 && (nal[1] & 0x80) != 0) begins = true;
      if (t == kNalAUD || t == kNalSEI || t == kNalSPS || t == kNalPPS || (t >= 14 && t <= 18)) begins = true;
    }
    if (begins) {
      units.push_back(std::move(cur));
      // A moved-from vector holds an unspecified value; clear makes it empty for the next unit.
      cur.clear();
      sliceSeen = false;
    }
    cur.push_back(nal);
    if (isSlice(t)) sliceSeen = true;
  }
  // No later NAL unit closes the last access unit, so it is pushed here.
  if (!cur.empty()) units.push_back(std::move(cur));
  return units;
}

base::Status LoadClip(const std::string& path, Clip& clip) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot open clip " + path);
  clip.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto nals = h264::SplitAnnexB(clip.data);
  for (Bytes nal : nals) {
    if (nal.empty()) continue;
    // The first SPS and the first PPS are kept here; later ones appear in the units alone.
    if (nalType(nal) == kNalSPS && clip.sps.empty()) clip.sps = nal;
    if (nalType(nal) == kNalPPS && clip.pps.empty()) clip.pps = nal;
  }
  clip.units = GroupAccessUnits(nals);
  if (clip.units.empty()) return base::Fail("clip " + path + " holds no H.264 access unit");
  // Four bytes cover the NAL header of the SPS and the profile, constraint and level bytes behind
  // it.
  if (clip.sps.size() < 4 || clip.pps.empty()) return base::Fail("clip " + path + " holds no SPS and PPS");
  return {};
}

std::vector<std::vector<std::uint8_t>> PacketizeAccessUnit(const AccessUnit& au,
                                                           const PacketizeOptions& opts) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < au.size(); ++i) {
    Bytes nal = au[i];
    if (nal.empty()) continue;
    if (opts.stapA && isParameterSet(nalType(nal)) && i + 1 < au.size() && isParameterSet(nalType(au[i + 1]))) {
      // RFC 6184 §5.7.1: the STAP-A NRI is the highest NRI of its units.
      std::vector<std::uint8_t> p{0};
      std::uint8_t nri = 0;
      while (i < au.size() && isParameterSet(nalType(au[i])) && p.size() + 2 + au[i].size() <= opts.maxPayload) {
        nri = std::max<std::uint8_t>(nri, au[i][0] & 0x60);
        p.push_back(static_cast<std::uint8_t>(au[i].size() >> 8));
        p.push_back(static_cast<std::uint8_t>(au[i].size()));
        p.insert(p.end(), au[i].begin(), au[i].end());
        ++i;
      }
      --i;
      // Byte 0 was reserved at the start because the highest NRI is known only now. An SPS header
      // 0x67 and a PPS header 0x68 both give 0x60, so the packet starts with 0x78.
      p[0] = static_cast<std::uint8_t>(nri | kSTAPA);
      out.push_back(std::move(p));
      continue;
    }
    if (nal.size() <= opts.maxPayload) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    // RFC 6184 §5.8: the NAL header is not sent; its F/NRI go into the FU
    // indicator and its type into the FU header.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xe0) | kFUA);
    // Two bytes of each payload go to the FU indicator and FU header, so maxPayload must be above
    // 2. With 1400, a NAL unit of 3000 bytes leaves 2999 after its header, cut into 1398, 1398 and
    // 203.
    const std::size_t chunk = opts.maxPayload - 2;
    for (std::size_t off = 1; off < nal.size(); off += chunk) {
      const std::size_t n = std::min(chunk, nal.size() - off);
      std::uint8_t header = nalType(nal);
      // 0x80 marks the first fragment and 0x40 the last. A NAL unit that gets here is longer than
      // maxPayload and needs at least two fragments, so one packet never carries both bits. For
      // type 5 the headers run 0x85, 0x05, 0x45.
      if (off == 1) header |= 0x80;
      if (off + n == nal.size()) header |= 0x40;
      std::vector<std::uint8_t> p{indicator, header};
      p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(off),
               nal.begin() + static_cast<std::ptrdiff_t>(off + n));
      out.push_back(std::move(p));
    }
  }
  return out;
}

void AppendInterleaved(std::string& out, std::uint8_t channel, const RtpHeader& h, Bytes payload) {
  // The frame length counts the 12-byte RTP header but not the 4 bytes from '$' on, and it has to
  // fit 16 bits. A payload of 1400 gives 1412, sent as 0x05 0x84.
  const std::size_t len = 12 + payload.size();
  const std::uint8_t head[16] = {
      '$', channel, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
      0x80,  // RFC 3550 §5.1: version 2, no padding, extension or CSRC
      static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payloadType & 0x7f)),
      static_cast<std::uint8_t>(h.sequence >> 8), static_cast<std::uint8_t>(h.sequence),
      static_cast<std::uint8_t>(h.timestamp >> 24), static_cast<std::uint8_t>(h.timestamp >> 16),
      static_cast<std::uint8_t>(h.timestamp >> 8), static_cast<std::uint8_t>(h.timestamp),
      static_cast<std::uint8_t>(h.ssrc >> 24), static_cast<std::uint8_t>(h.ssrc >> 16),
      static_cast<std::uint8_t>(h.ssrc >> 8), static_cast<std::uint8_t>(h.ssrc)};
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

std::string Base64(Bytes in) {
  // Four characters for every three bytes begun: 4 bytes give 8. EVP_EncodeBlock also writes a NUL
  // behind them, which lands on the string's own terminator and is not counted in n.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

base::Result<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return base::Fail("invalid base64");
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return base::Fail("invalid base64");
  // EVP_DecodeBlock counts padding as zero bytes.
  std::size_t len = static_cast<std::size_t>(n);
  // Each '=' stands for one byte that was not in the data: "Zm8=" decodes to 3 bytes and is cut to
  // 2, "Zg==" is cut to 1.
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace vistrel::testcam
