// The decoder on WAV files cut short anywhere and on headers whose fields lie or stand at
// their extremes. Each gives its exact report and status, the outputs it should leave, and
// never a crash; the sanitizer build runs the same cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "signal/wav_format.h"
#include "tests/program_runs.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::RunResult;
using Names = std::vector<std::string>;

const Bytes kImage = test::base_image(16384);

std::string channels_line(std::uint32_t channels, std::uint32_t frames, std::uint32_t rate) {
  char line[96];
  std::snprintf(line, sizeof line, "Channels %u, width 16 frames %u, rate %u\n", channels, frames,
                rate);
  return line;
}
std::string short_line(std::uint32_t present, std::uint32_t frames) {
  return "Short data chunk: " + std::to_string(present) + " of " + std::to_string(frames) +
         " frames\n";
}

struct Decoded {
  RunResult run;
  Names files;                 // the folder afterwards
  Bytes dump, records, image;  // the outputs, empty where missing
};

// The WAV files of kImage for one QAM and one FSK model, made once.
class WavFaults : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    qam_ = new Bytes(test::encoded_wav(kImage, "Zuvo"));
    fsk_ = new Bytes(test::encoded_wav(kImage, "Kadrel"));
  }
  static void TearDownTestSuite() {
    delete qam_;
    delete fsk_;
  }

  // Decodes wav as rec.wav in a fresh folder.
  static Decoded decode(const Bytes& wav) {
    const test::TempDir dir;
    test::write_file(dir / "rec.wav", wav);
    Decoded d;
    d.run = test::run_decoder({"rec.wav"}, dir.path());
    d.files = test::list_tree(dir.path());
    const auto get = [&](const char* name) {
      return fs::exists(dir / name) ? test::read_file(dir / name) : Bytes{};
    };
    d.dump = get("rec.txt");
    d.records = get("rec.fw");
    d.image = get("rec.bin");
    return d;
  }

  // The report of a clean decoding after its "Channels" line.
  static std::string clean_tail(const Bytes& wav) {
    const Decoded d = decode(wav);
    EXPECT_EQ(d.run.exit_status, 0);
    const std::vector<std::string> lines = test::lines_of(d.run.out);
    std::string tail;
    for (std::size_t i = 2; i < lines.size(); ++i) tail += lines[i];
    return tail;
  }

  static const Bytes* qam_;
  static const Bytes* fsk_;
};
const Bytes* WavFaults::qam_ = nullptr;
const Bytes* WavFaults::fsk_ = nullptr;

const Names kAllOutputs = {"rec.bin", "rec.fw", "rec.txt", "rec.wav"};

// A file of fewer than 44 bytes reads as if the missing header bytes were 0: the ids fail
// until "data" is whole (the format tag is what was read of it); from there a partly read
// data size gives a smaller frame count, and no data follows the header.
TEST_F(WavFaults, CutInsideTheHeader) {
  for (const Bytes* wav : {qam_, fsk_}) {
    const WavHeaderFields f = test::wav_header_of(*wav);
    for (std::size_t length = 0; length <= kWavHeaderBytes; ++length) {
      SCOPED_TRACE(std::to_string(f.channel_count) + " channels, " + std::to_string(length) +
                   " bytes");
      const Bytes cut(wav->begin(), wav->begin() + static_cast<std::ptrdiff_t>(length));
      Bytes padded = cut;
      padded.resize(kWavHeaderBytes, 0);
      const WavHeaderFields read = read_wav_header(padded.data());
      const Decoded d = decode(cut);
      EXPECT_EQ(d.run.exit_status, 1);
      if (!read.ids_match) {
        EXPECT_EQ(d.run.out, test::kDecoderBanner + "Invalid format " +
                                 std::to_string(read.format_tag) + "\n");
        EXPECT_EQ(d.files, Names{"rec.wav"});
        continue;
      }
      const std::uint32_t frames = read.data_size / f.block_align;
      const std::string head = test::kDecoderBanner + channels_line(f.channel_count, frames, 44100);
      if (frames / 8 == 0) {
        EXPECT_EQ(d.run.out, head + "Malloc\n");
        EXPECT_EQ(d.files, Names{"rec.wav"});
        continue;
      }
      EXPECT_EQ(d.run.out, head + short_line(0, frames) + "No header record found\n");
      EXPECT_EQ(d.files, kAllOutputs);
      EXPECT_EQ(d.dump, Bytes{'\n'});
      EXPECT_EQ(d.records, Bytes{});
      EXPECT_EQ(d.image, Bytes{});
    }
  }
}

