// Both programs given inputs that are not what they seem: a folder, a link to nothing, a name
// of 4 000 characters, a name component longer than the system allows, names with blanks or a
// leading "-", and an input that is gone by the next run. The messages and statuses are
// checked, and what stands in the folder afterwards.
#include <gtest/gtest.h>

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
using test::RunResult;
using Names = std::vector<std::string>;

const Bytes kImage = test::base_image(16384);
const std::string kZuvo = "Tavik Zuvo [QAM modulation]\n";

// A relative name of exactly length characters ending in leaf: folders of 200 characters,
// each component well below the usual 255 limit, the last one padded to the length.
std::string long_name(std::size_t length, const std::string& leaf) {
  std::string name;
  for (int i = 0; name.size() + 201 + 40 + leaf.size() <= length; ++i)
    name += std::string(199, 'd') + static_cast<char>('a' + i % 26) + "/";
  name += std::string(length - name.size() - leaf.size(), 'f') + leaf;
  return name;
}

// One component longer than any file system takes.
const std::string kOverlongComponent = std::string(300, 'n') + ".bin";

std::string stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

std::string written(const std::string& name) { return "File " + name + " (block 0) written.\n"; }

// Makes each of names below dir, with the folders above it: a folder where the name ends in
// "/", else a file holding contents.
void lay_out(const fs::path& dir, const Names& names, const Bytes& contents) {
  for (const std::string& name : names) {
    if (name.back() == '/') {
      fs::create_directories(dir / name);
    } else {
      fs::create_directories((dir / name).parent_path());
      test::write_file(dir / name, contents);
    }
  }
}

class InputFaults : public testing::Test {
 protected:
  static void SetUpTestSuite() { wav_ = new Bytes(test::encoded_wav(kImage, "Zuvo")); }
  static void TearDownTestSuite() { delete wav_; }

  static const Bytes* wav_;  // the encoder's WAV file of kImage for Zuvo
  test::TempDir dir_;
};
const Bytes* InputFaults::wav_ = nullptr;

