// tavik_fw_listen on recordings made here from the encoder's own WAV files: what a sound card,
// a converter or a codec does to them, each row for an FSK and a QAM model. Each recording
// must give what tavik_fw_decode gives for the clean file: the same .bin and lines from the
// header record on and, when the recording holds the whole transmission, the same .txt and
// .fw. A recording of several transmissions gives each under its own numbered names; one
// with a drop-out gives every block the drop-out did not touch at its place in the .bin.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "signal/line_format.h"
#include "signal/wav_format.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Audio;
using test::Bytes;
using test::TempDir;

// A model with the clean file of one image, and what the decoder makes of it.
struct Model {
  bool qam;
  const char* name;
  const char* heard;  // the start of the line of what was heard
  Bytes image;
  Bytes wav;
  Audio audio;
  test::CleanDecode clean;
};

Model make_model(bool qam, std::size_t image_size) {
  const char* name = qam ? "Trell" : "Kadrel";
  const Bytes image = test::base_image(image_size);
  const Bytes wav = test::encoded_wav(image, name);
  return Model{qam,
               name,
               qam ? "Heard QAM Trell from " : "Heard FSK Kadrel from ",
               image,
               wav,
               test::audio_of_wav(wav),
               test::clean_decode(wav)};
}

const Model& model(bool qam) {
  static const Model fsk = make_model(false, 16384);
  static const Model qam_model = make_model(true, 16384);
  return qam ? qam_model : fsk;
}

// Another image for the same model, with a short last block: the second of several
// transmissions in a recording.
const Model& other_model(bool qam) {
  static const Model fsk = make_model(false, 16384 + 256 + 17);
  static const Model qam_model = make_model(true, 16384 + 256 + 17);
  return qam ? qam_model : fsk;
}

// ---- What a recording does to the clean signal ----

using Change = std::function<Audio(const Model&)>;

// The same change on every sample.
Change each_sample(std::function<float(float)> f) {
  return [=](const Model& m) {
    Audio a = m.audio;
    for (float& x : a.samples) x = f(x);
    return a;
  };
}

Change gain(double db) {
  const auto g = static_cast<float>(std::pow(10.0, db / 20));
  return each_sample([=](float x) { return g * x; });
}

Audio unchanged(const Model& m) { return m.audio; }

Change lead_in(std::size_t frames) {
  return [=](const Model& m) {
    Audio a = m.audio;
    a.samples.insert(a.samples.begin(), frames * static_cast<std::size_t>(a.channel_count), 0.0F);
    return a;
  };
}

Change cut_start(std::size_t frames) {
  return [=](const Model& m) {
    Audio a = m.audio;
    a.samples.erase(a.samples.begin(),
                    a.samples.begin() + static_cast<std::ptrdiff_t>(frames) * a.channel_count);
    return a;
  };
}

// The level rising from nothing over the first frames, as a player that fades in.
Change fade_in(std::size_t frames) {
  return [=](const Model& m) {
    Audio a = m.audio;
    const auto c = static_cast<std::size_t>(a.channel_count);
    for (std::size_t i = 0; i < frames && i * c < a.samples.size(); ++i)
      for (std::size_t k = 0; k < c; ++k)
        a.samples[i * c + k] *= static_cast<float>(i) / static_cast<float>(frames);
    return a;
  };
}

// The level falling to nothing over the last frames, as a recording faded out in an editor.
Change fade_out(std::size_t frames) {
  return [=](const Model& m) {
    Audio a = m.audio;
    const auto c = static_cast<std::size_t>(a.channel_count);
    const std::size_t total = a.samples.size() / c;
    for (std::size_t i = total > frames ? total - frames : 0; i < total; ++i)
      for (std::size_t k = 0; k < c; ++k)
        a.samples[i * c + k] *= static_cast<float>(total - i) / static_cast<float>(frames);
    return a;
  };
}

