/*
 * Turns the command line into an Options value, or into an error that says what is wrong.
 * ParseOptions builds two tables, one for options that take a value and one for plain flags, whose
 * setters write straight into the Options being filled. One pass over the arguments looks up each
 * name, runs its setter and stops at the first failure; checks that involve several options come
 * after it, because options may stand in any order. Usage holds the help text, which nothing ties
 * to the tables, so an option has to be changed in both places.
 */
#include "tools/testcam/options.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>

#include "lib/base/strings.h"

namespace vistrel::testcam {
namespace {

// Takes the whole text or fails: empty text, trailing characters as in "30x" and values outside
// the range of T are refused. from_chars skips no blanks, accepts no leading plus, and takes a
// minus only when T is signed. T comes from the variable passed in, so changing a field's type
// also changes what its option accepts.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// strtod needs a terminated string, which a view does not promise, hence the copy. It stops at the
// first character it cannot use, so end has to reach the end of the copy: "2.5" passes and "2.5s"
// does not. The last test refuses negative values and also NaN, for which the comparison is false.
// The --audio-loss percentage is parsed here too.
bool parseSeconds(std::string_view s, double& out) {
  std::string copy(s);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return !copy.empty() && end == copy.c_str() + copy.size() && out >= 0;
}

// Looks up an option's word by exact, case-sensitive match. An unknown word leaves out untouched
// and returns false, which ParseOptions reports as an invalid value.
template <class E>
bool pick(std::string_view s, const std::map<std::string_view, E>& table, E& out) {
  auto it = table.find(s);
  if (it == table.end()) return false;
  out = it->second;
  return true;
}

}  // namespace

std::string Usage() {
  // In a raw string, line breaks and quotes come out as they stand, and the text starts right
  // behind the opening parenthesis so that no blank line is printed first. A closing parenthesis
  // directly followed by a double quote would end the literal, so the help text must not contain
  // that pair.
  return R"(Usage: vistrel-testcam --clip FILE [options]

An RTSP camera for tests: streams an H.264 Annex-B clip in a loop over RTP,
interleaved in the RTSP connection (TCP) or over UDP unicast, as the client's
SETUP asks, with continuous timestamps and sequence numbers. Once listening
it prints "listening rtsp://HOST:PORT/PATH".

  --clip FILE               H.264 Annex-B clip to stream (required)
  --listen HOST:PORT        listen address (default 127.0.0.1:0, any free port)
  --path PATH               stream path (default /stream)
  --fps N                   access units per second (default 30)
  --stap-a                  send SPS and PPS together in one STAP-A packet

Authentication:
  --auth MODE               none|basic|digest|digest-sha256|both (both offers
                            a Basic and a Digest challenge); every request
                            needs it, OPTIONS included
  --user NAME, --pass PASS  credentials (default user / pass)
  --realm REALM             realm (default vistrel-testcam)
  --qop                     Digest offers qop="auth" and requires it, with nc
                            counting up per nonce
  --stale-after N           a nonce goes stale after N accepted requests: the
                            next one is answered 401 with stale=true and a
                            new nonce

Stream faults:
  --stop-after SEC          stop sending RTP SEC seconds after PLAY, keep the
                            connection open
  --stop-video-after SEC    stop sending the picture SEC seconds after PLAY;
                            the sound goes on
  --close-after SEC         close the connection SEC seconds after accepting it
  --codec MODE              h264|h265-only|audio-first|h265-then-h264
  --no-sprop                leave sprop-parameter-sets out of the SDP (the
                            clip carries its parameter sets in-band)
  --sprop MODE              normal|none|reordered|unpadded|bad: write
                            sprop-parameter-sets as usual, not at all, PPS
                            first, without Base64 padding, or with an
                            undecodable entry and no SPS
  --session-timeout N       announce "Session: ID;timeout=N" and close a
                            session that sends no request for N+2 seconds
  --no-marker               never set the RTP marker bit
  --ts-start N              first RTP timestamp (e.g. 4294967000 to wrap soon)
  --ts-jump-after N         after N access units the RTP clock steps back ten
                            minutes, as when the encoder restarts
  --marker-every-nal        set the marker on the last packet of every NAL
                            unit, not only of every access unit
  --annexb-payload          write a start code in front of every single NAL
                            unit packet

Protocol faults:
  --bare-lf                 end reply lines with LF only
  --malformed MODE          bad-status-line|bad-content-length|
                            garbage-after-play|bad-sdp|no-content-type|
                            wrong-content-type
  --oversized MODE          header|body: a DESCRIBE reply far over any sane size
  --options-404             answer OPTIONS with 404
  --content-base-query      give Content-Base as the stream URL with
                            "?channel=1&subtype=0/" and answer SETUP only at
                            that base joined with the track's control
  --spaced-session-header   write "Session: ID ; Timeout = N" (with
                            --session-timeout)
  --crlf-between-frames     write a CR LF after every interleaved frame
  --public-get-parameter    list GET_PARAMETER in the OPTIONS reply's Public
  --redirect URL            answer DESCRIBE with 302 and this Location
  --describe-status N       answer DESCRIBE with status N
  --send-options-request    send an OPTIONS request to the client after PLAY
  --send-other-request      send an ANNOUNCE request to the client after PLAY
UDP faults:
  --udp-mode MODE           normal|461|tcp-answer|silent|no-server-port: serve
                            UDP; answer a UDP-only SETUP with 461 (TCP still
                            served); answer it with an interleaved TCP
                            transport; accept UDP and PLAY but never send a
                            packet; or leave server_port out of the reply
  --udp-drop N              never send every Nth RTP packet (its sequence
                            number is used up)
  --udp-reorder N           send every Nth RTP packet two packets late (N=2
                            swaps pairs)
  --udp-source-port-mismatch
                            send RTP from a port other than the announced one
  --oversize-udp            once a second, pad one RTP packet with a header
                            extension to a datagram of 1500 bytes

Sound:
  --audio FILE              also stream this sound, in step with the picture
                            and looping with it: ADTS (aac), raw A-law or
                            mu-law bytes (pcma, pcmu) or Ogg Opus (opus), as
                            tests/support/make_clip.sh --audio writes them;
                            AAC and Opus keep to the nearest frame of the
                            loop, so for exact lip sync make the clip a whole
                            number of frames long (8 s at 48 kHz for AAC)
  --audio-codec CODEC       aac|pcma|pcmu|opus (required with --audio)
  --audio-rate N            G.711 sampling rate (default 8000; 16000 gets a
                            dynamic payload type); for aac and opus it must
                            match the file
  --audio-pt N              payload type of the sound (default 0 for PCMU and
                            8 for PCMA at 8000 Hz, else 97)
  --aac-latm                send AAC as MP4A-LATM (RFC 6416, cpresent=0)
                            instead of mpeg4-generic AAC-hbr (RFC 3640)
  --audio-loss PERCENT      never send this share of the sound's RTP packets,
                            picked at random with a fixed seed (sequence
                            numbers are used up)
  --audio-drift PPM         the sound's clock runs PPM parts per million fast
                            (negative: slow) against the picture's, as a
                            camera's two crystals do: its packets go out that
                            much more often, stamped by the samples they
                            carry, and the tone still sounds on its flash
                            (from -10000 to 10000)
  --audio-gap AT:FOR        send no sound from AT seconds after PLAY for FOR
                            seconds, as a camera that sends nothing while it
                            is quiet: the sequence numbers go on unbroken,
                            the timestamps jump and the marker opens the
                            next burst (sender reports go on)
  --no-rtcp                 send no RTCP sender report for any media
                            (otherwise UDP media, and with --audio both
                            interleaved media, get one about every second)

Logging:
  --log-requests            print every request and response received, as
                            "< " lines on stderr
  -h, --help                show this help
)";
}

