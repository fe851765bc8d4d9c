// tavik_fw_listen on recordings whose samples carry no sound for a while: exact silence or a
// full-scale DC step in the QAM opening gap, as 16-bit WAV and FLAC, and NaN, infinite or
// absurdly large samples in a float WAV, at the start, in the opening gap and in the middle
// of a QAM and an FSK transmission. Every run must end (a CPU-time limit kills one that would
// not), and every block but one the fault touched comes back as in the clean decode; a block
// that does not is reported and fails the run.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "signal/line_format.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Audio;
using test::Bytes;

constexpr int kRate = 44100;
// Far beyond what any of these recordings takes, even under the sanitizers: a run that reaches
// it was not going to end.
const test::RunOptions kGuard{.file_size_limit = {}, .cpu_seconds_limit = 60};

struct Line {
  Bytes wav;
  Audio audio;
  test::CleanDecode clean;
};

const Line& line(const char* model) {
  static const Line qam = [] {
    const Bytes wav = test::encoded_wav(test::base_image(16384), "Zuvo");
    return Line{wav, test::audio_of_wav(wav), test::clean_decode(wav)};
  }();
  static const Line fsk = [] {
    const Bytes wav = test::encoded_wav(test::base_image(16384), "Kadrel");
    return Line{wav, test::audio_of_wav(wav), test::clean_decode(wav)};
  }();
  return std::string(model) == "Zuvo" ? qam : fsk;
}

enum class Fault {
  kZeros,   // 0.25 s of exact zeros on both channels
  kDcStep,  // 0.25 s at full scale
  kNaN,     // one sample, on the first channel
  kInf,     // one sample, on the first channel
  kHuge,    // 50 frames of 1e30
};
enum class Format { kWav16, kFlac, kWavFloat };