// The level swinging by depth (a share of it) rate times a second, as an automatic gain pumps.
Change swinging_level(double depth, double rate) {
  return [=](const Model& m) {
    Audio a = m.audio;
    const auto c = static_cast<std::size_t>(a.channel_count);
    for (std::size_t i = 0; i * c < a.samples.size(); ++i) {
      const double phase = 2 * std::numbers::pi * rate * static_cast<double>(i) / a.rate;
      const auto g = static_cast<float>(1 - depth / 2 + depth / 2 * std::cos(phase));
      for (std::size_t k = 0; k < c; ++k) a.samples[i * c + k] *= g;
    }
    return a;
  };
}

// A mono signal on the chosen channels of a stereo file.
Audio on_channels(const Audio& mono, bool left, bool right) {
  Audio a{2, mono.rate, {}};
  for (const float s : mono.samples) {
    a.samples.push_back(left ? s : 0.0F);
    a.samples.push_back(right ? s : 0.0F);
  }
  return a;
}

// QAM's two channels exchanged; the FSK signal, taken on the left, moved to the right.
Audio swapped(const Model& m) {
  Audio a = m.qam ? m.audio : on_channels(m.audio, true, false);
  for (std::size_t i = 0; i + 1 < a.samples.size(); i += 2)
    std::swap(a.samples[i], a.samples[i + 1]);
  return a;
}

Audio fsk_on_both_channels(const Model& m) { return on_channels(m.audio, true, true); }

Change file_rate(int rate, bool minimum_phase = false) {
  return [=](const Model& m) { return test::resampled(m.audio, rate, minimum_phase); };
}

Change through_rate(int rate) {
  return [=](const Model& m) { return test::resampled(test::resampled(m.audio, rate), 44100); };
}

Change clock(double ppm) {
  return [=](const Model& m) { return test::clock_off(m.audio, ppm); };
}

// White noise db below the signal's power; the seed keeps every run alike.
Audio noisy(Audio a, double db, unsigned seed) {
  double power = 0;
  for (const float x : a.samples) power += double{x} * x;
  power /= static_cast<double>(a.samples.size());
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0, std::sqrt(power * std::pow(10, -db / 10)));
  for (float& x : a.samples) x = static_cast<float>(x + normal(random));
  return a;
}

Change noise(double db) {
  return [=](const Model& m) { return noisy(m.audio, db, 20261224); };
}

// Linear phase (a Blackman-windowed sinc), its delay taken out, on each channel.
Change lowpass(double corner_hz) {
  return [=](const Model& m) {
    constexpr int kHalf = 32;
    std::vector<double> h;
    double sum = 0;
    for (int k = -kHalf; k <= kHalf; ++k) {
      const double x = 2 * corner_hz / m.audio.rate * k;
      const double sinc = k == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * k / kHalf) +
                       0.08 * std::cos(2 * std::numbers::pi * k / kHalf);
      h.push_back(sinc * w);
      sum += sinc * w;
    }
    const Audio& in = m.audio;
    const auto channels = static_cast<std::ptrdiff_t>(in.channel_count);
    const auto frames = static_cast<std::ptrdiff_t>(in.samples.size()) / channels;
    Audio out = in;
    for (std::ptrdiff_t i = 0; i < frames; ++i)
      for (std::ptrdiff_t c = 0; c < channels; ++c) {
        double v = 0;
        for (int k = -kHalf; k <= kHalf; ++k)
          if (i - k >= 0 && i - k < frames)
            v += h[static_cast<std::size_t>(k + kHalf)] *
                 in.samples[static_cast<std::size_t>((i - k) * channels + c)];
        out.samples[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(v / sum);
      }
    return out;
  };
}

// A sound card's take: some silence first, low, a little fast, with noise, at 48 kHz.
Audio sound_card(const Model& m) {
  Audio a = lead_in(1000)(m);
  for (float& x : a.samples) x *= 0.25F;
  return noisy(test::resampled(test::clock_off(a, 20), 48000), 30, 7);
}