// Cut inside the data, the frames that are there are decoded and every block wholly before
// the cut comes back in place. A QAM block cut through is reported and kept in its place, as
// the last block of the image file; the last FSK record, cut through, has no trailer and so
// stands as the CRC table, against which the whole kilobytes are then reported.
TEST_F(WavFaults, CutInsideTheData) {
  for (const Bytes* wav : {qam_, fsk_}) {
    const WavHeaderFields f = test::wav_header_of(*wav);
    const std::size_t body = wav->size() - kWavHeaderBytes;
    const std::uint32_t frames = f.data_size / f.block_align;
    const std::string tail = clean_tail(*wav);
    for (std::size_t kept : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{15},
                             std::size_t{16}, std::size_t{17}, std::size_t{300}, body / 4, body / 2,
                             body * 3 / 4, body - 3, body - 2, body - 1}) {
      SCOPED_TRACE(std::to_string(f.channel_count) + " channels, " + std::to_string(kept) +
                   " data bytes");
      const Bytes cut(wav->begin(),
                      wav->begin() + static_cast<std::ptrdiff_t>(kWavHeaderBytes + kept));
      const Decoded d = decode(cut);
      ASSERT_EQ(d.run.exit_status, 1) << d.run.out;
      const auto present = static_cast<std::uint32_t>(kept / f.block_align);
      const std::string head = test::kDecoderBanner +
                               channels_line(f.channel_count, frames, 44100) +
                               short_line(present, frames);
      ASSERT_EQ(d.run.out.substr(0, head.size()), head);
      EXPECT_EQ(d.files, kAllOutputs);
      std::vector<std::string> lines = test::lines_of(d.run.out.substr(head.size()));
      if (present / 8 == 0) {
        EXPECT_EQ(lines, std::vector<std::string>{"No header record found\n"});
        EXPECT_EQ(d.dump, Bytes{'\n'});
        EXPECT_EQ(d.records, Bytes{});
        EXPECT_EQ(d.image, Bytes{});
      } else if (kept >= body - 3) {
        // Only the closing gap is cut: nothing is lost.
        EXPECT_EQ(d.run.out, head + tail);
        EXPECT_EQ(d.image, kImage);
      } else if (kept <= 300) {
        // Far too few frames for a header: the opening gap reads as a stray frame or nothing.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0] == "No header record found\n" ||
                    lines[0].rfind("Unknown block marker ", 0) == 0)
            << lines[0];
      } else {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("Device ", 0), 0u) << lines[0];
        EXPECT_EQ(d.image.size() % 256, 0u);
        EXPECT_LT(d.image.size(), kImage.size());
        // The loss is told at the end: how the signal ended, then the bytes missing.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "Short image: " + std::to_string(d.image.size()) + " of " +
                                    std::to_string(kImage.size()) + " bytes\n");
        lines.pop_back();
        const std::string& ending = lines.back();
        if (f.channel_count == 2) {
          EXPECT_EQ(ending, "Signal ends early\n");
          lines.pop_back();
        } else if (ending.rfind("Bad CRC ", 0) != 0) {
          // The cut record, taken as the CRC table, may hold fewer entries than kilobytes.
          const std::string of_kilobytes =
              " of " + std::to_string(d.image.size() / 1024) + " entries\n";
          EXPECT_TRUE(ending == "No CRC table found\n" ||
                      (ending.rfind("Short CRC table: ", 0) == 0 &&
                       ending.size() > of_kilobytes.size() &&
                       ending.compare(ending.size() - of_kilobytes.size(), of_kilobytes.size(),
                                      of_kilobytes) == 0))
              << ending;
          lines.pop_back();
        }
        const char* report = f.channel_count == 2 ? " in block 0x" : " at address ";
        for (std::size_t i = 1; i < lines.size(); ++i)
          EXPECT_TRUE(lines[i].rfind("Bad CRC ", 0) == 0 &&
                      lines[i].find(report) != std::string::npos)
              << lines[i];
        const std::size_t in_place =
            f.channel_count == 2 && !d.image.empty() ? d.image.size() - 256 : d.image.size();
        EXPECT_EQ(test::first_difference(Bytes(d.image.begin(), d.image.begin() + in_place),
                                         Bytes(kImage.begin(), kImage.begin() + in_place)),
                  "");
      }
    }
  }
}