struct Case {
  const char* name;
  const char* model;
  double at_s;  // where the fault begins
  Fault fault;
  Format format;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Audio with_fault(const Case& c) {
  Audio a = line(c.model).audio;
  const auto channels = static_cast<std::size_t>(a.channel_count);
  const auto first = static_cast<std::size_t>(std::lround(c.at_s * kRate)) * channels;
  const auto frames = [&](std::size_t n) { return std::min(a.samples.size(), first + n * channels); };
  switch (c.fault) {
    case Fault::kZeros:
      std::fill(a.samples.begin() + first, a.samples.begin() + frames(kRate / 4), 0.0F);
      break;
    case Fault::kDcStep:
      std::fill(a.samples.begin() + first, a.samples.begin() + frames(kRate / 4), 32767 / 32768.0F);
      break;
    case Fault::kNaN:
      a.samples[first] = std::numeric_limits<float>::quiet_NaN();
      break;
    case Fault::kInf:
      a.samples[first] = std::numeric_limits<float>::infinity();
      break;
    case Fault::kHuge:
      std::fill(a.samples.begin() + first, a.samples.begin() + frames(50), 1e30F);
      break;
  }
  return a;
}

// The records an output line names: "... in block 0x17" (record 0 is the header) or, for the
// CRC table, "... at address 1800".
bool reported(const std::string& out, std::size_t block) {
  static const std::regex named("block 0x([0-9a-f]+)\\s*$");
  static const std::regex address("at address ([0-9a-f]+)\\s*$");
  for (const std::string& l : test::lines_of(out)) {
    std::smatch m;
    if (std::regex_search(l, m, named) && std::stoul(m[1].str(), nullptr, 16) == block + 1)
      return true;
    if (std::regex_search(l, m, address) &&
        std::stoul(m[1].str(), nullptr, 16) / kCrcUnitBytes == block * kBlockBytes / kCrcUnitBytes)
      return true;
  }
  return false;
}

class LostSamples : public testing::TestWithParam<Case> {};

TEST_P(LostSamples, RunEndsAndTheBlocksAfterTheFaultComeBack) {
  const Case& c = GetParam();
  const Line& l = line(c.model);
  const test::TempDir dir;
  const Audio recording = with_fault(c);
  std::string name = "rec.wav";
  switch (c.format) {
    case Format::kWav16:
      test::write_audio(dir / name, recording, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
      break;
    case Format::kFlac:
      name = "rec.flac";
      test::write_audio(dir / name, recording, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
      break;
    case Format::kWavFloat:
      test::write_audio(dir / name, recording, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
      break;
  }
  const test::RunResult r = test::run_listener({name}, dir.path(), kGuard);
  ASSERT_NE(r.exit_status, -1) << "the listener did not end\n" << r.out << r.err;
  const Bytes bin = test::read_file(dir / "rec.bin");
  ASSERT_EQ(bin.size(), l.clean.bin.size()) << r.out << r.err;
  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_GE(lines.size(), 2U) << r.out;
  EXPECT_EQ(lines[1], test::lines_of(l.clean.lines_from_header)[0]) << "the header line";
  // The level, SNR and clock are figures, whatever the samples were.
  EXPECT_EQ(lines[0].find("nan"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("inf"), std::string::npos) << lines[0];

  std::set<std::size_t> damaged;
  for (std::size_t k = 0; k * kBlockBytes < bin.size(); ++k) {
    const auto at = static_cast<std::ptrdiff_t>(k * kBlockBytes);
    if (!std::equal(bin.begin() + at, bin.begin() + at + kBlockBytes, l.clean.bin.begin() + at)) {
      damaged.insert(k);
      EXPECT_TRUE(reported(r.out, k)) << "damaged block " << k << " not reported\n" << r.out;
    }
  }
  // A sample or a quarter second lost touches one block at most; in the opening gap, none.
  EXPECT_LE(damaged.size(), c.fault == Fault::kZeros || c.fault == Fault::kDcStep ? 0U : 1U)
      << r.out;
  EXPECT_EQ(r.exit_status, damaged.empty() ? 0 : 1) << r.out;
  if (damaged.empty()) {
    EXPECT_EQ(test::read_file(dir / "rec.fw"), l.clean.fw);
    EXPECT_EQ(test::read_file(dir / "rec.txt"), l.clean.txt);
  }
}

// The QAM opening gap runs from 0 to 1.81 s, its header block to 2.4 s; the FSK line's blocks
// begin within its first second.
const Case kCases[] = {
    {"ZerosAt0_5sWav", "Zuvo", 0.5, Fault::kZeros, Format::kWav16},
    {"ZerosAt0_9sWav", "Zuvo", 0.9, Fault::kZeros, Format::kWav16},
    {"ZerosAt1_2sWav", "Zuvo", 1.2, Fault::kZeros, Format::kWav16},
    {"ZerosAt1_5sWav", "Zuvo", 1.5, Fault::kZeros, Format::kWav16},
    {"ZerosAt0_5sFlac", "Zuvo", 0.5, Fault::kZeros, Format::kFlac},
    {"ZerosAt1_0sFlac", "Zuvo", 1.0, Fault::kZeros, Format::kFlac},
    {"ZerosAt1_5sFlac", "Zuvo", 1.5, Fault::kZeros, Format::kFlac},
    {"DcStepAt0_5sWav", "Zuvo", 0.5, Fault::kDcStep, Format::kWav16},
    {"DcStepAt1_3sWav", "Zuvo", 1.3, Fault::kDcStep, Format::kWav16},
    {"DcStepAt1_0sFlac", "Zuvo", 1.0, Fault::kDcStep, Format::kFlac},
    {"QamNaNAtTheStart", "Zuvo", 0.001, Fault::kNaN, Format::kWavFloat},
    {"QamNaNInTheOpeningGap", "Zuvo", 1.0, Fault::kNaN, Format::kWavFloat},
    {"QamNaNInTheHeader", "Zuvo", 2.0, Fault::kNaN, Format::kWavFloat},
    {"QamNaNMidTransmission", "Zuvo", 5.0, Fault::kNaN, Format::kWavFloat},
    {"QamInfAtTheStart", "Zuvo", 0.001, Fault::kInf, Format::kWavFloat},
    {"QamInfInTheOpeningGap", "Zuvo", 0.7, Fault::kInf, Format::kWavFloat},
    {"QamInfMidTransmission", "Zuvo", 5.0, Fault::kInf, Format::kWavFloat},
    {"QamHugeMidTransmission", "Zuvo", 5.0, Fault::kHuge, Format::kWavFloat},
    {"FskNaNAtTheStart", "Kadrel", 0.001, Fault::kNaN, Format::kWavFloat},
    {"FskNaNEarly", "Kadrel", 1.0, Fault::kNaN, Format::kWavFloat},
    {"FskNaNMidTransmission", "Kadrel", 20.0, Fault::kNaN, Format::kWavFloat},
    {"FskInfAtTheStart", "Kadrel", 0.001, Fault::kInf, Format::kWavFloat},
    {"FskInfMidTransmission", "Kadrel", 20.0, Fault::kInf, Format::kWavFloat},
    {"FskHugeMidTransmission", "Kadrel", 20.0, Fault::kHuge, Format::kWavFloat},
};

INSTANTIATE_TEST_SUITE_P(Recordings, LostSamples, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The smallest recording that once held the listener for ever: 0.3 s of a QAM encode, 0.2 s of
// exact zeros, 0.05 s of the encode again. Nothing of the transmission is in it.
TEST(LostSamples, ShortRecordingWithSilenceInTheGapEnds) {
  const Audio& clean = line("Zuvo").audio;
  Audio a{clean.channel_count, kRate, {}};
  const auto frame = [&](double s) {
    return clean.samples.begin() + 2 * static_cast<std::ptrdiff_t>(std::lround(s * kRate));
  };
  a.samples.assign(frame(0), frame(0.3));
  a.samples.resize(a.samples.size() + 2 * kRate / 5, 0.0F);
  a.samples.insert(a.samples.end(), frame(0.5), frame(0.55));
  for (const int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16}) {
    const test::TempDir dir;
    const std::string name = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? "r.flac" : "r.wav";
    test::write_audio(dir / name, a, format);
    const test::RunResult r = test::run_listener({name}, dir.path(), kGuard);
    EXPECT_EQ(r.exit_status, 1) << name << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace tavik