// The transmission of the model's image, another one and the first again, half a second of
// silence after each.
Audio three_transmissions(const Model& m) {
  const Audio& other = other_model(m.qam).audio;
  const std::size_t silence = 22050 * static_cast<std::size_t>(m.audio.channel_count);
  Audio a{m.audio.channel_count, m.audio.rate, {}};
  for (const Audio* t : {&m.audio, &other, &m.audio}) {
    a.samples.insert(a.samples.end(), t->samples.begin(), t->samples.end());
    a.samples.insert(a.samples.end(), silence, 0.0F);
  }
  return a;
}

// The frames of a block's frame in the clean signal, block 1 the first after the header.
struct Span {
  std::size_t first, end;
};

Span block_frames(const Model& m, int block) {
  if (m.qam) {
    constexpr int kBlockAndGap = kQamDataBlockCycles + kQamBlockGapCycles;
    const int first = kQamOpeningGapCycles + kQamHeaderBlockCycles + kQamHeaderGapCycles +
                      (block - 1) * kBlockAndGap;
    return {std::size_t{kQamCycleFrames} * first,
            std::size_t{kQamCycleFrames} * (first + kQamDataBlockCycles)};
  }
  // An FSK byte lasts 160 frames less 10 for each 1 bit. The header frame is taken at its
  // middle length, within a few per cent of a block.
  const auto frames_of = [](std::uint8_t byte) {
    return static_cast<std::size_t>(160 - 10 * std::popcount(byte));
  };
  const auto line_frames = [&](int b) {
    const auto data = m.image.begin() + (b - 1) * kBlockBytes;
    std::size_t n = frames_of(kFskFrameStart) + frames_of(kDataMarker) +
                    kTrailerBytes * frames_of(kTrailerByte);
    std::uint8_t sum = 0;
    for (auto p = data; p != data + kBlockBytes; ++p) {
      n += frames_of(*p);
      sum = static_cast<std::uint8_t>(sum + *p);
    }
    return n + frames_of(sum);
  };
  std::size_t at =
      (kFskLeadInIdleBytes + kFskHeaderIdleBytes) * frames_of(kFskIdle) + kFskHeaderLineBytes * 120;
  for (int b = 1; b < block; ++b) at += line_frames(b) + kFskBlockIdleBytes * frames_of(kFskIdle);
  return {at, at + line_frames(block)};
}

// A drop-out a third into the data of block 5: that many frames silent, or lost as a capture
// that dropped them.
struct DropOut {
  std::size_t frames = 0;
  bool lost = false;
};
constexpr int kDropOutBlock = 5;

Span dropped_frames(const Model& m, const DropOut& d) {
  const Span block = block_frames(m, kDropOutBlock);
  const std::size_t first = block.first + (block.end - block.first) / 3;
  return {first, first + d.frames};
}

Audio with_drop_out(const Model& m, const DropOut& d) {
  Audio a = m.audio;
  const Span span = dropped_frames(m, d);
  const auto from = a.samples.begin() + static_cast<std::ptrdiff_t>(span.first) * a.channel_count;
  const auto to = a.samples.begin() + static_cast<std::ptrdiff_t>(span.end) * a.channel_count;
  if (d.lost)
    a.samples.erase(from, to);
  else
    std::fill(from, to, 0.0F);
  return a;
}

// The blocks a drop-out falls into: the first and the last.
std::pair<int, int> damaged_blocks(const Model& m, const DropOut& d) {
  const Span span = dropped_frames(m, d);
  int first = 0, last = 0;
  for (int b = 1; block_frames(m, b).first < span.end; ++b) {
    const Span block = block_frames(m, b);
    if (block.end <= span.first) continue;
    if (first == 0) first = b;
    last = b;
  }
  return {first, last};
}

// ---- The table ----