// One header field changed at a time. The decoder reads only the ids, the format tag, the
// channel count, the rate, the block align, the bits and the data size; the other fields may
// say anything. A data size beyond the file decodes the frames that are there.
TEST_F(WavFaults, HeaderFieldsAtTheirExtremes) {
  const WavHeaderFields q = test::wav_header_of(*qam_), k = test::wav_header_of(*fsk_);
  // The true frame counts.
  const std::uint32_t qf = q.data_size / q.block_align, kf = k.data_size / k.block_align;
  const std::string q_tail = clean_tail(*qam_), k_tail = clean_tail(*fsk_);
  const std::string none = "No header record found\n";
  enum Outputs { kNoFiles, kEmptyFiles, kImageBack, kUnchecked };
  const struct {
    const char* name;
    const Bytes* wav;
    int offset, width;
    std::uint32_t value;
    int status;
    std::string out;  // after the banner
    Outputs outputs;
  } kCases[] = {
      {"data size 0", qam_, kWavDataSize, 4, 0, 1, channels_line(2, 0, 44100) + "Malloc\n",
       kNoFiles},
      {"data size of 7 frames", qam_, kWavDataSize, 4, 28, 1,
       channels_line(2, 7, 44100) + "Malloc\n", kNoFiles},
      {"data size 0xFFFFFFFF, QAM", qam_, kWavDataSize, 4, 0xFFFFFFFF, 1,
       channels_line(2, 0xFFFFFFFF / 4, 44100) + short_line(qf, 0xFFFFFFFF / 4) + q_tail,
       kImageBack},
      {"data size 0xFFFFFFFF, FSK", fsk_, kWavDataSize, 4, 0xFFFFFFFF, 1,
       channels_line(1, 0xFFFFFFFF / 2, 44100) + short_line(kf, 0xFFFFFFFF / 2) + k_tail,
       kImageBack},
      {"block align 0", qam_, kWavBlockAlign, 2, 0, 1, channels_line(2, 0, 44100) + "Malloc\n",
       kNoFiles},
      {"block align 1, QAM", qam_, kWavBlockAlign, 2, 1, 1,
       channels_line(2, q.data_size, 44100) + short_line(qf, q.data_size) + q_tail, kImageBack},
      {"block align 1, FSK", fsk_, kWavBlockAlign, 2, 1, 1,
       channels_line(1, k.data_size, 44100) + short_line(kf, k.data_size) + k_tail, kImageBack},
      // Two cycles of the opening gap repack into one byte 0x49, no known marker.
      {"block align 65535", qam_, kWavBlockAlign, 2, 65535, 1,
       channels_line(2, q.data_size / 65535, 44100) + "Unknown block marker 49 at offset 0\n",
       kUnchecked},
      {"channel count 0", qam_, kWavChannels, 2, 0, 1,
       channels_line(0, qf, 44100) + "Unsupported channel count 0\n" + none, kEmptyFiles},
      {"channel count 3", qam_, kWavChannels, 2, 3, 1,
       channels_line(3, qf, 44100) + "Unsupported channel count 3\n" + none, kEmptyFiles},
      {"channel count 65535", fsk_, kWavChannels, 2, 65535, 1,
       channels_line(65535, kf, 44100) + "Unsupported channel count 65535\n" + none, kEmptyFiles},
      {"mono header on stereo samples", qam_, kWavChannels, 2, 1, 1,
       channels_line(1, qf, 44100) + none, kUnchecked},
      {"stereo header on mono samples", fsk_, kWavChannels, 2, 2, 1,
       channels_line(2, kf, 44100) + short_line(kf / 2, kf) + "Block 0x0 too long: 1030 bytes\n" +
           none,
       kUnchecked},
      {"0 bits", qam_, kWavBitsPerSample, 2, 0, 1, "Invalid sample format\n", kNoFiles},
      {"8 bits", qam_, kWavBitsPerSample, 2, 8, 1, "Invalid sample format\n", kNoFiles},
      {"24 bits", fsk_, kWavBitsPerSample, 2, 24, 1, "Invalid sample format\n", kNoFiles},
      {"32 bits", qam_, kWavBitsPerSample, 2, 32, 1, "Invalid sample format\n", kNoFiles},
      {"format tag 0", qam_, kWavFormatTag, 2, 0, 1, "Invalid format 0\n", kNoFiles},
      {"format tag 3 (float)", fsk_, kWavFormatTag, 2, 3, 1, "Invalid format 3\n", kNoFiles},
      {"format tag 0xFFFE (extensible)", qam_, kWavFormatTag, 2, 0xFFFE, 1,
       "Invalid format 65534\n", kNoFiles},
      {"RIFX", qam_, kWavRiffId, 4, 0x58464952, 1, "Invalid format 1\n", kNoFiles},
      {"no data id", fsk_, kWavDataId, 4, 0x4B4E554A, 1, "Invalid format 1\n", kNoFiles},
      {"rate 0", qam_, kWavSampleRate, 4, 0, 0, channels_line(2, qf, 0) + q_tail, kImageBack},
      {"rate 192000", fsk_, kWavSampleRate, 4, 192000, 0, channels_line(1, kf, 192000) + k_tail,
       kImageBack},
      {"rate 0xFFFFFFFF", qam_, kWavSampleRate, 4, 0xFFFFFFFF, 0,
       channels_line(2, qf, 0xFFFFFFFF) + q_tail, kImageBack},
      {"RIFF size 0", qam_, kWavRiffSize, 4, 0, 0, channels_line(2, qf, 44100) + q_tail,
       kImageBack},
      {"RIFF size 0xFFFFFFFF", fsk_, kWavRiffSize, 4, 0xFFFFFFFF, 0,
       channels_line(1, kf, 44100) + k_tail, kImageBack},
      {"format chunk size 0xFFFFFFFF", qam_, kWavFmtSize, 4, 0xFFFFFFFF, 0,
       channels_line(2, qf, 44100) + q_tail, kImageBack},
      {"byte rate 0", fsk_, kWavByteRate, 4, 0, 0, channels_line(1, kf, 44100) + k_tail,
       kImageBack},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes wav = *c.wav;
    if (c.width == 2) {
      put_le16(wav.data() + c.offset, c.value);
    } else {
      put_le32(wav.data() + c.offset, c.value);
    }
    const Decoded d = decode(wav);
    EXPECT_EQ(d.run.exit_status, c.status);
    EXPECT_EQ(d.run.out, test::kDecoderBanner + c.out);
    switch (c.outputs) {
      case kNoFiles:
        EXPECT_EQ(d.files, Names{"rec.wav"});
        break;
      case kEmptyFiles:
        EXPECT_EQ(d.files, kAllOutputs);
        EXPECT_EQ(d.dump, Bytes{'\n'});
        EXPECT_EQ(d.records, Bytes{});
        EXPECT_EQ(d.image, Bytes{});
        break;
      case kImageBack:
        EXPECT_EQ(d.image, kImage);
        break;
      case kUnchecked:
        break;
    }
  }
}

