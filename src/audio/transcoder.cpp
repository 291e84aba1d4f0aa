#include "src/audio/transcoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "lib/aac/errors.h"

namespace vistrel::audio {
namespace {

// A jump this large is a restarted or re-synchronised camera, not loss or
// drift: filling it with silence would hold the sound back by that much.
constexpr base::Duration kJump = std::chrono::seconds(1);
// Drift is taken out over this much output, slowly enough that the pitch
// change cannot be heard, and never faster than 1 %.
constexpr int kCompensationSpan = 2 * kOutputRate;
constexpr int kMaxCompensation = kCompensationSpan / 100;
// Opus may carry the whole band, and keeps a constant bit rate.
constexpr std::int64_t kBitRate = 64000;
// The encoder's quality scale for G.711 (its best, 2): the sound is narrow,
// so even the best costs less than 64 kb/s.
constexpr int kG711Quality = 2;

// ITU-T G.711 expansion to 16-bit linear.
std::int16_t ExpandALaw(std::uint8_t a) {
  a ^= 0x55;
  int magnitude = (a & 0x0f) << 4;
  const int segment = (a & 0x70) >> 4;
  magnitude += segment == 0 ? 8 : 0x108;
  if (segment > 1) magnitude <<= segment - 1;
  return static_cast<std::int16_t>((a & 0x80) ? magnitude : -magnitude);
}

std::int16_t ExpandMuLaw(std::uint8_t u) {
  u = static_cast<std::uint8_t>(~u);
  int magnitude = (((u & 0x0f) << 3) + 0x84) << ((u & 0x70) >> 4);
  magnitude -= 0x84;
  return static_cast<std::int16_t>((u & 0x80) ? -magnitude : magnitude);
}

using ExpansionTable = std::array<float, 256>;

template <std::int16_t (*Expand)(std::uint8_t)>
const ExpansionTable& Table() {
  static const ExpansionTable table = [] {
    ExpansionTable t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(Expand(static_cast<std::uint8_t>(i))) / 32768.0f;
    return t;
  }();
  return table;
}

base::Error LibraryFailure(std::string_view what, int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return base::WithDetail<LibraryError>(fmt::format("audio transcoder: {}: {}", what, text.data()), code);
}

// Samples at 48 kHz to the camera's nanoseconds, rounded to the nearest.
base::Duration OutputSamplesToDuration(std::int64_t samples) {
  const std::int64_t scaled = samples * 62'500;  // 10^9 / 48000 = 62500 / 3
  return base::Duration((scaled >= 0 ? scaled + 1 : scaled - 1) / 3);
}

std::int64_t DurationToOutputSamples(base::Duration d) {
  const std::int64_t scaled = d.count() * 3;
  return (scaled >= 0 ? scaled + 31'250 : scaled - 31'250) / 62'500;
}

}  // namespace

struct Transcoder::Pipeline {
  // Opus only; G.711 is expanded by table.
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* decoded = nullptr;
  std::vector<float> expanded;

  // Rebuilt for each timeline, so that a restart brings no tail of the last.
  SwrContext* resampler = nullptr;
  AVCodecContext* encoder = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* encoded = nullptr;
  std::int64_t samplesEncoded = 0;

  // Resampled sound waiting for a whole frame, from `pendingStart` on.
  std::vector<float> pending;
  std::size_t pendingStart = 0;
  std::vector<float> silence;

  AVChannelLayout inLayout{};
  AVSampleFormat inFormat = AV_SAMPLE_FMT_FLT;