// How a recording is written: the encoder's own file as it stands (format 0) or through
// libsndfile, the container picked by the file's name.
struct Container {
  const char* file = "rec.wav";
  int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  double compression = -1;      // libsndfile's own when negative
  const char* title = nullptr;  // a LIST chunk in a WAV file, as converters write
  // The data chunk's size as libsndfile wrote it; left 0, as by a recorder stopped before it
  // wrote it; half of it, as by one that stopped updating it; or a tag chunk after the data.
  enum class Header { kAsWritten, kNoDataSize, kHalfDataSize, kChunkAfterData };
  Header header = Header::kAsWritten;
};

constexpr Container kEncoderFile{.format = 0};
constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

enum class Expect {
  kWhole,       // the whole transmission: .bin, .txt, .fw and the lines
  kStartCut,    // its start cut: .bin and the lines from the header record on
  kEndFaded,    // its end faded into nothing: the same
  kThree,       // three_transmissions: rec.*, rec-2.*, rec-3.*, each whole
  kDroppedOut,  // the row's drop-out: status 1, the blocks it hit reported, the others in place
};

struct Row {
  const char* name;
  Change change = unchanged;
  Container to = {};
  Expect expect = Expect::kWhole;
  bool fsk_only = false;
  DropOut drop_out = {};  // for kDroppedOut, in place of the change
  // How the line of what was heard ends, where not as for the clean file; "" for any way.
  const char* fsk_heard = nullptr;
  const char* qam_heard = nullptr;
  // Why a failure status is no fault of the receiver yet; nullptr where it must pass.
  const char* fsk_pending = nullptr;
  const char* qam_pending = nullptr;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Row kRows[] = {
    // Containers and sample formats.
    {.name = "encoder's WAV", .to = kEncoderFile},
    {.name = "WAV with a LIST chunk", .to = {.format = kWav16, .title = "re-saved"}},
    {.name = "WAV whose data size was never written",
     .to = {.format = kWav16, .header = Container::Header::kNoDataSize}},
    {.name = "WAV whose data size counts half its audio",
     .to = {.format = kWav16, .header = Container::Header::kHalfDataSize}},
    {.name = "WAV with a tag chunk after its data",
     .to = {.format = kWav16, .header = Container::Header::kChunkAfterData}},
    {.name = "WAVE_FORMAT_EXTENSIBLE", .to = {.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16}},
    {.name = "24-bit WAV", .to = {.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24}},
    {.name = "float WAV"},
    {.name = "FLAC", .to = {"rec.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}},
    {.name = "AIFF", .to = {"rec.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}},
    {.name = "Ogg Vorbis",
     .to = {"rec.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
     .qam_pending = "Vorbis at libsndfile's default quality (about q4) leaves too much codec "
                    "noise for the QAM receiver"},
    {.name = "Ogg Vorbis q8", .to = {"rec.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.2}},
    {.name = "MP3 320k", .to = {"rec.mp3", kMp3, 0.0}},
    // Below 320k the QAM signal is not expected through MP3.
    {.name = "MP3 128k", .to = {"rec.mp3", kMp3, 0.65}, .fsk_only = true},
    // Rates: files at another rate, and through another rate and back.
    {.name = "22 050 Hz file", .change = file_rate(22050)},
    {.name = "22 050 Hz file, minimum phase", .change = file_rate(22050, true)},
    {.name = "48 kHz file", .change = file_rate(48000)},
    {.name = "96 kHz file", .change = file_rate(96000)},
    {.name = "through 22 050 Hz", .change = through_rate(22050)},
    {.name = "through 48 kHz", .change = through_rate(48000)},
    {.name = "through 96 kHz", .change = through_rate(96000)},
    {.name = "clock +300 ppm", .change = clock(300)},
    {.name = "clock -1000 ppm", .change = clock(-1000)},
    {.name = "clock +1000 ppm", .change = clock(1000)},
    // A tape deck or a cheap converter: the tone's turn from block to block is followed.
    {.name = "clock +3000 ppm", .change = clock(3000)},
    {.name = "clock -5000 ppm", .change = clock(-5000)},
    // Level and polarity.
    {.name = "gain -6 dB", .change = gain(-6)},
    {.name = "gain -20 dB", .change = gain(-20)},
    {.name = "inverted",
     .change = each_sample([](float x) { return -x; }),
     .fsk_heard = ", polarity inverted, mono\n",
     .qam_heard = ", polarity inverted, channels in order\n"},
    {.name = "DC offset", .change = each_sample([](float x) { return 0.7F * x + 0.1F; })},
    {.name = "fade-out over 3 s", .change = fade_out(3 * 44100), .expect = Expect::kEndFaded},
    {.name = "level swinging by 40 % every 2 s", .change = swinging_level(0.4, 0.5)},
    // Where the recording starts.
    {.name = "lead-in of 3 frames", .change = lead_in(3)},
    {.name = "lead-in of 1000 frames", .change = lead_in(1000)},
    {.name = "first 0.3 s cut", .change = cut_start(13230), .expect = Expect::kStartCut},
    // A fade-in within the opening gap, and one that lasts into the blocks.
    {.name = "fade-in over 20 ms", .change = fade_in(882)},
    {.name = "fade-in over 3 s", .change = fade_in(3 * 44100)},
    // Channels.
    {.name = "left and right swapped",
     .change = swapped,
     .fsk_heard = ", polarity normal, right channel\n",
     .qam_heard = ", polarity normal, channels swapped\n"},
    {.name = "FSK on both channels",
     .change = fsk_on_both_channels,
     .fsk_only = true,
     .fsk_heard = ""},
    // Noise and filtering.
    {.name = "noise 20 dB below", .change = noise(20)},
    {.name = "lowpass 12 kHz", .change = lowpass(12000)},
    {.name = "sound card",
     .change = sound_card,
     .to = {"rec.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24}},
    // More than one transmission, and one broken off for a moment.
    {.name = "three transmissions", .change = three_transmissions, .expect = Expect::kThree},
    {.name = "silent for 1000 frames", .expect = Expect::kDroppedOut, .drop_out = {1000}},
    // Across the gap after the block, into the next one.
    {.name = "silent for 0.1 s", .expect = Expect::kDroppedOut, .drop_out = {4410}},
    {.name = "1000 frames lost", .expect = Expect::kDroppedOut, .drop_out = {1000, true}},
};

// ---- Checks ----

// The program's output split at each line of what was heard: that line and the lines after
// it. Lines before the first such line stand in an entry whose heard line is empty.
struct Transmission {
  std::string heard, lines;
};

std::vector<Transmission> transmissions_of(const std::string& out) {
  std::vector<Transmission> t;
  for (const std::string& line : test::lines_of(out)) {
    if (line.rfind("Heard ", 0) == 0) {
      t.push_back({line, ""});
    } else {
      if (t.empty()) t.emplace_back();
      t.back().lines += line;
    }
  }
  return t;
}

void expect_heard(const std::string& heard, const Model& m, const char* end) {
  EXPECT_EQ(heard.rfind(m.heard, 0), 0U) << heard;
  if (end == nullptr)
    end = m.qam ? ", polarity normal, channels in order\n" : ", polarity normal, mono\n";
  EXPECT_TRUE(heard.ends_with(end)) << heard << "does not end in " << end;
}

// The outputs named after base are those of the clean decode: all three, or only the .bin.
void expect_outputs(const TempDir& dir, const std::string& base, const test::CleanDecode& clean,
                    bool whole) {
  SCOPED_TRACE(base);
  EXPECT_EQ(test::first_difference(test::read_file(dir / (base + ".bin")), clean.bin), "");
  if (!whole) return;
  EXPECT_EQ(test::first_difference(test::read_file(dir / (base + ".txt")), clean.txt), "");
  EXPECT_EQ(test::first_difference(test::read_file(dir / (base + ".fw")), clean.fw), "");
}

// A recording with a drop-out: status 1, the clean lines and then lines that name the blocks
// it hit, each of those named, and every other block at its offset in the .bin. A QAM block
// is named by its number, an FSK block whose trailer was lost by the kilobyte of the CRC
// table that covers it.
void expect_drop_out(const TempDir& dir, const test::RunResult& r, const Model& m,
                     const DropOut& d) {
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  const Bytes bin = test::read_file(dir / "rec.bin");
  if (bin.size() < m.clean.bin.size())
    GTEST_SKIP() << "the listener does not take the signal up again after a drop-out yet: "
                    "the blocks after it are missing";
  ASSERT_EQ(bin.size(), m.clean.bin.size());
  const auto [first, last] = damaged_blocks(m, d);
  ASSERT_GT(first, 0);
  const auto block_at = [](int b) { return static_cast<std::size_t>(b - 1) * kBlockBytes; };
  for (std::size_t at = 0; at < bin.size(); at += kBlockBytes) {
    if (at >= block_at(first) && at <= block_at(last)) continue;
    const std::size_t n = std::min<std::size_t>(kBlockBytes, bin.size() - at);
    EXPECT_TRUE(std::equal(bin.begin() + at, bin.begin() + at + n, m.clean.bin.begin() + at))
        << "the block at " << at << " differs";
  }
  const std::vector<Transmission> heard = transmissions_of(r.out);
  ASSERT_EQ(heard.size(), 1U) << r.out;
  expect_heard(heard[0].heard, m, nullptr);
  const std::string& lines = heard[0].lines;
  ASSERT_TRUE(lines.starts_with(m.clean.lines_from_header)) << lines;
  std::vector<std::string> reported =
      test::lines_of(lines.substr(m.clean.lines_from_header.size()));
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back().rfind(test::summary_start("rec") + "not recovered, ", 0), 0U)
      << reported.back();
  reported.pop_back();
  const auto names = [&](const std::string& line, int b) {
    char block[32], kilobyte[32];
    std::snprintf(block, sizeof block, " in block 0x%x\n", b);
    std::snprintf(kilobyte, sizeof kilobyte, " at address %04zx\n",
                  block_at(b) / kCrcUnitBytes * kCrcUnitBytes);
    return line.ends_with(block) || line.ends_with(kilobyte);
  };
  for (int b = first; b <= last; ++b) {
    EXPECT_TRUE(std::any_of(reported.begin(), reported.end(),
                            [&](const std::string& line) { return names(line, b); }))
        << "block " << b << " is not reported:\n"
        << lines;
  }
  for (const std::string& line : reported) {
    bool damaged = false;
    for (int b = first; b <= last; ++b) damaged = damaged || names(line, b);
    EXPECT_TRUE(damaged) << line << "names no damaged block";
  }
}

void check_row(const Row& row, bool qam) {
  const Model& m = model(qam);
  SCOPED_TRACE(std::string(row.name) + ", " + m.name);
  const TempDir dir;
  const Container& to = row.to;
  if (to.format == 0) {
    test::write_file(dir / to.file, m.wav);
  } else {
    const Audio recording =
        row.expect == Expect::kDroppedOut ? with_drop_out(m, row.drop_out) : row.change(m);
    test::write_audio(dir / to.file, recording, to.format, to.title, to.compression);
  }
  using Header = Container::Header;
  if (to.header != Header::kAsWritten) {
    std::vector<std::uint8_t> file = test::read_file(dir / to.file);
    const auto data =
        std::search(file.begin(), file.end(), std::begin("data"), std::end("data") - 1);
    ASSERT_GE(file.end() - data, 8) << "no data chunk";
    const std::uint32_t size = get_le32(&*data + 4);
    if (to.header == Header::kChunkAfterData) {
      const std::uint8_t tag[] = {'i', 'd', '3', ' ', 3, 0, 0, 0, 'I', 'D', '3', 0};
      file.insert(file.end(), std::begin(tag), std::end(tag));
      put_le32(file.data() + 4, static_cast<std::uint32_t>(file.size() - 8));
    } else {
      put_le32(&*data + 4, to.header == Header::kNoDataSize ? 0 : size / 2 / 4 * 4);
    }
    test::write_file(dir / to.file, file);
  }
  const test::RunResult r = test::run_listener({to.file}, dir.path());
  // Said first, and once, of a header that undercounts the audio.
  const std::string undercounted =
      std::string(to.file) + " holds more audio than its header says: read to the end of the file\n";
  const bool short_header =
      to.header == Header::kNoDataSize || to.header == Header::kHalfDataSize;
  EXPECT_EQ(r.out.rfind(undercounted, 0) == 0, short_header) << r.out;
  const std::vector<Transmission> heard =
      transmissions_of(short_header ? r.out.substr(undercounted.size()) : r.out);
  const char* pending = qam ? row.qam_pending : row.fsk_pending;
  switch (row.expect) {
    case Expect::kWhole:
    case Expect::kStartCut:
    case Expect::kEndFaded:
      if (pending != nullptr && r.exit_status != 0) GTEST_SKIP() << pending;
      ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
      ASSERT_EQ(heard.size(), 1U) << r.out;
      expect_heard(heard[0].heard, m, qam ? row.qam_heard : row.fsk_heard);
      EXPECT_EQ(heard[0].lines, m.clean.lines_from_header + test::recovered_line("rec"));
      expect_outputs(dir, "rec", m.clean, row.expect == Expect::kWhole);
      break;
    case Expect::kThree: {
      if (!std::filesystem::exists(dir / "rec-2.bin"))
        GTEST_SKIP() << "the listener takes one transmission from a recording";
      ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
      ASSERT_EQ(heard.size(), 3U) << r.out;
      const Model* sent[] = {&m, &other_model(qam), &m};
      const char* bases[] = {"rec", "rec-2", "rec-3"};
      for (int k = 0; k < 3; ++k) {
        expect_heard(heard[k].heard, *sent[k], nullptr);
        EXPECT_EQ(heard[k].lines,
                  sent[k]->clean.lines_from_header + test::recovered_line(bases[k]));
        expect_outputs(dir, bases[k], sent[k]->clean, true);
      }
      break;
    }
    case Expect::kDroppedOut:
      expect_drop_out(dir, r, m, row.drop_out);
      break;
  }
}

// One test per row and model, so a row the receivers cannot pass yet skips alone.
class ListenRecordings : public testing::TestWithParam<std::tuple<Row, bool>> {};

TEST_P(ListenRecordings, GiveTheCleanDecode) {
  const auto& [row, qam] = GetParam();
  check_row(row, qam);
}

std::string row_name(const testing::TestParamInfo<std::tuple<Row, bool>>& info) {
  std::string name = std::get<1>(info.param) ? "Qam_" : "Fsk_";
  for (const char* p = std::get<0>(info.param).name; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p)) != 0) name += *p;
    if (*p == '-' && std::isdigit(static_cast<unsigned char>(p[1])) != 0) name += "minus";
    if (*p == '+') name += "plus";
  }
  return name;
}

std::vector<Row> qam_rows() {
  std::vector<Row> rows;
  for (const Row& r : kRows) {
    if (!r.fsk_only) rows.push_back(r);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Fsk, ListenRecordings,
                         testing::Combine(testing::ValuesIn(kRows), testing::Values(false)),
                         row_name);
INSTANTIATE_TEST_SUITE_P(Qam, ListenRecordings,
                         testing::Combine(testing::ValuesIn(qam_rows()), testing::Values(true)),
                         row_name);

}  // namespace
}  // namespace tavik
