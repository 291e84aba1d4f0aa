#include "lib/base/url.h"

#include <algorithm>
#include <optional>

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "lib/base/quote.h"
#include "lib/base/strings.h"

// Boost.URL writes and decodes the components; the split stays ours. Its
// parser is strict RFC 3986 and refuses what this one accepts on purpose
// (raw non-ASCII bytes, "[" and "]" in paths), and its errors carry no
// position to blank a password in, which every error here must.
namespace vistrel::base {
namespace {

namespace urls = boost::urls;

// Which component a text belongs to: each allows a different set of
// characters unescaped (RFC 3986 §2.2, §3.2.1, §3.2.2, §3.3, §3.4, §3.5).
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

constexpr std::string_view kRedacted = "xxxxx";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// The bytes each component keeps as they are when written; every other byte
// is percent-encoded. The sets are Go-compatible rather than the tightest
// RFC 3986 reading, since the text form has to read back the same wherever
// URLs were stored or logged before.
constexpr urls::grammar::lut_chars kHostChars = urls::unreserved_chars + "!$&'()*+,;=:[]<>\"";
constexpr urls::grammar::lut_chars kPathChars = urls::unreserved_chars + "$&+,/:;=@";
constexpr urls::grammar::lut_chars kPathSegmentChars = urls::unreserved_chars + "$&+:=@";
constexpr urls::grammar::lut_chars kUserPasswordChars = urls::unreserved_chars + "$&+,;=";
constexpr urls::grammar::lut_chars kFragmentChars = urls::unreserved_chars + "$&+,/:;=?@!()*";

const urls::grammar::lut_chars& keptIn(Mode mode) {
  switch (mode) {
    case Mode::Path: return kPathChars;
    case Mode::PathSegment: return kPathSegmentChars;
    // §3.2.2 reg-name allows the sub-delims; ":" and "[]" belong to our host
    // field because it carries the port and IPv6 literals. "<", ">" and '"'
    // are let through because a host may not percent-encode ASCII at all, so
    // escaping them would make the text unparsable.
    case Mode::Host:
    case Mode::Zone: return kHostChars;
    // ":" separates user from password, so it has to be escaped inside either.
    case Mode::UserPassword: return kUserPasswordChars;
    case Mode::QueryComponent: return urls::unreserved_chars;
    case Mode::Fragment: break;
  }
  return kFragmentChars;
}

bool shouldEscape(unsigned char c, Mode mode) { return !keptIn(mode)(static_cast<char>(c)); }

std::string escape(std::string_view s, Mode mode) {
  urls::encoding_opts opt;
  opt.space_as_plus = mode == Mode::QueryComponent;
  return urls::encode(urls::string_view(s.data(), s.size()), keptIn(mode), opt);
}

// A parse failure: its reason, possibly quoting a piece of the input. The
// piece stays a view into the input so that the caller can tell whether it
// lies inside a password and blank it.
struct Fault {
  std::string pre;
  std::optional<std::string_view> bad;
  std::string post;
};
template <class T>
using Parsed = tl::expected<T, Fault>;

tl::unexpected<Fault> fault(std::string pre, std::optional<std::string_view> bad = {},
                            std::string post = {}) {
  return tl::unexpected<Fault>(Fault{std::move(pre), bad, std::move(post)});
}

Parsed<std::string> unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2]))) {
        return fault("invalid URL escape ", s.substr(i, 3));
      }
      const std::string_view esc = s.substr(i, 3);
      const auto v = static_cast<unsigned char>(unhex(static_cast<unsigned char>(s[i + 1])) << 4 |
                                                unhex(static_cast<unsigned char>(s[i + 2])));
      // RFC 3986 §3.2.2: a host percent-encodes only non-ASCII bytes; RFC 6874
      // §2 adds "%25" for the zone separator of a scoped IPv6 literal.
      if (mode == Mode::Host && v < 0x80 && esc != "%25") {
        return fault("invalid URL escape ", esc);
      }
      if (mode == Mode::Zone && esc != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) {
        return fault("invalid URL escape ", esc);
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      return fault("invalid character ", s.substr(i, 1), " in host name");
    }
    ++i;
  }
  // Checked above, so the view cannot fail; decoding is Boost.URL's.
  auto pct = urls::make_pct_string_view(urls::string_view(s.data(), s.size()));
  urls::encoding_opts opt;
  opt.space_as_plus = mode == Mode::QueryComponent;
  const urls::decode_view decoded(*pct, opt);
  return std::string(decoded.begin(), decoded.end());
}