  ~Pipeline() {
    CloseTimeline();
    avcodec_free_context(&decoder);
    av_packet_free(&packet);
    av_frame_free(&decoded);
    av_channel_layout_uninit(&inLayout);
  }
  void CloseTimeline() {
    swr_free(&resampler);
    avcodec_free_context(&encoder);
    av_frame_free(&frame);
    av_packet_free(&encoded);
    samplesEncoded = 0;
    pending.clear();
    pendingStart = 0;
  }
  std::size_t Pending() const { return pending.size() - pendingStart; }
};

Transcoder::Transcoder(InputFormat format, FrameSink sink)
    : format_(format), sink_(std::move(sink)), p_(std::make_unique<Pipeline>()) {}

Transcoder::~Transcoder() = default;

base::Result<std::unique_ptr<Transcoder>> Transcoder::Make(InputFormat format, FrameSink sink) {
  const bool g711 = format.Codec == Codec::PCMA || format.Codec == Codec::PCMU;
  if (format.Channels != 1 && format.Channels != 2) {
    return base::Fail(aac::UnsupportedError(fmt::format("{} channels", format.Channels)));
  }
  if (g711 && format.SampleRate != 8000 && format.SampleRate != 16000) {
    return base::Fail(aac::UnsupportedError(fmt::format("G.711 at {} Hz", format.SampleRate)));
  }
  // RFC 7587 §4.1: the Opus RTP clock is 48 kHz whatever the coded bandwidth.
  if (!g711 && format.SampleRate != 48000) {
    return base::Fail(aac::UnsupportedError(fmt::format("Opus at {} Hz", format.SampleRate)));
  }
  // Failures reach the caller as values and counters; libav's own lines
  // (a summary at every encoder close, one per bad packet) would bypass
  // the program's log and its threshold.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  std::unique_ptr<Transcoder> t(new Transcoder(format, std::move(sink)));
  if (auto st = t->Open(); !st) return base::Fail(std::move(st.error()));
  return t;
}

base::Status Transcoder::Open() {
  Pipeline& p = *p_;
  av_channel_layout_default(&p.inLayout, format_.Channels);
  if (format_.Codec == Codec::Opus) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    if (codec == nullptr) return base::Fail(aac::UnsupportedError("Opus (no decoder in libavcodec)"));
    p.decoder = avcodec_alloc_context3(codec);
    p.packet = av_packet_alloc();
    p.decoded = av_frame_alloc();
    if (p.decoder == nullptr || p.packet == nullptr || p.decoded == nullptr) {
      return base::Fail(LibraryFailure("allocating the decoder", AVERROR(ENOMEM)));
    }
    p.decoder->sample_rate = format_.SampleRate;
    av_channel_layout_copy(&p.decoder->ch_layout, &p.inLayout);
    if (int rc = avcodec_open2(p.decoder, codec, nullptr); rc < 0) {
      return base::Fail(LibraryFailure("opening the Opus decoder", rc));
    }
    // The decoder may settle on its own layout and format; the resampler
    // must be told what it really puts out.
    av_channel_layout_uninit(&p.inLayout);
    av_channel_layout_copy(&p.inLayout, &p.decoder->ch_layout);
    p.inFormat = p.decoder->sample_fmt;
  }
  if (auto st = OpenTimeline(); !st) return st;
  config_.assign(p.encoder->extradata, p.encoder->extradata + p.encoder->extradata_size);
  p.pending.reserve(4 * kFrameSamples);
  return {};
}

