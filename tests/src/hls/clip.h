#pragma once
// Annex-B clips made by ffmpeg at test time, cut into access units with
// presentation times, as an RTSP camera would deliver them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "lib/h264/annexb.h"
#include "lib/h264/bit_reader.h"
#include "lib/h264/nal.h"
#include "lib/h264/sps.h"

namespace vistrel::hls::testing {

struct AccessUnit {
  std::vector<std::span<const std::uint8_t>> nalus;
  std::int64_t pts = 0;  // nanoseconds
  bool idr = false;
};

struct Clip {
  std::vector<std::uint8_t> bytes;
  std::vector<AccessUnit> units;
  std::vector<std::uint8_t> sps, pps;  // the first of each
};

// Runs tests/support/make_clip.sh into the build tree; empty on failure.
inline std::string MakeClip(const std::string& name, const std::string& options) {
  const std::string out = std::string(VISTREL_BINARY_DIR) + "/test-clips/" + name + ".h264";
  if (std::ifstream(out).good()) return out;
  const std::string cmd = std::string("bash ") + VISTREL_SOURCE_DIR + "/tests/support/make_clip.sh " + out + " " + options;
  return std::system(cmd.c_str()) == 0 ? out : std::string();
}

// Splits the clip into access units (one picture each, as x264 writes them)
// and gives each its presentation time from its picture order count.
inline Clip LoadClip(const std::string& path, int fps) {
  Clip clip;
  std::ifstream in(path, std::ios::binary);
  clip.bytes.assign(std::istreambuf_iterator<char>(in), {});
  std::optional<h264::SPS> sps;
  AccessUnit cur;
  bool curHasSlice = false;
  std::int64_t decodeIndex = 0, idrIndex = 0, pocMsb = 0, prevLsb = 0;
  auto flush = [&] {
    if (curHasSlice) clip.units.push_back(std::move(cur));
    cur = AccessUnit{};
    curHasSlice = false;
  };
  for (auto nalu : h264::SplitAnnexB(clip.bytes)) {
    const auto type = h264::TypeOf(nalu);
    if (!h264::IsSlice(type)) {
      if (curHasSlice) flush();
      if (type == h264::NALUType::SPS) {
        sps = *h264::ParseSPS(nalu);
        if (clip.sps.empty()) clip.sps.assign(nalu.begin(), nalu.end());
      }
      if (type == h264::NALUType::PPS && clip.pps.empty()) clip.pps.assign(nalu.begin(), nalu.end());
      cur.nalus.push_back(nalu);
      continue;
    }
    // Slice header (§7.3.3) up to pic_order_cnt_lsb.
    const auto rbsp = h264::UnescapeRBSP(nalu.subspan(1, std::min<std::size_t>(nalu.size() - 1, 32)));
    h264::BitReader r(rbsp);
    const std::uint32_t firstMb = r.ReadUE();
    if (firstMb == 0 && curHasSlice) flush();
    r.ReadUE();  // slice_type
    r.ReadUE();  // pic_parameter_set_id
    r.SkipBits(sps->log2MaxFrameNum);
    if (!sps->frameMbsOnly && r.ReadFlag()) r.SkipBits(1);
    const bool idr = type == h264::NALUType::IDR;
    if (idr) r.ReadUE();  // idr_pic_id
    std::int64_t frame = decodeIndex;
    if (firstMb == 0) {
      if (idr) {
        idrIndex = decodeIndex;
        pocMsb = prevLsb = 0;
      }
      if (sps->picOrderCntType == 0) {
        const std::int64_t lsb = r.ReadBits(sps->log2MaxPicOrderCntLsb);
        const std::int64_t max = std::int64_t{1} << sps->log2MaxPicOrderCntLsb;
        if (lsb < prevLsb && prevLsb - lsb >= max / 2) pocMsb += max;
        else if (lsb > prevLsb && lsb - prevLsb > max / 2) pocMsb -= max;
        prevLsb = lsb;
        frame = idrIndex + (pocMsb + lsb) / 2;  // x264 counts two per frame
      }
      cur.pts = frame * 1'000'000'000 / fps;
      cur.idr = idr;
      ++decodeIndex;
    }
    cur.nalus.push_back(nalu);
    curHasSlice = true;
  }
  flush();
  return clip;
}

// Output of a shell command, with its exit status.
struct Run {
  int status = -1;
  std::string out;
};
inline Run RunCommand(const std::string& cmd) {
  Run r;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

}  // namespace vistrel::hls::testing
