#include "src/audio/transcoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "lib/aac/config.h"
#include "lib/aac/errors.h"

namespace vistrel::audio {
namespace {

using namespace std::chrono_literals;
using base::Duration;

constexpr Duration kStart = 7s;  // an arbitrary camera time for the first sample

Duration Seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }
double ToSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The test signal, as a function of seconds from its start: a 1 kHz tone
// at half scale for a while, then silence broken by clicks (5 ms bursts of
// 2 kHz near full scale) whose onsets the output must keep.
struct Signal {
  std::vector<double> Clicks;
  double ToneEnd = 0.5;
  float operator()(double t) const {
    if (t >= 0.1 && t < ToneEnd) return 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * t));
    for (double c : Clicks) {
      if (t >= c && t < c + 0.005) return 0.9f * static_cast<float>(std::sin(2 * std::numbers::pi * 2000 * (t - c)));
    }
    return 0.0f;
  }
};

struct Packet {
  Duration Pts;
  std::vector<std::uint8_t> Bytes;
};

// Packets as a camera sends them, made with libavcodec's own encoders (an
// independent reference for the G.711 tables). Packet times are the
// encoder's, seen through `clock`: a camera clock that runs off its
// nominal rate stretches them.
std::vector<Packet> MakePackets(const InputFormat& f, const Signal& signal, double seconds, double clock = 1.0) {
  const char* name = f.Codec == Codec::PCMA ? "pcm_alaw" : f.Codec == Codec::PCMU ? "pcm_mulaw" : "libopus";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_OPUS);
  EXPECT_NE(codec, nullptr) << name;
  if (codec == nullptr) return {};
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->sample_rate = f.SampleRate;
  av_channel_layout_default(&enc->ch_layout, f.Channels);
  enc->sample_fmt = codec->sample_fmts[0];
  enc->time_base = AVRational{1, f.SampleRate};
  enc->bit_rate = 64000;
  enc->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  EXPECT_GE(avcodec_open2(enc, codec, nullptr), 0);
  const int frame = f.Codec == Codec::Opus ? enc->frame_size : f.SampleRate / 50;  // 20 ms
  AVFrame* in = av_frame_alloc();
  in->format = enc->sample_fmt;
  in->nb_samples = frame;
  in->sample_rate = f.SampleRate;
  av_channel_layout_copy(&in->ch_layout, &enc->ch_layout);
  EXPECT_GE(av_frame_get_buffer(in, 0), 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<Packet> out;
  auto receive = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      const double t = static_cast<double>(pkt->pts) / f.SampleRate * clock;
      out.push_back({kStart + Seconds(t), std::vector<std::uint8_t>(pkt->data, pkt->data + pkt->size)});
      av_packet_unref(pkt);
    }
  };
  const std::int64_t total = static_cast<std::int64_t>(seconds * f.SampleRate);
  for (std::int64_t n = 0; n < total; n += frame) {
    EXPECT_GE(av_frame_make_writable(in), 0);
    for (int i = 0; i < frame; ++i) {
      const float v = signal(static_cast<double>(n + i) / f.SampleRate);
      for (int c = 0; c < f.Channels; ++c) {
        if (enc->sample_fmt == AV_SAMPLE_FMT_S16) {
          reinterpret_cast<std::int16_t*>(in->data[0])[i * f.Channels + c] = static_cast<std::int16_t>(v * 32767);
        } else if (enc->sample_fmt == AV_SAMPLE_FMT_FLT) {
          reinterpret_cast<float*>(in->data[0])[i * f.Channels + c] = v;
        } else {
          reinterpret_cast<float*>(in->data[c])[i] = v;  // planar float
        }
      }
    }
    in->pts = n;
    EXPECT_GE(avcodec_send_frame(enc, in), 0);
    receive();
  }
  avcodec_send_frame(enc, nullptr);
  receive();
  av_packet_free(&pkt);
  av_frame_free(&in);
  avcodec_free_context(&enc);
  return out;
}

