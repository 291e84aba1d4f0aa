#include "lib/rtspclient/session.h"

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/rtspclient/connection.h"
#include "lib/rtspclient/control_channel.h"
#include "lib/rtspclient/errors.h"
#include "lib/rtspclient/negotiation.h"
#include "lib/rtspclient/playing.h"

namespace vistrel::rtspclient {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

struct Session::Impl {
  // A track as set up, with what its interleaved packets need.
  struct SetUpTrack {
    Track Asked;
    std::size_t Index = 0;  // in the list given to Setup
    std::size_t Place = 0;  // its media's index in the description
    std::optional<std::uint16_t> LastSeq;
  };

  asio::any_io_executor ex;
  SessionSettings settings;
  base::Duration readTimeout, writeTimeout;
  ControlChannel chan;

  SessionState state = SessionState::Idle;
  std::optional<base::Error> endReason;  // once Ended

  std::optional<Description> description;
  std::vector<SetUpTrack> tracks;
  std::vector<Track> askedTracks;  // the same tracks, as the playing phase reads them
  std::optional<Negotiation> negotiation;  // from SetUp on
  std::vector<base::Error> refused;        // optional tracks left out
  std::optional<PlayingPhase> playing;     // only while it runs
  base::Duration readPace{};               // SetReadPace; the reader reads it as it changes

  Impl(asio::any_io_executor e, SessionSettings s)
      : ex(std::move(e)),
        settings(withDefaults(std::move(s))),
        readTimeout(settings.ReadTimeout),
        writeTimeout(settings.WriteTimeout),
        chan(ex, settings, readTimeout, writeTimeout) {}

  static SessionSettings withDefaults(SessionSettings s) {
    if (s.ReadTimeout <= base::Duration::zero()) s.ReadTimeout = kDefaultTimeout;
    if (s.WriteTimeout <= base::Duration::zero()) s.WriteTimeout = kDefaultTimeout;
    if (!s.Console) s.Console = WriteConsoleLine;
    if (!s.OnLoss) {
      s.OnLoss = [console = s.Console](std::uint64_t n) { console(LostPacketsLine(n)); };
    }
    return s;
  }

  // The one door to the state.
  void setState(SessionState next, std::optional<base::Error> reason = std::nullopt) {
    if (state == SessionState::Ended) return;
    state = next;
    if (next == SessionState::Ended) endReason = std::move(reason);
  }

  // Lines can carry text from the camera; none of its control bytes may
  // reach the terminal.
  void console(std::string_view text) { settings.Console(EscapeControls(text)); }
  ConsoleSink consoleSink() {
    return [this](std::string_view line) { console(line); };
  }

  // Ends the session: TEARDOWN best-effort, every socket closed. Whatever
  // still waits on one of them wakes and finds the session ended.
  void end(base::Error reason) {
    if (state == SessionState::Ended) return;
    setState(SessionState::Ended, std::move(reason));
    chan.Hangup();
    if (negotiation) {
      if (auto* udp = std::get_if<UDPPath>(&negotiation->Transport)) {
        for (auto& rx : udp->Receivers) rx->Close();
      }
    }
  }

  // A broken control channel ends the session with its failure, unless the
  // caller's cancellation broke it.
  awaitable<void> endIfBroken() {
    // GCC 12 miscompiles a co_await inside an if-else condition.
    const bool byCaller = co_await cancelled();
    if (byCaller) {
      end(CanceledError());
    } else if (chan.Broken()) {
      end(*chan.Broken());
    }
  }

  // Runs a public operation. A cancelled caller gets CanceledError at once
  // and the session ends; the coroutine may carry on past its cancellation
  // only here, so that the session is always left ended and closed.
  template <class T>
  awaitable<T> guarded(awaitable<T> op, T (*failed)(base::Error)) {
    const bool wasThrowing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<T> r;
    std::optional<std::string> thrown;
    try {
      r.emplace(co_await std::move(op));
    } catch (const boost::system::system_error& e) {
      thrown = e.what();
    }
    const bool wasCancelled = co_await cancelled();
    co_await asio::this_coro::throw_if_cancelled(wasThrowing);
    if (wasCancelled) {
      end(CanceledError());
      co_return failed(CanceledError());
    }
    if (!r) {
      end(base::Error(*thrown));
      co_return failed(*endReason);
    }
    co_return std::move(*r);
  }

  // ---- frames on the RTSP connection ----

