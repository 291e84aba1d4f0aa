// The muxer fed whatever a camera could send: access units of any NAL
// types and sizes, H.264 or H.265, sound frames at any time, timestamps
// that jump or go back, discontinuities, periods that end and begin, of
// either codec, with sound or without. Nothing may crash, and every
// snapshot must list its segments in increasing order with the one being
// built after them.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "lib/hlsmux/muxer.h"

namespace {

using namespace vistrel::hlsmux;
using Bytes = std::vector<std::uint8_t>;

const Bytes kSPS = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xb4, 0x0a, 0x0f, 0xd8, 0x08, 0x80, 0x00,
                    0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x47, 0x8a, 0x15, 0x50};
const Bytes kPPS = {0x68, 0xef, 0x0f, 0xcb};
// A 640x360 Main stream's, from x265.
const Bytes kVPS265 = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                       0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5d, 0x95, 0x98, 0x09};
const Bytes kSPS265 = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03,
                       0x00, 0x00, 0x03, 0x00, 0x5d, 0xa0, 0x02, 0x80, 0x80, 0x2d, 0x16, 0x59, 0x59,
                       0xa4, 0x93, 0x2b, 0xc0, 0x5a, 0x02, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00,
                       0x03, 0x00, 0x32, 0x10};
const Bytes kPPS265 = {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};

struct Input {
  const std::uint8_t* at;
  const std::uint8_t* end;
  bool empty() const { return at == end; }
  std::uint8_t byte() { return at == end ? 0 : *at++; }
};

void check(const Snapshot& s) {
  const auto listed = s.window.Listed();
  for (std::size_t i = 1; i < listed.size(); ++i) {
    if (listed[i].number <= listed[i - 1].number) std::abort();
  }
  if (listed.size() != s.listed.size()) std::abort();
  const auto last = s.window.LastNumber();
  const auto building = s.window.Building();
  if (last && building && building->number <= *last) std::abort();
  if (!listed.empty() && last && listed.back().number > *last) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, data + size};
  const std::uint8_t setup = in.byte();
  auto steady = std::make_shared<std::chrono::steady_clock::time_point>();
  Config cfg{.segmentCount = 3 + (setup & 3),
             .segmentMinDuration = std::chrono::milliseconds(100 + 300 * ((setup >> 2) & 7)),
             .segmentMaxSize = setup & 0x20 ? 2048 : kDefaultSegmentMaxSize,
             .lowLatency = (setup & 0x40) != 0,
             .onWarning = [](const std::string&) {},
             .wallClock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(500000)); },
             .steadyClock = [steady] { return *steady; }};
  auto made = Muxer::Make(cfg);
  if (!made) std::abort();
  Muxer& m = **made;
  if (!(setup & 0x80)) m.BeginPeriod(kSPS, kPPS);
  bool h265 = false;  // the codec written; a period of the other refuses it

  std::int64_t pts = 0;
  Bytes payload;
  SnapshotPtr checked;
  for (int ops = 0; !in.empty() && ops < 4000; ++ops) {
    const std::uint8_t op = in.byte();
    *steady += std::chrono::milliseconds(op & 0x3f);
    switch (op >> 5) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        // An access unit: a timestamp step (mostly forward), then NAL units.
        const auto step = static_cast<std::int8_t>(in.byte());
        pts += step >= 0 ? step * 300 : (op & 1 ? step * 300 : -step * 9000);
        const bool discontinuity = (op >> 5) == 4;
        const std::uint8_t count = in.byte() % 5;
        std::vector<Bytes> nals;
        for (int i = 0; i < count; ++i) {
          const std::uint8_t kind = in.byte();
          switch (kind & 7) {
            case 0: nals.push_back(h265 ? kSPS265 : kSPS); break;
            case 1: nals.push_back(h265 ? kPPS265 : kPPS); break;
            default: {
              const std::size_t header = h265 ? 2 : 1;
              Bytes nal(header + in.byte() % 64 * (kind & 0x80 ? 32 : 1));
              if (h265) {
                // Type from the byte: IRAP and RASL pictures, parameter
                // sets, reserved types; now and then another layer.
                const int type = kind >> 3 == 0 ? 19 : (kind >> 2) & 0x3f;
                nal[0] = static_cast<std::uint8_t>(type << 1 | (kind == 0xff ? 1 : 0));
                nal[1] = 1;
              } else {
                nal[0] = static_cast<std::uint8_t>(kind >> 3 == 0 ? 0x65 : (kind & 0x60) | (kind >> 3));
              }
              for (std::size_t j = header; j < nal.size() && !in.empty(); j += 7) nal[j] = in.byte();
              nals.push_back(std::move(nal));
            }
          }
        }
        if (h265 && (op & 2) && !nals.empty()) nals.front() = kVPS265;
        std::vector<std::span<const std::uint8_t>> au(nals.begin(), nals.end());
        (void)(h265 ? m.WriteH265(Ticks{pts}, au, discontinuity) : m.WriteH264(Ticks{pts}, au, discontinuity));
        break;
      }
      case 5:
        m.EndPeriod();
        break;
      case 6: {
        // A new period, sometimes with parameter sets missing or broken.
        const std::uint8_t how = in.byte();
        Bytes sps = kSPS;
        if (how & 4) sps.resize(how % sps.size());
        std::optional<AudioTrackConfig> audio;
        // AAC-LC at 48 kHz mono, 44.1 kHz stereo, or bytes that are no configuration.
        if (how & 8) audio = AudioTrackConfig{how & 16 ? Bytes{0x12, 0x10} : Bytes{0x11, 0x88}};
        if ((how & 0x18) == 0x10) audio = AudioTrackConfig{Bytes{in.byte()}};
        h265 = (how & 0x40) != 0;
        if (h265) {
          Bytes sps265 = kSPS265;
          if (how & 4) sps265.resize(how % sps265.size());
          m.BeginH265Period(how & 0x80 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(kVPS265),
                            how & 1 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(sps265),
                            how & 2 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(kPPS265), audio);
        } else {
          m.BeginPeriod(how & 1 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(sps),
                        how & 2 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(kPPS), audio);
        }
        break;
      }
      default:
        if (op & 1) {
          // A sound frame near the pictures' time, sometimes far from it.
          const auto offset = static_cast<std::int8_t>(in.byte());
          Bytes frame(1 + in.byte() % 48, in.byte());
          (void)m.WriteAAC(Ticks{pts + offset * (op & 2 ? 9000 : 300)}, frame);
        } else {
          *steady += std::chrono::seconds(in.byte());
        }
        break;
    }
    // A snapshot never changes once published: each is checked once.
    auto snap = m.Current();
    if (!snap) std::abort();
    if (snap != checked) check(*snap);
    checked = std::move(snap);
  }
  m.Close();
  if (!m.Current()->closed) std::abort();
  return 0;
}