// What a player hears: the transcoder's frames decoded by libavcodec, one
// timeline, with the camera time of its first sample.
struct Heard {
  std::vector<EncodedFrame> Frames;  // Bytes not kept
  std::vector<float> Samples;
  Duration Start{0};

  Duration TimeOf(std::size_t sample) const { return Start + Seconds(static_cast<double>(sample) / kOutputRate); }
  // Onset of the first click after `from`.
  std::optional<Duration> ClickAfter(Duration from) const {
    for (std::size_t i = 0; i < Samples.size(); ++i) {
      if (TimeOf(i) >= from && std::fabs(Samples[i]) > 0.3f) return TimeOf(i);
    }
    return std::nullopt;
  }
  double Rms(Duration from, Duration to) const {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < Samples.size(); ++i) {
      if (TimeOf(i) >= from && TimeOf(i) < to) sum += Samples[i] * Samples[i], ++n;
    }
    return n ? std::sqrt(sum / n) : 0;
  }
  // How far above what the coding added a 1 kHz tone stands, in dB: the
  // tone is fitted (any phase) and whatever the fit leaves is noise.
  double ToneSnrDb(Duration from, Duration to) const {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0, yy = 0;
    for (std::size_t i = 0; i < Samples.size(); ++i) {
      if (TimeOf(i) < from || TimeOf(i) >= to) continue;
      const double w = 2 * std::numbers::pi * 1000 * static_cast<double>(i) / kOutputRate;
      const double sn = std::sin(w), cs = std::cos(w), y = Samples[i];
      ss += sn * sn, sc += sn * cs, cc += cs * cs, ys += y * sn, yc += y * cs, yy += y * y;
    }
    const double det = ss * cc - sc * sc;
    if (det <= 0) return 0;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    const double tone = a * a * ss + 2 * a * b * sc + b * b * cc;
    return 10 * std::log10(tone / std::max(yy - tone, 1e-12));
  }
};

class Listener {
 public:
  explicit Listener(std::span<const std::uint8_t> config) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    dec_ = avcodec_alloc_context3(codec);
    dec_->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(config.begin(), config.end(), dec_->extradata);
    dec_->extradata_size = static_cast<int>(config.size());
    EXPECT_GE(avcodec_open2(dec_, codec, nullptr), 0);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Listener() {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&dec_);
  }

  void operator()(const EncodedFrame& f) {
    if (f.Discontinuity || timelines.empty()) {
      timelines.emplace_back();
      timelines.back().Start = f.Pts;
      avcodec_flush_buffers(dec_);
    }
    Heard& h = timelines.back();
    // Frames of one timeline follow each other without gap or overlap.
    const auto expected = h.Start + Seconds(static_cast<double>(h.Frames.size()) * kFrameSamples / kOutputRate);
    EXPECT_LE(std::chrono::abs(f.Pts - expected), 1us) << "frame " << h.Frames.size();
    EXPECT_EQ(f.Sample, static_cast<std::int64_t>(h.Frames.size()) * kFrameSamples - kFrameSamples);
    h.Frames.push_back({.Bytes = {}, .Pts = f.Pts, .Sample = f.Sample, .Discontinuity = f.Discontinuity});
    ASSERT_EQ(av_new_packet(pkt_, static_cast<int>(f.Bytes.size())), 0);
    std::copy(f.Bytes.begin(), f.Bytes.end(), pkt_->data);
    ASSERT_EQ(avcodec_send_packet(dec_, pkt_), 0);
    av_packet_unref(pkt_);
    while (avcodec_receive_frame(dec_, frame_) == 0) {
      ASSERT_EQ(frame_->ch_layout.nb_channels, 1);
      ASSERT_EQ(frame_->sample_rate, kOutputRate);
      const auto* s = reinterpret_cast<const float*>(frame_->extended_data[0]);
      h.Samples.insert(h.Samples.end(), s, s + frame_->nb_samples);
      av_frame_unref(frame_);
    }
  }

  std::vector<Heard> timelines;

 private:
  AVCodecContext* dec_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
};

