/*
 * Gathers figures about the stream and the process and writes them as Prometheus text. GetMetrics
 * derives the stream's part from a status, ReadProcessMetrics asks the kernel through /proc and
 * system calls, and RenderMetrics joins both into one string with the small helpers at the top. A
 * process figure whose source cannot be read keeps its initial value, so a scrape still gets the
 * others. RenderMetrics reads nothing but its arguments, so the caller has to fill in the HTTP
 * connection count, which ReadProcessMetrics does not set.
 */
#include "src/server/metrics.h"

#include "src/server/status.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vistrel::server {

namespace {

// Taken as the process starts rather than worked out from /proc/stat's boot
// time, which a hardened service (ProcSubset=pid) cannot read.
const std::chrono::system_clock::time_point processStart = std::chrono::system_clock::now();

// Prometheus reads Go's float syntax; the shortest text that reads back.
std::string number(double v) {
  // Handled before std::to_chars, which would write "nan" and "inf" rather than the spellings the
  // text format documents.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // std::to_chars writes no terminating zero, so the end has to come from `r.ptr`.
  return std::string(buf, r.ptr);
}

// Label values escape backslash, double quote and line feed.
std::string labelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Has to come before the samples of its family. `help` is written unescaped, so it must hold no
// line feed or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` goes between the braces as it is: the caller writes the quotes and passes free text
// through labelValue first.
void sample(std::string& out, std::string_view name, const std::string& value, std::string_view labels = {}) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

std::string integer(std::int64_t v) { return std::to_string(v); }

// A family of one sample without labels, so that its name is written once.
void one(std::string& out, std::string_view name, std::string_view type, std::string_view help,
         const std::string& value) {
  family(out, name, type, help);
  sample(out, name, value);
}

}  // namespace

// Takes one status so that all the figures come from the same moment. What is not copied from it,
// such as the failure counts or the build, keeps the value a fresh Metrics has.
Metrics StatusProvider::GetMetrics() {
  const Status s = GetStatus();
  Metrics m;
  m.state = s.State;
  m.connected = s.Connected;
  m.uptimeSeconds = s.UptimeSeconds;
  m.reconnectsTotal = s.ReconnectCount;
  m.hlsRequestsTotal = s.SegmentsServed;
  m.hlsBytesServedTotal = s.BytesServed;
  return m;
}

ProcessMetrics ReadProcessMetrics() {
  ProcessMetrics p;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const long page = sysconf(_SC_PAGESIZE);
  // /proc/self/stat: the command may hold spaces, so fields count from the
  // last ')'; utime and stime are fields 14 and 15, starttime 22.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  if (auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    // Skips the ')' and the space after it, so that the first word read is the state.
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
    // f[0] is field 3 (state).
    if (f.size() > 12) {
      // Field n sits at f[n - 3], so 14 and 15 are f[11] and f[12]. The kernel counts in clock
      // ticks: 250 user and 50 system ticks at 100 per second give 3 seconds.
      p.cpuSecondsTotal = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    }
  }
  p.startTimeSeconds = std::chrono::duration<double>(processStart.time_since_epoch()).count();
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  // The file counts in pages and resident is its second number; `size` is read only to get past
  // the first. 2560 pages of 4096 bytes make 10485760.
  if (statm >> size >> resident) p.residentMemoryBytes = resident * page;
  if (DIR* d = opendir("/proc/self/fd")) {
    std::int64_t n = 0;
    while (dirent* e = readdir(d)) {
      // Leaves out "." and "..", as the other entries are named by descriptor number.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    p.openFDs = n - 1;  // the directory being read
  }
  // Read at each scrape: the limit can be raised while the process runs
  // (prlimit), and it is what a descriptor leak runs into.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // RLIM_INFINITY does not fit a signed 64-bit number as a positive value, so no limit is shown
    // as the largest one that does.
    p.maxFDs = limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<std::int64_t>(limit.rlim_cur);
  }
  return p;
}

