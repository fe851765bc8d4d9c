// The four reference images through the built encoder: the WAV files must match their known
// sizes and SHA-256 digests byte for byte, and the runs their known output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal/line_format.h"
#include "tests/sha256.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

using test::base_image;
using test::Bytes;
using test::sha256_hex;

// The WAV and image checks below rest on sha256_hex, so the helper is held to fixed digests here.
// With the 56-byte text, the 0x80 padding byte and the 8-byte length come to 65 bytes, one more
// than a 64-byte block, so the padding runs into a second block.
TEST(Sha256, KnownAnswers) {
  const struct {
    std::string text, digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sha256_hex(Bytes(c.text.begin(), c.text.end())), c.digest);
  }
}

// Fills the half-open range from..to, so set(image, 8000, 9000, 0xFF) changes bytes 8000 to 8999.
// The range must lie inside the image; nothing here checks or resizes it.
void set(Bytes& image, std::size_t from, std::size_t to, std::uint8_t value) {
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(from),
            image.begin() + static_cast<std::ptrdiff_t>(to), value);
}
// Overwrites in place and never grows the image, so at + bytes.size() must not pass its end. A
// literal argument becomes a std::string that stops at its first zero byte, so such bytes need set
// instead.
void put(Bytes& image, std::size_t at, const std::string& bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

Bytes v2_image() {
  Bytes image = base_image(16400);
  set(image, 16384, 16400, 0x00);
  return image;
}
// The patched regions do not overlap, so their order is free. They put a long zero run, a long
// 0xFF run, the start values of an FSK data frame and the header magic inside ordinary image data,
// where the encoder must treat them as content.
Bytes v3_image() {
  Bytes image = base_image(16384);
  set(image, 0, 1024, 0x00);
  set(image, 8000, 9000, 0xFF);
  put(image, 9000, "\x52\x01");
  image[5120] = kFskFrameStart;
  image[5121] = kDataMarker;
  put(image, 10240, std::string(kMagic));
  return image;
}
// One byte longer than 16384, and that byte is zero. v2_image is 15 bytes longer still, yet both
// expected WAV files have 1510572 bytes, so only the digest tells such outputs apart.
Bytes v4_image() {
  Bytes image = base_image(16385);
  image.back() = 0x00;
  return image;
}

// The options go before the file name on the command line, and block is the number expected in the
// final output line. The image has its own digest so that a changed test image is not mistaken for
// a changed encoder.
struct Vector {
  const char* name;
  Bytes image;
  std::string image_sha256;
  std::vector<std::string> options;
  std::string modulation_line;
  int block;
  std::size_t wav_size;
  std::string wav_sha256;
};

TEST(EncoderVectors, WavFilesMatch) {
  const Vector kVectors[] = {
      {"v1",
       base_image(20001),
       "ae7ee8d86e0b7111ade7b2b35c27bda57131697fdddca08946a87471e025ac8c",
       {"-n", "kadrel", "-v", "1.3", "-b", "0"},
       "Tavik Kadrel [FSK modulation]",
       0,
       5831484,
       "f53389498cc4d94d0bd707017c9ead7ccc3e0d019621ccec1f5fd8fd87ea11b6"},
      {"v2",
       v2_image(),
       "bad2b5c8259e58fa7b7e8d50636aba18216cfd3f52693de9e8be9a1c5596f7af",
       {"-n", "trell", "-v", "2.7", "-b", "300"},
       "Tavik Trell [QAM modulation]",
       300,
       1510572,
       "a366809078184e3c75f276aa24186f8be95f01f9526c551f9753dc8afa0ff150"},
      {"v3",
       v3_image(),
       "314e6ae7067f1d4f4d10a00e756a1ca313366611987bb5296f2fc913812e2db3",
       {"-n", "ollis"},
       "Tavik Ollis [FSK modulation]",
       0,
       4386404,
       "473f189c48e07ecea729f81db18ac8566240fb73c880a935818e2f6d0c2f8861"},
      {"v4",
       v4_image(),
       "0cfc6dad71d3ce6ebf68e6a9fa2f99fb50dfebbc1dfe362496e1a7381782cde6",
       {"-d", "ff0033ba", "-b", "7"},
       "Tavik Zuvo [QAM modulation]",
       7,
       1510572,
       "5bfa9026b3b478a255cec305e4bf61658c1aa18779a5b7537aa87beca615beee"},
  };
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    // An ASSERT leaves the whole test, so no later vector runs once an input image is wrong.
    ASSERT_EQ(sha256_hex(v.image), v.image_sha256) << "the image itself is wrong";
    const test::TempDir dir;
    const std::string bin = std::string(v.name) + ".bin", wav = std::string(v.name) + ".wav";
    test::write_file(dir / bin, v.image);
    std::vector<std::string> args = {"tavik_fw_encode"};
    args.insert(args.end(), v.options.begin(), v.options.end());
    args.push_back(bin);
    const test::RunResult run = test::run_program(TAVIK_FW_ENCODE_PATH, args, dir.path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    // The encoder is given no output name: it must derive v1.wav from v1.bin and write it in the
    // working folder, which is the temporary one.
    EXPECT_EQ(run.out, "Tavik Firmware Encoder version 1.2\nok.\n" + v.modulation_line + "\nFile " +
                           wav + " (block " + std::to_string(v.block) + ") written.\n");
    const Bytes written = test::read_file(dir / wav);
    EXPECT_EQ(written.size(), v.wav_size);
    EXPECT_EQ(sha256_hex(written), v.wav_sha256);
  }
}

}  // namespace
}  // namespace tavik
