/*
 * Pins down, byte for byte, the JSON of the status record and the number, string and time encoders
 * that serve it. The record test starts from one status and adds a field at a time, which fixes
 * the order of the fields and shows which are left out when unset. Expected times depend on the
 * zone, so tests that write them hold a TZ object, which changes the environment of the whole
 * process until it goes out of scope.
 */
#include "src/server/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ctime>

namespace vistrel::server {
namespace {

using namespace std::chrono;

// Local time conversion reads process-wide state, so no other thread should convert times or touch
// the environment while one of these lives.
class TZ {
 public:
  explicit TZ(const char* tz) {
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps the parsed zone, and localtime_r need not look at the variable again, so
    // tzset must follow each change.
    tzset();
  }
  ~TZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(EncodeStatus, RecordsOnTheWire) {
  TZ tz("UTC-1");  // POSIX sign: one hour east of UTC
  // ConnectedAt, TransportInUse and AudioCodec are unset and have no key in the output, whereas
  // zero counts are written as 0. Slashes, as in "SPS/PPS", stay unescaped.
  Status waiting{.State = "reconnecting",
                 .Connected = false,
                 .RTSPURL = "rtsp://camera/live",
                 .Transport = "tcp",
                 .ReconnectCount = 3,
                 .LastError = "failed to get H.264 SPS/PPS from stream",
                 .SegmentsServed = 118};
  EXPECT_EQ(*EncodeStatus(waiting),
            "{\"state\":\"reconnecting\",\"connected\":false,\"rtsp_url\":\"rtsp://camera/live\","
            "\"transport\":\"tcp\",\"uptime_seconds\":0,\"reconnect_count\":3,"
            "\"last_error\":\"failed to get H.264 SPS/PPS from stream\",\"segments_served\":118,"
            "\"bytes_served\":0}\n");
  // What "auto" came to follows every field of the original record.
  Status settled = waiting;
  settled.Transport = "auto";
  settled.TransportInUse = "udp";
  EXPECT_EQ(*EncodeStatus(settled),
            "{\"state\":\"reconnecting\",\"connected\":false,\"rtsp_url\":\"rtsp://camera/live\","
            "\"transport\":\"auto\",\"uptime_seconds\":0,\"reconnect_count\":3,"
            "\"last_error\":\"failed to get H.264 SPS/PPS from stream\",\"segments_served\":118,"
            "\"bytes_served\":0,\"transport_in_use\":\"udp\"}\n");
  // The sound's codec comes last, and only when the attempt carries sound.
  Status sound = settled;
  sound.AudioCodec = "pcma";
  EXPECT_EQ(*EncodeStatus(sound),
            "{\"state\":\"reconnecting\",\"connected\":false,\"rtsp_url\":\"rtsp://camera/live\","
            "\"transport\":\"auto\",\"uptime_seconds\":0,\"reconnect_count\":3,"
            "\"last_error\":\"failed to get H.264 SPS/PPS from stream\",\"segments_served\":118,"
            "\"bytes_served\":0,\"transport_in_use\":\"udp\",\"audio_codec\":\"pcma\"}\n");
  // A camera that offers sound and sends none says so after it.
  sound.AudioMissing = true;
  EXPECT_EQ(*EncodeStatus(sound),
            "{\"state\":\"reconnecting\",\"connected\":false,\"rtsp_url\":\"rtsp://camera/live\","
            "\"transport\":\"auto\",\"uptime_seconds\":0,\"reconnect_count\":3,"
            "\"last_error\":\"failed to get H.264 SPS/PPS from stream\",\"segments_served\":118,"
            "\"bytes_served\":0,\"transport_in_use\":\"udp\",\"audio_codec\":\"pcma\",\"audio_missing\":true}\n");

  // 2025-03-14T09:26:53.5897932+01:00
  sys_time<nanoseconds> at = sys_days{2025y / March / 14} + 8h + 26min + 53s + 589793200ns;
  // The instant is 08:26:53 UTC, written as 09:26:53+01:00, and the trailing zeros of its
  // 589793200 ns are dropped. BytesServed is 2^53 + 1, which a double cannot hold: a detour
  // through one would print 9007199254740992. The -1 shows that the reconnect count is signed.
  Status streaming{.State = "streaming",
                   .Connected = true,
                   .RTSPURL = "rtsp://camera/live?a=1&b=<2>",
                   .Transport = "udp",
                   .ConnectedAt = time_point_cast<system_clock::duration>(at),
                   .UptimeSeconds = 75.3481176,
                   .ReconnectCount = -1,
                   .SegmentsServed = 0,
                   .BytesServed = 9007199254740993};
  EXPECT_EQ(*EncodeStatus(streaming),
            "{\"state\":\"streaming\",\"connected\":true,"
            "\"rtsp_url\":\"rtsp://camera/live?a=1\\u0026b=\\u003c2\\u003e\",\"transport\":\"udp\","
            "\"connected_at\":\"2025-03-14T09:26:53.5897932+01:00\",\"uptime_seconds\":75.3481176,"
            "\"reconnect_count\":-1,\"last_error\":null,\"segments_served\":0,"
            "\"bytes_served\":9007199254740993}\n");

  Status broken = streaming;
  // JSON has no infinity, so one such number makes the whole record fail.
  broken.UptimeSeconds = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeStatus(broken).has_value());
}

TEST(JSONNumber, ShortestForm) {
  // Plain digits are used from 1e-6 up to, but not including, 1e21, and an exponent outside that
  // range: 1e-6 gives 0.000001 but 5e-7 keeps its exponent. Positive exponents carry a plus sign,
  // and whole numbers have no decimal point.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {3.0, "3"},       {12.5, "12.5"},        {5e-7, "5e-7"},
      {1e-6, "0.000001"}, {0.1, "0.1"},     {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {1.5e300, "1.5e+300"}, {-2.25, "-2.25"}, {1.23e-10, "1.23e-10"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(*JSONNumber(v), want) << v;
  EXPECT_FALSE(JSONNumber(std::nan("")).has_value());
}

TEST(JSONString, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7f", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7f\""},
      // invalid: lone continuation, truncated sequence, overlong, surrogate
      {"a\x80z", "\"a\\ufffdz\""},
      {"\xE2\x82", "\"\\ufffd\\ufffd\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xF5\x80\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JSONString(in), want) << in;
}

TEST(RFC3339Local, ZonesAndFractions) {
  struct Case {
    const char* tz;
    nanoseconds sinceEpoch;
    const char* want;
  };
  // A zone at offset zero is written Z. POSIX zone strings count westward, so 5:30 puts the epoch
  // at 18:30 of the day before, and UTC-1 turns 01:00 UTC into 02:00+01:00. One nanosecond before
  // the epoch must round down to 23:59:59 with a fraction of .999999999; cutting toward zero would
  // give the wrong second.
  const Case cases[] = {
      {"UTC0", 0ns, "1970-01-01T00:00:00Z"},
      {"UTC0", 1500ms, "1970-01-01T00:00:01.5Z"},
      {"UTC0", 1ns, "1970-01-01T00:00:00.000000001Z"},
      {"UTC0", -1ns, "1969-12-31T23:59:59.999999999Z"},
      {"<-0530>5:30", 0ns, "1969-12-31T18:30:00-05:30"},
      {"UTC-1", 3600s, "1970-01-01T02:00:00+01:00"},
  };
  for (const auto& c : cases) {
    // Made anew for each case and undone at the end of each pass, so no zone leaks into the next.
    TZ tz(c.tz);
    // The 1 ns cases need a system_clock that ticks in nanoseconds; a coarser one would cut them
    // to 0.
    system_clock::time_point t{duration_cast<system_clock::duration>(c.sinceEpoch)};
    EXPECT_EQ(*RFC3339Local(t), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace vistrel::server
