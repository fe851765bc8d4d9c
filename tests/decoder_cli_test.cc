// tavik_fw_decode as a user runs it: the WAV header checks, short and odd files, files with
// no header record, output names, exit statuses and what stays on disk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "signal/wav_format.h"
#include "tests/decoder_support.h"
#include "tests/program_runs.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::base_image;
using test::Bytes;
using test::channels_line;
using test::kDecoderBanner;
using test::list_tree;
using test::read_file;
using test::read_text;
using test::run_decoder;
using test::RunResult;
using test::TempDir;
using test::write_file;
using Names = std::vector<std::string>;

const Bytes& image() {
  static const Bytes image = base_image(16384);
  return image;
}

// A good QAM file of image() and what the decoder prints for it.
const Bytes& good_wav() {
  static const Bytes wav = test::encoded_wav(image(), "Pello");
  return wav;
}
const std::string kGoodLines =
    "Channels 2, width 16 frames 374536, rate 44100\n"
    "Device 0xff0033b8 Version 0.00 Block 0 Size 0x4000\n";

// A good FSK file of image() and its first line.
const Bytes& fsk_wav() {
  static const Bytes wav = test::encoded_wav(image(), "Kadrel");
  return wav;
}
const std::string kKadrelLine = "Device 0xff004332 Version 0.00 Block 0 Size 0x4000\n";

Bytes patched16(Bytes wav, int offset, std::uint32_t value) {
  put_le16(wav.data() + offset, value);
  return wav;
}
Bytes patched32(Bytes wav, int offset, std::uint32_t value) {
  put_le32(wav.data() + offset, value);
  return wav;
}
Bytes patched_id(Bytes wav, int offset, const char* id) {
  std::copy(id, id + 4, wav.begin() + offset);
  return wav;
}
Bytes first_bytes(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// A mono or stereo file of frame_count silent frames whose header then gets patched.
Bytes silent_wav(std::uint32_t channel_count, std::uint32_t frame_count) {
  return test::make_wav(channel_count, test::Samples(std::size_t{channel_count} * frame_count, 0));
}

Bytes with_extra_chunk() {
  Bytes wav = first_bytes(good_wav(), kWavDataId);
  const Bytes list = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
  wav.insert(wav.end(), list.begin(), list.end());
  wav.insert(wav.end(), good_wav().begin() + kWavDataId, good_wav().end());
  return wav;
}

TEST(DecoderCli, NoArgumentPrintsUsage) {
  const TempDir dir;
  const RunResult r = test::run_program(TAVIK_FW_DECODE_PATH, {"./decoder"}, dir.path());
  EXPECT_EQ(r.out, kDecoderBanner + "Usage: ./decoder wav_file(s)\n");
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(list_tree(dir.path()), Names{});
}

TEST(DecoderCli, DecodesEveryFileBesideItInOrder) {
  const TempDir dir;
  write_file(dir / "q.wav", good_wav());
  write_file(dir / "f.wav", fsk_wav());
  const RunResult r = run_decoder({"q.wav", "f.wav"}, dir.path());
  EXPECT_EQ(r.out, kDecoderBanner + kGoodLines + channels_line(fsk_wav()) + kKadrelLine);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_file(dir / "q.bin"), image());
  EXPECT_EQ(read_file(dir / "f.bin"), image());
  EXPECT_EQ(list_tree(dir.path()),
            (Names{"f.bin", "f.fw", "f.txt", "f.wav", "q.bin", "q.fw", "q.txt", "q.wav"}));
}

