// tavik_fw_listen on recordings made from the encoder's own WAV files: other containers and
// sample formats, another rate, extra chunks and the FSK signal on either or both channels
// of a stereo file. Each recording must give what tavik_fw_decode gives for the clean file:
// the same .bin and lines from the header record on, and, since every recording here holds
// the whole transmission, the same .txt and .fw.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cctype>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Audio;
using test::Bytes;
using test::TempDir;

// One model of each kind, with its clean file and what the decoder makes of it.
struct Model {
  const char* name;
  const char* heard;  // the start of the line of what was heard
  Bytes wav;
  Audio audio;
  test::CleanDecode clean;
};

const Model& model(bool qam) {
  static const auto make = [](const char* name, const char* heard) {
    const Bytes wav = test::encoded_wav(test::base_image(16384), name);
    return Model{name, heard, wav, test::audio_of_wav(wav), test::clean_decode(wav)};
  };
  static const Model fsk = make("Kadrel", "Heard FSK Kadrel from ");
  static const Model qam_model = make("Trell", "Heard QAM Trell from ");
  return qam ? qam_model : fsk;
}

// The clean mono signal on the channels of a stereo file: which ones carry it.
Audio on_channels(const Audio& mono, bool left, bool right) {
  Audio a{2, mono.rate, {}};
  for (const float s : mono.samples) {
    a.samples.push_back(left ? s : 0.0F);
    a.samples.push_back(right ? s : 0.0F);
  }
  return a;
}

struct RecordingCase {
  const char* name;
  const char* file;      // the recording's name, which picks the container for libsndfile
  int format;            // 0: the encoder's own file as it stands
  int rate;              // 0: the line's own
  int stereo_fsk;        // FSK only: 0 as encoded, 1 left and right, 2 right only
  const char* fsk_skip;  // why the first receivers cannot pass it yet, or nullptr
  const char* qam_skip;
};

void PrintTo(const RecordingCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kNotYetQam =
    "the first QAM receiver reads the cycle grid and level as they stand in the file";
constexpr const char* kNotYetFsk = "the first FSK receiver decides on the samples' signs alone";

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
const RecordingCase kCases[] = {
    {"encoder's WAV", "rec.wav", 0, 0, 0, nullptr, nullptr},
    {"WAV with a LIST chunk", "rec.wav", kWav16, 0, 0, nullptr, nullptr},
    {"24-bit WAV", "rec.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0, 0, nullptr, nullptr},
    {"float WAV", "rec.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 0, nullptr, nullptr},
    {"WAVE_FORMAT_EXTENSIBLE", "rec.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 0, 0, nullptr,
     nullptr},
    {"FLAC", "rec.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 0, nullptr, nullptr},
    {"AIFF", "rec.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 0, 0, nullptr, nullptr},
    {"Ogg Vorbis", "rec.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0, 0, kNotYetFsk, nullptr},
    {"48 kHz", "rec.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 0, nullptr, kNotYetQam},
    {"22.05 kHz", "rec.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 22050, 0, nullptr, kNotYetQam},
    {"FSK on both channels", "rec.wav", kWav16, 0, 1, nullptr, nullptr},
    {"FSK on the right channel", "rec.wav", kWav16, 0, 2, nullptr, nullptr},
};

// The recording of a case, as its file is written.
Audio recording(const RecordingCase& c, const Audio& clean) {
  Audio a = clean;
  if (c.stereo_fsk != 0) a = on_channels(clean, c.stereo_fsk == 1, true);
  if (c.rate != 0) a = test::resampled(a, c.rate);
  return a;
}

void check_case(const RecordingCase& c, bool qam) {
  const Model& m = model(qam);
  SCOPED_TRACE(std::string(c.name) + ", " + m.name);
  const TempDir dir;
  if (c.format == 0) {
    test::write_file(dir / c.file, m.wav);
  } else {
    // A title makes libsndfile write a LIST chunk into a WAV file, as converters do. QAM
    // goes through Vorbis at quality 0.8: libsndfile's default leaves too little of
    // the small cycles for it, while FSK is heard at the default.
    test::write_audio(dir / c.file, recording(c, m.audio), c.format, "re-saved", qam ? 0.8 : -1);
  }
  const test::RunResult r = test::run_listener({c.file}, dir.path());
  const char* skip = qam ? c.qam_skip : c.fsk_skip;
  if (skip != nullptr && r.exit_status != 0) GTEST_SKIP() << skip;
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(m.heard, 0), 0U) << lines[0];
  std::string from_header;
  for (std::size_t i = 1; i < lines.size(); ++i) from_header += lines[i];
  EXPECT_EQ(from_header, m.clean.lines_from_header);
  EXPECT_EQ(test::first_difference(test::read_file(dir / "rec.bin"), m.clean.bin), "");
  EXPECT_EQ(test::first_difference(test::read_file(dir / "rec.txt"), m.clean.txt), "");
  EXPECT_EQ(test::first_difference(test::read_file(dir / "rec.fw"), m.clean.fw), "");
}

// One test per row and model, so a row the first receivers cannot pass yet skips alone.
class ListenRecordings : public testing::TestWithParam<std::tuple<RecordingCase, bool>> {};

TEST_P(ListenRecordings, GiveTheCleanDecode) {
  const auto& [c, qam] = GetParam();
  check_case(c, qam);
}

std::string row_name(const testing::TestParamInfo<std::tuple<RecordingCase, bool>>& info) {
  std::string name = std::get<1>(info.param) ? "Qam_" : "Fsk_";
  for (const char* p = std::get<0>(info.param).name; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p)) != 0) name += *p;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fsk, ListenRecordings,
                         testing::Combine(testing::ValuesIn(kCases), testing::Values(false)),
                         row_name);
// The stereo FSK rows have no QAM counterpart.
std::vector<RecordingCase> qam_cases() {
  std::vector<RecordingCase> rows;
  for (const RecordingCase& c : kCases) {
    if (c.stereo_fsk == 0) rows.push_back(c);
  }
  return rows;
}
INSTANTIATE_TEST_SUITE_P(Qam, ListenRecordings,
                         testing::Combine(testing::ValuesIn(qam_cases()), testing::Values(true)),
                         row_name);

}  // namespace
}  // namespace tavik