base::Status Transcoder::OpenTimeline() {
  Pipeline& p = *p_;
  p.CloseTimeline();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return base::Fail(LibraryFailure("finding the AAC encoder", AVERROR_ENCODER_NOT_FOUND));
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  if (enc == nullptr) return base::Fail(LibraryFailure("allocating the encoder", AVERROR(ENOMEM)));
  p.encoder = enc;
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = kOutputRate;
  enc->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  enc->bit_rate = kBitRate;
  enc->profile = FF_PROFILE_AAC_LOW;
  enc->time_base = AVRational{1, kOutputRate};
  if (format_.Codec != Codec::Opus) {
    // G.711 holds nothing above half its rate, yet the encoder would search
    // quantisers for every band up to the edge its bit rate allows, well
    // above 10 kHz; and at a constant bit rate it searches again and again
    // for ways to spend the bits a quiet room does not need. Those searches
    // were nearly all of a transcoding camera's CPU. Bands that end where
    // the sound ends, at a constant quality, cost a quarter as much and
    // come out closer to the camera's sound, not further.
    enc->cutoff = format_.SampleRate / 2;
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = kG711Quality * FF_QP2LAMBDA;
  }
  // Without a global header the configuration is not put in extradata.
  enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int rc = avcodec_open2(enc, codec, nullptr); rc < 0) {
    return base::Fail(LibraryFailure("opening the AAC encoder", rc));
  }
  if (enc->frame_size != kFrameSamples || enc->extradata_size <= 0) {
    return base::Fail(LibraryFailure("AAC encoder without 1024-sample frames or configuration", AVERROR_BUG));
  }

  p.frame = av_frame_alloc();
  p.encoded = av_packet_alloc();
  if (p.frame == nullptr || p.encoded == nullptr)
    return base::Fail(LibraryFailure("allocating frames", AVERROR(ENOMEM)));
  p.frame->format = AV_SAMPLE_FMT_FLTP;
  p.frame->sample_rate = kOutputRate;
  p.frame->nb_samples = kFrameSamples;
  av_channel_layout_copy(&p.frame->ch_layout, &enc->ch_layout);
  if (int rc = av_frame_get_buffer(p.frame, 0); rc < 0) return base::Fail(LibraryFailure("allocating frames", rc));

  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (int rc = swr_alloc_set_opts2(&p.resampler, &mono, AV_SAMPLE_FMT_FLT, kOutputRate, &p.inLayout, p.inFormat,
                                   format_.SampleRate, 0, nullptr);
      rc < 0) {
    return base::Fail(LibraryFailure("configuring the resampler", rc));
  }
  // Drift is corrected by resampling even when the rates match (Opus).
  av_opt_set_int(p.resampler, "swr_flags", SWR_FLAG_RESAMPLE, 0);
  // Two channels become one at the level of either, not 3 dB louder:
  // identical channels must not clip.
  av_opt_set_double(p.resampler, "rematrix_maxval", 1.0, 0);
  if (int rc = swr_init(p.resampler); rc < 0) return base::Fail(LibraryFailure("opening the resampler", rc));
  return {};
}

std::span<const std::uint8_t> Transcoder::AudioSpecificConfig() const { return config_; }

base::Status Transcoder::Write(base::Duration pts, std::span<const std::uint8_t> payload) {
  ++counters_.PacketsIn;
  Pipeline& p = *p_;
  if (format_.Codec != Codec::Opus) {
    const auto channels = static_cast<std::size_t>(format_.Channels);
    const std::size_t samples = payload.size() / channels;
    if (samples == 0) {
      ++counters_.PacketsSkipped;
      return {};
    }
    const ExpansionTable& table = format_.Codec == Codec::PCMA ? Table<&ExpandALaw>() : Table<&ExpandMuLaw>();
    p.expanded.resize(samples * channels);
    std::transform(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(samples * channels),
                   p.expanded.begin(), [&table](std::uint8_t b) { return table[b]; });
    const auto* plane = reinterpret_cast<const std::uint8_t*>(p.expanded.data());
    return PlaceAndResample(pts, &plane, static_cast<int>(samples));
  }

  // The packet is only read during the call; libavcodec copies what it keeps.
  p.packet->data = const_cast<std::uint8_t*>(payload.data());
  p.packet->size = static_cast<int>(payload.size());
  const int sent = payload.empty() ? AVERROR_INVALIDDATA : avcodec_send_packet(p.decoder, p.packet);
  p.packet->data = nullptr;
  p.packet->size = 0;
  if (sent < 0) {
    ++counters_.PacketsSkipped;
    return {};
  }
  // One Opus packet decodes to one frame; should the decoder split it, the
  // later parts follow the first without being placed again.
  bool first = true;
  for (;;) {
    const int rc = avcodec_receive_frame(p.decoder, p.decoded);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      if (first) ++counters_.PacketsSkipped;
      break;
    }
    base::Status st;
    if (p.decoded->format != p.inFormat || av_channel_layout_compare(&p.decoded->ch_layout, &p.inLayout) != 0) {
      if (first) ++counters_.PacketsSkipped;
    } else if (first) {
      st = PlaceAndResample(pts, p.decoded->extended_data, p.decoded->nb_samples);
    } else {
      st = Resample(p.decoded->extended_data, p.decoded->nb_samples);
    }
    first = false;
    av_frame_unref(p.decoded);
    if (!st) return st;
  }
  return {};
}

