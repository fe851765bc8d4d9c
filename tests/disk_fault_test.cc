// Both programs on a disk that fills up and on a folder that cannot be written, each made for
// real with a small tmpfs mounted by the test. Mounting needs root (CI runs the suite as
// root); where it is refused the tests skip. The encoder must leave no partial or temporary
// file, keep what stood under the output name and go on with the next file; the decoder must
// name the output it could not write and publish none of the three, or write all three whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

constexpr std::size_t kDiskBytes = 1 << 20;
constexpr std::size_t kPageBytes = 4096;

// A tmpfs mounted on a fresh folder for the life of the object; unmounted even when the test
// that made it fails.
class Tmpfs {
 public:
  Tmpfs(const fs::path& where, std::size_t byte_count)
      : path_(where), options_("size=" + std::to_string(byte_count) + ",mode=0755") {
    fs::create_directory(path_);
    mounted_ =
        ::mount("tavik_test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

  void make_read_only() {
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                options_.c_str()) != 0)
      throw std::runtime_error(std::string("cannot remount read-only: ") + std::strerror(errno));
  }

  // Fills the disk with one file "filler", then gives back free_bytes (whole pages).
  void fill_leaving(std::size_t free_bytes) {
    const fs::path filler = path_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create the filler");
    const std::vector<char> page(kPageBytes, 0);
    std::size_t size = 0;
    for (ssize_t n; (n = ::write(fd, page.data(), page.size())) > 0;)
      size += static_cast<std::size_t>(n);
    const bool ok = ::ftruncate(fd, static_cast<off_t>(size - std::min(size, free_bytes))) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot shrink the filler");
  }

 private:
  fs::path path_;
  std::string options_;
  bool mounted_ = false;
  std::string error_;
};

class DiskFaults : public testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted())
      GTEST_SKIP() << "cannot mount a tmpfs here (" << disk_.error()
                   << "); the full-disk and read-only folder cases need root";
  }

  // Everything under the small disk, names and contents.
  std::vector<std::pair<std::string, Bytes>> disk_contents() const {
    std::vector<std::pair<std::string, Bytes>> contents;
    for (const std::string& name : test::list_tree(disk_.path())) {
      const fs::path path = disk_ / name;
      contents.emplace_back(name, fs::is_regular_file(path) ? test::read_file(path) : Bytes{});
    }
    return contents;
  }

  test::TempDir dir_;  // the mount point and the files kept off the small disk
  Tmpfs disk_{dir_ / "disk", kDiskBytes};
};

const Bytes kImage = test::base_image(16384);
const Bytes kOldFile = {'o', 'l', 'd', '\n'};

std::string modulation_line(const std::string& device) {
  return device == "Zuvo" ? "Tavik Zuvo [QAM modulation]\n" : "Tavik Kadrel [FSK modulation]\n";
}
std::string written(const std::string& name) { return "File " + name + " (block 0) written.\n"; }

