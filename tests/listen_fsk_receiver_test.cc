// FskReceiver: the decoder's stream from the encoder's signal after the changes a recording
// makes to it (level, polarity, DC, start, rate, clock, filtering, noise).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "decoder/frame_splitter.h"
#include "decoder/fsk_demod.h"
#include "decoder/reassembly.h"
#include "listen/receiver.h"
#include "tests/decoder_support.h"

namespace tavik {
namespace {

using listen::FskReceiver;
using listen::Heard;
using test::Bytes;
using Audio = std::vector<float>;

constexpr int kFsk = channel_count_of(LineKind::kFsk);

Audio to_float(const test::Samples& samples) {
  Audio audio(samples.size());
  std::transform(samples.begin(), samples.end(), audio.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
  return audio;
}

Bytes clean_values(const test::Samples& samples) {
  Bytes values(samples.size() / 8);
  values.resize(static_cast<std::size_t>(
      decode_fsk(samples.data(), static_cast<std::int32_t>(samples.size()), values.data())));
  return values;
}

struct Received {
  Bytes values;
  Heard heard;
};

// Fed in pieces of uneven sizes, as a reader would hand them over.
Received receive(const Audio& audio) {
  FskReceiver receiver;
  std::size_t piece = 1;
  for (std::size_t at = 0; at < audio.size(); piece = piece * 7 % 5003 + 1) {
    const std::size_t n = std::min(piece, audio.size() - at);
    receiver.feed(audio.data() + at, n);
    at += n;
  }
  receiver.finish();
  return {receiver.values(), receiver.heard()};
}

// The decoder's split and reassembly on a value stream: the rebuilt image and the report.
struct Rebuilt {
  Bytes image;
  std::string report;
};

Rebuilt rebuild(const Bytes& values) {
  DecoderBuffers buffers;
  std::FILE* dump = std::tmpfile();
  std::FILE* records = std::tmpfile();
  std::FILE* image = std::tmpfile();
  Rebuilt r;
  testing::internal::CaptureStdout();
  const SplitResult split = split_frames(values.data(), static_cast<std::int32_t>(values.size()),
                                         kFsk, dump, records, buffers);
  const ReassemblyResult rebuilt = firmware_to_binary(records, image, kFsk, buffers);
  report_incomplete_image(rebuilt, split, kFsk);
  r.report = testing::internal::GetCapturedStdout();
  std::rewind(image);
  std::uint8_t chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, image)) > 0;)
    r.image.insert(r.image.end(), chunk, chunk + n);
  std::fclose(dump);
  std::fclose(records);
  std::fclose(image);
  return r;
}

Audio resample(const Audio& in, double from, double to) {
  Audio out(static_cast<std::size_t>(std::ceil(static_cast<double>(in.size()) * to / from)) + 16);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_LINEAR_PHASE, 0);
  const soxr_error_t error = soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(),
                                          out.size(), &done, &io, &quality, nullptr);
  EXPECT_EQ(error, nullptr) << error;
  out.resize(done);
  return out;
}

// Through a lossy codec as libsndfile writes it: at rate, in format, at a constant bit rate
// set by the compression level (Opus: 256 kbit/s at 0 down to 6 at 1), and read back at
// 44 100 Hz.
Audio through_codec(const Audio& a, int format, double rate, double level) {
  std::string name = (std::filesystem::temp_directory_path() / "fsk_codec_XXXXXX").string();
  const int fd = mkstemp(name.data());
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  close(fd);
  const Audio at_rate = resample(a, listen::kLineRate, rate);
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = format;
  SNDFILE* out = sf_open(name.c_str(), SFM_WRITE, &info);
  EXPECT_NE(out, nullptr) << sf_strerror(nullptr);
  Audio back;
  if (out != nullptr) {
    int mode = SF_BITRATE_MODE_CONSTANT;
    sf_command(out, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    sf_command(out, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    // In pieces: the encoders behind libsndfile break on very large writes.
    constexpr sf_count_t kPiece = 4096;
    const auto frames = static_cast<sf_count_t>(at_rate.size());
    for (sf_count_t at = 0; at < frames; at += kPiece)
      sf_writef_float(out, at_rate.data() + at, std::min(kPiece, frames - at));
    sf_close(out);
    SF_INFO read_info{};
    SNDFILE* in = sf_open(name.c_str(), SFM_READ, &read_info);
    EXPECT_NE(in, nullptr) << sf_strerror(nullptr);
    if (in != nullptr) {
      float piece[kPiece];
      for (sf_count_t n; (n = sf_readf_float(in, piece, kPiece)) > 0;)
        back.insert(back.end(), piece, piece + n);
      sf_close(in);
    }
  }
  std::filesystem::remove(name);
  return resample(back, rate, listen::kLineRate);
}

Audio scaled(Audio a, double db) {
  const auto g = static_cast<float>(std::pow(10.0, db / 20));
  for (float& x : a) x *= g;
  return a;
}

// Second-order Butterworth sections in cascade.
Audio lowpass(Audio a, double corner, int sections) {
  const double w = std::tan(std::numbers::pi * corner / listen::kLineRate);
  const double n = 1 / (1 + std::sqrt(2.0) * w + w * w);
  const double b0 = w * w * n, b1 = 2 * b0, a1 = 2 * (w * w - 1) * n;
  const double a2 = (1 - std::sqrt(2.0) * w + w * w) * n;
  for (int k = 0; k < sections; ++k) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& x : a) {
      const double y = b0 * x + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      x = static_cast<float>(y);
    }
  }
  return a;
}