std::string RenderMetrics(const Metrics& m, const ProcessMetrics& p) {
  static constexpr std::array<std::string_view, 5> states = {"starting", "connecting", "streaming", "error",
                                                             "reconnecting"};
  std::string out;
  out.reserve(2048);
  family(out, "vistrel_build_info", "gauge", "The running build: its version and revision as labels, always 1.");
  sample(out, "vistrel_build_info", "1",
         "version=\"" + labelValue(m.build.version) + "\",revision=\"" + labelValue(m.build.revision) + "\"");
  family(out, "vistrel_state", "gauge", "The bridge's state: 1 for the current one.");
  bool known = false;
  // Each listed state gets a sample on every scrape, 0 when it is not current, so that a series
  // does not vanish when the state changes.
  for (auto s : states) {
    known = known || s == m.state;
    sample(out, "vistrel_state", s == m.state ? "1" : "0", "state=\"" + std::string(s) + "\"");
  }
  // A state outside the list gets a series of its own, escaped because its text is not one of the
  // constants above. An empty state adds none and leaves all five at 0.
  if (!known && !m.state.empty()) sample(out, "vistrel_state", "1", "state=\"" + labelValue(m.state) + "\"");
  one(out, "vistrel_connected", "gauge", "1 while the camera's stream flows.", m.connected ? "1" : "0");
  one(out, "vistrel_uptime_seconds", "gauge", "Seconds since the current attempt started streaming.",
      number(m.uptimeSeconds));
  one(out, "vistrel_reconnects_total", "counter", "Reconnects scheduled since start.", integer(m.reconnectsTotal));
  family(out, "vistrel_failures_total", "counter", "Failed attempts by kind.");
  // One sample per kind in the map; when the map is empty the family has only its HELP and TYPE
  // lines.
  for (const auto& [kind, n] : m.failuresTotal) {
    sample(out, "vistrel_failures_total", integer(n), "kind=\"" + labelValue(kind) + "\"");
  }
  one(out, "vistrel_rtp_packets_received_total", "counter", "RTP packets received from the camera.",
      integer(m.rtpPacketsReceivedTotal));
  one(out, "vistrel_rtp_packets_lost_total", "counter", "RTP packets the camera sent that never arrived.",
      integer(m.rtpPacketsLostTotal));
  one(out, "vistrel_access_units_total", "counter", "Video access units, H.264 or H.265, passed to the muxer.",
      integer(m.accessUnitsTotal));
  one(out, "vistrel_audio_frames_total", "counter", "Sound frames received from the camera.",
      integer(m.audioFramesTotal));
  one(out, "vistrel_audio_frames_transcoded_total", "counter", "AAC frames made from sound that is not AAC.",
      integer(m.audioFramesTranscodedTotal));
  // Only the first such failure of an attempt is logged as a warning.
  one(out, "vistrel_audio_frames_dropped_total", "counter",
      "Sound frames the output could not carry: undecodable, or refused by the muxer.",
      integer(m.audioFramesDroppedTotal));
  one(out, "vistrel_segments_total", "counter", "HLS segments finished.", integer(m.segmentsTotal));
  one(out, "vistrel_hls_requests_total", "counter", "HLS requests answered, playlists and media.",
      integer(m.hlsRequestsTotal));
  // The old name counted the same; kept one more release for dashboards.
  one(out, "vistrel_hls_segments_served_total", "counter",
      "Deprecated: use vistrel_hls_requests_total, which counts the same.", integer(m.hlsRequestsTotal));
  one(out, "vistrel_hls_bytes_served_total", "counter", "Bytes of HLS answers sent.", integer(m.hlsBytesServedTotal));
  // Comes from `p` although it is no kernel figure: MetricsHandler sets it after
  // ReadProcessMetrics returns, or puts 0 when it was given no counter.
  one(out, "vistrel_http_connections", "gauge", "HTTP connections open.", integer(p.httpConnections));
  // From here on the names are the standard process metrics of the Prometheus client libraries,
  // without this program's prefix, so that common dashboards find them.
  one(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
      number(p.cpuSecondsTotal));
  one(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", integer(p.residentMemoryBytes));
  one(out, "process_open_fds", "gauge", "Number of open file descriptors.", integer(p.openFDs));
  one(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", integer(p.maxFDs));
  one(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
      number(p.startTimeSeconds));
  return out;
}

}  // namespace vistrel::server