  void onFrame(const InterleavedFrame& f) {
    if (!negotiation) return;
    const auto* il = std::get_if<InterleavedTransport>(&negotiation->Transport);
    if (il == nullptr) return;
    for (std::size_t i = 0; i < il->Channels.size() && i < tracks.size(); ++i) {
      if (f.Channel == il->Channels[i].first) {
        deliver(tracks[i], f.Payload);
        return;
      }
      if (f.Channel == il->Channels[i].second) {
        if (!tracks[i].Asked.OnSenderReport) return;
        if (auto sr = FindSenderReport(f.Payload)) tracks[i].Asked.OnSenderReport(*sr);
        return;
      }
    }
    // Unknown channels are not needed for playback.
  }

  void deliver(SetUpTrack& t, std::span<const std::uint8_t> payload) {
    auto pkt = ParseRTP(payload);
    if (!pkt) {
      console(pkt.error().Message());
      return;
    }
    if (pkt->PayloadType != t.Asked.PayloadType) {
      console(fmt::format("received RTP packet with unknown payload type: {}", pkt->PayloadType));
      return;
    }
    // Over TCP nothing reorders, so any forward jump is loss (RFC 3550 §A.3).
    if (t.LastSeq) {
      std::uint16_t gap = std::uint16_t(pkt->SequenceNumber - std::uint16_t(*t.LastSeq + 1));
      if (gap != 0 && gap < 0x8000) settings.OnLoss(gap);
    }
    t.LastSeq = pkt->SequenceNumber;
    if (t.Asked.OnPacket) t.Asked.OnPacket(*pkt);
  }

  // ---- the steps ----

  awaitable<base::Result<Description>> describe(base::URL u) {
    if (state == SessionState::Ended) co_return base::Fail(*endReason);
    auto d = co_await chan.Describe(std::move(u));
    if (!d) {
      co_await endIfBroken();
      co_return base::Fail(d.error());
    }
    description = *d;
    co_return std::move(*d);
  }

  awaitable<base::Result<Negotiated>> setup(base::URL base, std::vector<Track> specs) {
    if (state == SessionState::Ended) co_return base::Fail(*endReason);
    if (state != SessionState::Idle) co_return base::Fail("the tracks are already set up");
    if (specs.empty()) co_return base::Fail("no track to set up");
    NegotiationRequest req{std::move(base), {}, {}, settings.Transport, settings.Scheme};
    tracks.clear();
    for (std::size_t i = 0; i < specs.size(); ++i) {
      SetUpTrack t{std::move(specs[i]), i, i, std::nullopt};
      t.Asked.Optional = t.Asked.Optional && i > 0;
      if (description) {
        const auto& medias = description->SDP.Medias;
        for (std::size_t j = 0; j < medias.size(); ++j) {
          if (medias[j].Control == t.Asked.Media.Control && medias[j].Type == t.Asked.Media.Type) {
            t.Place = j;
            break;
          }
        }
      }
      req.Medias.push_back(t.Asked.Media);
      req.Places.push_back(t.Place);
      req.Optional.push_back(t.Asked.Optional);
      tracks.push_back(std::move(t));
    }
    auto n = co_await Negotiate(ex, chan, req, consoleSink());
    if (!n) {
      co_await endIfBroken();
      co_return base::Fail(n.error());
    }
    if (state == SessionState::Ended) co_return base::Fail(*endReason);
    adopt(std::move(*n));
    setState(SessionState::SetUp);
    co_return Summary(negotiation->Transport);
  }

  // Takes what SETUP settled on; the tracks it left out go for good, as
  // the transport lists only the others.
  void adopt(Negotiation n) {
    std::vector<SetUpTrack> kept;
    for (auto i : n.Kept) kept.push_back(std::move(tracks[i]));
    for (auto& e : n.Refused) {
      // Renumbered as the caller numbered its tracks.
      const auto* r = e.Find<TrackRefused>();
      const std::size_t index = r != nullptr && r->Track < tracks.size() ? tracks[r->Track].Index : 0;
      base::Error why = e.Cause() ? *e.Cause() : e;
      std::string msg = fmt::format("track {} refused: {}", index, why.Message());
      refused.push_back(base::Error(std::move(msg), std::move(why), std::make_shared<const TrackRefused>(index)));
    }
    tracks = std::move(kept);
    n.Kept.clear();
    n.Refused.clear();
    negotiation = std::move(n);
    askedTracks.clear();
    for (auto& t : tracks) {
      t.LastSeq.reset();
      askedTracks.push_back(t.Asked);
    }
  }

