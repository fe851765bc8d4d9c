// tavik_fw_listen on sessions: several transmissions played one after the other into one
// recording, with or without silence between, of either kind, at other levels and
// polarities, on either channel. Each transmission the recording holds whole must give what
// tavik_fw_decode gives for its own clean file (the same .txt, .fw, .bin and lines), under
// rec.*, rec-2.*, rec-3.*; noise or silence after the last one adds no output; a last one
// cut off is reported as not recovered.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "signal/checksums.h"
#include "signal/line_format.h"
#include "tests/decoder_support.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Bytes;
using test::Samples;
using test::TempDir;

constexpr int kRate = 44100;

// Where a transmission goes in the recording. A stereo session puts an FSK signal on one
// channel or on both; a QAM signal keeps its own two.
enum class On { kAsEncoded, kBoth, kLeft, kRight };

struct Part {
  const char* device;
  std::size_t image_size;
  bool zero_tail = false;  // the image ends in a short block of zero bytes (QAM: padded)
  double gain = 1;         // negative: inverted
  On on = On::kAsEncoded;
  double silence_after = 0;  // seconds
  double cut_at = 1;         // the share of it that is recorded; below 1 it is cut off
  int idle_tail = 0;         // FSK: its CRC table frame ends in this many bytes 0xFF
  // FSK right after one cut off: its first half-wave can join the cut one's last, and its
  // lead-in then comes out a value short in the dump.
  bool joined = false;
};