// Every WAV file of these images is larger than the whole disk.
TEST_F(DiskFaults, EncoderOnAFullDiskLeavesNothingBehindAndGoesOn) {
  const struct {
    const char* name;
    std::string device;
    bool existing;           // a file already stands under the output name
    std::size_t free_bytes;  // room left on the disk before the run, all of it if larger
  } kCases[] = {
      {"QAM over an existing file", "Zuvo", true, kDiskBytes},
      {"FSK, no file before", "Kadrel", false, kDiskBytes},
      {"FSK over an existing file, disk already full", "Kadrel", true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const test::TempDir elsewhere;
    test::write_file(elsewhere / "ok.bin", kImage);
    test::write_file(disk_ / "fw.bin", kImage);
    if (c.existing) test::write_file(disk_ / "fw.wav", kOldFile);
    if (c.free_bytes < kDiskBytes) disk_.fill_leaving(c.free_bytes);
    const auto before = disk_contents();
    const std::string next = (elsewhere / "ok.bin").string();
    const std::string next_out = (elsewhere / "ok.wav").string();

    const RunResult r = test::run_encoder({"-n", c.device, "fw.bin", next}, disk_.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, test::kEncoderBanner + "ok.\n" + modulation_line(c.device) +
                         " File write error(perhaps disk space is not enough), fw.wav \n" +
                         "ok.\n" + modulation_line(c.device) + written(next_out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(disk_contents(), before) << "no new, partial or temporary file; the old one kept";
    EXPECT_EQ(test::read_file(next_out), test::encoded_wav(kImage, c.device));
    for (const std::string& name : test::list_tree(disk_.path())) fs::remove(disk_ / name);
  }
}

// Sweeps the room left on the disk page by page from none to more than the three outputs
// need, so that each output in turn is the one that runs out of room, in its writes or in
// its close; once with no outputs from before, once with old ones standing. At every step
// the decoder either names a file it could not write, which stays as it was, or has written
// all three in full; no output is ever left half written, no temporary file is left behind,
// and it never ends on a signal.
TEST_F(DiskFaults, DecoderOnAFullDiskNamesTheFileItCouldNotWrite) {
  for (const std::string device : {"Zuvo", "Kadrel"}) {
    SCOPED_TRACE(device);
    // The WAV file stays off the small disk; a link to it puts the outputs there.
    const test::TempDir roomy;
    test::write_file(roomy / "rec.wav", test::encoded_wav(kImage, device));
    const RunResult reference = test::run_decoder({"rec.wav"}, roomy.path());
    ASSERT_EQ(reference.exit_status, 0) << reference.out;
    const Names outputs = {"rec.txt", "rec.fw", "rec.bin"};
    std::vector<Bytes> whole;
    for (const std::string& name : outputs) whole.push_back(test::read_file(roomy / name));
    ASSERT_EQ(whole[2], kImage);
    fs::create_symlink(roomy / "rec.wav", disk_ / "rec.wav");

    for (const bool old_outputs : {false, true}) {
      SCOPED_TRACE(old_outputs ? "old outputs standing" : "no outputs before");
      int failures = 0, completions = 0;
      for (std::size_t free_bytes = 0; free_bytes <= 128 * 1024; free_bytes += kPageBytes) {
        SCOPED_TRACE("free bytes " + std::to_string(free_bytes));
        for (const std::string& name : outputs) {
          fs::remove(disk_ / name);
          if (old_outputs) test::write_file(disk_ / name, kOldFile);
        }
        fs::remove(disk_ / "filler");
        disk_.fill_leaving(free_bytes);
        const RunResult r = test::run_decoder({"rec.wav"}, disk_.path());
        ASSERT_NE(r.exit_status, -1) << "ended on a signal";
        for (const std::string& name : test::list_tree(disk_.path()))
          EXPECT_NE(name.rfind(".tavik_fw_decode.", 0), 0u) << "left behind: " << name;
        if (r.exit_status == 0) {
          ++completions;
          for (std::size_t i = 0; i < outputs.size(); ++i)
            EXPECT_EQ(test::read_file(disk_ / outputs[i]), whole[i]) << outputs[i];
          EXPECT_EQ(r.out, reference.out);
          continue;
        }
        ++failures;
        EXPECT_EQ(r.exit_status, 1);
        const std::vector<std::string> lines = test::lines_of(r.out);
        ASSERT_FALSE(lines.empty());
        bool named = false;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
          const fs::path path = disk_ / outputs[i];
          const bool as_before = old_outputs ? fs::exists(path) && test::read_file(path) == kOldFile
                                             : !fs::exists(path);
          if (lines.back() == "Cannot write to file " + outputs[i] + "\n") {
            named = true;
            EXPECT_TRUE(as_before) << outputs[i] << " is named but not as it was";
          } else {
            EXPECT_TRUE(as_before || (fs::exists(path) && test::read_file(path) == whole[i]))
                << outputs[i] << " is neither as it was nor whole";
          }
        }
        EXPECT_TRUE(named) << "the last line names no output: " << lines.back();
      }
      EXPECT_GT(failures, 0);
      EXPECT_GT(completions, 0) << "the sweep never gave room enough";
    }
    fs::remove(disk_ / "rec.wav");
    for (const std::string& name : outputs) fs::remove(disk_ / name);
    fs::remove(disk_ / "filler");
  }
}

TEST_F(DiskFaults, EncoderIntoAReadOnlyFolderChangesNothing) {
  const test::TempDir elsewhere;
  test::write_file(elsewhere / "ok.bin", kImage);
  test::write_file(disk_ / "fw.bin", kImage);
  test::write_file(disk_ / "fw.wav", kOldFile);
  test::write_file(disk_ / "new.bin", kImage);
  disk_.make_read_only();
  const auto before = disk_contents();
  const std::string next = (elsewhere / "ok.bin").string();

  const RunResult r = test::run_encoder({"-n", "Kadrel", "fw.bin", "new.bin", next}, disk_.path());
  EXPECT_EQ(r.exit_status, 1);
  const std::string kadrel = "ok.\n" + modulation_line("Kadrel");
  EXPECT_EQ(r.out, test::kEncoderBanner + kadrel + " File open error, fw.wav \n" + kadrel +
                       " File open error, new.wav \n" + kadrel +
                       written((elsewhere / "ok.wav").string()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(disk_contents(), before);
  EXPECT_EQ(test::read_file(elsewhere / "ok.wav"), test::encoded_wav(kImage, "Kadrel"));
}

TEST_F(DiskFaults, DecoderIntoAReadOnlyFolderEndsTheRun) {
  const test::TempDir elsewhere;
  test::write_file(elsewhere / "rec.wav", test::encoded_wav(kImage, "Zuvo"));
  test::write_file(elsewhere / "next.wav", test::encoded_wav(kImage, "Zuvo"));
  const RunResult reference = test::run_decoder({"rec.wav"}, elsewhere.path());
  ASSERT_EQ(reference.exit_status, 0);
  const std::string channels_line = test::lines_of(reference.out).at(1);
  for (const std::string& name : test::list_tree(elsewhere.path()))
    if (name != "rec.wav" && name != "next.wav") fs::remove(elsewhere / name);
  fs::create_symlink(elsewhere / "rec.wav", disk_ / "rec.wav");
  for (const char* name : {"rec.txt", "rec.fw", "rec.bin"})
    test::write_file(disk_ / name, kOldFile);
  disk_.make_read_only();
  const auto before = disk_contents();

  const RunResult r =
      test::run_decoder({"rec.wav", (elsewhere / "next.wav").string()}, disk_.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, test::kDecoderBanner + channels_line + "Cannot write to file rec.txt\n");
  EXPECT_EQ(disk_contents(), before);
  EXPECT_EQ(test::list_tree(elsewhere.path()), (Names{"next.wav", "rec.wav"}))
      << "the files after it are not decoded";
}

}  // namespace
}  // namespace tavik