// The header reader beside its writer: a known answer of the writer, what the reader makes
// of the writer's headers, and the ids each spoiled in turn.
TEST(WavHeader, WriterKnownAnswer) {
  Bytes header(kWavHeaderBytes, 0xEE);
  write_wav_header(header.data(), 2, 1000);
  const Bytes expected = {'R',  'I',  'F',  'F',  0xC4, 0x0F, 0x00, 0x00, 'W',  'A',  'V',
                          'E',  'f',  'm',  't',  ' ',  0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                          0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x10, 0xB1, 0x02, 0x00, 0x04,
                          0x00, 0x10, 0x00, 'd',  'a',  't',  'a',  0xA0, 0x0F, 0x00, 0x00};
  EXPECT_EQ(header, expected);
}

TEST(WavHeader, ReadsWhatTheWriterWrote) {
  const struct {
    std::uint32_t channels, frames;
  } kCases[] = {{1, 0}, {1, 1}, {2, 1000}, {1, 0x7FFFFFFF}, {2, 0x3FFFFFFF}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames");
    Bytes header(kWavHeaderBytes);
    write_wav_header(header.data(), c.channels, c.frames);
    const WavHeaderFields f = read_wav_header(header.data());
    EXPECT_TRUE(f.ids_match);
    EXPECT_EQ(f.format_tag, 1u);
    EXPECT_EQ(f.channel_count, c.channels);
    EXPECT_EQ(f.sample_rate, 44100u);
    EXPECT_EQ(f.block_align, 2 * c.channels);
    EXPECT_EQ(f.bits_per_sample, 16u);
    EXPECT_EQ(f.data_size, c.frames * 2 * c.channels);
  }
}