// True when `s` is an acceptable written form of a path: RFC 3986 Appendix A
// pchar plus "[" and "]", which browsers leave alone.
bool validEncodedPath(std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), Mode::Path)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 3986 §3.2.1; anything else in user information is a malformed URL
// rather than something to escape for the user.
bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) return true;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        return true;
      default:
        return false;
    }
  });
}

Parsed<void> setPath(URL& u, std::string_view written) {
  auto decoded = unescape(written, Mode::Path);
  if (!decoded) return tl::unexpected(decoded.error());
  u.path = std::move(*decoded);
  u.rawPath = escape(u.path, Mode::Path) == written ? std::string() : std::string(written);
  return {};
}

Parsed<void> setFragment(URL& u, std::string_view written) {
  auto decoded = unescape(written, Mode::Fragment);
  if (!decoded) return tl::unexpected(decoded.error());
  u.fragment = std::move(*decoded);
  u.rawFragment = escape(u.fragment, Mode::Fragment) == written ? std::string() : std::string(written);
  return {};
}

// Not base::SplitHostPort: here a ":" followed by anything but digits is
// part of the host, as the parser left it.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

class Parser {
 public:
  // The user information once the authority has been parsed.
  std::optional<std::string_view> userinfo;

  Parsed<URL> parse(std::string_view raw) {
    if (std::any_of(raw.begin(), raw.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return fault("invalid control character in URL");
    }
    URL u;
    if (raw == "*") {
      u.path = "*";
      return u;
    }
    std::string_view rest = raw;
    if (auto scheme = getScheme(raw)) {
      if (!*scheme) return fault("missing protocol scheme");
      u.scheme = AsciiLowerString(**scheme);
      rest = raw.substr((*scheme)->size() + 1);
    }

    if (!rest.empty() && rest.back() == '?' &&
        std::count(rest.begin(), rest.end(), '?') == 1) {
      u.forceQuery = true;
      rest.remove_suffix(1);
    } else if (auto q = rest.find('?'); q != std::string_view::npos) {
      u.rawQuery.assign(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }

    if (!rest.starts_with('/')) {
      // RFC 3986 §3: with a scheme, a rootless path is the opaque part.
      if (!u.scheme.empty()) {
        u.opaque.assign(rest);
        return u;
      }
      // §4.2: a relative path whose first segment has a colon reads as a
      // scheme; refusing it catches "host:554/stream" written without one.
      if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return fault("first path segment in URL cannot contain colon");
      }
    }

    if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
      std::string_view authority = rest.substr(2);
      rest = {};
      if (auto slash = authority.find('/'); slash != std::string_view::npos) {
        rest = authority.substr(slash);
        authority = authority.substr(0, slash);
      }
      if (auto ok = parseAuthority(u, authority); !ok) return tl::unexpected(ok.error());
      if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
      }
    } else {
      if (!u.scheme.empty() && rest.starts_with('/')) u.omitHost = true;
    }
    if (auto ok = setPath(u, rest); !ok) return tl::unexpected(ok.error());
    return u;
  }

 private:
  // nullopt: no scheme. An empty inner optional: the text starts with ":".
  static std::optional<std::optional<std::string_view>> getScheme(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        if (i == 0) return std::nullopt;
        continue;
      }
      if (c == ':') {
        if (i == 0) return std::optional<std::string_view>();
        return std::optional<std::string_view>(raw.substr(0, i));
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  static Parsed<void> parseAuthority(URL& u, std::string_view authority) {
    const auto at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return tl::unexpected(host.error());
    u.host = std::move(*host);
    if (at == std::string_view::npos) return {};

    const std::string_view info = authority.substr(0, at);
    if (!validUserinfo(info)) return fault("invalid userinfo");
    u.hasUser = true;
    const auto colon = info.find(':');
    auto user = unescape(info.substr(0, colon), Mode::UserPassword);
    if (!user) return tl::unexpected(user.error());
    u.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = unescape(info.substr(colon + 1), Mode::UserPassword);
      if (!pass) return tl::unexpected(pass.error());
      u.password = std::move(*pass);
      u.hasPassword = true;
    }
    return {};
  }

  static Parsed<std::string> parseHost(std::string_view host) {
    if (host.starts_with('[')) {
      // RFC 3986 §3.2.2: IP-literal in brackets, then an optional port.
      const auto close = host.rfind(']');
      if (close == std::string_view::npos) return fault("missing ']' in host");
      const std::string_view colonPort = host.substr(close + 1);
      if (!validOptionalPort(colonPort)) return fault("invalid port ", colonPort, " after host");
      // RFC 6874 §2: "%25" starts a zone, which may hold more than a host may.
      if (auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
        auto h1 = unescape(host.substr(0, zone), Mode::Host);
        if (!h1) return h1;
        auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
        if (!h2) return h2;
        auto h3 = unescape(host.substr(close), Mode::Host);
        if (!h3) return h3;
        return *h1 + *h2 + *h3;
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      const std::string_view colonPort = host.substr(colon);
      if (!validOptionalPort(colonPort)) return fault("invalid port ", colonPort, " after host");
    }
    return unescape(host, Mode::Host);
  }
};