struct SessionCase {
  const char* name;
  std::vector<Part> parts;
  double noise_after = 0;  // seconds of noise after the last transmission
  int rate = 0;            // resampled to this rate, as a float WAV file
  double ppm = 0;          // the recording's clock this far off (resampled, rate kept)
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// The encoder's file of a part and the decoder's outputs for it, made once per image.
struct Clean {
  std::uint32_t channels = 0;
  Samples samples;
  test::CleanDecode decode;
};

std::uint16_t unit_crc(const Bytes& image, std::size_t unit) {
  return MurlFunc_CRC16_rev(image.data() + unit * kCrcUnitBytes, kCrcUnitBytes);
}

// An image of whole kilobytes whose CRC table frame ends in tail bytes 0xFF (its sum, then
// the high byte of its last entry), which look like the idle run after the frame.
Bytes with_idle_tail(Bytes image, int tail) {
  const std::size_t units = image.size() / kCrcUnitBytes;
  const std::size_t last = image.size() - 2;
  for (unsigned v = 0; tail >= 2 && unit_crc(image, units - 1) >> 8 != 0xFF; ++v) {
    image[last] = static_cast<std::uint8_t>(v);
    image[last + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  unsigned others = 0;
  for (std::size_t u = 1; u < units; ++u) others += unit_crc(image, u) + (unit_crc(image, u) >> 8);
  for (unsigned v = 0;; ++v) {
    image[0] = static_cast<std::uint8_t>(v);
    image[1] = static_cast<std::uint8_t>(v >> 8);
    const std::uint16_t first = unit_crc(image, 0);
    if (((others + first + (first >> 8)) & 0xFF) == 0xFF) break;
  }
  return image;
}

const Clean& clean(const Part& p) {
  static std::map<std::string, Clean> made;
  const std::string key = std::string(p.device) + "/" + std::to_string(p.image_size) +
                          (p.zero_tail ? "z" : "") + std::to_string(p.idle_tail);
  auto it = made.find(key);
  if (it == made.end()) {
    Bytes image = test::base_image(p.image_size);
    if (p.zero_tail) image.resize(image.size() + 100, 0);
    if (p.idle_tail > 0) image = with_idle_tail(image, p.idle_tail);
    const Bytes wav = test::encoded_wav(image, p.device);
    Clean c{test::wav_header_of(wav).channel_count, test::wav_samples(wav),
            test::clean_decode(wav)};
    it = made.emplace(key, std::move(c)).first;
  }
  return it->second;
}

bool stereo_session(const SessionCase& c) {
  for (const Part& p : c.parts)
    if (clean(p).channels == 2 || p.on != On::kAsEncoded) return true;
  return false;
}

std::int16_t scaled(std::int16_t s, double gain) {
  return static_cast<std::int16_t>(std::lround(s * gain));
}

// Where each part lies in the recording, in frames.
struct Span {
  std::int64_t first = 0, end = 0;
};

// The session as the samples of one WAV file.
Samples session(const SessionCase& c, int channels, std::vector<Span>& spans) {
  Samples out;
  const auto frames = [&] { return static_cast<std::int64_t>(out.size()) / channels; };
  for (const Part& p : c.parts) {
    const Clean& k = clean(p);
    const std::size_t count = k.samples.size() / k.channels;
    const auto kept = static_cast<std::size_t>(static_cast<double>(count) * p.cut_at);
    spans.push_back({frames(), frames() + static_cast<std::int64_t>(kept)});
    for (std::size_t i = 0; i < kept; ++i) {
      if (k.channels == 2) {
        out.push_back(scaled(k.samples[2 * i], p.gain));
        out.push_back(scaled(k.samples[2 * i + 1], p.gain));
        continue;
      }
      const std::int16_t s = scaled(k.samples[i], p.gain);
      if (channels == 1) {
        out.push_back(s);
        continue;
      }
      out.push_back(p.on == On::kRight ? std::int16_t{0} : s);
      out.push_back(p.on == On::kLeft ? std::int16_t{0} : s);
    }
    out.resize(out.size() + static_cast<std::size_t>(p.silence_after * kRate) * channels, 0);
  }
  // White noise about 40 dB below full scale, the same on every run.
  std::uint32_t seed = 12345;
  const auto noise_samples = static_cast<std::size_t>(c.noise_after * kRate) * channels;
  for (std::size_t i = 0; i < noise_samples; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out.push_back(static_cast<std::int16_t>(static_cast<int>(seed >> 24) * 3 - 384));
  }
  return out;
}

// The program's output cut at each line of what was heard.
std::vector<std::vector<std::string>> by_transmission(const std::string& out) {
  std::vector<std::vector<std::string>> groups;
  for (const std::string& line : test::lines_of(out)) {
    if (line.rfind("Heard ", 0) == 0) groups.emplace_back();
    if (!groups.empty()) groups.back().push_back(line);
  }
  return groups;
}

std::string outputs_of(int k) { return k == 0 ? "rec" : "rec-" + std::to_string(k + 1); }

class ListenSessions : public testing::TestWithParam<SessionCase> {};

TEST_P(ListenSessions, GiveEachTransmissionItsCleanDecode) {
  const SessionCase& c = GetParam();
  const int channels = stereo_session(c) ? 2 : 1;
  std::vector<Span> spans;
  const Samples samples = session(c, channels, spans);
  const TempDir dir;
  if (c.rate == 0 && c.ppm == 0) {
    test::write_file(dir / "rec.wav",
                     test::make_wav(static_cast<std::uint32_t>(channels), samples));
  } else {
    test::Audio audio{channels, kRate, {}};
    for (const std::int16_t x : samples) audio.samples.push_back(static_cast<float>(x) / 32768);
    const double stretch = 1 + c.ppm * 1e-6;
    audio = test::resampled(audio, c.rate != 0 ? c.rate : static_cast<int>(kRate * stretch));
    if (c.ppm != 0) audio.rate = kRate;
    for (Span& s : spans) {
      s.first = std::llround(static_cast<double>(s.first) * stretch);
      s.end = std::llround(static_cast<double>(s.end) * stretch);
    }
    test::write_audio(dir / "rec.wav", audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  }
  const test::RunResult r = test::run_listener({"rec.wav"}, dir.path());
  bool cut = false;
  for (const Part& p : c.parts) cut = cut || p.cut_at < 1;
  EXPECT_EQ(r.exit_status, cut ? 1 : 0) << r.out << r.err;
  const auto groups = by_transmission(r.out);
  ASSERT_EQ(groups.size(), c.parts.size()) << r.out;
  for (std::size_t k = 0; k < c.parts.size(); ++k) {
    const Part& p = c.parts[k];
    const Clean& want = clean(p);
    const std::string base = outputs_of(static_cast<int>(k));
    SCOPED_TRACE(base);
    const std::vector<std::string>& lines = groups[k];
    ASSERT_FALSE(lines.empty());
    // The line of what was heard: kind, model, where in the recording, polarity, channel.
    char kind[8] = {};
    char model[16] = {};
    double from = 0;
    double to = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "Heard %7s %15s from %lf s to %lf s", kind, model,
                          &from, &to),
              4)
        << lines[0];
    EXPECT_EQ(std::string(kind), want.channels == 2 ? "QAM" : "FSK");
    EXPECT_EQ(std::string(model), p.device);
    EXPECT_NEAR(from, static_cast<double>(spans[k].first) / kRate, 0.011) << lines[0];
    const std::string polarity = p.gain < 0 ? "polarity inverted, " : "polarity normal, ";
    const std::string where = want.channels == 2   ? "channels in order"
                              : channels == 1      ? "mono"
                              : p.on == On::kRight ? "right channel"
                                                   : "left channel";
    EXPECT_NE(lines[0].find(polarity + where + "\n"), std::string::npos) << lines[0];
    // The last line names the outputs and says whether they hold the image.
    const std::string& summary = lines.back();
    const std::string verdict = test::summary_start(base) + (p.cut_at < 1 ? "not " : "");
    EXPECT_EQ(summary.rfind(verdict + "recovered", 0), 0U) << summary;
    std::string from_header;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) from_header += lines[i];
    const Bytes bin = test::read_file(dir / (base + ".bin"));
    if (p.cut_at < 1) {
      // A QAM block cut off is decided to its end, up to a block's length past the cut.
      const double late = want.channels == 2 ? kQamDataBlockCycles * kQamCycleFrames : 0;
      EXPECT_NEAR(to, (static_cast<double>(spans[k].end) + late / 2) / kRate,
                  0.011 + late / 2 / kRate)
          << lines[0];
      EXPECT_NE(from_header, want.decode.lines_from_header);
      EXPECT_NE(bin, want.decode.bin);
      continue;
    }
    EXPECT_NEAR(to, static_cast<double>(spans[k].end) / kRate, 0.011) << lines[0];
    EXPECT_EQ(from_header, want.decode.lines_from_header);
    EXPECT_EQ(test::first_difference(bin, want.decode.bin), "");
    if (!p.joined) {
      EXPECT_EQ(test::first_difference(test::read_file(dir / (base + ".txt")), want.decode.txt),
                "");
    }
    EXPECT_EQ(test::first_difference(test::read_file(dir / (base + ".fw")), want.decode.fw), "");
  }
  EXPECT_FALSE(
      std::filesystem::exists(dir / (outputs_of(static_cast<int>(c.parts.size())) + ".txt")));
}

const SessionCase kSessions[] = {
    {"two FSK back to back", {{"Kadrel", 16384}, {"Durn", 16385}}},
    {"three FSK with silence between",
     {{"Kadrel", 16384, false, 1, On::kAsEncoded, 0.5},
      {"Durn", 17000, false, 1, On::kAsEncoded, 3},
      {"Kadrel", 16384}}},
    // Where the closing run starts is not where the bytes 0xFF start.
    {"FSK whose CRC table ends in its sum 0xFF, then FSK",
     {{.device = "Kadrel", .image_size = 16384, .idle_tail = 1}, {"Durn", 16384}}},
    {"FSK whose CRC table ends in 0xFF and its sum 0xFF, then FSK",
     {{.device = "Ollis", .image_size = 16384, .idle_tail = 2}, {"Fenwa", 16384}}},
    {"FSK then FSK inverted", {{"Fenwa", 16384}, {"Ollis", 20000, false, -1}}},
    {"FSK then FSK 20 dB lower", {{"Ollis", 16384}, {"Kadrel", 16385, false, 0.1}}},
    {"two QAM back to back", {{"Trell", 16384}, {"Pello", 17000}}},
    {"three QAM with silence between, one padded after a zero block",
     {{"Mosk", 16384, true, 1, On::kAsEncoded, 0.5},
      {"Trell", 16384, false, 1, On::kAsEncoded, 3},
      {"Mosk", 16384, true}}},
    {"QAM padded then QAM inverted and lower",
     {{"Mosk", 16384, true}, {"Zuvo", 16400, false, -0.3}}},
    {"FSK on both channels then QAM", {{"Kadrel", 16384, false, 1, On::kBoth}, {"Trell", 16384}}},
    {"QAM then FSK on the right channel",
     {{"Pello", 16384}, {"Durn", 16385, false, 1, On::kRight}}},
    {"FSK on the left channel, QAM, FSK on the right channel",
     {{"Fenwa", 16384, false, 1, On::kLeft, 0.5},
      {"Zuvo", 17000, false, 1, On::kAsEncoded, 0.5},
      {"Ollis", 16384, false, -0.5, On::kRight}}},
    {"two FSK back to back at 48 kHz", {{"Kadrel", 16384}, {"Durn", 16385}}, 0, 48000},
    {"two QAM back to back at 48 kHz", {{"Trell", 16384}, {"Pello", 17000}}, 0, 48000},
    {"QAM, FSK, QAM with the clock 300 ppm fast",
     {{"Zuvo", 16384}, {"Ollis", 16384, false, 1, On::kBoth}, {"Mosk", 16384, true}},
     0,
     0,
     300},
    {"one FSK then noise", {{"Kadrel", 16384}}, 3},
    {"one QAM then noise", {{"Trell", 16384}}, 3},
    {"one FSK then silence", {{"Durn", 16384, false, 1, On::kAsEncoded, 3}}},
    {"FSK then FSK cut off",
     {{"Kadrel", 16384}, {"Durn", 16384, false, 1, On::kAsEncoded, 0, 0.6}}},
    {"QAM then QAM cut off",
     {{"Trell", 16384}, {"Pello", 16384, false, 1, On::kAsEncoded, 0, 0.6}}},
    // Where the next one follows soon after the signal was lost, it is found whole.
    {"FSK cut off, then FSK after 0.3 s",
     {{"Ollis", 16384, false, 1, On::kAsEncoded, 0.3, 0.5}, {"Kadrel", 16384}}},
    {"FSK cut off, then FSK right after",
     {{"Durn", 16384, false, 1, On::kAsEncoded, 0, 0.5},
      {.device = "Fenwa", .image_size = 16384, .joined = true}}},
    {"QAM cut off, then QAM after 0.5 s",
     {{"Zuvo", 16384, false, 1, On::kAsEncoded, 0.5, 0.4}, {"Mosk", 17000}}},
    // The next one's opening gap is no closing gap of the one cut off: it comes out whole.
    {"QAM cut off, then QAM right after",
     {{"Trell", 16384, false, 1, On::kAsEncoded, 0, 0.45}, {"Pello", 16384}}},
    {"QAM cut off, then QAM inverted right after",
     {{"Zuvo", 17000, false, 1, On::kAsEncoded, 0, 0.7}, {"Mosk", 16384, false, -0.5}}},
    // Cut off in a gap between blocks: the next one's tone is on another grid (251 frames
    // into the gap, inverted), or on the same grid 6 dB lower (136 frames in).
    {"QAM cut off in a gap, then QAM inverted right after",
     {{"Trell", 16384, false, 1, On::kAsEncoded, 0, 0.44331}, {"Pello", 16384, false, -1}}},
    {"QAM cut off in a gap, then QAM lower right after",
     {{"Trell", 16384, false, 1, On::kAsEncoded, 0, 0.45127}, {"Pello", 16384, false, 0.5}}},
    {"QAM cut off, then QAM after 1.5 s",
     {{"Trell", 16384, false, 1, On::kAsEncoded, 1.5, 0.5}, {"Pello", 16384}}},
    {"QAM then FSK cut off, then silence",
     {{"Pello", 16384}, {"Kadrel", 16384, false, 1, On::kBoth, 2, 0.5}}},
};

std::string row_name(const testing::TestParamInfo<SessionCase>& info) {
  std::string name;
  bool upper = true;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Sessions, ListenSessions, testing::ValuesIn(kSessions), row_name);

// The names of several transmissions: after the recording, or after -o BASE across the run;
// the rule for outputs that stand holds for each transmission's own names.
TEST(ListenSessionNames, NumberTheTransmissions) {
  const Part fsk1{"Kadrel", 16384};
  const Part fsk2{"Durn", 16385};
  const Part qam{"Trell", 16384};
  std::vector<Span> spans;
  const SessionCase two{"two", {fsk1, fsk2}};
  const SessionCase one{"one", {qam}};
  const Bytes two_wav = test::make_wav(1, session(two, 1, spans));
  const Bytes one_wav = test::make_wav(2, session(one, 2, spans));
  const auto bin = [](const TempDir& dir, const std::string& base) {
    return test::read_file(dir / (base + ".bin"));
  };

  const TempDir dir;
  test::write_file(dir / "two.wav", two_wav);
  test::write_file(dir / "one.wav", one_wav);
  test::RunResult r = test::run_listener({"-q", "two.wav", "one.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(bin(dir, "two"), clean(fsk1).decode.bin);
  EXPECT_EQ(bin(dir, "two-2"), clean(fsk2).decode.bin);
  EXPECT_EQ(bin(dir, "one"), clean(qam).decode.bin);
  EXPECT_FALSE(std::filesystem::exists(dir / "one-2.bin"));

  r = test::run_listener({"-q", "-o", "out", "two.wav", "one.wav"}, dir.path());
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(bin(dir, "out"), clean(fsk1).decode.bin);
  EXPECT_EQ(bin(dir, "out-2"), clean(fsk2).decode.bin);
  EXPECT_EQ(bin(dir, "out-3"), clean(qam).decode.bin);
  EXPECT_FALSE(std::filesystem::exists(dir / "out-4.bin"));

  // An output of the second transmission stands: only that one is skipped.
  const TempDir kept;
  test::write_file(kept / "two.wav", two_wav);
  const Bytes old = {'o', 'l', 'd'};
  test::write_file(kept / "two-2.fw", old);
  r = test::run_listener({"-q", "two.wav"}, kept.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Output two-2.fw exists; use -f to replace it\n");
  EXPECT_EQ(bin(kept, "two"), clean(fsk1).decode.bin);
  EXPECT_EQ(test::read_file(kept / "two-2.fw"), old);
  EXPECT_FALSE(std::filesystem::exists(kept / "two-2.bin"));
  r = test::run_listener({"-f", "-q", "two.wav"}, kept.path());
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(bin(kept, "two-2"), clean(fsk2).decode.bin);
}

}  // namespace
}  // namespace tavik
