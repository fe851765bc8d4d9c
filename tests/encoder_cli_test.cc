// The built tavik_fw_encode, run as a user would in a fresh folder: messages byte for byte,
// exit statuses, output names, WAV headers, block numbers and what stays on disk when an
// output cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "signal/line_format.h"
#include "signal/wav_format.h"
#include "tests/fsk_line.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::base_image;
using test::Bytes;
using test::list_tree;
using test::RunResult;
using Names = std::vector<std::string>;

// Each test lays input files in a temporary folder, starts the encoder there as a child process
// and checks what it leaves: exit status, printed text, file names and file contents. The expected
// text is put together from the constants, written() and write_error(), so a changed space or line
// break in a message fails a test. Where the cases of a table create files, each case gets a
// folder of its own, and the whole listing can be compared.
const std::string kBanner = "Tavik Firmware Encoder version 1.2\n";
const std::string kUsage =
    "\ntavik_fw_encode [-v#n#d#b#h] bin_file(s)\n\t-v\tfirmware version\n\t-n\ttavik name "
    "(instead of id; ex: trell)\n\t-d\tdevice id\n\t-b\tstart block (default 1)\n\n";
const std::string kKadrel = "Tavik Kadrel [FSK modulation]\n";
const std::string kZuvo = "Tavik Zuvo [QAM modulation]\n";

std::string written(const std::string& name, int block) {
  return "File " + name + " (block " + std::to_string(block) + ") written.\n";
}
std::string write_error(const std::string& name) {
  return " File write error(perhaps disk space is not enough), " + name + " \n";
}

