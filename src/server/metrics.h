#pragma once
// The bridge's counters in the Prometheus text exposition format, for
// monitoring systems that scrape "/metrics".

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vistrel::server {

// The running program, as `vistrel version` names it.
struct BuildInfo {
  std::string version;
  std::string revision;
};

// What the bridge knows about itself, as counters and gauges. A plain value,
// filled by the status provider.
struct Metrics {
  std::string state;  // "starting", "connecting", "streaming", "error", "reconnecting"
  bool connected = false;
  double uptimeSeconds = 0;
  std::int64_t reconnectsTotal = 0;
  // Failed attempts by kind (for instance "auth", "timeout", "refused").
  std::vector<std::pair<std::string, std::int64_t>> failuresTotal;
  std::int64_t rtpPacketsReceivedTotal = 0;
  std::int64_t rtpPacketsLostTotal = 0;
  std::int64_t accessUnitsTotal = 0;
  std::int64_t audioFramesTotal = 0;            // sound frames from the camera
  std::int64_t audioFramesTranscodedTotal = 0;  // AAC frames the transcoder made
  std::int64_t audioFramesDroppedTotal = 0;     // sound frames the output could not carry
  std::int64_t segmentsTotal = 0;
  // HLS requests answered, playlists and media alike.
  std::int64_t hlsRequestsTotal = 0;
  std::int64_t hlsBytesServedTotal = 0;
  BuildInfo build;
};

// Facts about the process and the HTTP server that the server reads itself.
struct ProcessMetrics {
  double cpuSecondsTotal = 0;
  std::int64_t residentMemoryBytes = 0;
  std::int64_t openFDs = 0;
  std::int64_t maxFDs = 0;  // the soft limit on open descriptors
  double startTimeSeconds = 0;  // since the Unix epoch
  std::int64_t httpConnections = 0;
};

// This process, read from /proc; fields it cannot read stay 0.
ProcessMetrics ReadProcessMetrics();

// The text exposition format (version 0.0.4): HELP and TYPE for every
// family, one line per sample, names and labels the Prometheus way.
std::string RenderMetrics(const Metrics& m, const ProcessMetrics& p);

}  // namespace vistrel::server