  std::vector<std::size_t> places() const {
    std::vector<std::size_t> out;
    for (const auto& t : tracks) out.push_back(t.Place);
    return out;
  }

  std::vector<bool> optional() const {
    std::vector<bool> out;
    for (const auto& t : tracks) out.push_back(t.Asked.Optional);
    return out;
  }

  // PLAY (and first, over UDP, a packet each way to open the path); the
  // times for liveness.
  awaitable<base::Result<PlayingPhase::Setting>> sendPlay() {
    if (auto* udp = std::get_if<UDPPath>(&negotiation->Transport)) {
      for (std::size_t i = 0; i < udp->Receivers.size(); ++i) co_await udp->Receivers[i]->OpenPath(tracks[i].Asked.PayloadType);
    }
    PlayingPhase::Setting s{negotiation->BaseURL, !settings.Transport, readTimeout, Clock::now(), {}};
    Headers h;
    h.Add("Range", "npt=0.000-");
    auto res = co_await chan.RoundTrip("PLAY", negotiation->BaseURL, std::move(h),
                                       [this](const InterleavedFrame& f) { onFrame(f); });
    if (!res) co_return base::Fail(res.error());
    if (IsBadStatus(res->StatusCode)) co_return base::Fail(BadStatus(*res, "PLAY"));
    s.Answered = Clock::now();
    co_return s;
  }

  awaitable<base::Error> play() {
    if (state == SessionState::Ended) co_return *endReason;
    if (state != SessionState::SetUp) co_return base::Error("no media has been set up");
    auto setting = co_await sendPlay();
    if (!setting) {
      co_await endIfBroken();
      co_return state == SessionState::Ended ? *endReason : setting.error();
    }
    setState(SessionState::Playing);
    while (state != SessionState::Ended) {
      playing.emplace(ex, chan, negotiation->Transport, askedTracks, [this](const InterleavedFrame& f) { onFrame(f); },
                      consoleSink(), settings.OnLoss, std::move(*setting), readPace);
      base::Error why = co_await playing->Run();
      playing.reset();
      const bool byCaller = co_await cancelled();
      if (byCaller) {
        end(CanceledError());
        break;
      }
      if (why.Find<SwitchToTCP>() == nullptr || state == SessionState::Ended) {
        end(std::move(why));
        break;
      }
      // The session starts over on TCP; the tracks and their callbacks stay.
      console("no UDP packets received, switching to TCP");
      if (auto* udp = std::get_if<UDPPath>(&negotiation->Transport)) {
        for (auto& rx : udp->Receivers) rx->Close();
      }
      auto n = co_await RestartOverTCP(chan, places(), optional());
      if (state == SessionState::Ended) break;
      if (!n) {
        end(n.error());
        break;
      }
      adopt(std::move(*n));
      setting = co_await sendPlay();
      if (state == SessionState::Ended) break;
      if (!setting) end(setting.error());
    }
    co_return *endReason;
  }
};

Session::Session(asio::any_io_executor ex, SessionSettings settings)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(settings))) {}

Session::~Session() { Close(); }

awaitable<base::Result<Description>> Session::Describe(base::URL u) {
  co_return co_await impl_->guarded<base::Result<Description>>(
      impl_->describe(std::move(u)), [](base::Error e) { return base::Result<Description>(base::Fail(std::move(e))); });
}

awaitable<base::Result<Negotiated>> Session::Setup(base::URL baseURL, std::vector<Track> tracks) {
  co_return co_await impl_->guarded<base::Result<Negotiated>>(
      impl_->setup(std::move(baseURL), std::move(tracks)),
      [](base::Error e) { return base::Result<Negotiated>(base::Fail(std::move(e))); });
}

awaitable<base::Error> Session::Play() {
  co_return co_await impl_->guarded<base::Error>(impl_->play(), [](base::Error e) { return e; });
}

void Session::Close() { impl_->end(base::Error("terminated")); }

SessionState Session::State() const { return impl_->state; }

std::optional<Protocol> Session::InUse() const {
  if (!impl_->negotiation) return std::nullopt;
  return std::holds_alternative<UDPPath>(impl_->negotiation->Transport) ? Protocol::UDP : Protocol::TCP;
}

std::optional<base::Error> Session::EndReason() const { return impl_->endReason; }

std::vector<base::Error> Session::Refused() const { return impl_->refused; }

void Session::SetReadPace(base::Duration period) { impl_->readPace = period; }

}  // namespace vistrel::rtspclient