// Runs the encoder in cwd with args after its invocation name.
RunResult encode(const fs::path& cwd, const Names& args, const test::RunOptions& options = {}) {
  // argv[0] is the bare name and not the program's path, because getopt starts its own messages
  // with argv[0], as in "tavik_fw_encode: invalid option" below.
  Names argv = {"tavik_fw_encode"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_program(TAVIK_FW_ENCODE_PATH, argv, cwd, options);
}

// GoogleTest builds a new fixture object for each TEST_F, so a test starts with a new dir_. Rounds
// of a loop inside one test share it and see the files of earlier rounds.
class EncoderCli : public testing::Test {
 protected:
  void put(const std::string& name, const Bytes& bytes) {
    fs::create_directories((dir_ / name).parent_path());
    test::write_file(dir_ / name, bytes);
  }
  void put_folder(const std::string& name) { fs::create_directories(dir_ / name); }
  Bytes get(const std::string& name) { return test::read_file(dir_ / name); }
  Names files() { return list_tree(dir_.path()); }

  RunResult run(const Names& args, const test::RunOptions& options = {}) {
    return encode(dir_.path(), args, options);
  }

  // The 32 header bytes of an FSK WAV file, read back from its header frame.
  Bytes fsk_header(const std::string& name) {
    const test::FskLine line = test::read_fsk_line(test::wav_samples(get(name)));
    // An empty result makes at(20) in the callers throw, which GoogleTest reports as a failure;
    // without this check the iterators would run past the end of a short line.
    if (line.bytes.size() < 1252 + 32) return {};  // 1250 idle bytes, 0x7F 0xA9, header
    return Bytes(line.bytes.begin() + 1252, line.bytes.begin() + 1252 + 32);
  }

  test::TempDir dir_;
};

// Help asked for with -h ends with status 0, even beside other options and a file. A missing file
// name or a bad option ends with status 2. The usage goes to stderr in all cases, after getopt's
// own message if there is one.
TEST_F(EncoderCli, RunsThatEncodeNothing) {
  const struct {
    Names args;
    int status;
    std::string err;
  } kCases[] = {
      {{"-h"}, 0, kUsage},
      {{"-v", "1", "-h", "fw.bin"}, 0, kUsage},
      {{}, 2, kUsage},
      {{"-n", "kadrel"}, 2, kUsage},
      {{"-x", "fw.bin"},
       2,
       "tavik_fw_encode: invalid option -- 'x'\ngetopt returned impossible value: 63 ('?')" +
           kUsage},
      {{"-b"},
       2,
       "tavik_fw_encode: option requires an argument -- 'b'\n"
       "getopt returned impossible value: 63 ('?')" +
           kUsage},
  };
  put("fw.bin", base_image(16384));
  for (const auto& c : kCases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(files(), Names{"fw.bin"}) << "no file is read or written";
  }
}

TEST_F(EncoderCli, WavHeaderFields) {
  const struct {
    Names options;
    std::string modulation_line;
    std::uint32_t channels;
  } kCases[] = {
      {{}, kZuvo, 2},
      {{"-n", "kadrel"}, kKadrel, 1},
      {{"-d", "0xff002fbc"}, "Tavik Ollis [FSK modulation]\n", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.modulation_line);
    const test::TempDir fresh;
    test::write_file(fresh / "fw.bin", base_image(16384));
    Names args = c.options;
    args.push_back("fw.bin");
    const RunResult r = encode(fresh.path(), args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kBanner + "ok.\n" + c.modulation_line + written("fw.wav", 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(list_tree(fresh.path()), (Names{"fw.bin", "fw.wav"})) << "no temporary file left";
    // The expected mode is 0644, which is 0666 less a umask of 022. A temporary file made by
    // mkstemp has 0600 and would fail here if renamed unchanged.
    EXPECT_EQ(fs::status(fresh / "fw.wav").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read)
        << "created as a plain new file would be";

    const Bytes wav = test::read_file(fresh / "fw.wav");
    const WavHeaderFields f = test::wav_header_of(wav);
    EXPECT_TRUE(f.ids_match);
    EXPECT_EQ(f.format_tag, 1u);
    EXPECT_EQ(f.channel_count, c.channels);
    EXPECT_EQ(f.sample_rate, 44100u);
    // A frame holds one 16-bit sample for each channel: 2 bytes in mono, 4 in stereo.
    EXPECT_EQ(f.block_align, 2u * c.channels);
    EXPECT_EQ(f.bits_per_sample, 16u);
    EXPECT_EQ(f.data_size, wav.size() - kWavHeaderBytes);
    // The fields read above decide the rest (RIFF size, fmt size, byte rate), as the header
    // writer's own known answers pin them down.
    Bytes header(kWavHeaderBytes);
    write_wav_header(header.data(), c.channels, f.data_size / f.block_align);
    EXPECT_EQ(Bytes(wav.begin(), wav.begin() + kWavHeaderBytes), header);
    if (c.channels == 2) {
      // 16384 bytes make 64 blocks of 256, and 144392 + 64 x 3096 + 32000 = 374536 frames of 4
      // bytes.
      EXPECT_EQ(f.data_size, 374536u * 4) << "the frame count of 64 data blocks";
    } else {
      // Exactly the samples written: the line reads back to its last sample.
      const test::FskLine line = test::read_fsk_line(test::wav_samples(wav));
      EXPECT_TRUE(line.exact) << "sample " << line.stop;
      EXPECT_EQ(Bytes(line.bytes.end() - kFskLeadOutIdleBytes, line.bytes.end()),
                Bytes(kFskLeadOutIdleBytes, kFskIdle));
    }
  }
}

TEST_F(EncoderCli, EncodingTwiceGivesIdenticalFiles) {
  for (const Names& options : {Names{"-n", "durn"}, Names{"-n", "pello"}}) {
    SCOPED_TRACE(options[1]);
    // 16400 bytes are 64 whole blocks and a short one of 16 bytes, so an incomplete last block is
    // compared too.
    Bytes image = base_image(16400);
    std::fill(image.end() - 16, image.end(), 0x00);  // the QAM tail repeats the last frame
    put("fw.bin", image);
    Names args = options;
    args.push_back("fw.bin");
    ASSERT_EQ(run(args).exit_status, 0);
    const Bytes first = get("fw.wav");
    ASSERT_EQ(run(args).exit_status, 0);
    EXPECT_EQ(get("fw.wav"), first);
    // An existing file is replaced: another block number changes the header frame.
    args.insert(args.begin(), {"-b", "1"});
    // The new options stand in front, giving -b 1 -n durn fw.bin, because an option after the file
    // name would be taken as another file. The earlier runs used block 0.
    ASSERT_EQ(run(args).exit_status, 0);
    EXPECT_NE(get("fw.wav"), first);
  }
}

// The output stands beside its input, with the last extension replaced by .wav. Dots in folder
// names do not count, so dir.d/fw just gets .wav added. A dot that begins the file name starts no
// extension, and .hidden becomes .hidden.wav, while the lone dot at the end of fw. is dropped.
TEST_F(EncoderCli, OutputNames) {
  const struct {
    std::string input, cwd, output;
    Names tree;  // the whole folder afterwards
  } kCases[] = {
      {"fw.bin", "", "fw.wav", {"fw.bin", "fw.wav"}},
      {"fw.old.bin", "", "fw.old.wav", {"fw.old.bin", "fw.old.wav"}},
      {"fw", "", "fw.wav", {"fw", "fw.wav"}},
      {"fw.", "", "fw.wav", {"fw.", "fw.wav"}},
      {"dir.d/fw", "", "dir.d/fw.wav", {"dir.d/", "dir.d/fw", "dir.d/fw.wav"}},
      {".hidden", "", ".hidden.wav", {".hidden", ".hidden.wav"}},
      {"a/.b", "", "a/.b.wav", {"a/", "a/.b", "a/.b.wav"}},
      {"../fw", "sub", "../fw.wav", {"fw", "fw.wav", "sub/"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const test::TempDir fresh;
    const fs::path cwd = fresh / c.cwd;
    fs::create_directories((cwd / c.input).parent_path());
    fs::create_directories(cwd);
    test::write_file(cwd / c.input, base_image(16384));
    const RunResult r = encode(cwd, {c.input});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kBanner + "ok.\n" + kZuvo + written(c.output, 0));
    EXPECT_EQ(list_tree(fresh.path()), c.tree);
  }
}

TEST_F(EncoderCli, BlockNumbersRiseFromFileToFile) {
  for (const Names& start : {Names{}, Names{"-b", "7"}}) {
    const int first = start.empty() ? 0 : 7;
    SCOPED_TRACE(first);
    put("a.bin", base_image(16384));
    put("b.bin", Bytes(16384, 0xFF));
    Names args = start;
    args.insert(args.end(), {"-n", "kadrel", "a.bin", "b.bin"});
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kBanner + "ok.\n" + kKadrel + written("a.wav", first) + "ok.\n" + kKadrel +
                         written("b.wav", first + 1));
    // Offset 20 is the block byte, after 16 magic bytes and the 4-byte device id. Reading it from
    // the signal checks the number that was encoded, not just the one printed.
    EXPECT_EQ(fsk_header("a.wav").at(20), first);
    EXPECT_EQ(fsk_header("b.wav").at(20), first + 1);
  }
}

// A number is used up only by a file that was written: a.bin takes 0, b.bin fails with 1, and
// c.bin takes 1. The failure is reported on stdout and through exit status 1, and stderr stays
// empty.
TEST_F(EncoderCli, OutputThatCannotBeWrittenKeepsItsBlockAndTheRunGoesOn) {
  put("a.bin", base_image(16384));
  put("b.bin", base_image(16384));
  put("c.bin", Bytes(16384, 0x00));
  put_folder("b.wav");  // the new file cannot be renamed onto a folder
  const RunResult r = run({"-n", "kadrel", "a.bin", "b.bin", "c.bin"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kBanner + "ok.\n" + kKadrel + written("a.wav", 0) + "ok.\n" + kKadrel +
                       write_error("b.wav") + "ok.\n" + kKadrel + written("c.wav", 1));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files(), (Names{"a.bin", "a.wav", "b.bin", "b.wav/", "c.bin", "c.wav"}));
  EXPECT_EQ(fsk_header("c.wav").at(20), 1);
}

TEST_F(EncoderCli, FailedWriteLeavesTheOldFileAlone) {
  // The file size limit lets the small all-0xFF signal through but not the full one.
  put("fw.bin", base_image(16384));
  put("ok.bin", Bytes(16384, 0xFF));
  const Bytes old = {'o', 'l', 'd', '\n'};
  put("fw.wav", old);
  test::RunOptions limited;
  // The data signal is bounded by 3097680 x 2 bytes, about 6.2 MB, and the all-0xFF one by 455760
  // x 2 + 44 = 911564 bytes, so this limit falls between the two.
  limited.file_size_limit = 2'000'000;
  const RunResult r = run({"-n", "kadrel", "fw.bin", "ok.bin"}, limited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kBanner + "ok.\n" + kKadrel + write_error("fw.wav") + "ok.\n" + kKadrel +
                       written("ok.wav", 0));
  // The old bytes must survive a write that breaks off partway, which they would not if fw.wav
  // were truncated and written directly.
  EXPECT_EQ(get("fw.wav"), old);
  EXPECT_EQ(files(), (Names{"fw.bin", "fw.wav", "ok.bin", "ok.wav"})) << "no temporary file left";
  EXPECT_LT(get("ok.wav").size(), 2'000'000u);
}

// Unlike a failed write, an input that cannot be read or started ends the run at once. The cases
// put a further argument behind the failing one, and a WAV made from a later image would show in
// the listing. In the last case fw.bin is encoded first, and then -b is opened as a file, since
// options end at the first file name.
TEST_F(EncoderCli, FailuresThatEndTheRun) {
  const struct {
    const char* name;
    Names args;
    std::string out;  // after the banner
    Names new_files;
  } kCases[] = {
      {"missing input",
       {"nope.bin", "next.bin"},
       " File open error, nope.bin \nNo such file nope.bin\n",
       {}},
      {"empty input",
       {"empty.bin", "next.bin"},
       " Not enough memory for read file.\nNo such file empty.bin\n",
       {}},
      {"folder input",
       {"folder.bin", "next.bin"},
       " File read error, folder.bin \nNo such file folder.bin\n",
       {}},
      {"16383 bytes", {"small.bin", "next.bin"}, "ok.\n Start error, 1 \n", {}},
      {"unknown device id", {"-d", "1234", "next.bin", "fw.bin"}, "ok.\n Start error, 1 \n", {}},
      {"FSK image too large",
       {"-n", "ollis", "large.bin", "next.bin"},
       "ok.\n Image too large, 266241 bytes \n Start error, 1 \n",
       {}},
      {"options after a file name",
       {"fw.bin", "-b", "3"},
       "ok.\n" + kZuvo + written("fw.wav", 0) + " File open error, -b \nNo such file -b\n",
       {"fw.wav"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const test::TempDir fresh;
    test::write_file(fresh / "fw.bin", base_image(16384));
    test::write_file(fresh / "next.bin", base_image(16384));
    test::write_file(fresh / "small.bin", base_image(16383));
    test::write_file(fresh / "empty.bin", Bytes{});
    test::write_file(fresh / "large.bin", base_image(266241));
    fs::create_directory(fresh / "folder.bin");
    const Names before = list_tree(fresh.path());
    const RunResult r = encode(fresh.path(), c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kBanner + c.out);
    EXPECT_EQ(r.err, "");
    // The listing from before the run plus the new files of the case is what must remain; sorting
    // puts the additions in the order of the listing.
    Names expected = before;
    expected.insert(expected.end(), c.new_files.begin(), c.new_files.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_tree(fresh.path()), expected) << "later arguments are not processed";
  }
}

}  // namespace
}  // namespace tavik
