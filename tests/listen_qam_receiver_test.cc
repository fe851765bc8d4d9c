// QamReceiver: the encoder's QAM signal after the changes a recording brings (level, polarity,
// DC, lead-in, a cut start, swapped channels, resampling, lowpass, noise) must give the clean
// signal's values back, and through the decoder's splitter and reassembly the same image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decoder_buffers.h"
#include "decoder/frame_splitter.h"
#include "decoder/qam_demod.h"
#include "decoder/reassembly.h"
#include "listen/receiver.h"
#include "tests/decoder_support.h"

#ifdef TAVIK_TEST_SOXR
#include <soxr.h>
#endif

namespace tavik {
namespace {

using test::Bytes;
using Frames = std::vector<float>;  // interleaved left, right

constexpr int kQam = channel_count_of(LineKind::kQam);
constexpr int kRate = 44100;

// The image firmware_to_binary rebuilds from values.
Bytes rebuilt_image(const Bytes& values) {
  DecoderBuffers buffers;
  std::FILE* dump = std::tmpfile();
  std::FILE* records = std::tmpfile();
  std::FILE* image = std::tmpfile();
  (void)split_frames(values.data(), static_cast<std::int32_t>(values.size()), kQam, dump, records,
                     buffers);
  std::rewind(records);
  (void)firmware_to_binary(records, image, kQam, buffers);
  Bytes bytes;
  std::rewind(image);
  for (int c = std::fgetc(image); c != EOF; c = std::fgetc(image))
    bytes.push_back(static_cast<std::uint8_t>(c));
  for (std::FILE* f : {dump, records, image}) std::fclose(f);
  return bytes;
}

struct CleanLine {
  Frames frames;
  Bytes values;  // decode_qam of the 16-bit file
  Bytes image;   // what tavik_fw_decode rebuilds from it
};

const CleanLine& clean_line(const std::string& model, std::size_t image_size) {
  static std::map<std::pair<std::string, std::size_t>, CleanLine> cache;
  auto [it, added] = cache.try_emplace({model, image_size});
  CleanLine& line = it->second;
  if (added) {
    const test::Signal signal = test::encoder_signal(test::base_image(image_size), model.c_str());
    line.frames.resize(signal.samples.size());
    for (std::size_t i = 0; i < signal.samples.size(); ++i)
      line.frames[i] = static_cast<float>(signal.samples[i] / 32768.0);
    const auto frame_count = static_cast<std::int32_t>(signal.samples.size() / 2);
    line.values.resize(static_cast<std::size_t>(frame_count / kQamCycleFrames));
    line.values.resize(static_cast<std::size_t>(
        decode_qam(signal.samples.data(), frame_count, line.values.data())));
    line.image = rebuilt_image(line.values);
  }
  return line;
}

struct Received {
  Bytes values;
  listen::Heard heard;
};

Received receive(const Frames& frames, std::size_t piece_frames) {
  listen::QamReceiver receiver;
  const std::size_t total = frames.size() / 2;
  for (std::size_t at = 0; at < total; at += piece_frames)
    receiver.feed(frames.data() + 2 * at, std::min(piece_frames, total - at));
  receiver.finish();
  return {receiver.values(), receiver.heard()};
}

// ---- Changes a recording makes ----

using Change = std::function<Frames(Frames)>;

Change gain(double left_db, double right_db) {
  return [=](Frames f) {
    const std::array<double, 2> g = {std::pow(10, left_db / 20), std::pow(10, right_db / 20)};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(f[i] * g[i & 1]);
    return f;
  };
}
Change invert(bool left, bool right) {
  return [=](Frames f) {
    for (std::size_t i = 0; i < f.size(); ++i)
      if ((i & 1) ? right : left) f[i] = -f[i];
    return f;
  };
}
Change dc(float offset) {
  return [=](Frames f) {
    for (float& x : f) x += offset;
    return f;
  };
}
Change lead_in(std::size_t frames) {
  return [=](Frames f) {
    f.insert(f.begin(), 2 * frames, 0.0f);
    f.insert(f.end(), 2 * 500, 0.0f);
    return f;
  };
}
Change cut_start(std::size_t frames) {
  return [=](Frames f) {
    f.erase(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(2 * frames));
    return f;
  };
}
Frames swap_channels(Frames f) {
  for (std::size_t i = 0; i + 1 < f.size(); i += 2) std::swap(f[i], f[i + 1]);
  return f;
}
// Linear-phase lowpass (windowed sinc), delay compensated.
Change lowpass(double cutoff_hz) {
  return [=](Frames f) {
    constexpr int kHalf = 50;
    std::vector<double> h(2 * kHalf + 1);
    const double fc = cutoff_hz / kRate;
    double sum = 0;
    for (int k = -kHalf; k <= kHalf; ++k) {
      const double x = 2 * fc * k;
      const double sinc = k == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * k / kHalf) +
                       0.08 * std::cos(2 * std::numbers::pi * k / kHalf);
      h[static_cast<std::size_t>(k + kHalf)] = sinc * w;
      sum += sinc * w;
    }
    const auto n = static_cast<std::ptrdiff_t>(f.size() / 2);
    Frames out(f.size());
    for (std::ptrdiff_t i = 0; i < n; ++i)
      for (int c = 0; c < 2; ++c) {
        double v = 0;
        for (int k = -kHalf; k <= kHalf; ++k)
          if (i - k >= 0 && i - k < n)
            v += h[static_cast<std::size_t>(k + kHalf)] *
                 f[static_cast<std::size_t>(2 * (i - k) + c)];
        out[static_cast<std::size_t>(2 * i + c)] = static_cast<float>(v / sum);
      }
    return out;
  };
}
// White noise db below the signal's power, seeded.
Change noise(double db) {
  return [=](Frames f) {
    double power = 0;
    for (float x : f) power += double{x} * x;
    const double sigma = std::sqrt(power / static_cast<double>(f.size()) * std::pow(10, -db / 10));
    std::mt19937 random(12345);
    std::normal_distribution<double> normal(0, sigma);
    for (float& x : f) x = static_cast<float>(x + normal(random));
    return f;
  };
}
#ifdef TAVIK_TEST_SOXR
Frames resampled(const Frames& f, double from, double to) {
  const std::size_t in = f.size() / 2;
  const auto out_len = static_cast<std::size_t>(std::ceil(static_cast<double>(in) * to / from));
  Frames out(2 * out_len);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
  const soxr_error_t error = soxr_oneshot(from, to, 2, f.data(), in, nullptr, out.data(), out_len,
                                          &done, &io, &quality, nullptr);
  EXPECT_EQ(error, nullptr);
  out.resize(2 * done);
  return out;
}
Change through_rate(double rate) {
  return [=](Frames f) { return resampled(resampled(f, kRate, rate), rate, kRate); };
}
#endif

Change both(Change a, Change b) {
  return [=](Frames f) { return b(a(std::move(f))); };
}

struct Case {
  const char* name;
  const char* model;
  std::size_t image_size;
  Change change;
  bool whole = true;  // the whole transmission is there: every value must match
  bool inverted = false;
  bool swapped = false;
  std::size_t piece_frames = 4096;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QamReceiverChanges : public testing::TestWithParam<Case> {};

TEST_P(QamReceiverChanges, GivesTheCleanStreamBack) {
  const Case& c = GetParam();
  const CleanLine& line = clean_line(c.model, c.image_size);
  const Received got = receive(c.change(line.frames), c.piece_frames);
  if (c.whole) {
    ASSERT_EQ(got.values.size(), line.values.size());
    std::size_t first_difference = 0;
    while (first_difference < got.values.size() &&
           got.values[first_difference] == line.values[first_difference])
      ++first_difference;
    EXPECT_EQ(first_difference, line.values.size()) << "values differ from cycle on";
  } else {
    // The start may be cut: the values must be the clean ones' tail.
    ASSERT_LE(got.values.size(), line.values.size());
    ASSERT_GT(got.values.size(), line.values.size() - kQamOpeningGapCycles);
    EXPECT_TRUE(std::equal(got.values.begin(), got.values.end(),
                           line.values.end() - static_cast<std::ptrdiff_t>(got.values.size())));
  }
  EXPECT_EQ(rebuilt_image(got.values), line.image);
  EXPECT_EQ(got.heard.kind, LineKind::kQam);
  EXPECT_EQ(got.heard.inverted, c.inverted);
  EXPECT_EQ(got.heard.swapped, c.swapped);
}

Frames unchanged(Frames f) { return f; }

const Case kCases[] = {
    {"PelloClean", "Pello", 16384, unchanged},
    {"ZuvoClean", "Zuvo", 20000, unchanged},
    {"TrellClean", "Trell", 16384 + 3 * 256 + 17, unchanged},
    {"MoskClean", "Mosk", 40000, unchanged, true, false, false, 1},
    {"Minus6dB", "Zuvo", 20000, gain(-6, -6)},
    {"Minus20dB", "Trell", 16384, gain(-20, -20)},
    {"Inverted", "Pello", 16384, invert(true, true), true, true},
    {"LeftMinus3RightMinus12", "Mosk", 16384, gain(-3, -12)},
    {"DC", "Zuvo", 20000, dc(0.05f)},
    {"LeadIn3", "Zuvo", 20000, lead_in(3)},
    {"LeadIn1000", "Trell", 16384, lead_in(1000)},
    {"LeadIn1003", "Pello", 16384, lead_in(1003)},
    {"FirstThirdOfASecondCut", "Mosk", 16384, cut_start(13230), false},
    {"Swapped", "Zuvo", 20000, swap_channels, true, false, true},
    {"Lowpass12k", "Trell", 16384, lowpass(12000)},
    {"Noise30dB", "Zuvo", 20000, noise(30)},
    {"Noise30dBLowpass12k", "Pello", 16384, both(lowpass(12000), noise(30))},
#ifdef TAVIK_TEST_SOXR
    {"Through48k", "Zuvo", 20000, through_rate(48000)},
    {"Through48kNoise30dB", "Mosk", 16384, both(through_rate(48000), noise(30))},
#endif
};

// Inversion of one channel, a lead-in that is no whole cycle, DC and low level together.
const Case kCombined[] = {
    {"RightInvertedLeadIn5Minus20dB", "Trell", 16384,
     both(both(gain(-20, -20), invert(false, true)), both(dc(-0.01f), lead_in(5))), true, true},
    {"SwappedInvertedLeadIn1001", "Pello", 16384,
     both(both(swap_channels, invert(true, true)), lead_in(1001)), true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Recordings, QamReceiverChanges, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Combined, QamReceiverChanges, testing::ValuesIn(kCombined),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