TEST_F(InputFaults, EncoderInputs) {
  const std::string long_input = long_name(4000, ".bin");
  ASSERT_EQ(long_input.size(), 4000u);
  const struct {
    const char* name;
    Names args;
    Names files;  // inputs put in the folder; a trailing "/" makes a folder
    int status;
    std::string out;      // after the banner
    Names new_files;      // what the run adds to the folder
    std::string err_has;  // a piece of standard error, or "" for none at all
  } kCases[] = {
      {"a folder",
       {"dir.bin"},
       {"dir.bin/"},
       1,
       " File read error, dir.bin \nNo such file dir.bin\n",
       {},
       ""},
      {"a link to nothing",
       {"gone.bin"},
       {},
       1,
       " File open error, gone.bin \nNo such file gone.bin\n",
       {},
       ""},
      {"4000 characters",
       {long_input},
       {long_input},
       0,
       "ok.\n" + kZuvo + written(stem(long_input) + ".wav"),
       {stem(long_input) + ".wav"},
       ""},
      {"a component over the limit",
       {kOverlongComponent},
       {},
       1,
       " File open error, " + kOverlongComponent + " \nNo such file " + kOverlongComponent + "\n",
       {},
       ""},
      {"blanks",
       {" my fw .bin"},
       {" my fw .bin"},
       0,
       "ok.\n" + kZuvo + written(" my fw .wav"),
       {" my fw .wav"},
       ""},
      {"leading - after --",
       {"--", "-fw.bin"},
       {"-fw.bin"},
       0,
       "ok.\n" + kZuvo + written("-fw.wav"),
       {"-fw.wav"},
       ""},
      {"leading - as ./-",
       {"./-fw.bin"},
       {"-fw.bin"},
       0,
       "ok.\n" + kZuvo + written("./-fw.wav"),
       {"-fw.wav"},
       ""},
      // Without "--" the name is read as the options -f, -w and so on.
      {"leading - alone", {"-fw.bin"}, {"-fw.bin"}, 2, "", {}, "invalid option -- 'f'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const test::TempDir fresh;
    lay_out(fresh.path(), c.files, kImage);
    fs::create_symlink(fresh / "nowhere", fresh / "gone.bin");
    const Names before = test::list_tree(fresh.path());
    Names args = {"-n", "Zuvo"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const RunResult r = test::run_encoder(args, fresh.path());
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, test::kEncoderBanner + c.out);
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    Names after = before;
    after.insert(after.end(), c.new_files.begin(), c.new_files.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(test::list_tree(fresh.path()), after);
    for (const std::string& file : c.new_files)
      EXPECT_EQ(test::read_file(fresh / file), *wav_) << file;
  }
}

TEST_F(InputFaults, DecoderInputs) {
  const std::string long_input = long_name(4000, ".wav");
  ASSERT_EQ(long_input.size(), 4000u);
  const std::string overlong = stem(kOverlongComponent) + ".wav";
  const struct {
    const char* name;
    Names args;
    Names files;  // WAV files put in the folder; a trailing "/" makes a folder
    int status;
    std::string out;           // after the banner; "decoded" stands for a clean decoding's lines
    std::string decoded_stem;  // the outputs beside this, or "" for none
  } kCases[] = {
      {"a folder", {"dir.wav", "rec.wav"}, {"dir.wav/", "rec.wav"}, 1, "Invalid format 0\n", ""},
      {"a link to nothing",
       {"gone.wav", "rec.wav"},
       {"rec.wav"},
       254,
       "File gone.wav not found\n",
       ""},
      {"4000 characters", {long_input}, {long_input}, 0, "decoded", stem(long_input)},
      {"a component over the limit",
       {overlong, "rec.wav"},
       {"rec.wav"},
       254,
       "File " + overlong + " not found\n",
       ""},
      {"blanks", {" my rec .wav"}, {" my rec .wav"}, 0, "decoded", " my rec "},
      // Every argument is a file name, "--" and a leading "-" included.
      {"leading -", {"-rec.wav"}, {"-rec.wav"}, 0, "decoded", "-rec"},
      {"--", {"--", "rec.wav"}, {"rec.wav"}, 254, "File -- not found\n", ""},
  };
  const test::TempDir reference_dir;
  test::write_file(reference_dir / "rec.wav", *wav_);
  const RunResult reference = test::run_decoder({"rec.wav"}, reference_dir.path());
  ASSERT_EQ(reference.exit_status, 0);
  const std::string decoded = reference.out.substr(test::kDecoderBanner.size());

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const test::TempDir fresh;
    lay_out(fresh.path(), c.files, *wav_);
    fs::create_symlink(fresh / "nowhere", fresh / "gone.wav");
    const Names before = test::list_tree(fresh.path());

    const RunResult r = test::run_decoder(c.args, fresh.path());
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, test::kDecoderBanner + (c.out == "decoded" ? decoded : c.out));
    EXPECT_EQ(r.err, "");
    Names after = before;
    if (!c.decoded_stem.empty()) {
      for (const char* suffix : {".txt", ".fw", ".bin"}) after.push_back(c.decoded_stem + suffix);
      std::sort(after.begin(), after.end());
      EXPECT_EQ(test::read_file(fresh / (c.decoded_stem + ".bin")), kImage);
    }
    EXPECT_EQ(test::list_tree(fresh.path()), after) << "a failure ends the run: nothing after it";
  }
}

// A run that worked, then the input is removed: the next run reports it and leaves the
// outputs of the first run as they were.
TEST_F(InputFaults, InputGoneByTheNextRun) {
  lay_out(dir_.path(), {"fw.bin"}, kImage);
  ASSERT_EQ(test::run_encoder({"-n", "Zuvo", "fw.bin"}, dir_.path()).exit_status, 0);
  fs::remove(dir_ / "fw.bin");
  const RunResult encoded = test::run_encoder({"-n", "Zuvo", "fw.bin"}, dir_.path());
  EXPECT_EQ(encoded.exit_status, 1);
  EXPECT_EQ(encoded.out, test::kEncoderBanner + " File open error, fw.bin \nNo such file fw.bin\n");
  EXPECT_EQ(test::read_file(dir_ / "fw.wav"), *wav_);

  fs::rename(dir_ / "fw.wav", dir_ / "rec.wav");
  ASSERT_EQ(test::run_decoder({"rec.wav"}, dir_.path()).exit_status, 0);
  const Bytes dump = test::read_file(dir_ / "rec.txt");
  const Bytes records = test::read_file(dir_ / "rec.fw");
  fs::remove(dir_ / "rec.wav");
  const RunResult decoded = test::run_decoder({"rec.wav"}, dir_.path());
  EXPECT_EQ(decoded.exit_status, 254);
  EXPECT_EQ(decoded.out, test::kDecoderBanner + "File rec.wav not found\n");
  EXPECT_EQ(test::list_tree(dir_.path()), (Names{"rec.bin", "rec.fw", "rec.txt"}));
  EXPECT_EQ(test::read_file(dir_ / "rec.txt"), dump);
  EXPECT_EQ(test::read_file(dir_ / "rec.fw"), records);
  EXPECT_EQ(test::read_file(dir_ / "rec.bin"), kImage);
}

}  // namespace
}  // namespace tavik