struct Session {
  std::unique_ptr<Transcoder> T;
  std::unique_ptr<Listener> L;
};

Session Open(const InputFormat& f) {
  Session r;
  auto listener = std::make_shared<Listener*>(nullptr);
  auto made = Transcoder::Make(f, [listener](const EncodedFrame& e) { (**listener)(e); });
  EXPECT_TRUE(made) << (made ? "" : made.error().Message());
  if (!made) return r;
  r.T = std::move(*made);
  r.L = std::make_unique<Listener>(r.T->AudioSpecificConfig());
  *listener = r.L.get();
  return r;
}

void Feed(Session& r, const std::vector<Packet>& packets) {
  for (const Packet& p : packets) ASSERT_TRUE(r.T->Write(p.Pts, p.Bytes));
  ASSERT_TRUE(r.T->Flush());
}

std::string Name(const InputFormat& f) {
  const char* c = f.Codec == Codec::PCMA ? "PCMA" : f.Codec == Codec::PCMU ? "PCMU" : "Opus";
  return std::string(c) + std::to_string(f.SampleRate) + (f.Channels == 2 ? "stereo" : "mono");
}

class TranscoderCodecTest : public ::testing::TestWithParam<InputFormat> {};

// Each codec and rate becomes AAC that a decoder plays: as long as the
// input (within a frame, the encoder's priming aside), at the level it was
// sent, with a click where the camera put it.
TEST_P(TranscoderCodecTest, PlaysAtTheCamerasTimeAndLevel) {
  const InputFormat f = GetParam();
  const double seconds = 2.0;
  const Signal signal{{1.3}};
  auto packets = MakePackets(f, signal, seconds);
  ASSERT_FALSE(packets.empty());
  Session r = Open(f);
  ASSERT_TRUE(r.T);
  Feed(r, packets);
  ASSERT_EQ(r.L->timelines.size(), 1u);
  const Heard& h = r.L->timelines[0];

  // The first frame is the encoder's priming, placed before the first sample.
  EXPECT_EQ(h.Start, packets.front().Pts - Seconds(1024.0 / kOutputRate));
  const double heard = static_cast<double>(h.Samples.size()) / kOutputRate - 1024.0 / kOutputRate;
  const Duration span = packets.back().Pts - packets.front().Pts + 20ms;
  EXPECT_NEAR(heard, ToSeconds(span), 1024.0 / kOutputRate);

  const auto click = h.ClickAfter(kStart + 1s);
  ASSERT_TRUE(click);
  // Opus packets are stamped a lookahead before their sound, as the
  // encoder's own times are; the click is still where it was made.
  EXPECT_NEAR(ToSeconds(*click - kStart), 1.3, 0.001);
  // A half-scale sine: RMS 0.354; a wrong expansion table is far off.
  EXPECT_NEAR(h.Rms(kStart + 200ms, kStart + 400ms), 0.354, 0.035);
  // G.711 alone leaves the tone about 35-45 dB above its noise; an encoder
  // that spends too little on the band the sound is in (the encoder's
  // cheapest coder, a lower quality or bit rate) falls below this.
  EXPECT_GT(h.ToneSnrDb(kStart + 200ms, kStart + 400ms), 30.0);
  EXPECT_LT(h.Rms(kStart + 600ms, kStart + 1200ms), 0.01);
  EXPECT_EQ(r.T->Counters().PacketsSkipped, 0);
  EXPECT_EQ(r.T->Counters().SilenceSamples, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TranscoderCodecTest,
                         ::testing::Values(InputFormat{Codec::PCMA, 8000, 1}, InputFormat{Codec::PCMA, 16000, 1},
                                           InputFormat{Codec::PCMU, 8000, 1}, InputFormat{Codec::PCMU, 16000, 1},
                                           InputFormat{Codec::PCMA, 8000, 2}, InputFormat{Codec::Opus, 48000, 1},
                                           InputFormat{Codec::Opus, 48000, 2}),
                         [](const auto& row) { return Name(row.param); });

TEST(TranscoderTest, ConfigurationIsMonoAACLCAt48kHz) {
  auto t = Transcoder::Make({Codec::PCMU, 8000, 1}, nullptr);
  ASSERT_TRUE(t);
  auto asc = aac::ParseAudioSpecificConfig((*t)->AudioSpecificConfig());
  ASSERT_TRUE(asc) << asc.error().Message();
  EXPECT_EQ(asc->ObjectType, aac::kAACLC);
  EXPECT_EQ(asc->SampleRate, 48000u);
  EXPECT_EQ(asc->Channels, 1);
  EXPECT_FALSE(asc->SBR);
  EXPECT_EQ(asc->FrameSamples(), 1024u);
}

TEST(TranscoderTest, FormatsOutsideTheCodecsAreUnsupported) {
  for (InputFormat f :
       {InputFormat{Codec::PCMA, 44100, 1}, InputFormat{Codec::PCMU, 48000, 1}, InputFormat{Codec::Opus, 16000, 1},
        InputFormat{Codec::PCMA, 8000, 3}, InputFormat{Codec::Opus, 48000, 0}}) {
    auto t = Transcoder::Make(f, nullptr);
    ASSERT_FALSE(t) << Name(f);
    EXPECT_NE(t.error().Find<aac::Unsupported>(), nullptr) << t.error().Message();
  }
}

// What a lossy network does to the packets of 60 s of sound, each a
// table row: the clicks after it still play where the camera put them.
struct Disturbance {
  const char* Name;
  InputFormat Format;
  std::function<std::vector<Packet>(std::vector<Packet>)> Apply;
  std::int64_t SilenceSamples;  // filled in, at the input rate (one sample of rounding per gap)
  std::int64_t Skipped;
};

std::vector<Packet> EveryNth(std::vector<Packet> in, std::size_t n,
                             const std::function<void(std::vector<Packet>&, const Packet&)>& odd) {
  std::vector<Packet> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i % n == n / 2) {
      odd(out, in[i]);
    } else {
      out.push_back(std::move(in[i]));
    }
  }
  return out;
}