// Decides where a packet starting at `pts` goes: at the start of a
// timeline, after silence for what was lost, with its overlap with what is
// already placed cut off, or where it is with the drift taken out
// gradually.
base::Status Transcoder::PlaceAndResample(base::Duration pts, const std::uint8_t* const* planes, int samples) {
  Pipeline& p = *p_;
  if (started_) {
    const std::int64_t target = DurationToOutputSamples(pts - origin_);
    const std::int64_t landing = resampled_ + swr_get_delay(p.resampler, kOutputRate);
    const std::int64_t late = target - landing;
    if (OutputSamplesToDuration(late < 0 ? -late : late) > kJump) {
      if (auto st = Drain(); !st) return st;
      if (auto st = OpenTimeline(); !st) return st;
      if (p.decoder != nullptr) avcodec_flush_buffers(p.decoder);
      ++counters_.Discontinuities;
      discontinuityNext_ = true;
      started_ = false;
    } else {
      const std::int64_t half = std::int64_t{samples} * kOutputRate / format_.SampleRate / 2;
      if (late > half) {
        const std::int64_t fill = late * format_.SampleRate / kOutputRate;
        // Silence in the decoder's layout, planar or not: every plane of it
        // is the same zeros.
        p.silence.assign(static_cast<std::size_t>(fill * format_.Channels), 0.0f);
        counters_.SilenceSamples += fill;
        swr_set_compensation(p.resampler, 0, 0);
        std::array<const std::uint8_t*, 2> zeros{};
        zeros.fill(reinterpret_cast<const std::uint8_t*>(p.silence.data()));
        if (auto st = Resample(zeros.data(), static_cast<int>(fill)); !st) return st;
      } else if (late < -half) {
        // A duplicate, or a packet from before what is already placed: only
        // what comes after goes in, rather than pushing everything back.
        const std::int64_t skip = -late * format_.SampleRate / kOutputRate;
        if (skip >= samples) {
          ++counters_.PacketsSkipped;
          return {};
        }
        counters_.TrimmedSamples += skip;
        const bool planar = av_sample_fmt_is_planar(p.inFormat) != 0;
        const int bytes = av_get_bytes_per_sample(p.inFormat);
        const std::size_t offset = static_cast<std::size_t>(skip * bytes * (planar ? 1 : format_.Channels));
        std::array<const std::uint8_t*, 2> moved{};
        for (int c = 0; c < (planar ? format_.Channels : 1); ++c) moved[c] = planes[c] + offset;
        return Resample(moved.data(), samples - static_cast<int>(skip));
      } else {
        const auto delta = static_cast<int>(std::clamp<std::int64_t>(late, -kMaxCompensation, kMaxCompensation));
        if (int rc = swr_set_compensation(p.resampler, delta, kCompensationSpan); rc < 0) {
          return base::Fail(LibraryFailure("correcting drift", rc));
        }
      }
    }
  }
  if (!started_) {
    started_ = true;
    origin_ = pts;
    resampled_ = 0;
  }
  return Resample(planes, samples);
}

