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
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "decoder/decoder_buffers.h"
#include "decoder/frame_splitter.h"
#include "decoder/qam_demod.h"
#include "decoder/reassembly.h"
#include "listen/receiver.h"
#include "tests/decoder_support.h"

#ifdef TAVIK_TEST_SOXR
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>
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

// The test image of image_size bytes, its last zero_tail bytes zero.
const CleanLine& clean_line(const std::string& model, std::size_t image_size,
                            std::size_t zero_tail) {
  static std::map<std::tuple<std::string, std::size_t, std::size_t>, CleanLine> cache;
  auto [it, added] = cache.try_emplace({model, image_size, zero_tail});
  CleanLine& line = it->second;
  if (added) {
    Bytes image = test::base_image(image_size);
    std::fill(image.end() - static_cast<std::ptrdiff_t>(zero_tail), image.end(), 0);
    const test::Signal signal = test::encoder_signal(image, model.c_str());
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
// One channel comes frames late, as a recorder or an editor may delay it; the recording
// lasts until both have ended.
Change lag(int channel, std::size_t frames) {
  return [=](Frames f) {
    const std::size_t n = f.size() / 2;
    Frames out(2 * (n + frames));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < 2; ++c)
        out[2 * (i + (static_cast<int>(c) == channel ? frames : 0)) + c] = f[2 * i + c];
    return out;
  };
}
Frames swap_channels(Frames f) {
  for (std::size_t i = 0; i + 1 < f.size(); i += 2) std::swap(f[i], f[i + 1]);
  return f;
}
// Butterworth biquads in a row, highpass or lowpass (sox's filters of the same name): minimum
// phase, so each frequency comes late by its own delay, which fixed templates cannot follow.
Change poles(bool high, double corner_hz, int sections) {
  return [=](Frames f) {
    const double w = 2 * std::numbers::pi * corner_hz / kRate;
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double c = std::cos(w);
    const double b1 = high ? -(1 + c) : 1 - c;
    const double b0 = high ? -b1 / 2 : b1 / 2;
    const double a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
    for (int k = 0; k < sections; ++k)
      for (int ch = 0; ch < 2; ++ch) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (std::size_t i = static_cast<std::size_t>(ch); i < f.size(); i += 2) {
          const double x = f[i];
          const double y = (b0 * x + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2) / a0;
          x2 = x1;
          x1 = x;
          y2 = y1;
          y1 = y;
          f[i] = static_cast<float>(y);
        }
      }
    return f;
  };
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
// Noise below cutoff_hz (hum, rumble, a handling noise), db below the signal's power, seeded:
// far from the carrier, so it must not count as much as noise on it.
Change low_noise(double db, double cutoff_hz) {
  return [=](Frames f) {
    double power = 0;
    for (float x : f) power += double{x} * x;
    Frames n(f.size());
    std::mt19937 random(54321);
    std::normal_distribution<float> normal(0, 1);
    for (float& x : n) x = normal(random);
    n = lowpass(cutoff_hz)(lowpass(cutoff_hz)(std::move(n)));
    double noise_power = 0;
    for (float x : n) noise_power += double{x} * x;
    const double scale = std::sqrt(power / noise_power * std::pow(10, -db / 10));
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(f[i] + scale * n[i]);
    return f;
  };
}
#ifdef TAVIK_TEST_SOXR
Frames resampled(const Frames& f, double from, double to, unsigned long phase = SOXR_LINEAR_PHASE) {
  const std::size_t in = f.size() / 2;
  const auto out_len = static_cast<std::size_t>(std::ceil(static_cast<double>(in) * to / from));
  Frames out(2 * out_len);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, phase);
  const soxr_error_t error = soxr_oneshot(from, to, 2, f.data(), in, nullptr, out.data(), out_len,
                                          &done, &io, &quality, nullptr);
  EXPECT_EQ(error, nullptr);
  out.resize(2 * done);
  return out;
}
// A recording clock ppm off the line's: more frames per second, read as 44 100.
Change clock(double ppm) {
  return [=](Frames f) { return resampled(f, kRate, kRate * (1 + ppm * 1e-6)); };
}
Change through_rate(double rate, unsigned long phase = SOXR_LINEAR_PHASE) {
  return [=](Frames f) { return resampled(resampled(f, kRate, rate, phase), rate, kRate, phase); };
}
// Through a lossy codec of libsndfile at a constant bitrate (its compression level), at rate.
Change through_codec(int format, double rate, double level) {
  return [=](Frames f) {
    if (rate != kRate) f = resampled(f, kRate, rate);
    Frames out;
    std::FILE* file = std::tmpfile();
    const int fd = fileno(file);
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = format;
    SNDFILE* sf = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    if (sf != nullptr) {
      int mode = SF_BITRATE_MODE_CONSTANT;
      sf_command(sf, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
      double compression = level;
      sf_command(sf, SFC_SET_COMPRESSION_LEVEL, &compression, sizeof compression);
      constexpr std::size_t kPiece = 4096;
      for (std::size_t at = 0; at < f.size() / 2; at += kPiece)
        sf_writef_float(sf, f.data() + 2 * at,
                        static_cast<sf_count_t>(std::min(kPiece, f.size() / 2 - at)));
      sf_close(sf);
      lseek(fd, 0, SEEK_SET);
      SF_INFO read_info{};
      sf = sf_open_fd(fd, SFM_READ, &read_info, SF_FALSE);
      EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    }
    if (sf != nullptr) {
      std::array<float, 2 * 4096> piece{};
      for (sf_count_t n; (n = sf_readf_float(sf, piece.data(), 4096)) > 0;)
        out.insert(out.end(), piece.begin(), piece.begin() + 2 * n);
      sf_close(sf);
    }
    std::fclose(file);
    return rate != kRate ? resampled(out, rate, kRate) : out;
  };
}
#endif

// Each channel takes in a share of the other's samples (a share in dB, of either sign, none
// at 0).
Change crosstalk(double right_into_left_db, double left_into_right_db) {
  auto share = [](double db) {
    return db == 0 ? 0.0 : std::copysign(std::pow(10, -std::abs(db) / 20), db);
  };
  const double into_left = share(right_into_left_db), into_right = share(left_into_right_db);
  return [=](Frames f) {
    for (std::size_t i = 0; i + 1 < f.size(); i += 2) {
      const double left = f[i], right = f[i + 1];
      f[i] = static_cast<float>(left + into_left * right);
      f[i + 1] = static_cast<float>(right + into_right * left);
    }
    return f;
  };
}

Change both(Change a, Change b) {
  return [=](Frames f) { return b(a(std::move(f))); };
}

struct Case {
  const char* name;
  const char* model;
  std::size_t image_size;
  Change change;
  std::size_t zero_tail = 0;  // last bytes of the image set to zero
  bool whole = true;          // the whole transmission is there: every value must match
  bool end_cut = false;       // the closing gap is cut short: the values are the clean head
  bool inverted = false;
  bool swapped = false;
  std::int64_t lead = 0;  // frames of silence before the signal
  std::int64_t lag = 0;   // frames one channel comes after the other
  double ppm = 0;         // clock offset made
  double snr_db = 0;      // the estimate expected (within 4 dB); 0: a clean signal
  std::size_t piece_frames = 4096;
  const char* skip = nullptr;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QamReceiverChanges : public testing::TestWithParam<Case> {};

TEST_P(QamReceiverChanges, GivesTheCleanStreamBack) {
  const Case& c = GetParam();
  if (c.skip != nullptr) GTEST_SKIP() << c.skip;
  const CleanLine& line = clean_line(c.model, c.image_size, c.zero_tail);
  const Received got = receive(c.change(line.frames), c.piece_frames);
  if (c.end_cut) {
    ASSERT_LE(got.values.size(), line.values.size());
    ASSERT_GT(got.values.size(), line.values.size() - kQamClosingGapCycles);
    EXPECT_TRUE(std::equal(got.values.begin(), got.values.end(), line.values.begin()));
  } else if (c.whole) {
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

  const listen::Heard& heard = got.heard;
  EXPECT_EQ(heard.kind, LineKind::kQam);
  EXPECT_EQ(heard.inverted, c.inverted);
  EXPECT_EQ(heard.swapped, c.swapped);
  EXPECT_NEAR(heard.clock_ppm, c.ppm, 3);
  if (c.whole) {
    const double clean_frames = static_cast<double>(line.frames.size() / 2);
    EXPECT_NEAR(static_cast<double>(heard.first_frame), static_cast<double>(c.lead), 8);
    EXPECT_NEAR(static_cast<double>(heard.last_frame),
                static_cast<double>(c.lead + c.lag) + clean_frames * (1 + c.ppm * 1e-6), 16);
  }
  if (c.snr_db > 0)
    EXPECT_NEAR(heard.snr_db, c.snr_db, 4);
  else
    EXPECT_GT(heard.snr_db, 25);
}

Frames unchanged(Frames f) { return f; }

const Case kCases[] = {
    {.name = "PelloClean", .model = "Pello", .image_size = 16384, .change = unchanged},
    {.name = "ZuvoClean", .model = "Zuvo", .image_size = 20000, .change = unchanged},
    {.name = "TrellClean",
     .model = "Trell",
     .image_size = 16384 + 3 * 256 + 17,
     .change = unchanged},
    {.name = "MoskCleanFrameByFrame",
     .model = "Mosk",
     .image_size = 40000,
     .change = unchanged,
     .piece_frames = 1},
    {.name = "Minus6dB", .model = "Zuvo", .image_size = 20000, .change = gain(-6, -6)},
    {.name = "Minus20dB", .model = "Trell", .image_size = 16384, .change = gain(-20, -20)},
    {.name = "Inverted",
     .model = "Pello",
     .image_size = 16384,
     .change = invert(true, true),
     .inverted = true},
    {.name = "LeftMinus3RightMinus12",
     .model = "Mosk",
     .image_size = 16384,
     .change = gain(-3, -12)},
    {.name = "DC", .model = "Zuvo", .image_size = 20000, .change = dc(0.05f)},
    {.name = "LeadIn3", .model = "Zuvo", .image_size = 20000, .change = lead_in(3), .lead = 3},
    {.name = "LeadIn1000",
     .model = "Trell",
     .image_size = 16384,
     .change = lead_in(1000),
     .lead = 1000},
    {.name = "LeadIn1003",
     .model = "Pello",
     .image_size = 16384,
     .change = lead_in(1003),
     .lead = 1003},
    {.name = "FirstThirdOfASecondCut",
     .model = "Mosk",
     .image_size = 16384,
     .change = cut_start(13230),
     .whole = false},
    {.name = "Swapped",
     .model = "Zuvo",
     .image_size = 20000,
     .change = swap_channels,
     .swapped = true},
    // Each channel keeps its own grid: one late by a few samples, by 1 ms, or by 20 ms.
    {.name = "RightLate3Frames",
     .model = "Pello",
     .image_size = 16384,
     .change = lag(1, 3),
     .lag = 3},
    {.name = "LeftLate1ms", .model = "Trell", .image_size = 16384, .change = lag(0, 44), .lag = 44},
    {.name = "RightLate20msNoise20dB",
     .model = "Mosk",
     .image_size = 16384,
     .change = both(lag(1, 882), noise(20)),
     .lag = 882,
     .snr_db = 20},
    // The lowpass takes the shaped cycles' third harmonic away; the estimate counts what the
    // templates miss as noise.
    {.name = "Lowpass12k",
     .model = "Trell",
     .image_size = 16384,
     .change = lowpass(12000),
     .snr_db = 18},
    {.name = "Noise30dB", .model = "Zuvo", .image_size = 20000, .change = noise(30), .snr_db = 30},
    {.name = "Noise20dB", .model = "Trell", .image_size = 16384, .change = noise(20), .snr_db = 20},
    // Blocks whose CRC fails come back by trying the runners-up of the least sure symbols.
    {.name = "Noise15dB", .model = "Zuvo", .image_size = 40000, .change = noise(15), .snr_db = 15},
    // Noise far below the carrier, strong enough to drown it for a plain squared misfit. The
    // equaliser learns to take much of it away.
    {.name = "LowNoise10dB",
     .model = "Pello",
     .image_size = 40000,
     .change = low_noise(10, 2000),
     .snr_db = 14},
    // Minimum-phase filters: the header fails as first decided and comes back through an
    // equaliser fitted on its own decisions; the blocks after it teach the equaliser more.
    {.name = "Highpass1500FourPoles",
     .model = "Trell",
     .image_size = 16384,
     .change = poles(true, 1500, 2),
     .inverted = true,
     .snr_db = 18},
    {.name = "Lowpass9000EightPoles",
     .model = "Mosk",
     .image_size = 40000,
     .change = poles(false, 9000, 4),
     .snr_db = 16},
    {.name = "Noise30dBLowpass12k",
     .model = "Pello",
     .image_size = 16384,
     .change = both(lowpass(12000), noise(30)),
     .snr_db = 18},
    // Crosstalk: each channel's equaliser takes in the other's samples. A leak of -10 dB sets
    // the gain from the opening gap off by as much, and the header comes back only when read
    // again through a fit on its own decisions.
    {.name = "Crosstalk10dBBothWays",
     .model = "Trell",
     .image_size = 20000,
     .change = crosstalk(10, 10)},
    {.name = "Crosstalk10dBRightIntoLeft",
     .model = "Zuvo",
     .image_size = 40000,
     .change = crosstalk(10, 0)},
    {.name = "Crosstalk14dBBothWaysOpposite",
     .model = "Pello",
     .image_size = 20000,
     .change = crosstalk(-14, -14)},
    {.name = "Crosstalk14dBLeftIntoRightOpposite",
     .model = "Mosk",
     .image_size = 40000,
     .change = crosstalk(0, -14)},
    {.name = "Crosstalk14dBBothWays",
     .model = "Zuvo",
     .image_size = 16384,
     .change = crosstalk(14, 14)},
    // A short last block of zero bytes goes out as a fill block, and the encoder program
    // pads the file with its last frame for the data block it counted: those cycles are
    // part of the stream when the recording holds them. A whole zero block has no padding.
    {.name = "ShortZeroLastBlock",
     .model = "Zuvo",
     .image_size = 16384 + 100,
     .change = unchanged,
     .zero_tail = 100},
    {.name = "ShortZeroLastBlockLeadIn9",
     .model = "Trell",
     .image_size = 16384 + 100,
     .change = both(gain(-6, -6), lead_in(9)),
     .zero_tail = 100,
     .lead = 9},
    {.name = "WholeZeroLastBlockLeadIn9",
     .model = "Mosk",
     .image_size = 16384 + 256,
     .change = lead_in(9),
     .zero_tail = 256,
     .lead = 9},
#ifdef TAVIK_TEST_SOXR
    {.name = "Through48k", .model = "Zuvo", .image_size = 20000, .change = through_rate(48000)},
    {.name = "Through22050MinimumPhase",
     .model = "Pello",
     .image_size = 16384,
     .change = through_rate(22050, SOXR_MINIMUM_PHASE),
     .snr_db = 14},
    {.name = "Through48kNoise30dB",
     .model = "Mosk",
     .image_size = 16384,
     .change = both(through_rate(48000), noise(30)),
     .snr_db = 30},
    {.name = "Clock20ppm", .model = "Zuvo", .image_size = 20000, .change = clock(20), .ppm = 20},
    {.name = "ClockPlus300ppm",
     .model = "Trell",
     .image_size = 16384,
     .change = clock(300),
     .ppm = 300},
    {.name = "ClockMinus300ppmLeadIn777",
     .model = "Pello",
     .image_size = 16384,
     .change = both(clock(-300), lead_in(777)),
     .lead = 777,
     .ppm = -300},
    {.name = "ClockPlus1000ppm",
     .model = "Mosk",
     .image_size = 16384,
     .change = clock(1000),
     .ppm = 1000},
    {.name = "ClockMinus1000ppmNoise30dB",
     .model = "Zuvo",
     .image_size = 20000,
     .change = both(clock(-1000), noise(30)),
     .ppm = -1000,
     .snr_db = 30},
    // Long enough for a clock error left after the opening gap to walk the grid off by
    // several samples: the timing must follow it from gap to gap.
    {.name = "LongClockPlus300ppmNoise30dB",
     .model = "Trell",
     .image_size = 256 * 1024,
     .change = both(clock(300), noise(30)),
     .ppm = 300,
     .snr_db = 30,
     .piece_frames = 65536},
    // Codecs at high bitrates: noise shaped like the signal. Opus through libsndfile loses
    // the last few hundred frames.
    {.name = "Mp3At320k",
     .model = "Pello",
     .image_size = 40000,
     .change = through_codec(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, kRate, 0),
     .snr_db = 21},
    {.name = "OpusAt256k",
     .model = "Zuvo",
     .image_size = 40000,
     .change = through_codec(SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 0.5),
     .whole = false,
     .end_cut = true,
     .snr_db = 20},
#endif
};

// Inversion of one channel, a lead-in that is no whole cycle, DC and low level together.
const Case kCombined[] = {
    {.name = "RightInvertedLeadIn5Minus20dB",
     .model = "Trell",
     .image_size = 16384,
     .change = both(both(gain(-20, -20), invert(false, true)), both(dc(-0.01f), lead_in(5))),
     .inverted = true,
     .lead = 5},
    {.name = "SwappedInvertedLeadIn1001",
     .model = "Pello",
     .image_size = 16384,
     .change = both(both(swap_channels, invert(true, true)), lead_in(1001)),
     .inverted = true,
     .swapped = true,
     .lead = 1001},
};

INSTANTIATE_TEST_SUITE_P(Recordings, QamReceiverChanges, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Combined, QamReceiverChanges, testing::ValuesIn(kCombined),
                         [](const auto& info) { return std::string(info.param.name); });

// What the receiver tells the report under noise that makes it repair blocks: which blocks it
// repaired (each a block frame of the split's, one frame each), block counts
// that cover every image block once, and decided cycles that fall around their ideal points.
TEST(QamReceiverReport, SaysWhatItRepairedAndWhereTheCyclesFell) {
  const CleanLine& line = clean_line("Zuvo", 40000, 0);
  const Frames noisy = noise(15)(line.frames);
  listen::QamReceiver receiver;
  for (std::size_t at = 0; at < noisy.size() / 2; at += 4096)
    receiver.feed(noisy.data() + 2 * at, std::min<std::size_t>(4096, noisy.size() / 2 - at));
  receiver.finish();
  const Bytes& values = receiver.values();
  ASSERT_EQ(values, line.values);

  FrameLog log;
  DecoderBuffers buffers;
  std::FILE* dump = std::tmpfile();
  std::FILE* records = std::tmpfile();
  std::FILE* image = std::tmpfile();
  (void)split_frames(values.data(), static_cast<std::int32_t>(values.size()), kQam, dump, records,
                     buffers, &log);
  (void)firmware_to_binary(records, image, kQam, buffers, &log);
  for (std::FILE* f : {dump, records, image}) std::fclose(f);

  const std::span<const listen::RepairedBlock> repaired = receiver.repaired();
  const listen::Gauges gauges = receiver.gauges();
  EXPECT_FALSE(repaired.empty());
  EXPECT_EQ(static_cast<std::int64_t>(repaired.size()), gauges.blocks_repaired);
  // Each names a block frame of its own, in the order of the stream.
  std::set<std::size_t> frames;
  std::size_t k = 0;
  for (const listen::RepairedBlock& r : repaired) {
    while (k < log.frames.size() && log.frames[k].sequence != r.sequence) ++k;
    ASSERT_LT(k, log.frames.size()) << "block " << r.sequence;
    EXPECT_EQ(log.frames[k].kind, FrameLog::Kind::kBlock);
    frames.insert(k++);
  }
  EXPECT_EQ(frames.size(), repaired.size());
  const std::int64_t blocks = (40000 + kBlockBytes - 1) / kBlockBytes;
  EXPECT_EQ(gauges.blocks_good + gauges.blocks_repaired + gauges.blocks_bad, blocks);
  EXPECT_EQ(gauges.blocks_bad, 0);

  // Eight ideal points; every cycle nearer its own than half the way to any other.
  const std::vector<listen::ReportCycle>& cycles = receiver.picture().cycles;
  EXPECT_GT(cycles.size(), listen::kReportCycleCap / 4);
  EXPECT_LE(cycles.size(), listen::kReportCycleCap);
  std::set<std::pair<float, float>> ideals;
  for (const listen::ReportCycle& c : cycles) ideals.insert({c.ideal_i, c.ideal_q});
  ASSERT_EQ(ideals.size(), 8u);
  double closest = 1e9;
  for (const auto& a : ideals)
    for (const auto& b : ideals)
      if (a != b)
        closest = std::min<double>(closest, std::hypot(a.first - b.first, a.second - b.second));
  std::size_t far = 0;
  for (const listen::ReportCycle& c : cycles)
    if (std::hypot(c.i - c.ideal_i, c.q - c.ideal_q) > closest / 2) ++far;
  EXPECT_LT(far, cycles.size() / 100);
}

// The signal lost inside the header block: the receiver keeps its place in the cycles it
// still owes the block, which lie before the block's end, and the header is named as failed.
TEST(QamReceiverLoss, SilenceInsideTheHeaderBlockFailsTheHeader) {
  const CleanLine& line = clean_line("Trell", 16384, 0);
  for (const int into : {12, 30, 45}) {
    Frames f = line.frames;
    const std::size_t from =
        static_cast<std::size_t>(kQamOpeningGapCycles + into) * kQamCycleFrames;
    const std::size_t to = from + static_cast<std::size_t>(kRate / 10);  // 100 ms
    std::fill(f.begin() + static_cast<std::ptrdiff_t>(2 * from),
              f.begin() + static_cast<std::ptrdiff_t>(2 * to), 0.0F);
    const Received got = receive(f, 4096);
    EXPECT_TRUE(got.heard.header_failed) << "cycle " << into << " of the header block";
  }
}

}  // namespace
}  // namespace tavik
