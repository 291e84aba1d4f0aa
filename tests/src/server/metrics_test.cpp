/*
 * Checks the Prometheus text that RenderMetrics builds, the metrics a provider derives from its
 * status alone, and the figures read from the running process. A hand-filled record goes through
 * RenderMetrics, and single lines are then picked out by prefix, so the order of the metrics is
 * free. The process test compares live readings with what the system reports, and for a moment
 * lowers the soft descriptor limit of the whole test process. The last test feeds the same record,
 * with live process figures, to promtool.
 */
#include "src/server/metrics.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "src/server/status.h"

namespace vistrel::server {
namespace {

// The label values carry a quote, a backslash and a line feed, the three characters the text
// format escapes. connected is left unset and uptime is 0, so the table below also shows that zero
// values are written and not left out.
Metrics sampleMetrics() {
  Metrics m;
  m.state = "reconnecting";
  m.uptimeSeconds = 0;
  m.reconnectsTotal = 3;
  m.failuresTotal = {{"timeout", 2}, {"weird \"kind\"\\\n", 1}};
  m.rtpPacketsReceivedTotal = 120000;
  m.rtpPacketsLostTotal = 7;
  m.accessUnitsTotal = 9000;
  m.audioFramesTotal = 14000;
  m.audioFramesTranscodedTotal = 12600;
  m.audioFramesDroppedTotal = 4;
  m.segmentsTotal = 150;
  m.hlsRequestsTotal = 118;
  m.hlsBytesServedTotal = 9210431;
  m.build = {"1.4.0", "e6afa76\"x"};
  return m;
}

// Gives the first line that starts with prefix, without its line feed, or an empty string, which
// equals none of the expected lines. rfind with position 0 tries a match only at the start of the
// line. HELP and TYPE lines start with "#", so a bare metric name finds its sample instead.
std::string line(const std::string& text, const std::string& prefix) {
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    const std::string l = text.substr(at, end - at);
    if (l.rfind(prefix, 0) == 0) return l;
    at = end + 1;
  }
  return "";
}

TEST(Metrics, SamplesByName) {
  // 1.25 and 1797330000.5 have exact binary forms, so their decimal text is fixed. The start time
  // needs 11 digits: default stream formatting with six would give 1.79733e+09.
  ProcessMetrics p{.cpuSecondsTotal = 1.25, .residentMemoryBytes = 20971520, .openFDs = 14, .maxFDs = 1024,
                   .startTimeSeconds = 1797330000.5, .httpConnections = 3};
  const std::string text = RenderMetrics(sampleMetrics(), p);
  // A prefix that ends in a space matches an unlabelled sample of exactly that name, not a longer
  // name that begins alike.
  const std::pair<const char*, const char*> cases[] = {
      {"vistrel_state{state=\"starting\"}", "vistrel_state{state=\"starting\"} 0"},
      {"vistrel_state{state=\"reconnecting\"}", "vistrel_state{state=\"reconnecting\"} 1"},
      {"vistrel_connected ", "vistrel_connected 0"},
      {"vistrel_uptime_seconds ", "vistrel_uptime_seconds 0"},
      {"vistrel_reconnects_total ", "vistrel_reconnects_total 3"},
      {"vistrel_failures_total{kind=\"timeout\"}", "vistrel_failures_total{kind=\"timeout\"} 2"},
      {"vistrel_failures_total{kind=\"weird", "vistrel_failures_total{kind=\"weird \\\"kind\\\"\\\\\\n\"} 1"},
      {"vistrel_rtp_packets_lost_total ", "vistrel_rtp_packets_lost_total 7"},
      {"vistrel_audio_frames_total ", "vistrel_audio_frames_total 14000"},
      {"vistrel_audio_frames_transcoded_total ", "vistrel_audio_frames_transcoded_total 12600"},
      {"# TYPE vistrel_audio_frames_transcoded_total", "# TYPE vistrel_audio_frames_transcoded_total counter"},
      {"vistrel_audio_frames_dropped_total ", "vistrel_audio_frames_dropped_total 4"},
      {"vistrel_hls_bytes_served_total ", "vistrel_hls_bytes_served_total 9210431"},
      {"vistrel_hls_requests_total ", "vistrel_hls_requests_total 118"},
      {"# TYPE vistrel_hls_requests_total", "# TYPE vistrel_hls_requests_total counter"},
      // The old name counts the same for one more release and says what replaces it.
      {"vistrel_hls_segments_served_total ", "vistrel_hls_segments_served_total 118"},
      {"# HELP vistrel_hls_segments_served_total",
       "# HELP vistrel_hls_segments_served_total Deprecated: use vistrel_hls_requests_total, which counts the "
       "same."},
      {"vistrel_build_info", "vistrel_build_info{version=\"1.4.0\",revision=\"e6afa76\\\"x\"} 1"},
      {"# TYPE vistrel_build_info", "# TYPE vistrel_build_info gauge"},
      {"process_max_fds ", "process_max_fds 1024"},
      {"vistrel_http_connections ", "vistrel_http_connections 3"},
      {"process_cpu_seconds_total ", "process_cpu_seconds_total 1.25"},
      {"process_start_time_seconds ", "process_start_time_seconds 1797330000.5"},
      {"# TYPE vistrel_reconnects_total", "# TYPE vistrel_reconnects_total counter"},
      {"# TYPE process_open_fds", "# TYPE process_open_fds gauge"},
  };
  for (const auto& [prefix, want] : cases) EXPECT_EQ(line(text, prefix), want) << text;
  // Exactly one current state.
  std::size_t ones = 0;
  // The brace in the search passes over the HELP and TYPE lines. Each hit is judged by the three
  // characters after its closing brace, and the line feed among them keeps a value such as 10 from
  // counting as 1.
  for (std::size_t at = text.find("vistrel_state{"); at != std::string::npos; at = text.find("vistrel_state{", at + 1)) {
    ones += text.compare(text.find('}', at) + 1, 3, " 1\n") == 0;
  }
  EXPECT_EQ(ones, 1u);
  EXPECT_EQ(text.back(), '\n');
}

// A provider that tells only its status still gives the counters it can.
TEST(Metrics, DefaultComesFromTheStatusRecord) {
  class OnlyStatus : public StatusProvider {
   public:
    Status GetStatus() override {
      return Status{.State = "streaming", .Connected = true, .UptimeSeconds = 12.5, .ReconnectCount = 2,
                    .SegmentsServed = 40, .BytesServed = 1000};
    }
  } provider;
  // GetMetrics is not overridden, so the base class builds this record from GetStatus.
  const Metrics m = provider.GetMetrics();
  EXPECT_EQ(m.state, "streaming");
  EXPECT_TRUE(m.connected);
  EXPECT_EQ(m.uptimeSeconds, 12.5);
  EXPECT_EQ(m.reconnectsTotal, 2);
  // SegmentsServed, 40 here, feeds the count of HLS requests despite its name.
  EXPECT_EQ(m.hlsRequestsTotal, 40);
  EXPECT_EQ(m.hlsBytesServedTotal, 1000);
}

TEST(Metrics, ThisProcess) {
  // A fresh test process may not have used one clock tick yet: spend a few
  // first, so that a reading of zero can only mean a wrong reading.
  const std::clock_t spent = std::clock();
  // clock() counts processor time, so the loop has to be busy: sleeping would hardly advance it. A
  // twentieth of a second is 50 ms.
  while (std::clock() - spent < CLOCKS_PER_SEC / 20) {
  }
  const ProcessMetrics p = ReadProcessMetrics();
  EXPECT_GT(p.cpuSecondsTotal, 0);
  // The floor of 1 MiB catches a wrong unit: 20 MiB given as 4 KiB pages would read 5120, and as
  // kilobytes 20480, both far below 1048576.
  EXPECT_GT(p.residentMemoryBytes, 1 << 20);
  EXPECT_GE(p.openFDs, 3);
  // The soft limit, as this process sees it now.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(p.maxFDs, static_cast<std::int64_t>(limit.rlim_cur));
  // The hard limit stays as it was, so the process may raise its soft limit again afterwards
  // without privileges. The next reading must be 256, which a value remembered from the first call
  // would not be.
  const rlimit lowered{256, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(ReadProcessMetrics().maxFDs, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(p.startTimeSeconds, now - 600);
  // time() drops the fraction: a process started at 100.7 may see a now of 100, so one second of
  // slack is needed.
  EXPECT_LE(p.startTimeSeconds, now + 1);
  // Taken once at launch, not read from files a hardened service may not see.
  EXPECT_EQ(ReadProcessMetrics().startTimeSeconds, p.startTimeSeconds);
}

// Prometheus's own checker, where it is installed.
TEST(Metrics, PromtoolAcceptsTheText) {
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed";
  // The process id keeps test runs at the same time from sharing a file.
  const std::string file = std::filesystem::temp_directory_path() / ("vistrel-metrics-" + std::to_string(getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << RenderMetrics(sampleMetrics(), ReadProcessMetrics());
  // popen passes on standard output only, so standard error is joined to it to get the complaints
  // as well.
  const std::string cmd = "/usr/bin/promtool check metrics < " + file + " 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) said += buf;
  const int rc = pclose(out);
  std::filesystem::remove(file);
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "") << "promtool has remarks";
}

}  // namespace
}  // namespace vistrel::server