// Each of these ends the run at the bad file with status 1: the file before it keeps its
// outputs, the bad one and the one after it get none.
TEST(DecoderCli, RejectedFilesEndTheRun) {
  struct RejectCase {
    const char* name;
    Bytes wav;
    std::string out;
    bool folder = false;
  };
  Bytes tag3_cut = first_bytes(good_wav(), 21);
  tag3_cut[20] = 3;
  const RejectCase cases[] = {
      // Missing header bytes read as 0, not as what the buffer held from the file before.
      {"shorter than a header", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A'},
       "Invalid format 0\n"},
      {"cut inside the format tag", tag3_cut, "Invalid format 3\n"},
      {"a folder", {}, "Invalid format 0\n", true},
      {"big-endian RIFX", patched_id(good_wav(), kWavRiffId, "RIFX"), "Invalid format 1\n"},
      {"not WAVE", patched_id(good_wav(), kWavWaveId, "AVI "), "Invalid format 1\n"},
      {"an extra chunk before the data chunk", with_extra_chunk(), "Invalid format 1\n"},
      {"format tag 3", patched16(good_wav(), kWavFormatTag, 3), "Invalid format 3\n"},
      {"8-bit samples", patched16(good_wav(), kWavBitsPerSample, 8), "Invalid sample format\n"},
      {"24-bit samples", patched16(good_wav(), kWavBitsPerSample, 24), "Invalid sample format\n"},
      {"7 frames", silent_wav(1, 7), "Channels 1, width 16 frames 7, rate 44100\nMalloc\n"},
      {"block align 0", patched16(silent_wav(1, 800), kWavBlockAlign, 0),
       "Channels 1, width 16 frames 0, rate 44100\nMalloc\n"},
      // Too few frames is judged before the channel count.
      {"3 channels, 7 frames", silent_wav(3, 7),
       "Channels 3, width 16 frames 7, rate 44100\nMalloc\n"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    write_file(dir / "first.wav", good_wav());
    if (c.folder) {
      fs::create_directory(dir / "bad.wav");
    } else {
      write_file(dir / "bad.wav", c.wav);
    }
    write_file(dir / "next.wav", good_wav());
    const RunResult r = run_decoder({"first.wav", "bad.wav", "next.wav"}, dir.path());
    EXPECT_EQ(r.out, kDecoderBanner + kGoodLines + c.out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(list_tree(dir.path()),
              (Names{"bad.wav" + std::string(c.folder ? "/" : ""), "first.bin", "first.fw",
                     "first.txt", "first.wav", "next.wav"}));
  }
}

struct OddFileCase {
  const char* name;
  Bytes wav;
  std::string out;
  const Bytes* bin;  // the rebuilt image, or nullptr for outputs "\n", empty, empty
};

// Files that are decoded as far as they go; the run goes on with the next file and ends
// with status 1.
void expect_decoded_and_run_goes_on(const OddFileCase& c) {
  SCOPED_TRACE(c.name);
  const TempDir dir;
  write_file(dir / "odd.wav", c.wav);
  write_file(dir / "next.wav", good_wav());
  const RunResult r = run_decoder({"odd.wav", "next.wav"}, dir.path());
  EXPECT_EQ(r.out, kDecoderBanner + c.out + kGoodLines);
  EXPECT_EQ(r.exit_status, 1);
  if (c.bin != nullptr) {
    EXPECT_EQ(read_file(dir / "odd.bin"), *c.bin);
  } else {
    EXPECT_EQ(read_text(dir / "odd.txt"), "\n");
    EXPECT_EQ(read_file(dir / "odd.fw"), Bytes{});
    EXPECT_EQ(read_file(dir / "odd.bin"), Bytes{});
  }
  EXPECT_EQ(read_file(dir / "next.bin"), image());
}

TEST(DecoderCli, ShortDataChunkDecodesTheFramesPresent) {
  const std::uint32_t fsk_frames = test::wav_header_of(fsk_wav()).data_size / kBytesPerSample;
  const std::string fsk_present = std::to_string(fsk_frames);
  Bytes forty_two = first_bytes(silent_wav(1, 8), 42);
  put_le16(forty_two.data() + kWavDataSize, 4096);
  const Bytes empty;
  const OddFileCase cases[] = {
      {"data chunk announced 2000 frames longer",
       patched32(fsk_wav(), kWavDataSize, 2 * (fsk_frames + 2000)),
       "Channels 1, width 16 frames " + std::to_string(fsk_frames + 2000) + ", rate 44100\n" +
           "Short data chunk: " + fsk_present + " of " + std::to_string(fsk_frames + 2000) +
           " frames\n" + kKadrelLine,
       &image()},
      // Block align 1 makes the frame count larger than any signed 32-bit number.
      {"frame count above 2^31",
       patched16(patched32(fsk_wav(), kWavDataSize, 0xFFFFFFFE), kWavBlockAlign, 1),
       "Channels 1, width 16 frames 4294967294, rate 44100\nShort data chunk: " + fsk_present +
           " of 4294967294 frames\n" + kKadrelLine,
       &image()},
      // The first 100 000 frames hold the header block and none of the image blocks.
      {"cut inside a frame after the header block",
       first_bytes(good_wav(), kWavHeaderBytes + 2 * kBytesPerSample * 100000 + 3),
       "Channels 2, width 16 frames 374536, rate 44100\n"
       "Short data chunk: 100000 of 374536 frames\n"
       "Device 0xff0033b8 Version 0.00 Block 0 Size 0x4000\n"
       "Signal ends early\n"
       "Short image: 0 of 16384 bytes\n",
       &empty},
      {"7 of 1000 frames present",
       first_bytes(silent_wav(2, 1000), kWavHeaderBytes + 2 * kBytesPerSample * 7 + 2),
       "Channels 2, width 16 frames 1000, rate 44100\nShort data chunk: 7 of 1000 frames\n"
       "No header record found\n",
       nullptr},
      {"42 bytes", forty_two,
       "Channels 1, width 16 frames 2048, rate 44100\nShort data chunk: 0 of 2048 frames\n"
       "No header record found\n",
       nullptr},
  };
  for (const OddFileCase& c : cases) expect_decoded_and_run_goes_on(c);
}

TEST(DecoderCli, UnsupportedChannelCountReadsNoSamples) {
  const OddFileCase cases[] = {
      {"3 channels", silent_wav(3, 800),
       "Channels 3, width 16 frames 800, rate 44100\nUnsupported channel count 3\n"
       "No header record found\n",
       nullptr},
      // The channel count is judged before the data chunk's length.
      {"3 channels, data cut short", first_bytes(silent_wav(3, 800), 44 + 6 * 100),
       "Channels 3, width 16 frames 800, rate 44100\nUnsupported channel count 3\n"
       "No header record found\n",
       nullptr},
      {"0 channels", patched16(silent_wav(1, 800), kWavChannels, 0),
       "Channels 0, width 16 frames 800, rate 44100\nUnsupported channel count 0\n"
       "No header record found\n",
       nullptr},
  };
  for (const OddFileCase& c : cases) expect_decoded_and_run_goes_on(c);
}

test::Samples off_speed_tone() {
  test::Samples samples;
  for (int cycle = 0; cycle < 20000; ++cycle) {
    samples.insert(samples.end(), 6, 20000);
    samples.insert(samples.end(), 6, -20000);
  }
  return samples;
}

TEST(DecoderCli, NoHeaderRecordIsAFailure) {
  const test::Signal qam = test::encoder_signal(image(), "Pello");
  const test::Samples off_grid(qam.samples.begin() + 2, qam.samples.end());
  const Bytes empty;
  const OddFileCase cases[] = {
      {"mono tone off speed", test::make_wav(1, off_speed_tone()),
       "Channels 1, width 16 frames 240000, rate 44100\nNo header record found\n", &empty},
      // Values that never meet a frame's end fill one frame to the buffer's size.
      {"stereo silence", silent_wav(2, 80000),
       "Channels 2, width 16 frames 80000, rate 44100\nBlock 0x0 too long: 1030 bytes\n"
       "No header record found\n",
       &empty},
      {"QAM signal one frame off the cycle grid", test::make_wav(2, off_grid),
       "Channels 2, width 16 frames 374535, rate 44100\nBlock 0x0 too long: 1030 bytes\n"
       "No header record found\n",
       &empty},
  };
  for (const OddFileCase& c : cases) expect_decoded_and_run_goes_on(c);
}

TEST(DecoderCli, OtherSampleRateIsDecodedAlike) {
  const TempDir dir;
  write_file(dir / "rec.wav", patched32(fsk_wav(), kWavSampleRate, 48000));
  const RunResult r = run_decoder({"rec.wav"}, dir.path());
  std::string channels = channels_line(fsk_wav());
  channels.replace(channels.find("44100"), 5, "48000");
  EXPECT_EQ(r.out, kDecoderBanner + channels + kKadrelLine);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_file(dir / "rec.bin"), image());
}

// A socket exists for stat but cannot be opened as a file, even by root.
TEST(DecoderCli, FileThatCannotBeOpenedEndsTheRun) {
  const TempDir dir;
  write_file(dir / "first.wav", good_wav());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "sock.wav").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  const RunResult r = run_decoder({"first.wav", "sock.wav"}, dir.path());
  EXPECT_EQ(r.out, kDecoderBanner + kGoodLines + "Cannot open file sock.wav for reading\n");
  EXPECT_EQ(r.exit_status, 253);
  EXPECT_EQ(list_tree(dir.path()),
            (Names{"first.bin", "first.fw", "first.txt", "first.wav", "sock.wav"}));
}

