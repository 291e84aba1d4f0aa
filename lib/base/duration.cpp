/*
 * Converts between duration text and nanosecond counts, working on unsigned magnitudes and
 * applying the sign last. Parsing consumes number and unit pairs from the front and adds them up,
 * so units may come in any order or repeat. Formatting goes the other way, pushing characters from
 * the last to the first and reversing the string at the end.
 */
#include "lib/base/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include "lib/base/quote.h"

namespace vistrel::base {
namespace {

// 2^63 is the magnitude of the lowest signed value; a positive result must stay one below it.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns nanoseconds per unit, with 0 for an unknown one.
std::uint64_t unitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" /* U+00B5 */ || u == "\xCE\xBCs" /* U+03BC */) return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

// Writes the fraction of v (prec digits) backwards into buf, dropping
// trailing zeros and the point when the fraction is zero.
std::uint64_t fmtFrac(std::string& out, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) out.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.push_back('.');
  return v;
}

void fmtInt(std::string& out, std::uint64_t v) {
  if (v == 0) {
    out.push_back('0');
    return;
  }
  while (v > 0) {
    out.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass too; other numbers need a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap 64 bits.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: precision stops growing on overflow instead of failing.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Digits beyond the precision are still consumed, otherwise they would be taken for the
        // unit.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone point is refused, while "1.s" and ".5s" are accepted.
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const std::uint64_t unit = unitValue(u);
    if (unit == 0) {
      return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * 360000000000 ns joins the whole hour. What is left
      // below a nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negating while unsigned lets a total of exactly 2^63 become the lowest value.
  if (neg) return Duration(static_cast<std::int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // Built backwards, then reversed.
  std::string out;
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  // Unsigned negation also handles the lowest value, whose magnitude has no signed form.
  if (neg) u = ~u + 1;
  if (u < 1000000000ULL) {
    out.push_back('s');
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      out.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      out.append("\xB5\xC2");  // "µ" reversed
    } else {
      prec = 6;
      out.push_back('m');
    }
    // 1500 ns has prec 3: two zeros are dropped, "5." is pushed and 1 remains, giving "1.5µs".
    u = fmtFrac(out, u, prec);
    fmtInt(out, u);
  } else {
    out.push_back('s');
    u = fmtFrac(out, u, 9);
    // Once minutes exist the seconds are written even when zero, as in "2m0s".
    fmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.push_back('m');
      fmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.push_back('h');
        fmtInt(out, u);
      }
    }
  }
  if (neg) out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

}  // namespace vistrel::base