base::Status Transcoder::Resample(const std::uint8_t* const* planes, int samples) {
  Pipeline& p = *p_;
  const int room = swr_get_out_samples(p.resampler, samples);
  if (room < 0) return base::Fail(LibraryFailure("resampling", room));
  const std::size_t old = p.pending.size();
  p.pending.resize(old + static_cast<std::size_t>(room));
  auto* out = reinterpret_cast<std::uint8_t*>(p.pending.data() + old);
  const int got = swr_convert(p.resampler, &out, room, const_cast<const std::uint8_t**>(planes), samples);
  if (got < 0) {
    p.pending.resize(old);
    return base::Fail(LibraryFailure("resampling", got));
  }
  p.pending.resize(old + static_cast<std::size_t>(got));
  resampled_ += got;
  return Encode(false);
}

base::Status Transcoder::Encode(bool last) {
  Pipeline& p = *p_;
  while (p.Pending() >= kFrameSamples || (last && p.Pending() > 0)) {
    if (int rc = av_frame_make_writable(p.frame); rc < 0) return base::Fail(LibraryFailure("encoding", rc));
    const std::size_t n = std::min<std::size_t>(p.Pending(), kFrameSamples);
    auto* dst = reinterpret_cast<float*>(p.frame->data[0]);
    std::copy_n(p.pending.begin() + static_cast<std::ptrdiff_t>(p.pendingStart), n, dst);
    std::fill(dst + n, dst + kFrameSamples, 0.0f);
    p.pendingStart += n;
    p.frame->pts = p.samplesEncoded;
    p.samplesEncoded += kFrameSamples;
    if (int rc = avcodec_send_frame(p.encoder, p.frame); rc < 0) return base::Fail(LibraryFailure("encoding", rc));
    if (auto st = Receive(); !st) return st;
  }
  // Keep the buffer from growing: what was consumed moves out once it
  // outweighs what waits.
  if (p.pendingStart > 0 && p.pendingStart >= p.Pending()) {
    p.pending.erase(p.pending.begin(), p.pending.begin() + static_cast<std::ptrdiff_t>(p.pendingStart));
    p.pendingStart = 0;
  }
  return {};
}

base::Status Transcoder::Receive() {
  Pipeline& p = *p_;
  for (;;) {
    const int rc = avcodec_receive_packet(p.encoder, p.encoded);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return base::Fail(LibraryFailure("encoding", rc));
    // The encoder stamps each frame with the time of its input less its
    // priming, which is where the decoded sound belongs; the resampler
    // adds nothing, as it holds back samples rather than delaying them.
    EncodedFrame out;
    out.Bytes = std::span<const std::uint8_t>(p.encoded->data, static_cast<std::size_t>(p.encoded->size));
    out.Pts = origin_ + OutputSamplesToDuration(p.encoded->pts);
    out.Sample = p.encoded->pts;
    out.Discontinuity = std::exchange(discontinuityNext_, false);
    ++counters_.FramesOut;
    if (sink_) sink_(out);
    av_packet_unref(p.encoded);
  }
}

base::Status Transcoder::Drain() {
  Pipeline& p = *p_;
  const int room = swr_get_out_samples(p.resampler, 0);
  if (room > 0) {
    const std::size_t old = p.pending.size();
    p.pending.resize(old + static_cast<std::size_t>(room));
    auto* out = reinterpret_cast<std::uint8_t*>(p.pending.data() + old);
    const int got = swr_convert(p.resampler, &out, room, nullptr, 0);
    p.pending.resize(old + static_cast<std::size_t>(std::max(got, 0)));
    if (got < 0) return base::Fail(LibraryFailure("resampling", got));
    resampled_ += got;
  }
  if (auto st = Encode(true); !st) return st;
  if (int rc = avcodec_send_frame(p.encoder, nullptr); rc < 0) return base::Fail(LibraryFailure("encoding", rc));
  return Receive();
}

base::Status Transcoder::Flush() {
  if (!started_) return {};
  auto st = Drain();
  started_ = false;
  discontinuityNext_ = true;
  if (auto opened = OpenTimeline(); !opened && st) st = std::move(opened);
  if (p_->decoder != nullptr) avcodec_flush_buffers(p_->decoder);
  return st;
}

}  // namespace vistrel::audio
