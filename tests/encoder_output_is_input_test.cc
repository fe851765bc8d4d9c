// The built tavik_fw_encode on an image whose output name names the image file itself, by
// the same name or through a hard or a symbolic link: the image stays untouched, the block
// number stays for the next image and the run ends with status 1. An output name that
// stands for another file still replaces it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/program_runs.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using Names = std::vector<std::string>;

// Each case fills a new folder, runs the encoder on its image and then on next.bin with -b 5, and
// compares the printed text, exit status, folder listing and file contents. In the refused cases
// the output name leads to the image itself; in the others a different file stands there and has
// to be replaced. next.bin comes second to show that the run goes on and which block number is
// left for it.
const Bytes kImage = test::base_image(16384);
const Bytes kOther = {'o', 't', 'h', 'e', 'r', '\n'};

std::string written(const std::string& name, int block) {
  return "File " + name + " (block " + std::to_string(block) + ") written.\n";
}

TEST(EncoderOutputIsInput, TheImageIsNeverReplaced) {
  const struct {
    const char* name;
    std::string device;
    std::function<void(const test::TempDir&)> lay_out;  // the image and what names it
    std::string image_arg, out_name;
    bool refused;
    Names tree;              // the folder afterwards, next.bin and next.wav left out
    Names links;             // names that must still be symbolic links
    std::string image_file;  // where the image's bytes stand
  } kCases[] = {
      {"the image under the output name",
       "zuvo",
       [](const test::TempDir& d) { test::write_file(d / "fw.wav", kImage); },
       "fw.wav",
       "fw.wav",
       true,
       {"fw.wav"},
       {},
       "fw.wav"},
      {"the image under the output name, FSK",
       "kadrel",
       [](const test::TempDir& d) { test::write_file(d / "fw.wav", kImage); },
       "./fw.wav",
       "./fw.wav",
       true,
       {"fw.wav"},
       {},
       "fw.wav"},
      {"a hard link to the image at the output name",
       "zuvo",
       [](const test::TempDir& d) {
         test::write_file(d / "fw.bin", kImage);
         // Both names are equal entries for one file, so comparing paths would not show that the
         // output is the input.
         fs::create_hard_link(d / "fw.bin", d / "fw.wav");
       },
       "fw.bin",
       "fw.wav",
       true,
       {"fw.bin", "fw.wav"},
       {},
       "fw.bin"},
      {"a symbolic link to the image at the output name",
       "zuvo",
       [](const test::TempDir& d) {
         test::write_file(d / "fw.bin", kImage);
         // The relative target is resolved from the folder of the link, not from the working
         // folder of the test.
         fs::create_symlink("fw.bin", d / "fw.wav");
       },
       "fw.bin",
       "fw.wav",
       true,
       {"fw.bin", "fw.wav"},
       {"fw.wav"},
       "fw.bin"},
      {"the image named through a symbolic link to the output name",
       "zuvo",
       [](const test::TempDir& d) {
         test::write_file(d / "fw.wav", kImage);
         // The output name is made from the link's name, fw.bin, and so becomes fw.wav, the image
         // itself.
         fs::create_symlink("fw.wav", d / "fw.bin");
       },
       "fw.bin",
       "fw.wav",
       true,
       {"fw.bin", "fw.wav"},
       {"fw.bin"},
       "fw.wav"},
      {"another file at the output name",
       "zuvo",
       [](const test::TempDir& d) {
         test::write_file(d / "fw.bin", kImage);
         test::write_file(d / "fw.wav", kOther);
       },
       "fw.bin",
       "fw.wav",
       false,
       {"fw.bin", "fw.wav"},
       {},
       "fw.bin"},
      {"a symbolic link to another file at the output name",
       "zuvo",
       [](const test::TempDir& d) {
         test::write_file(d / "fw.bin", kImage);
         test::write_file(d / "other", kOther);
         fs::create_symlink("other", d / "fw.wav");
       },
       "fw.bin",
       "fw.wav",
       false,
       {"fw.bin", "fw.wav", "other"},
       {},
       "fw.bin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const test::TempDir d;
    c.lay_out(d);
    test::write_file(d / "next.bin", kImage);
    const std::string device_line =
        c.device == "kadrel" ? "Tavik Kadrel [FSK modulation]\n" : "Tavik Zuvo [QAM modulation]\n";

    const test::RunResult r =
        test::run_encoder({"-n", c.device, "-b", "5", c.image_arg, "next.bin"}, d.path());
    const std::string first =
        c.refused ? " Output is the input file, " + c.out_name + " \n" : written(c.out_name, 5);
    // A refusal leaves block 5 for next.wav, and a written first file moves it on to 6. The ok.
    // and device lines are printed before a refusal too, since the encoder has started by then.
    EXPECT_EQ(r.out, test::kEncoderBanner + "ok.\n" + device_line + first + "ok.\n" + device_line +
                         written("next.wav", c.refused ? 5 : 6));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, c.refused ? 1 : 0);

    Names tree = c.tree;
    tree.insert(tree.end(), {"next.bin", "next.wav"});
    // The two names were added at the end, so they are sorted into the order of the listing.
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(test::list_tree(d.path()), tree) << "no temporary file left";
    EXPECT_EQ(test::read_file(d / c.image_file), kImage) << "the image is untouched";
    for (const std::string& link : c.links) EXPECT_TRUE(fs::is_symlink(d / link)) << link;
    if (!c.refused) {
      EXPECT_FALSE(fs::is_symlink(d / "fw.wav")) << "the name is replaced, not followed";
      // Both files hold the same image for the same device but differ in the block number, 5
      // against 6, so sizes are compared and not bytes.
      EXPECT_EQ(test::read_file(d / "fw.wav").size(), test::read_file(d / "next.wav").size());
      // Only the case with a link to another file has this one; its bytes would change if the link
      // had been followed.
      if (fs::exists(d / "other")) {
        EXPECT_EQ(test::read_file(d / "other"), kOther);
      }
    }
  }
}

}  // namespace
}  // namespace tavik