double rms(const Audio& a) {
  double sum = 0;
  for (float x : a) sum += double{x} * x;
  return std::sqrt(sum / static_cast<double>(a.size()));
}

Audio noisy(Audio a, double db_below, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0, rms(a) * std::pow(10.0, -db_below / 20));
  for (float& x : a) x += static_cast<float>(normal(random));
  return a;
}

Audio with_lead_in(const Audio& a, std::size_t frames) {
  Audio out(frames, 0.0f);
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

// Every n-th 1-bit cycle that follows a 0 bit brought down to a trace, as a lossy codec can
// leave it: too weak to cross the thresholds, it merges with its neighbours.
Audio weaken_short_cycles(Audio a, int n) {
  std::size_t start = 0;   // of the current cycle, which begins at a rise through zero
  std::size_t before = 0;  // length of the cycle before it
  int seen = 0;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (!(a[i - 1] < 0 && a[i] > 0)) continue;
    const std::size_t length = i - start;
    if (length == 10 && before == 20 && ++seen % n == 0)
      for (std::size_t k = start; k < i; ++k) a[k] *= 0.05f;
    before = length;
    start = i;
  }
  return a;
}

// Every n-th 0-bit cycle with its middle crossing four samples late, as ringing can leave
// it: a positive half-wave as long as three short ones that never dips below zero.
Audio late_middle_crossings(Audio a, int n) {
  std::size_t start = 0;
  int seen = 0;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (!(a[i - 1] < 0 && a[i] > 0)) continue;
    if (i - start == 20 && ++seen % n == 0)
      for (std::size_t k = start + 10; k < start + 14; ++k) a[k] = 0.3f * -a[k];
    start = i;
  }
  return a;
}

// What a case must keep: the whole stream, or (a recording without its start) the image.
enum class Keeps { kStream, kImage };