struct Span {
  std::size_t begin = 0, end = 0;
  bool present = false;
};

// Where the password sits in `text`, the whole input. When the parser has
// read user information it knows exactly. Otherwise (a fault in the scheme,
// the host or the user information itself, or a password holding an
// unescaped "/", "?" or "#" that cut the authority short) it takes
// everything between the first ":" after "//" and the last "@". Blanking
// too much only makes an error terser; blanking too little leaks a secret.
Span passwordSpan(std::string_view text, const Parser& p) {
  if (p.userinfo) {
    const auto colon = p.userinfo->find(':');
    if (colon == std::string_view::npos) return {};
    const auto begin = static_cast<std::size_t>(p.userinfo->data() - text.data()) + colon + 1;
    return {begin, begin + p.userinfo->size() - colon - 1, true};
  }
  const auto slashes = text.find("//");
  const auto at = text.rfind('@');
  if (slashes == std::string_view::npos || at == std::string_view::npos || at < slashes + 2) return {};
  const auto colon = text.find(':', slashes + 2);
  if (colon == std::string_view::npos || colon > at) return {};
  return {colon + 1, at, true};
}

// `quoted` is a prefix of `text`; it names the input in the message.
Error parseError(std::string_view text, std::string_view quoted, const Fault& f, const Parser& p) {
  Span pw = passwordSpan(text, p);
  if (pw.present && pw.begin > quoted.size()) pw = {};
  pw.end = std::min(pw.end, quoted.size());
  std::string shown(quoted);
  if (pw.present) shown.replace(pw.begin, pw.end - pw.begin, kRedacted);
  std::string reason = f.pre;
  if (f.bad) {
    const auto b = static_cast<std::size_t>(f.bad->data() - quoted.data());
    const bool inPassword = pw.present && b < pw.end && b + f.bad->size() > pw.begin;
    reason += Quote(inPassword ? kRedacted : *f.bad);
  }
  reason += f.post;
  return Error("parse " + Quote(shown) + ": " + reason);
}

// RFC 3986 §5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  auto popSegment = [&out] {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  static constexpr std::string_view kSlash = "/";
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = kSlash;
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      popSegment();
    } else if (in == "/..") {
      in = kSlash;
      popSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', 1);
      const auto seg = in.substr(0, next);
      out.append(seg);
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  const auto hash = text.find('#');
  const std::string_view main = text.substr(0, hash);
  Parser p;
  auto u = p.parse(main);
  if (!u) return Fail(parseError(text, main, u.error(), p));
  if (hash == std::string_view::npos || hash + 1 == text.size()) return std::move(*u);
  if (auto ok = setFragment(*u, text.substr(hash + 1)); !ok) {
    return Fail(parseError(text, text, ok.error(), p));
  }
  return std::move(*u);
}