TEST(WavHeader, EachIdSpoiledAndTheFieldsNotRead) {
  Bytes good(kWavHeaderBytes);
  write_wav_header(good.data(), 2, 1000);
  const WavHeaderFields expected = read_wav_header(good.data());
  const auto same_numbers = [&](const WavHeaderFields& f) {
    EXPECT_EQ(f.format_tag, expected.format_tag);
    EXPECT_EQ(f.channel_count, expected.channel_count);
    EXPECT_EQ(f.sample_rate, expected.sample_rate);
    EXPECT_EQ(f.block_align, expected.block_align);
    EXPECT_EQ(f.bits_per_sample, expected.bits_per_sample);
    EXPECT_EQ(f.data_size, expected.data_size);
  };
  // Every byte of "RIFF", "WAVE", "fmt " and "data" counts, case included.
  for (const int id_at : {kWavRiffId, kWavWaveId, kWavFmtId, kWavDataId}) {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("byte " + std::to_string(id_at + i));
      Bytes spoiled = good;
      spoiled[static_cast<std::size_t>(id_at + i)] ^= 0x20;
      const WavHeaderFields f = read_wav_header(spoiled.data());
      EXPECT_FALSE(f.ids_match);
      same_numbers(f);
    }
  }
  // The RIFF size, the fmt chunk size and the byte rate are not read.
  for (const int field_at : {kWavRiffSize, kWavFmtSize, kWavByteRate}) {
    SCOPED_TRACE("field at " + std::to_string(field_at));
    Bytes changed = good;
    put_le32(changed.data() + field_at, 0xDEADBEEF);
    const WavHeaderFields f = read_wav_header(changed.data());
    EXPECT_TRUE(f.ids_match);
    same_numbers(f);
  }
}

}  // namespace
}  // namespace tavik
