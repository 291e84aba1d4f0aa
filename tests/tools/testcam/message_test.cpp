/*
 * Drives ParseNext as a connection would: bytes collect in a buffer, each call looks at its front,
 * and the caller erases `consumed` bytes before the next call. One test cuts a request, an
 * interleaved frame and a response at every position; the other gives broken input and checks the
 * exact error text.
 */
#include "tools/testcam/message.h"

#include <gtest/gtest.h>

namespace vistrel::testcam {
namespace {

TEST(ParseNext, SplitAtEveryByteGivesTheSameItems) {
  const std::string request =
      "SET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 7\r\ncontent-length: 5\r\nSession:  ab12 \r\n\r\nhello";
  const std::string frame("$\x01\x00\x03xyz", 7);
  // Bare LF line ends and no Content-Length: the item must end at the blank line with nothing
  // after it.
  const std::string response = "RTSP/1.0 200 OK\nCSeq: 1\n\n";
  const std::string all = request + frame + response;
  // Both ends are included: split 0 starts from an empty buffer, the last one has everything at
  // once.
  for (std::size_t split = 0; split <= all.size(); ++split) {
    std::string buf = all.substr(0, split);
    std::size_t fed = split;
    std::vector<Parsed> items;
    while (items.size() < 3) {
      Parsed p = ParseNext(buf);
      ASSERT_NE(p.kind, Parsed::kBad) << p.error << " at split " << split;
      if (p.kind == Parsed::kNeedMore) {
        // The rest is fed in one go, so a second kNeedMore means no progress. Without this check
        // the loop would never end.
        ASSERT_LT(fed, all.size()) << "stalled at split " << split;
        buf += all.substr(fed);
        fed = all.size();
        continue;
      }
      buf.erase(0, p.consumed);
      items.push_back(std::move(p));
    }
    EXPECT_TRUE(buf.empty());
    const Message& m = items[0].message;
    EXPECT_EQ(m.method, "SET_PARAMETER");
    EXPECT_EQ(m.uri, "rtsp://h/s");
    EXPECT_EQ(m.Header("cseq").value_or(""), "7");
    EXPECT_EQ(m.Header("SESSION").value_or(""), "ab12");
    EXPECT_EQ(m.body, "hello");
    EXPECT_EQ(items[1].kind, Parsed::kFrame);
    EXPECT_EQ(items[1].channel, 1);
    // Four bytes of frame header plus the three of "xyz".
    EXPECT_EQ(items[1].consumed, 7u);
    EXPECT_TRUE(items[2].message.response);
    EXPECT_EQ(items[2].message.status, 200);
    EXPECT_EQ(items[2].message.reason, "OK");
  }
}

TEST(ParseNext, RefusesMalformedInput) {
  // At most 64 bytes of head and 8 of body. Content-Length 9 is therefore refused from the number
  // alone, with no body sent.
  const ParseLimits small{64, 8};
  // The last case has no blank line: an endless head must be refused, not answered with kNeedMore.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OPTIONS * HTTP/1.1\r\n\r\n", "malformed start line"},
      {"OPTIONS\r\n\r\n", "malformed start line"},
      {"options * RTSP/1.0\r\n\r\n", "malformed start line"},
      {"RTSP/1.0 2000 OK\r\n\r\n", "malformed start line"},
      {"OPTIONS * RTSP/1.0\r\nno colon here\r\n\r\n", "malformed header line"},
      {"OPTIONS * RTSP/1.0\r\nContent-Length: 3x\r\n\r\n", "malformed Content-Length"},
      {"OPTIONS * RTSP/1.0\r\nContent-Length: -1\r\n\r\n", "malformed Content-Length"},
      {"OPTIONS * RTSP/1.0\r\nContent-Length: 9\r\n\r\n", "body too large"},
      {"OPTIONS * RTSP/1.0\r\nX: " + std::string(80, 'a') + "\r\n\r\n", "message head too large"},
      {"OPTIONS * RTSP/1.0\r\nX: " + std::string(80, 'a'), "message head too large"},
  };
  for (const auto& [in, want] : cases) {
    Parsed p = ParseNext(in, small);
    EXPECT_EQ(p.kind, Parsed::kBad) << in;
    EXPECT_EQ(p.error, want) << in;
  }
}

}  // namespace
}  // namespace vistrel::testcam