// A named pipe reads from where it stands, not from an offset: its header is read like a
// file's, and with no size to tell the frames present it is a data chunk of no frames. The
// test holds the pipe's other end open, so no read waits for a writer.
TEST(DecoderCli, NamedPipeHeaderIsRead) {
  const TempDir dir;
  const std::string pipe = (dir / "odd.wav").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const Bytes head = first_bytes(good_wav(), 4096);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  write_file(dir / "next.wav", good_wav());
  const RunResult r = run_decoder({"odd.wav", "next.wav"}, dir.path());
  ::close(fd);
  EXPECT_EQ(r.out, kDecoderBanner + "Channels 2, width 16 frames 374536, rate 44100\n" +
                       "Short data chunk: 0 of 374536 frames\nNo header record found\n" +
                       kGoodLines);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(read_text(dir / "odd.txt"), "\n");
  EXPECT_EQ(read_file(dir / "odd.bin"), Bytes{});
  EXPECT_EQ(read_file(dir / "next.bin"), image());
}

TEST(DecoderCli, MissingFileEndsTheRunKeepingEarlierOutputs) {
  const TempDir dir;
  write_file(dir / "first.wav", good_wav());
  write_file(dir / "next.wav", good_wav());
  const RunResult r = run_decoder({"first.wav", "missing.wav", "next.wav"}, dir.path());
  EXPECT_EQ(r.out, kDecoderBanner + kGoodLines + "File missing.wav not found\n");
  EXPECT_EQ(r.exit_status, 254);
  EXPECT_EQ(read_file(dir / "first.bin"), image());
  EXPECT_EQ(list_tree(dir.path()),
            (Names{"first.bin", "first.fw", "first.txt", "first.wav", "next.wav"}));
}