TEST(TranscoderTest, DisturbedPacketsKeepTheTimeline) {
  const auto lose = [](std::vector<Packet> in) { return EveryNth(std::move(in), 50, [](auto&, const Packet&) {}); };
  const auto repeat = [](std::vector<Packet> in) {
    return EveryNth(std::move(in), 50, [](auto& out, const Packet& p) { out.push_back(p), out.push_back(p); });
  };
  const auto garble = [](std::vector<Packet> in) {
    return EveryNth(std::move(in), 50, [](auto& out, const Packet& p) {
      out.push_back({p.Pts, std::vector<std::uint8_t>(3, 0xff)});  // an Opus TOC promising frames not there
    });
  };
  const Disturbance rows[] = {
      {"2% of PCMA lost", {Codec::PCMA, 8000, 1}, lose, 60 * 160, 0},
      {"2% of PCMU repeated", {Codec::PCMU, 8000, 1}, repeat, 0, 60},
      {"2% of Opus lost", {Codec::Opus, 48000, 1}, lose, 60 * 960, 0},
      {"2% of Opus undecodable", {Codec::Opus, 48000, 1}, garble, 60 * 960, 60},
  };
  Signal signal;
  signal.ToneEnd = 0;
  for (double c = 5.0; c < 60; c += 10) signal.Clicks.push_back(c);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    auto packets = row.Apply(MakePackets(row.Format, signal, 60));
    Session r = Open(row.Format);
    ASSERT_TRUE(r.T);
    Feed(r, packets);
    ASSERT_EQ(r.L->timelines.size(), 1u);
    const Heard& h = r.L->timelines[0];
    for (double c : signal.Clicks) {
      const auto click = h.ClickAfter(kStart + Seconds(c - 0.5));
      ASSERT_TRUE(click) << c;
      EXPECT_NEAR(ToSeconds(*click - kStart), c, 0.040);
    }
    const Counters& n = r.T->Counters();
    EXPECT_EQ(n.PacketsSkipped, row.Skipped);
    EXPECT_NEAR(static_cast<double>(n.SilenceSamples), static_cast<double>(row.SilenceSamples), 60);
    EXPECT_EQ(n.Discontinuities, 0);
  }
}

