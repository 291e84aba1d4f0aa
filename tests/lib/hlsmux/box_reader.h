/*
 * Splits MP4 bytes into boxes and decodes the fragment boxes among them into plain numbers that a
 * test can compare. Children walks one level at a time, so a caller descends by passing a box's
 * body back in, and Find picks a child by type. Boxes are views into the caller's buffer and Find
 * points into the vector it was given, so both must outlive their use; ReadFragment and ReadTracks
 * return copied values instead.
 */
#pragma once
// A minimal reader of MP4 box trees for checking what the muxer writes.

#include <cstdint>
#include <span>
#include <map>
#include <string>
#include <vector>

namespace vistrel::hlsmux::testing {

// Big-endian, as MP4 stores its numbers; the caller must have four bytes left from `at`.
inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

struct Box {
  std::string type;
  std::span<const std::uint8_t> body;  // after the 8-byte header
  std::size_t offset = 0;              // of the header in the file
};

// Children of a container body; sizes must tile it exactly.
inline std::vector<Box> Children(std::span<const std::uint8_t> body, std::size_t base = 0) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (at + 8 <= body.size()) {
    const std::uint32_t size = be32(body, at);
    // A size below 8 could not cover its own header, and 0 would keep the loop from advancing.
    // This also refuses MP4's special sizes 0 (to the end) and 1 (64-bit size follows).
    if (size < 8 || at + size > body.size()) return {};
    // The offset counts from `base`, so with the default 0 a nested box's offset is relative to
    // its parent's body, not to the file.
    out.push_back(Box{std::string(body.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                  body.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                      body.subspan(at + 8, size - 8), base + at});
    at += size;
  }
  if (at != body.size()) return {};
  return out;
}

inline const Box* Find(const std::vector<Box>& boxes, const std::string& type) {
  for (const auto& b : boxes) if (b.type == type) return &b;
  return nullptr;
}

inline std::string Types(const std::vector<Box>& boxes) {
  std::string s;
  for (const auto& b : boxes) s += (s.empty() ? "" : " ") + b.type;
  return s;
}

struct TrunSample {
  std::uint32_t duration, size, flags;
  std::int32_t offset;
};
struct Fragment {
  std::uint32_t sequence = 0;
  std::uint64_t baseDecodeTime = 0;
  std::uint32_t dataOffset = 0;
  std::size_t mdatPayloadAt = 0;  // file offset of the first media byte
  std::vector<TrunSample> samples;
};

// Reads moof/mfhd, traf/tfdt and trun of a segment file.
inline Fragment ReadFragment(std::span<const std::uint8_t> file) {
  Fragment f;
  auto top = Children(file);
  // Any other layout, even one extra box, returns the empty Fragment.
  if (Types(top) != "moof mdat") return f;
  auto moof = Children(top[0].body);
  f.sequence = be32(Find(moof, "mfhd")->body, 4);
  auto traf = Children(Find(moof, "traf")->body);
  auto tfdt = Find(traf, "tfdt")->body;
  f.baseDecodeTime = std::uint64_t{be32(tfdt, 4)} << 32 | be32(tfdt, 8);
  auto trun = Find(traf, "trun")->body;
  const std::uint32_t flags = be32(trun, 0) & 0xffffff;
  const std::uint32_t n = be32(trun, 4);
  f.dataOffset = be32(trun, 8);
  // Records begin after version and flags, sample count and data offset, four bytes each.
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < n; ++i) {
    TrunSample s{be32(trun, at), be32(trun, at + 4), be32(trun, at + 8), 0};
    at += 12;
    // Flag 0x800 means each record also carries a composition offset, making it 16 bytes instead
    // of 12: the second then starts at 28, not 24.
    if (flags & 0x800) {
      s.offset = static_cast<std::int32_t>(be32(trun, at));
      at += 4;
    }
    f.samples.push_back(s);
  }
  f.mdatPayloadAt = top[1].offset + 8;
  return f;
}

// Every traf of a fragment's moof, by track id.
struct TrackFragment {
  std::uint64_t baseDecodeTime = 0;
  std::vector<TrunSample> samples;
  // Base 480000 with three samples of 1024 ends at 483072, where a gapless next fragment begins.
  std::uint64_t End() const {
    std::uint64_t end = baseDecodeTime;
    for (const auto& s : samples) end += s.duration;
    return end;
  }
};
inline std::map<std::uint32_t, TrackFragment> ReadTracks(std::span<const std::uint8_t> file) {
  std::map<std::uint32_t, TrackFragment> out;
  auto top = Children(file);
  // Looser than ReadFragment: boxes after the moof may be of any type and number.
  if (top.size() < 2 || top[0].type != "moof") return out;
  for (const auto& box : Children(top[0].body)) {
    if (box.type != "traf") continue;
    auto traf = Children(box.body);
    TrackFragment t;
    auto tfdt = Find(traf, "tfdt")->body;
    t.baseDecodeTime = std::uint64_t{be32(tfdt, 4)} << 32 | be32(tfdt, 8);
    auto trun = Find(traf, "trun")->body;
    const std::uint32_t flags = be32(trun, 0) & 0xffffff;
    std::size_t at = 12;
    for (std::uint32_t i = 0, n = be32(trun, 4); i < n; ++i) {
      t.samples.push_back(TrunSample{be32(trun, at), be32(trun, at + 4), be32(trun, at + 8),
                                     flags & 0x800 ? static_cast<std::int32_t>(be32(trun, at + 12)) : 0});
      at += flags & 0x800 ? 16 : 12;
    }
    // The track id follows tfhd's version and flags; a repeated id replaces the earlier entry.
    out[be32(Find(traf, "tfhd")->body, 4)] = t;
  }
  return out;
}

}  // namespace vistrel::hlsmux::testing