TEST(DecoderCli, OutputNames) {
  struct NameCase {
    std::string argument;
    std::string input;  // the input's path in the folder
    std::string stem;   // the outputs are stem.txt, stem.fw and stem.bin
  };
  const std::string long_name(200, 'n');
  const NameCase cases[] = {
      {"rec.wav", "rec.wav", "rec"},
      {"./rec", "rec", "rec"},
      {"dir.d/rec", "dir.d/rec", "dir.d/rec"},
      {"dir.d/rec.old.wav", "dir.d/rec.old.wav", "dir.d/rec.old"},
      {"dir.d/.rec", "dir.d/.rec", "dir.d/.rec"},
      {"-rec.wav", "-rec.wav", "-rec"},
      {long_name + ".wav", long_name + ".wav", long_name},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.argument);
    const TempDir dir;
    fs::create_directory(dir / "dir.d");
    write_file(dir / c.input, good_wav());
    const RunResult r = run_decoder({c.argument}, dir.path());
    EXPECT_EQ(r.out, kDecoderBanner + kGoodLines);
    EXPECT_EQ(r.exit_status, 0);
    Names expected = {"dir.d/", c.input, c.stem + ".bin", c.stem + ".fw", c.stem + ".txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_tree(dir.path()), expected);
    EXPECT_EQ(read_file(dir / (c.stem + ".bin")), image());
  }
}

TEST(DecoderCli, SecondRunReplacesTheOutputs) {
  const TempDir dir;
  write_file(dir / "rec.wav", good_wav());
  ASSERT_EQ(run_decoder({"rec.wav"}, dir.path()).exit_status, 0);
  const Bytes txt = read_file(dir / "rec.txt"), fw = read_file(dir / "rec.fw");
  for (const char* name : {"rec.txt", "rec.fw", "rec.bin"})
    write_file(dir / name, Bytes(1 << 20, 0x5A));
  const RunResult r = run_decoder({"rec.wav"}, dir.path());
  EXPECT_EQ(r.out, kDecoderBanner + kGoodLines);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_file(dir / "rec.txt"), txt);
  EXPECT_EQ(read_file(dir / "rec.fw"), fw);
  EXPECT_EQ(read_file(dir / "rec.bin"), image());
}

}  // namespace
}  // namespace tavik