Status CheckPasswordDelimiters(std::string_view text) {
  const auto slashes = text.find("//");
  if (slashes == std::string_view::npos) return {};
  const std::string_view rest = text.substr(slashes + 2);
  const auto end = rest.find_first_of("/?#");
  if (end == std::string_view::npos) return {};
  const std::string_view authority = rest.substr(0, end);
  if (authority.find(':') == std::string_view::npos || authority.find('@') != std::string_view::npos ||
      rest.find('@', end) == std::string_view::npos) {
    return {};
  }
  const Parser none;
  return Fail(parseError(text, text, Fault{R"(password holds an unescaped "/", "?" or "#")", {}, {}}, none));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if ((!scheme.empty() || !host.empty() || hasUser) &&
        !(omitHost && host.empty() && !hasUser)) {
      authority = !host.empty() || !path.empty() || hasUser;
      if (authority) out += "//";
      if (hasUser) {
        out += escape(username, Mode::UserPassword);
        if (hasPassword) {
          out += ':';
          out += escape(password, Mode::UserPassword);
        }
        out += '@';
      }
      out += escape(host, Mode::Host);
    }
    const std::string p = EscapedPath();
    // RFC 3986 §3.3: after a scheme, a path that begins with "//" and has no
    // authority in front would read back as a host ("rtsp:/%2Fevil/" must
    // not become host "evil"); an empty authority keeps it a path.
    if (!authority && !scheme.empty() && p.rfind("//", 0) == 0) out += "//";
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // RFC 3986 §4.2: keep a leading segment with ":" from reading as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!hasPassword) return String();
  URL r = *this;
  r.password = kRedacted;
  return r.String();
}

std::string URL::Hostname() const { return std::string(splitHostPort(host).first); }

std::string URL::Port() const { return std::string(splitHostPort(host).second); }

std::string URL::EscapedPath() const {
  if (!rawPath.empty() && validEncodedPath(rawPath)) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::EscapedFragment() const {
  if (!rawFragment.empty()) {
    auto f = unescape(rawFragment, Mode::Fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

URL URL::ResolveReference(const URL& ref) const {
  URL t = ref;
  auto assignPath = [&t](const std::string& written) {
    // Both inputs came from EscapedPath(), so decoding cannot fail.
    (void)setPath(t, written);
  };
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUser) {
    if (ref.scheme.empty()) t.scheme = scheme;
    if (ref.opaque.empty()) assignPath(removeDotSegments(ref.EscapedPath()));
    return t;
  }
  t.scheme = scheme;
  t.hasUser = hasUser;
  t.username = username;
  t.password = password;
  t.hasPassword = hasPassword;
  t.host = host;
  t.omitHost = omitHost;
  const std::string refPath = ref.EscapedPath();
  if (refPath.empty()) {
    // §5.2.2: an empty reference keeps the base's path and, unless it
    // brings its own, the base's query.
    t.opaque = opaque;
    t.path = path;
    t.rawPath = rawPath;
    if (!ref.forceQuery && ref.rawQuery.empty()) {
      t.forceQuery = forceQuery;
      t.rawQuery = rawQuery;
    }
    return t;
  }
  if (refPath.starts_with('/')) {
    assignPath(removeDotSegments(refPath));
    return t;
  }
  // §5.2.3 merge.
  std::string merged;
  const std::string basePath = EscapedPath();
  if ((!host.empty() || hasUser) && basePath.empty()) {
    merged = "/" + refPath;
  } else {
    const auto slash = basePath.rfind('/');
    merged = (slash == std::string::npos ? std::string() : basePath.substr(0, slash + 1)) + refPath;
  }
  assignPath(removeDotSegments(merged));
  return t;
}

void URL::SetUser(std::string user, std::string pass) {
  hasUser = true;
  username = std::move(user);
  password = std::move(pass);
  hasPassword = true;
}

namespace {
Result<std::string> unescapeAlone(std::string_view s, Mode mode) {
  auto r = unescape(s, mode);
  if (r) return std::move(*r);
  const Fault& f = r.error();
  return Fail(f.pre + (f.bad ? Quote(*f.bad) : std::string()) + f.post);
}
}  // namespace

std::string PathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return unescapeAlone(s, Mode::PathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) {
  return unescapeAlone(s, Mode::QueryComponent);
}

Result<QueryValues> ParseQuery(std::string_view rawQuery) {
  QueryValues out;
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Some servers still split on ";" (HTML 4); guessing would let two
    // parties read different pairs out of one query.
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name) return Fail(name.error());
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(values.size());
  for (const auto& v : values) sorted.push_back(&v);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* v : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(v->first);
    out += '=';
    out += QueryEscape(v->second);
  }
  return out;
}

}  // namespace vistrel::base