struct Change {
  const char* name;
  const char* device;
  std::size_t image_size;
  Keeps keeps;
  std::function<Audio(const Audio&)> apply;
  bool inverted = false;
  double ppm = 0;                  // the clock offset the receiver should find
  std::int64_t starts = 0;         // the frame where the signal starts
  double level_db = std::nan("");  // the peak level, where the change keeps it clear
  double snr_db = std::nan("");    // the noise added, where there is some
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

constexpr double kPpmTolerance = 30;
constexpr std::int64_t kStartTolerance = 8;
constexpr double kLevelTolerance = 0.5;
constexpr double kSnrTolerance = 3;

class FskReceiverChanges : public testing::TestWithParam<Change> {};

TEST_P(FskReceiverChanges, KeepsTheStreamOrTheImage) {
  const Change& c = GetParam();
  const test::Samples samples =
      test::encoder_signal(test::base_image(c.image_size), c.device).samples;
  const Bytes clean = clean_values(samples);
  const Audio recording = c.apply(to_float(samples));
  const Received got = receive(recording);
  if (c.keeps == Keeps::kStream) {
    ASSERT_EQ(got.values.size(), clean.size());
    EXPECT_TRUE(got.values == clean);
  }
  const Rebuilt want = rebuild(clean);
  const Rebuilt have = rebuild(got.values);
  EXPECT_EQ(have.report, want.report);
  EXPECT_TRUE(have.image == want.image);
  EXPECT_EQ(want.image.size(), c.image_size);
  EXPECT_EQ(got.heard.inverted, c.inverted);
  EXPECT_NEAR(got.heard.clock_ppm, c.ppm, kPpmTolerance);
  EXPECT_NEAR(got.heard.first_frame, c.starts, kStartTolerance);
  EXPECT_GT(got.heard.last_frame, got.heard.first_frame);
  EXPECT_LE(got.heard.last_frame, static_cast<std::int64_t>(recording.size()));
  if (!std::isnan(c.level_db)) {
    EXPECT_NEAR(got.heard.level_dbfs, c.level_db, kLevelTolerance);
  }
  if (!std::isnan(c.snr_db)) {
    EXPECT_NEAR(got.heard.snr_db, c.snr_db, kSnrTolerance);
  }
}

const auto identity = [](const Audio& a) { return a; };
const auto inverted = [](Audio a) {
  for (float& x : a) x = -x;
  return a;
};
const auto through_rate = [](double rate) {
  return [rate](const Audio& a) {
    return resample(resample(a, listen::kLineRate, rate), rate, listen::kLineRate);
  };
};
// A recording whose clock runs ppm fast holds that many more samples per second.
const auto clock_off = [](double ppm) {
  return [ppm](const Audio& a) {
    return resample(a, listen::kLineRate, listen::kLineRate * (1 + ppm * 1e-6));
  };
};

const auto opus = [](double level) {
  return [level](const Audio& a) {
    return through_codec(a, SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, level);
  };
};

INSTANTIATE_TEST_SUITE_P(
    Recordings, FskReceiverChanges,
    testing::Values(
        Change{"CleanFenwa", "Fenwa", 16384, Keeps::kStream, identity, false, 0, 0, 0},
        Change{"CleanDurn", "Durn", 16385, Keeps::kStream, identity},
        Change{"CleanKadrel", "Kadrel", 20000, Keeps::kStream, identity},
        Change{"CleanOllis", "Ollis", 40000, Keeps::kStream, identity},
        Change{"Minus6dB", "Fenwa", 16384, Keeps::kStream,
               [](const Audio& a) { return scaled(a, -6); }, false, 0, 0, -6},
        Change{"Minus20dB", "Durn", 16384, Keeps::kStream,
               [](const Audio& a) { return scaled(a, -20); }, false, 0, 0, -20},
        Change{"Plus20dB", "Kadrel", 16384, Keeps::kStream,
               [](const Audio& a) { return scaled(a, 20); }, false, 0, 0, 20},
        Change{"Inverted", "Ollis", 16384, Keeps::kStream, inverted, true},
        Change{"InvertedQuiet", "Fenwa", 17000, Keeps::kStream,
               [](const Audio& a) { return scaled(inverted(a), -20); }, true, 0, 0, -20},
        Change{"DcOffset", "Durn", 16384, Keeps::kStream,
               [](Audio a) {
                 for (float& x : a) x = 0.5f * x + 0.2f;
                 return a;
               }},
        Change{"SlowLevelChange", "Kadrel", 20000, Keeps::kStream,
               [](Audio a) {
                 // Between 0 and -12 dB, one swing every three seconds.
                 for (std::size_t i = 0; i < a.size(); ++i)
                   a[i] *= static_cast<float>(
                       std::pow(10.0, -0.3 * (1 - std::cos(2 * std::numbers::pi *
                                                           static_cast<double>(i) / 132300))));
                 return a;
               }},
        Change{"LeadInOfSilence", "Ollis", 16384, Keeps::kStream,
               [](const Audio& a) { return with_lead_in(a, 1000); }, false, 0, 1000},
        Change{"InvertedAfterSilence", "Kadrel", 16384, Keeps::kStream,
               [](const Audio& a) { return with_lead_in(inverted(a), 500); }, true, 0, 500},
        Change{"LeadInOfThreeFrames", "Fenwa", 16384, Keeps::kStream,
               [](const Audio& a) { return with_lead_in(a, 3); }, false, 0, 3},
        Change{"LeadInOfNoise", "Durn", 16384, Keeps::kStream,
               [](const Audio& a) { return noisy(with_lead_in(a, 30000), 40, 7); }, false, 0,
               30000},
        Change{"FirstTenthsCut", "Kadrel", 16384, Keeps::kImage,
               [](const Audio& a) { return Audio(a.begin() + 13230, a.end()); }},
        Change{"InvertedAndCut", "Ollis", 16384, Keeps::kImage,
               [](const Audio& a) {
                 const Audio b = inverted(a);
                 return Audio(b.begin() + 13233, b.end());
               },
               true},
        Change{"NonFiniteSamplesInTheLeadIn", "Durn", 16384, Keeps::kImage,
               [](Audio a) {
                 a[20000] = std::numeric_limits<float>::quiet_NaN();
                 a[30000] = std::numeric_limits<float>::infinity();
                 a[30001] = -std::numeric_limits<float>::infinity();
                 return a;
               }},
        // In the idle run after the header frame: the receiver must take up the signal again.
        Change{"DropOutBetweenFrames", "Kadrel", 16384, Keeps::kImage,
               [](Audio a) {
                 std::fill(a.begin() + 110000, a.begin() + 112000, 0.0f);
                 return a;
               }},
        Change{"NoiseBurstBetweenFrames", "Ollis", 16384, Keeps::kImage,
               [](Audio a) {
                 // Louder than the signal, in place of it.
                 std::mt19937 random(9);
                 std::normal_distribution<float> normal(0, 1.5f);
                 for (std::size_t i = 110000; i < 113000; ++i) a[i] = normal(random);
                 return a;
               }},
        Change{"Through48k", "Fenwa", 16384, Keeps::kStream, through_rate(48000)},
        Change{"Through22k", "Durn", 16384, Keeps::kStream, through_rate(22050)},
        Change{"Lowpass12k", "Kadrel", 16384, Keeps::kStream,
               [](const Audio& a) { return lowpass(a, 12000, 2); }},
        // Flat tops with crossings halfway between samples: paths of cycles a sample apart
        // score alike all through, and the receiver must not lose a cycle between them.
        Change{"Lowpass12kClipped", "Ollis", 40000, Keeps::kStream,
               [](const Audio& a) {
                 Audio b = lowpass(a, 12000, 1);
                 for (float& x : b) x = std::clamp(x, -1.0f, 1.0f);
                 return b;
               }},
        Change{"Noise20dB", "Ollis", 16384, Keeps::kStream,
               [](const Audio& a) { return noisy(a, 20, 1); }, false, 0, 0, std::nan(""), 20},
        Change{"Noise20dBThrough48kInverted", "Fenwa", 20000, Keeps::kStream,
               [](const Audio& a) { return noisy(inverted(through_rate(48000)(a)), 20, 2); }, true,
               0, 0, std::nan(""), 20},
        Change{"Noise12dB", "Kadrel", 16384, Keeps::kImage,
               [](const Audio& a) { return noisy(a, 12, 3); }, false, 0, 0, std::nan(""), 12},
        Change{"WeakCycles", "Durn", 16384, Keeps::kStream,
               [](const Audio& a) { return weaken_short_cycles(a, 50); }},
        Change{"WeakCyclesInverted", "Ollis", 16384, Keeps::kStream,
               [](const Audio& a) { return inverted(weaken_short_cycles(a, 37)); }, true},
        Change{"LateMiddleCrossings", "Kadrel", 16384, Keeps::kStream,
               [](const Audio& a) { return late_middle_crossings(a, 40); }},
        // Dips to -20 dB for 120 samples, too weak for the crossings to follow, as a codec can
        // leave them: the cycles through them still count, in step with the rest of the run.
        Change{"ShortDips", "Durn", 16384, Keeps::kStream,
               [](Audio a) {
                 for (std::size_t at = 150000; at + 120 < a.size(); at += 97003)
                   for (std::size_t i = at; i < at + 120; ++i) a[i] *= 0.1f;
                 return a;
               }},
        // Ogg Opus at 64 kbit/s: ringing and codec noise move crossings by samples and
        // weaken whole cycles.
        Change{"Opus64k", "Fenwa", 16384, Keeps::kImage, opus(0.768)},
        Change{"Opus64kLonger", "Ollis", 40000, Keeps::kImage, opus(0.768)},
        Change{"Opus64kOddSize", "Durn", 30001, Keeps::kImage, opus(0.768)},
        Change{"ClockPlus300ppm", "Durn", 16384, Keeps::kStream, clock_off(300), false, 300},
        Change{"ClockMinus300ppm", "Kadrel", 16384, Keeps::kStream, clock_off(-300), false, -300},
        Change{"ClockPlus1000ppm", "Ollis", 16384, Keeps::kStream, clock_off(1000), false, 1000},
        Change{"ClockMinus1000ppm", "Fenwa", 16384, Keeps::kStream, clock_off(-1000), false,
               -1000}),
    [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