// Setters assign rather than add, so when an option is repeated the last one wins. On a failure
// the partly filled Options is dropped and the error alone is returned, which is why a setter may
// store a number before checking its range.
base::Result<Options> ParseOptions(std::span<const std::string_view> args) {
  Options o;
  using Setter = std::function<bool(std::string_view)>;
  // Makes the setter of a plain switch. It keeps a reference to a field of o, so the tables must
  // not outlive this call. The argument is ignored and exists to give flags the same Setter type
  // as valued options.
  auto flag = [](bool& b) { return [&b](std::string_view) { b = true; return true; }; };
  // A setter returns whether the value is acceptable. The loop below turns false into one common
  // error with the option's name and the value, so setters build no messages of their own.
  const std::map<std::string_view, Setter> valued = {
      {"--clip", [&](std::string_view v) { o.clip = std::string(v); return true; }},
      {"--listen", [&](std::string_view v) {
         // The port has to be written out, even when it is 0; a host alone is refused, and so is
         // an empty host.
         const base::HostPort hp = base::SplitHostPort(v);
         if (!hp.HasPort) return false;
         o.host = std::string(hp.Host);
         return !o.host.empty() && parseNumber(hp.Port, o.port);
       }},
      {"--path", [&](std::string_view v) {
         o.path = std::string(v);
         // Brings the path to one form, with a leading slash and no trailing ones: "live/" becomes
         // "/live/" and then "/live". Empty text becomes "/", which the size test of the loop
         // keeps from being stripped to nothing.
         if (o.path.empty() || o.path.front() != '/') o.path.insert(o.path.begin(), '/');
         while (o.path.size() > 1 && o.path.back() == '/') o.path.pop_back();
         return true;
       }},
      {"--fps", [&](std::string_view v) { return parseNumber(v, o.fps) && o.fps > 0 && o.fps <= 1000; }},
      {"--auth", [&](std::string_view v) {
         return pick<AuthMode>(v, {{"none", AuthMode::kNone}, {"basic", AuthMode::kBasic},
                                   {"digest", AuthMode::kDigest}, {"digest-sha256", AuthMode::kDigestSHA256},
                                   {"both", AuthMode::kBoth}}, o.auth.mode);
       }},
      {"--user", [&](std::string_view v) { o.auth.user = std::string(v); return true; }},
      {"--pass", [&](std::string_view v) { o.auth.pass = std::string(v); return true; }},
      {"--realm", [&](std::string_view v) { o.auth.realm = std::string(v); return v.find('"') == std::string_view::npos; }},
      {"--stop-after", [&](std::string_view v) { return parseSeconds(v, o.stopAfter); }},
      {"--stop-video-after", [&](std::string_view v) { return parseSeconds(v, o.stopVideoAfter); }},
      {"--close-after", [&](std::string_view v) { return parseSeconds(v, o.closeAfter); }},
      {"--codec", [&](std::string_view v) {
         return pick<CodecMode>(v, {{"h264", CodecMode::kH264}, {"h265-only", CodecMode::kH265Only},
                                    {"audio-first", CodecMode::kAudioFirst},
                                    {"h265-then-h264", CodecMode::kH265ThenH264}}, o.codec);
       }},
      {"--session-timeout", [&](std::string_view v) { return parseNumber(v, o.sessionTimeout) && o.sessionTimeout > 0; }},
      {"--ts-start", [&](std::string_view v) {
         // The type of this local sets the range to that of an RTP timestamp: 4294967295 passes
         // and 4294967296 fails.
         std::uint32_t ts = 0;
         if (!parseNumber(v, ts)) return false;
         o.tsStart = ts;
         return true;
       }},
      {"--malformed", [&](std::string_view v) {
         return pick<Malformed>(v, {{"bad-status-line", Malformed::kBadStatusLine},
                                    {"bad-content-length", Malformed::kBadContentLength},
                                    {"garbage-after-play", Malformed::kGarbageAfterPlay},
                                    {"bad-sdp", Malformed::kBadSDP},
                                    {"no-content-type", Malformed::kNoContentType},
                                    {"wrong-content-type", Malformed::kWrongContentType}}, o.malformed);
       }},
      {"--oversized", [&](std::string_view v) {
         return pick<Oversized>(v, {{"header", Oversized::kHeader}, {"body", Oversized::kBody}}, o.oversized);
       }},
      {"--redirect", [&](std::string_view v) { o.redirect = std::string(v); return !v.empty(); }},
      {"--udp-mode", [&](std::string_view v) {
         return pick<UdpMode>(v, {{"normal", UdpMode::kNormal}, {"461", UdpMode::k461},
                                  {"tcp-answer", UdpMode::kTcpAnswer}, {"silent", UdpMode::kSilent},
                                  {"no-server-port", UdpMode::kNoServerPort}}, o.udpMode);
       }},
      {"--sprop", [&](std::string_view v) {
         // "none" sets the same value as the --no-sprop flag. Both write o.sprop, so whichever
         // comes later on the command line decides.
         return pick<SpropMode>(v, {{"normal", SpropMode::kNormal}, {"none", SpropMode::kNone},
                                    {"reordered", SpropMode::kReordered}, {"unpadded", SpropMode::kUnpadded},
                                    {"bad", SpropMode::kBad}}, o.sprop);
       }},
      {"--stale-after", [&](std::string_view v) { return parseNumber(v, o.staleAfter) && o.staleAfter > 0; }},
      {"--ts-jump-after", [&](std::string_view v) { return parseNumber(v, o.tsJumpAfter) && o.tsJumpAfter > 0; }},
      {"--udp-drop", [&](std::string_view v) { return parseNumber(v, o.udpDrop) && o.udpDrop >= 2; }},
      {"--udp-reorder", [&](std::string_view v) { return parseNumber(v, o.udpReorder) && o.udpReorder >= 2; }},
      {"--audio", [&](std::string_view v) { o.audio = std::string(v); return !v.empty(); }},
      {"--audio-codec", [&](std::string_view v) {
         // kNone has no word here, so a codec other than kNone means that the option was given.
         // The check of --audio against --audio-codec after the loop relies on that.
         return pick<AudioCodec>(v, {{"aac", AudioCodec::kAAC}, {"pcma", AudioCodec::kPCMA},
                                     {"pcmu", AudioCodec::kPCMU}, {"opus", AudioCodec::kOpus}}, o.audioCodec);
       }},
      {"--audio-rate", [&](std::string_view v) {
         // The range is the same for every codec, because --audio-codec may still follow later on
         // the command line.
         return parseNumber(v, o.audioRate) && o.audioRate >= 8000 && o.audioRate <= 96000;
       }},
      {"--audio-pt", [&](std::string_view v) {
         // An RTP payload type has 7 bits, hence 0 to 127. Parsing into an int lets the range test
         // see values such as 200 or -1 before the cast narrows them.
         int pt = 0;
         if (!parseNumber(v, pt) || pt < 0 || pt > 127) return false;
         o.audioPT = static_cast<std::uint8_t>(pt);
         return true;
       }},
      {"--audio-loss", [&](std::string_view v) { return parseSeconds(v, o.audioLoss) && o.audioLoss <= 100; }},
      {"--audio-drift", [&](std::string_view v) {
         // The limit of 10000 parts per million is one percent either way. A negative value can
         // follow as a separate argument, since the loop takes the next argument as the value
         // without looking at its first character.
         return parseNumber(v, o.audioDrift) && o.audioDrift >= -10000 && o.audioDrift <= 10000;
       }},
      {"--audio-gap", [&](std::string_view v) {
         // "5:2" sets a gap that starts at 5 seconds and lasts 2. The start may be 0 but the
         // length may not. The split is at the first colon, so "5:2:1" fails when "2:1" is parsed
         // as seconds.
         const auto colon = v.find(':');
         return colon != std::string_view::npos && parseSeconds(v.substr(0, colon), o.audioGapAt) &&
                parseSeconds(v.substr(colon + 1), o.audioGapFor) && o.audioGapFor > 0;
       }},
      {"--describe-status", [&](std::string_view v) {
         // Keeps the status at three digits, the width an RTSP status line has.
         return parseNumber(v, o.describeStatus) && o.describeStatus >= 100 && o.describeStatus <= 999;
       }},
  };
  // Kept apart from the valued options because these names never take the next argument. A new
  // switch needs an entry here; in the other table it would swallow the argument behind it.
  const std::map<std::string_view, Setter> flags = {
      {"--help", flag(o.help)}, {"-h", flag(o.help)}, {"--stap-a", flag(o.stapA)},
      {"--no-sprop", [&o](std::string_view) { o.sprop = SpropMode::kNone; return true; }},
      {"--content-base-query", flag(o.contentBaseQuery)}, {"--qop", flag(o.auth.qop)},
      {"--spaced-session-header", flag(o.spacedSessionHeader)},
      {"--crlf-between-frames", flag(o.crlfBetweenFrames)}, {"--marker-every-nal", flag(o.markerEveryNAL)},
      {"--annexb-payload", flag(o.annexBPayload)}, {"--no-marker", flag(o.noMarker)}, {"--bare-lf", flag(o.bareLF)},
      {"--options-404", flag(o.options404)}, {"--public-get-parameter", flag(o.publicGetParameter)},
      {"--send-options-request", flag(o.sendOptionsRequest)},
      {"--send-other-request", flag(o.sendOtherRequest)}, {"--log-requests", flag(o.logRequests)},
      {"--udp-source-port-mismatch", flag(o.udpSourcePortMismatch)}, {"--oversize-udp", flag(o.oversizeUdp)},
      {"--aac-latm", flag(o.aacLatm)}, {"--no-rtcp", flag(o.noRTCP)},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::optional<std::string_view> inlineValue;
    // Allows "--name=value" as well as two separate arguments. The cut is at the first '=', so
    // "--path=/a=b" gives the value "/a=b". Short options are not split: "-h=1" stays whole and
    // ends up as an unknown option.
    if (auto eq = a.find('='); a.substr(0, 2) == "--" && eq != std::string_view::npos) {
      inlineValue = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    // A flag written with a value, such as "--qop=1", is not taken here. It falls through to the
    // valued table, is not found there either, and is reported as an unknown option.
    if (auto f = flags.find(a); f != flags.end() && !inlineValue) {
      f->second(a);
      continue;
    }
    auto v = valued.find(a);
    if (v == valued.end()) return base::Fail("unknown option " + std::string(args[i]));
    // An inline value may be empty and still counts as given: "--clip=" passes this test and its
    // setter, and is caught by the check for a clip after the loop.
    if (!inlineValue && i + 1 >= args.size()) return base::Fail("option " + std::string(a) + " needs a value");
    // The increment uses up the next argument whatever it looks like. In "--clip --fps 25" the
    // clip becomes "--fps", and the loop then stops at 25 as an unknown option.
    const std::string_view value = inlineValue ? *inlineValue : args[++i];
    if (!v->second(value)) return base::Fail("invalid value for " + std::string(a) + ": " + std::string(value));
  }
  // --help lifts the need for a clip and nothing else: a bad value elsewhere on the line, or a
  // failed check below, still wins over the help text.
  if (!o.help && o.clip.empty()) return base::Fail("--clip is required");
  // Each side is true when its option is absent, so the two differ exactly when one was given
  // without the other. A sound file without a codec compares false with true and fails.
  if (o.audio.empty() != (o.audioCodec == AudioCodec::kNone)) {
    return base::Fail("--audio and --audio-codec go together");
  }
  // The pairing check above has already passed, so a codec of kAAC here also means that there is a
  // sound file.
  if (o.aacLatm && o.audioCodec != AudioCodec::kAAC) return base::Fail("--aac-latm needs --audio-codec aac");
  return o;
}

}  // namespace vistrel::testcam
