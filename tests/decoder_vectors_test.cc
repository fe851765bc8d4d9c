// The four reference vectors through both built programs: the decoder's dump and record file
// whole, the rebuilt image's digest and what each program prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal/line_format.h"
#include "tests/decoder_support.h"
#include "tests/program_runs.h"
#include "tests/sha256.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

using test::Bytes;
using test::read_file;
using test::RunResult;
using test::TempDir;

// One encode and decode round trip with everything expected of it. The name is the stem of the
// input, WAV, output and reference files and also the test's name, so it must be unique and hold
// only characters that gtest allows there.
struct Vector {
  const char* name;
  std::size_t size;
  std::vector<test::ImageEdit> edits;  // over base_image(size)
  std::vector<std::string> options;
  std::string encoder_out;  // after the banner
  std::string decoder_out;  // after the banner
  std::string bin_sha256;
};

// The expected lines show what the line format keeps: version 1.3 comes back as 1.03, and block
// 300 as 44, its low byte (300 - 256). v3 plants the FSK frame start, the data marker and the
// magic inside the image, where they must pass as plain data. v2 and v4 share a digest although
// their images are 16400 and 16385 bytes long, so the rebuilt file does not always have the
// input's length.
const Vector kVectors[] = {
    {"v1",
     20001,
     {},
     {"-n", "kadrel", "-v", "1.3", "-b", "0"},
     "ok.\nTavik Kadrel [FSK modulation]\nFile v1.wav (block 0) written.\n",
     "Channels 1, width 16 frames 2915720, rate 44100\n"
     "Device 0xff004332 Version 1.03 Block 0 Size 0x0\n",
     "ae7ee8d86e0b7111ade7b2b35c27bda57131697fdddca08946a87471e025ac8c"},
    {"v2",
     16400,
     {{16384, Bytes(16, 0x00)}},
     {"-n", "trell", "-v", "2.7", "-b", "300"},
     "ok.\nTavik Trell [QAM modulation]\nFile v2.wav (block 300) written.\n",
     "Channels 2, width 16 frames 377632, rate 44100\n"
     "Device 0xff004333 Version 2.07 Block 44 Size 0x0\n",
     "8a93b9ad606499a4946fa7a82ae37efb5e9540346473e92fe82d5c885cca5e07"},
    {"v3",
     16384,
     {{0, Bytes(1024, 0x00)},
      {8000, Bytes(1000, 0xFF)},
      {9000, {0x52, 0x01}},
      {5120, {kFskFrameStart, kDataMarker}},
      {10240, Bytes(kMagic.begin(), kMagic.end())}},
     {"-n", "ollis"},
     "ok.\nTavik Ollis [FSK modulation]\nFile v3.wav (block 0) written.\n",
     "Channels 1, width 16 frames 2193180, rate 44100\n"
     "Device 0xff002fbc Version 0.00 Block 0 Size 0x4000\n",
     "314e6ae7067f1d4f4d10a00e756a1ca313366611987bb5296f2fc913812e2db3"},
    {"v4",
     16385,
     {{16384, {0x00}}},
     {"-d", "ff0033ba", "-b", "7"},
     "ok.\nTavik Zuvo [QAM modulation]\nFile v4.wav (block 7) written.\n",
     "Channels 2, width 16 frames 377632, rate 44100\n"
     "Device 0xff0033ba Version 0.00 Block 7 Size 0x4001\n",
     "8a93b9ad606499a4946fa7a82ae37efb5e9540346473e92fe82d5c885cca5e07"},
};

// gtest finds this by argument-dependent lookup, so it must stay in Vector's namespace; without it
// a failure would print the parameter as raw bytes.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

class DecoderVectorTest : public testing::TestWithParam<Vector> {};

TEST_P(DecoderVectorTest, OutputsMatchByteForByte) {
  const Vector& v = GetParam();
  const std::string name = v.name;
  const Bytes image = test::edited(test::base_image(v.size), v.edits);

  // Separate folders, with only the WAV file carried across, so the .bin checked at the end can
  // come only from the decoder and not from the encoder's input.
  const TempDir encode_dir, decode_dir;
  test::write_file(encode_dir / (name + ".bin"), image);
  std::vector<std::string> args = v.options;
  args.push_back(name + ".bin");
  const RunResult encoded = test::run_encoder(args, encode_dir.path());
  // Compared before the exit status is asserted, so a failed encode still shows what the program
  // printed. The assertion then stops the test, as the WAV file read next may not exist.
  EXPECT_EQ(encoded.out, test::kEncoderBanner + v.encoder_out);
  ASSERT_EQ(encoded.exit_status, 0);
  test::write_file(decode_dir / (name + ".wav"), read_file(encode_dir / (name + ".wav")));

  const RunResult decoded = test::run_decoder({name + ".wav"}, decode_dir.path());
  EXPECT_EQ(decoded.out, test::kDecoderBanner + v.decoder_out);
  EXPECT_EQ(decoded.exit_status, 0);
  const std::string data = TAVIK_TEST_DATA_DIR;
  const Bytes txt = read_file(decode_dir / (name + ".txt"));
  const Bytes fw = read_file(decode_dir / (name + ".fw"));
  const Bytes expected_txt = read_file(data + "/" + name + ".txt");
  const Bytes expected_fw = read_file(data + "/" + name + ".fw");
  // Compared inside EXPECT_TRUE so that a mismatch reports the first difference and not both files
  // in full.
  EXPECT_TRUE(txt == expected_txt) << test::first_difference(txt, expected_txt);
  EXPECT_TRUE(fw == expected_fw) << test::first_difference(fw, expected_fw);
  // The rebuilt image has no reference file, so a mismatch here shows just two digests.
  EXPECT_EQ(test::sha256_hex(read_file(decode_dir / (name + ".bin"))), v.bin_sha256);
}

INSTANTIATE_TEST_SUITE_P(ReferenceVectors, DecoderVectorTest, testing::ValuesIn(kVectors),
                         [](const testing::TestParamInfo<Vector>& info) {
                           // Replaces gtest's default index, so a case is selected as
                           // ReferenceVectors/DecoderVectorTest.OutputsMatchByteForByte/v1.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tavik
