// Where tavik_fw_decode writes its three outputs: never over its own input, whatever name or
// link leads there, and never through a symbolic link standing at an output name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/program_runs.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::kDecoderBanner;
using test::list_tree;
using test::read_file;
using test::RunResult;
using test::TempDir;
using test::write_file;
using Names = std::vector<std::string>;

const Bytes kImage = test::base_image(16384);
const Bytes& wav() {
  static const Bytes wav = test::encoded_wav(kImage, "Pello");
  return wav;
}
const std::string kDecoded =
    "Channels 2, width 16 frames 374536, rate 44100\n"
    "Device 0xff0033b8 Version 0.00 Block 0 Size 0x4000\n";
const Bytes kNotes = {'n', 'o', 't', 'e', 's', '\n'};

enum class Link { kHard, kSymbolic };

// Each input is refused before its header is read, nothing is written for it, and the run
// goes on with next.wav and ends with status 1.
TEST(DecoderOutputs, OutputThatIsTheInputIsNotWritten) {
  const struct {
    const char* name;
    std::string input;  // the argument; a good WAV file stands there unless notes
    std::vector<std::pair<std::string, Link>> links;  // made to the input
    std::string named;                                // the output the message names
    bool notes = false;                               // the input holds a line of text instead
  } kCases[] = {
      {"named like the dump", "rec.txt", {}, "rec.txt"},
      {"named like the records", "rec.fw", {}, "rec.fw"},
      {"named like the image", "rec.bin", {}, "rec.bin"},
      {"in a folder", "dir.d/rec.bin", {}, "dir.d/rec.bin"},
      {"hard link at the records' name", "rec.wav", {{"rec.fw", Link::kHard}}, "rec.fw"},
      {"symbolic link at the image's name", "rec.wav", {{"rec.bin", Link::kSymbolic}}, "rec.bin"},
      {"two links: the first name in order",
       "rec.wav",
       {{"rec.bin", Link::kHard}, {"rec.txt", Link::kSymbolic}},
       "rec.txt"},
      {"no extension", "rec", {{"rec.txt", Link::kSymbolic}}, "rec.txt"},
      // Judged before the header: no "Invalid format", which would end the run.
      {"not a WAV file", "notes.txt", {}, "notes.txt", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    fs::create_directory(dir / "dir.d");
    const Bytes& input = c.notes ? kNotes : wav();
    write_file(dir / c.input, input);
    for (const auto& [name, kind] : c.links) {
      if (kind == Link::kHard) {
        fs::create_hard_link(dir / c.input, dir / name);
      } else {
        fs::create_symlink(fs::path(c.input).filename(), dir / name);
      }
    }
    write_file(dir / "next.wav", wav());
    Names after = list_tree(dir.path());
    after.insert(after.end(), {"next.bin", "next.fw", "next.txt"});
    std::sort(after.begin(), after.end());

    const RunResult r = test::run_decoder({c.input, "next.wav"}, dir.path());
    EXPECT_EQ(r.out, kDecoderBanner + "Output " + c.named + " is the input file\n" + kDecoded);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(list_tree(dir.path()), after);
    EXPECT_EQ(test::first_difference(read_file(dir / c.input), input), "") << "the input kept";
    for (const auto& [name, kind] : c.links)
      EXPECT_EQ(fs::is_symlink(dir / name), kind == Link::kSymbolic) << name;
    EXPECT_EQ(read_file(dir / "next.bin"), kImage);
  }
}

// A folder is its own dump name here, but a folder is not checked: it cannot be read, which
// ends the run as before.
TEST(DecoderOutputs, FolderAsInputEndsTheRunAsBefore) {
  const TempDir dir;
  fs::create_directory(dir / "rec.txt");
  write_file(dir / "next.wav", wav());
  const RunResult r = test::run_decoder({"rec.txt", "next.wav"}, dir.path());
  EXPECT_EQ(r.out, kDecoderBanner + "Invalid format 0\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(list_tree(dir.path()), (Names{"next.wav", "rec.txt/"}));
}

// Links to a file elsewhere, to a file that does not exist and, relative, to a file in
// another folder: each is replaced by the output itself, and what it pointed to stays.
TEST(DecoderOutputs, SymbolicLinkAtAnOutputNameIsReplaced) {
  const TempDir reference;
  write_file(reference / "rec.wav", wav());
  ASSERT_EQ(test::run_decoder({"rec.wav"}, reference.path()).out, kDecoderBanner + kDecoded);

  const TempDir dir, elsewhere;
  fs::create_directory(dir / "in");
  fs::create_directory(dir / "other");
  write_file(dir / "in/rec.wav", wav());
  const Bytes kept = {'k', 'e', 'e', 'p', '\n'};
  write_file(elsewhere / "target.txt", kept);
  write_file(dir / "other/target.bin", kept);
  fs::create_symlink(elsewhere / "target.txt", dir / "in/rec.txt");
  fs::create_symlink(elsewhere / "missing.fw", dir / "in/rec.fw");
  fs::create_symlink("../other/target.bin", dir / "in/rec.bin");

  const RunResult r = test::run_decoder({"rec.wav"}, dir / "in");
  EXPECT_EQ(r.out, kDecoderBanner + kDecoded);
  EXPECT_EQ(r.exit_status, 0);
  for (const char* name : {"rec.txt", "rec.fw", "rec.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::is_symlink(dir / "in" / name));
    EXPECT_EQ(test::first_difference(read_file(dir / "in" / name), read_file(reference / name)),
              "");
  }
  EXPECT_EQ(test::first_difference(read_file(elsewhere / "target.txt"), kept), "");
  EXPECT_EQ(test::first_difference(read_file(dir / "other/target.bin"), kept), "");
  EXPECT_EQ(list_tree(elsewhere.path()), Names{"target.txt"});
  EXPECT_EQ(list_tree(dir.path()), (Names{"in/", "in/rec.bin", "in/rec.fw", "in/rec.txt",
                                          "in/rec.wav", "other/", "other/target.bin"}));
}

// Outputs made through a temporary file get the mode a newly created file gets, under the
// umask of 022 that the test runs the program with.
TEST(DecoderOutputs, OutputsAreRegularFilesOfTheUsualMode) {
  const TempDir dir;
  write_file(dir / "rec.wav", wav());
  ASSERT_EQ(test::run_decoder({"rec.wav"}, dir.path()).exit_status, 0);
  EXPECT_EQ(list_tree(dir.path()), (Names{"rec.bin", "rec.fw", "rec.txt", "rec.wav"}));
  for (const char* name : {"rec.txt", "rec.fw", "rec.bin"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

}  // namespace
}  // namespace tavik
