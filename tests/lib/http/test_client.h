/*
 * Requests leave over a loopback socket unchanged, and each answer is cut from the front of one
 * buffer that outlives the read. Reading up to the blank line may pull in more than the head, so
 * what is left over becomes the body, and then the start of the next answer on the same
 * connection.
 */
#pragma once
// A blocking raw HTTP/1.1 client for the server tests: bytes out exactly as
// written, answers read back with their Content-Length framing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace vistrel::testing {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  std::string Header(const std::string& name) const {
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    // The search runs on a lower-cased copy, but the value is cut from head itself, so it keeps
    // its case. Lower-casing byte by byte leaves the offsets equal in both strings.
    std::string h = lower(head), key = "\r\n" + lower(name) + ": ";
    auto at = h.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
  bool Has(const std::string& name) const {
    std::string h = head;
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h.find(key) != std::string::npos;
  }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : sock_(ioc_) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void Send(const std::string& bytes) { boost::asio::write(sock_, boost::asio::buffer(bytes)); }
  // Reads one answer; `head` true for an answer to HEAD (no body follows).
  std::optional<RawAnswer> Read(bool headRequest = false) {
    boost::system::error_code ec;
    auto n = boost::asio::read_until(sock_, boost::asio::dynamic_buffer(buf_), "\r\n\r\n", ec);
    if (ec) return std::nullopt;
    RawAnswer a;
    // n counts the bytes through the blank line. Dropping two keeps the CRLF after the last field,
    // which Header needs to find the end of its value: "HTTP/1.1 200 OK" plus the blank line is 19
    // bytes, and 17 stay.
    a.head = buf_.substr(0, n - 2);
    buf_.erase(0, n);
    // The code follows the nine bytes of "HTTP/1.1 ".
    a.status = std::stoi(a.head.substr(9, 3));
    std::size_t len = a.Has("content-length") ? std::stoul(a.Header("content-length")) : 0;
    // An answer to HEAD may announce the length of a body it does not carry; waiting for it would
    // block.
    if (headRequest) len = 0;
    // Only the missing part is read: with a length of 10 and 4 bytes buffered, 6 more.
    if (buf_.size() < len) {
      boost::asio::read(sock_, boost::asio::dynamic_buffer(buf_),
                        boost::asio::transfer_exactly(len - buf_.size()), ec);
      if (ec) return std::nullopt;
    }
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return a;
  }
  std::optional<RawAnswer> RoundTrip(const std::string& bytes, bool headRequest = false) {
    Send(bytes);
    return Read(headRequest);
  }
  // True when the server closes the connection (EOF or reset) with no more
  // bytes; false if bytes arrive.
  bool ClosedByPeer() {
    char c;
    boost::system::error_code ec;
    sock_.read_some(boost::asio::buffer(&c, 1), ec);
    return static_cast<bool>(ec);
  }
  boost::asio::ip::tcp::socket& Socket() { return sock_; }

 private:
  // Declared before sock_, which is built on it and must be destroyed first.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
  std::string buf_;
};

inline std::optional<RawAnswer> Get(std::uint16_t port, const std::string& method,
                                    const std::string& target) {
  RawClient c(port);
  return c.RoundTrip(method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                     method == "HEAD");
}

}  // namespace vistrel::testing