// A camera clock 0.1 % fast or slow for 60 s: 60 ms would build up. The
// output keeps the length of the camera's time span and its last click,
// by resampling rather than by inserting silence or cutting sound.
TEST(TranscoderTest, ClockDriftIsResampledAway) {
  Signal signal;
  signal.ToneEnd = 0;
  signal.Clicks = {58.0};
  for (double clock : {1.001, 0.999}) {
    SCOPED_TRACE(clock);
    const InputFormat f{Codec::PCMA, 8000, 1};
    auto packets = MakePackets(f, signal, 60, clock);
    Session r = Open(f);
    ASSERT_TRUE(r.T);
    Feed(r, packets);
    ASSERT_EQ(r.L->timelines.size(), 1u);
    const Heard& h = r.L->timelines[0];
    const double heard = static_cast<double>(h.Samples.size()) / kOutputRate - 1024.0 / kOutputRate;
    const double span = ToSeconds(packets.back().Pts - packets.front().Pts) + 0.020 * clock;
    EXPECT_NEAR(heard, span, 0.040);
    const auto click = h.ClickAfter(kStart + 50s);
    ASSERT_TRUE(click);
    EXPECT_NEAR(ToSeconds(*click - kStart), 58.0 * clock, 0.040);
    EXPECT_EQ(r.T->Counters().SilenceSamples, 0);
    EXPECT_EQ(r.T->Counters().TrimmedSamples, 0);
    EXPECT_EQ(r.T->Counters().PacketsSkipped, 0);
  }
}

// Times that jump by more than a second (a camera re-synchronised) start a
// new timeline instead of seconds of silence; so does Flush.
TEST(TranscoderTest, JumpsAndFlushStartNewTimelines) {
  const InputFormat f{Codec::PCMU, 8000, 1};
  const Signal signal{{0.5}, 0};
  const auto packets = MakePackets(f, signal, 1.0);
  Session r = Open(f);
  ASSERT_TRUE(r.T);
  const Duration offsets[] = {0s, 30s, -20s};  // forward, then back before the first
  for (Duration offset : offsets) {
    for (const Packet& p : packets) ASSERT_TRUE(r.T->Write(p.Pts + offset, p.Bytes));
  }
  ASSERT_TRUE(r.T->Flush());
  for (const Packet& p : packets) ASSERT_TRUE(r.T->Write(p.Pts + 100s, p.Bytes));
  ASSERT_TRUE(r.T->Flush());
  EXPECT_EQ(r.T->Counters().Discontinuities, 2);
  EXPECT_EQ(r.T->Counters().SilenceSamples, 0);

  const Duration starts[] = {0s, 30s, -20s, 100s};
  ASSERT_EQ(r.L->timelines.size(), std::size(starts));
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    const Heard& h = r.L->timelines[i];
    EXPECT_EQ(h.Frames.front().Discontinuity, i > 0);
    const auto click = h.ClickAfter(kStart + starts[i]);
    ASSERT_TRUE(click) << i;
    EXPECT_NEAR(ToSeconds(*click - (kStart + starts[i])), 0.5, 0.001) << i;
    // Each timeline is drained to its end before the next begins.
    const double heard = static_cast<double>(h.Samples.size()) / kOutputRate - 1024.0 / kOutputRate;
    EXPECT_NEAR(heard, 1.0, 1024.0 / kOutputRate) << i;
  }
}

}  // namespace
}  // namespace vistrel::audio
