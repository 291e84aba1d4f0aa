// Low-latency viewers for bench/http/ll_run.sh, each doing what hls.js does
// on a live low-latency playlist: a blocking playlist reload for the part
// after the newest it knows, and on one more connection a request for the
// part the playlist's preload hint names (held by the server until it
// exists), both kept going. Prints one line per part a viewer received:
// "got SEGMENT INDEX UNIX_NANOSECONDS", when its last byte arrived.
// Usage: ll_viewers HOST PORT VIEWERS SECONDS
#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Got {
  std::uint64_t segment;
  std::uint32_t index;
  std::int64_t ns;
};
std::atomic<std::int64_t> failures{0};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Answer {
  int status = 0;
  std::string body;
};

// One request on a kept-alive connection; the server always sends a
// Content-Length. With `keep` false the body is read into a scratch buffer
// and dropped, as a player hands it to its decoder without copying it.
asio::awaitable<Answer> get(tcp::socket& s, std::string& buf, const std::string& target, bool keep = true) {
  thread_local std::vector<char> scratch(1 << 20);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  const auto headEnd = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
  const std::string_view head(buf.data(), headEnd);
  Answer a;
  if (head.size() > 12) std::from_chars(head.data() + 9, head.data() + 12, a.status);
  std::size_t length = 0;
  for (std::string_view key : {"Content-Length: ", "content-length: "}) {
    if (auto at = head.find(key); at != std::string_view::npos) {
      std::from_chars(head.data() + at + key.size(), head.data() + head.size(), length);
    }
  }
  const std::size_t buffered = std::min(buf.size() - headEnd, length);
  if (keep) a.body = buf.substr(headEnd, buffered);
  buf.erase(0, headEnd + buffered);
  if (keep) {
    a.body.resize(length);
    co_await asio::async_read(s, asio::buffer(a.body.data() + buffered, length - buffered), asio::use_awaitable);
    co_return a;
  }
  // Reads into the shared scratch may land before earlier ones are
  // handled; only dropped bytes go there.
  for (std::size_t left = length - buffered; left > 0;) {
    left -= co_await s.async_read_some(asio::buffer(scratch.data(), std::min(left, scratch.size())),
                                       asio::use_awaitable);
  }
  co_return a;
}

struct PartName {
  std::uint64_t segment = 0;
  std::uint32_t index = 0;
  std::string uri;
};

// "<prefix>_video1_seg<N>_part<P>.mp4"
std::optional<PartName> parsePart(std::string_view uri) {
  PartName p{.uri = std::string(uri)};
  const auto seg = uri.rfind("_seg");
  const auto part = uri.rfind("_part");
  if (seg == std::string_view::npos || part == std::string_view::npos || part < seg) return std::nullopt;
  std::from_chars(uri.data() + seg + 4, uri.data() + part, p.segment);
  std::from_chars(uri.data() + part + 5, uri.data() + uri.size(), p.index);
  return p;
}

std::optional<PartName> preloadHint(std::string_view playlist) {
  const auto at = playlist.find("#EXT-X-PRELOAD-HINT:");
  if (at == std::string_view::npos) return std::nullopt;
  const auto uri = playlist.find("URI=\"", at);
  if (uri == std::string_view::npos) return std::nullopt;
  const auto end = playlist.find('"', uri + 5);
  return parsePart(playlist.substr(uri + 5, end - uri - 5));
}

struct Viewer {
  tcp::endpoint at;
  Clock::time_point until;
  std::deque<PartName> wanted;
  std::optional<asio::steady_timer> wake;  // the parts loop sleeps on it
  std::vector<Got>* got = nullptr;  // its thread's
  std::uint64_t lastSegment = 0;
  std::int64_t lastIndex = -1;

  bool newer(const PartName& p) const {
    return p.segment > lastSegment || (p.segment == lastSegment && static_cast<std::int64_t>(p.index) > lastIndex);
  }
};

asio::awaitable<void> reloads(Viewer& v) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect(v.at, asio::use_awaitable);
  std::string buf;
  std::string target = "/hls/video1_stream.m3u8";
  while (Clock::now() < v.until) {
    auto a = co_await get(s, buf, target);
    if (a.status != 200) {
      ++failures;
      co_return;
    }
    auto hint = preloadHint(a.body);
    if (!hint) {
      ++failures;
      co_return;
    }
    if (v.newer(*hint) && (v.wanted.empty() || v.wanted.back().uri != hint->uri)) {
      v.wanted.push_back(*hint);
      v.wake->cancel();
    }
    target = "/hls/video1_stream.m3u8?_HLS_msn=" + std::to_string(hint->segment) +
             "&_HLS_part=" + std::to_string(hint->index);
  }
}

asio::awaitable<void> parts(Viewer& v) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect(v.at, asio::use_awaitable);
  std::string buf;
  while (Clock::now() < v.until) {
    if (v.wanted.empty()) {
      v.wake->expires_at(v.until);
      boost::system::error_code ec;
      co_await v.wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const PartName p = v.wanted.front();
    v.wanted.pop_front();
    if (!v.newer(p)) continue;
    auto a = co_await get(s, buf, "/hls/" + p.uri, false);
    const auto ns = nowNs();
    if (a.status != 200) {
      ++failures;
      continue;
    }
    v.got->push_back({p.segment, p.index, ns});
    v.lastSegment = p.segment;
    v.lastIndex = p.index;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: ll_viewers HOST PORT VIEWERS SECONDS\n";
    return 2;
  }
  const tcp::endpoint at(asio::ip::make_address(argv[1]), static_cast<unsigned short>(std::atoi(argv[2])));
  const int n = std::atoi(argv[3]);
  const auto until = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  // One loop per core, so that the viewers are not the bottleneck they
  // measure; each viewer lives on one loop.
  const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::vector<Got>> gots(loops);
  for (unsigned i = 0; i < loops; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<Viewer> viewers(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    auto& v = viewers[i];
    auto& io = *ios[i % loops];
    v.at = at;
    v.until = until;
    v.got = &gots[i % loops];
    v.wake.emplace(io);
    auto report = [](std::exception_ptr e) {
      if (e) ++failures;
    };
    asio::co_spawn(io, parts(v), report);
    asio::co_spawn(io, reloads(v), report);
  }
  std::vector<std::thread> threads;
  for (auto& io : ios) {
    threads.emplace_back([&io, until] {
      // Held requests outlive the window by up to a part's wait: stop then.
      asio::steady_timer end(*io, until + std::chrono::seconds(2));
      end.async_wait([&](auto) { io->stop(); });
      io->run();
    });
  }
  for (auto& t : threads) t.join();
  std::size_t total = 0;
  for (const auto& got : gots) {
    total += got.size();
    for (const auto& g : got) {
      std::printf("got %llu %u %lld\n", static_cast<unsigned long long>(g.segment), g.index,
                  static_cast<long long>(g.ns));
    }
  }
  std::fprintf(stderr, "viewers: %d, parts received: %zu, failed requests: %lld\n", n, total,
               static_cast<long long>(failures.load()));
  viewers.clear();
  return 0;
}
