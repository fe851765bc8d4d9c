// Round trips through both built programs on seeded random images, for every device model:
// sizes across what the FSK line carries, runs of fill blocks, erased-flash runs that keep to
// no block, blocks that begin like a frame start, short and zero tails. The rebuilt image must
// equal the image and nothing be reported bad. Then a copy of the WAV file, damaged inside one
// block, must give exactly that block's report and leave every other block in place.
//
// One fixed seed runs by default. TAVIK_PROPERTY_SEEDS=N runs N seeds from it on;
// TAVIK_PROPERTY_SEED=S runs seed S alone, to replay a failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder_context.h"
#include "signal/checksums.h"
#include "signal/fsk_bits.h"
#include "signal/line_format.h"
#include "signal/wav_format.h"
#include "tests/fsk_line.h"
#include "tests/program_runs.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::RunResult;

constexpr std::uint64_t kFixedSeed = 0x7A11C0DE;

std::vector<std::uint64_t> seeds() {
  if (const char* one = std::getenv("TAVIK_PROPERTY_SEED")) return {std::strtoull(one, nullptr, 0)};
  std::uint64_t count = 1;
  if (const char* many = std::getenv("TAVIK_PROPERTY_SEEDS"))
    count = std::strtoull(many, nullptr, 0);
  std::vector<std::uint64_t> all;
  for (std::uint64_t i = 0; i < count; ++i) all.push_back(kFixedSeed + i);
  return all;
}

// Its own reduction of the engine's output, so that a seed gives the same image everywhere.
class Random {
 public:
  Random(std::uint64_t seed, std::uint64_t stream) : engine_(seed * 0x9E3779B97F4A7C15u + stream) {}
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(engine_() >> 56); }

 private:
  std::mt19937_64 engine_;
};

Bytes random_image(Random& rng) {
  std::size_t size = kMinImageBytes + rng.below(kFskMaxImageBytes - kMinImageBytes + 1);
  if (rng.chance(25)) size -= size % kBlockBytes;  // whole blocks only
  if (rng.chance(10)) size = rng.chance(50) ? kMinImageBytes : kFskMaxImageBytes;
  Bytes image(size);
  for (std::uint8_t& b : image) b = rng.byte();
  const std::size_t blocks = (size + kBlockBytes - 1) / kBlockBytes;
  const auto set = [&](std::size_t from, std::size_t count, std::uint8_t value) {
    for (std::size_t i = from; i < size && i < from + count; ++i) image[i] = value;
  };
  // Runs of fill blocks, zeros and erased flash most often; now and then at the very start,
  // before the first image record has set a block length.
  for (std::size_t runs = rng.below(6); runs > 0; --runs) {
    const std::uint8_t value = rng.chance(40) ? 0x00 : rng.chance(60) ? 0xFF : rng.byte();
    const std::size_t first = rng.chance(25) ? 0 : rng.below(blocks);
    set(first * kBlockBytes, (1 + rng.below(8)) * kBlockBytes, value);
  }
  // Erased flash that keeps to no block boundary. What follows it may, read across the
  // byte grid, form the FSK sync pattern: the run's ones, then 0x7F and a marker shifted by
  // 1 to 7 bits, the way a real image's padding can.
  for (std::size_t runs = rng.below(4); runs > 0; --runs) {
    const std::size_t from = rng.below(size), count = 2 + rng.below(3000);
    set(from, count, 0xFF);
    if (from + count + 3 > size || !rng.chance(50)) continue;
    std::vector<int> bits(1 + rng.below(7), 1);
    for (int byte : {kFskFrameStart, rng.chance(50) ? kDataMarker : kFillMarker})
      for (int bit = 0; bit < 8; ++bit) bits.push_back((byte >> bit) & 1);
    while (bits.size() % 8 != 0) bits.push_back(static_cast<int>(rng.below(2)));
    for (std::size_t i = 0; i < bits.size(); i += 8) {
      int byte = 0;
      for (int bit = 0; bit < 8; ++bit) byte |= bits[i + bit] << bit;
      image[from + count + i / 8] = static_cast<std::uint8_t>(byte);
    }
  }
  // Blocks whose data begins like a frame start.
  for (std::size_t n = rng.below(3); n > 0; --n) {
    const std::size_t at = rng.below(blocks) * kBlockBytes;
    if (at + 2 > size) continue;
    image[at] = kFskFrameStart;
    image[at + 1] = rng.chance(50) ? kDataMarker : kFillMarker;
  }
  if (rng.chance(30)) set(size - 1 - rng.below(600), kFskMaxImageBytes, 0x00);  // a zero tail
  return image;
}

bool is_fill_block(const Bytes& image, std::size_t block) {
  const std::size_t from = block * kBlockBytes;
  if (from + kBlockBytes > image.size()) return false;
  for (std::size_t i = from; i < from + kBlockBytes; ++i)
    if (image[i] != image[from]) return false;
  return true;
}

std::string format(const char* fmt, unsigned a, unsigned b, unsigned c) {
  char text[96];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}

// A damaged WAV file and what decoding it must give.
struct Damage {
  std::size_t block = 0;  // the image block damaged, counted from 0
  Bytes image;            // the image file the decoder must rebuild
  std::string report;     // the lines it must add to a clean decoding's
};

// Silences one or two data cycles on both channels: each then reads as the value 0, six zero
// bits. Cycles 4 to 330 of a block's 350 carry image bytes only, well away from its start
// pattern, its marker and its ECC and CRC; two cycles are 12 bits, which the CRC always sees.
bool damage_qam(Bytes& wav, const Bytes& padded, Random& rng, Damage& d) {
  std::vector<std::size_t> starts;  // the first cycle of each block
  std::size_t cycle = kQamOpeningGapCycles + kQamHeaderBlockCycles + kQamHeaderGapCycles;
  std::vector<std::size_t> data_blocks;
  for (std::size_t b = 0; b < padded.size() / kBlockBytes; ++b) {
    starts.push_back(cycle);
    const bool fill = is_fill_block(padded, b);
    if (!fill) data_blocks.push_back(b);
    cycle += (fill ? kQamFillBlockCycles : kQamDataBlockCycles) + kQamBlockGapCycles;
  }
  if (data_blocks.empty()) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    d.block = data_blocks[rng.below(data_blocks.size())];
    // The block's bits as the data cycles carry them: the marker, then its bytes.
    Bytes stream = {kDataMarker};
    stream.insert(stream.end(), padded.begin() + d.block * kBlockBytes,
                  padded.begin() + (d.block + 1) * kBlockBytes);
    const std::size_t first = 4 + rng.below(327), count = 1 + rng.below(2);
    bool changes = false;
    for (std::size_t bit = kQamBitsPerCycle * first; bit < kQamBitsPerCycle * (first + count);
         ++bit) {
      changes |= ((stream[bit / 8] >> (bit % 8)) & 1) != 0;
      stream[bit / 8] = static_cast<std::uint8_t>(stream[bit / 8] & ~(1 << (bit % 8)));
    }
    if (!changes) continue;
    constexpr std::size_t kCycleBytes = kQamCycleFrames * 2 * kBytesPerSample;
    const std::size_t from = (starts[d.block] + kQamBlockHeadCycles + first) * kCycleBytes;
    std::fill(wav.begin() + kWavHeaderBytes + from,
              wav.begin() + kWavHeaderBytes + from + count * kCycleBytes, 0);
    const std::uint8_t* before = padded.data() + d.block * kBlockBytes;
    d.image = padded;
    std::copy(stream.begin() + 1, stream.end(), d.image.begin() + d.block * kBlockBytes);
    d.report =
        format("Bad CRC %04x != %04x in block 0x%x\n", MurlFunc_CRC16_nrm(before, kBlockBytes),
               MurlFunc_CRC16_nrm(stream.data() + kMarkerBytes, kBlockBytes), d.block + 1);
    return true;
  }
  return false;
}

std::uint8_t sum_of(const Bytes& bytes, std::size_t from, std::size_t count) {
  std::uint8_t sum = 0;
  for (std::size_t i = from; i < from + count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return sum;
}

// Swaps the waveforms of two neighbouring unequal bits of one data byte: the sample count and
// the bit count stay, one byte changes, and its sum check fails. A short last block is left
// alone, since its frame ends on its sum; so is any change that would form a frame start.
bool damage_fsk(Bytes& wav, const Bytes& image, Random& rng, Damage& d) {
  const std::vector<std::int16_t> samples = test::wav_samples(wav);
  const test::FskLine line = test::read_fsk_line(samples);
  if (!line.exact) return false;
  std::vector<std::size_t> frames;  // the line index of each block's frame start
  std::vector<std::size_t> data_blocks;
  std::size_t at = kFskLeadInIdleBytes + kFskHeaderLineBytes + kFskHeaderIdleBytes;
  const std::size_t blocks = (image.size() + kBlockBytes - 1) / kBlockBytes;
  for (std::size_t b = 0; b < blocks; ++b) {
    frames.push_back(at);
    const std::size_t length = std::min<std::size_t>(kBlockBytes, image.size() - b * kBlockBytes);
    const bool fill = is_fill_block(image, b);
    if (!fill && length == kBlockBytes) data_blocks.push_back(b);
    at += (fill ? kFskFillLineBytes : length + kFskTrailerFrameOverheadBytes) + kFskBlockIdleBytes;
  }
  if (data_blocks.empty()) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    d.block = data_blocks[rng.below(data_blocks.size())];
    const std::size_t offset = d.block * kBlockBytes + 2 + rng.below(kBlockBytes - 4);
    // Its line index, past the frame start and the marker.
    const std::size_t p =
        frames[d.block] + kFskFrameStartBytes + kMarkerBytes + offset % kBlockBytes;
    if (line.bytes.at(frames[d.block]) != kFskFrameStart || line.bytes.at(p) != image[offset])
      return false;  // the layout above is wrong
    const int value = image[offset];
    std::vector<int> pairs;
    for (int bit = 0; bit < 7; ++bit)
      if (((value >> bit) & 1) != ((value >> (bit + 1)) & 1)) pairs.push_back(bit);
    if (pairs.empty()) continue;
    const int bit = pairs[rng.below(pairs.size())];
    const auto damaged = static_cast<std::uint8_t>(value ^ (3 << bit));
    Bytes near(line.bytes.begin() + static_cast<std::ptrdiff_t>(p - 3),
               line.bytes.begin() + static_cast<std::ptrdiff_t>(p + 4));
    near[3] = damaged;
    bool forms_start = false;
    for (std::size_t w = 0; w + 4 <= near.size(); ++w)
      forms_start |= near[w] == kFskIdle && near[w + 1] == kFskIdle &&
                     near[w + 2] == kFskFrameStart &&
                     (near[w + 3] == kDataMarker || near[w + 3] == kFillMarker);
    if (forms_start) continue;

    std::size_t sample = 0;
    for (std::size_t i = 0; i < p; ++i) sample += fsk_byte_samples(line.bytes[i]);
    for (int i = 0; i < bit; ++i) sample += ((value >> i) & 1) ? kFskBit1Samples : kFskBit0Samples;
    // The two bits swap places: the later waveform first.
    std::vector<std::int16_t> swapped;
    for (int i : {bit + 1, bit}) {
      if ((value >> i) & 1) {
        swapped.insert(swapped.end(), bit1_table.begin(), bit1_table.end());
      } else {
        swapped.insert(swapped.end(), bit0_table.begin(), bit0_table.end());
      }
    }
    for (std::size_t i = 0; i < swapped.size(); ++i)
      put_le16(wav.data() + kWavHeaderBytes + kBytesPerSample * (sample + i),
               static_cast<std::uint16_t>(swapped[i]));

    d.image = image;
    d.image[offset] = damaged;
    const std::size_t block_from = d.block * kBlockBytes;
    d.report =
        format("Bad sum %02x != %02x in block 0x%x\n", sum_of(image, block_from, kBlockBytes),
               sum_of(d.image, block_from, kBlockBytes), d.block + 1);
    // The CRC table then finds the kilobyte changed, if the image holds it whole.
    const std::size_t unit = offset / kCrcUnitBytes * kCrcUnitBytes;
    if (unit + kCrcUnitBytes <= image.size())
      d.report += format("Bad CRC %04x != %04x at address %04x\n",
                         MurlFunc_CRC16_rev(image.data() + unit, kCrcUnitBytes),
                         MurlFunc_CRC16_rev(d.image.data() + unit, kCrcUnitBytes),
                         static_cast<unsigned>(unit));
    return true;
  }
  return false;
}

struct Model {
  const char* name;
  bool qam;
};

void PrintTo(const Model& model, std::ostream* out) { *out << model.name; }

class RoundTripProperty : public testing::TestWithParam<Model> {};

TEST_P(RoundTripProperty, RandomImagesComeBackAndOneDamagedBlockIsReportedInPlace) {
  const Model& model = GetParam();
  for (const std::uint64_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVIK_PROPERTY_SEED=" + std::to_string(seed) +
                 " replays it)");
    Random rng(seed, static_cast<std::uint64_t>(model.name[0]) << 8 | model.name[1]);
    const Bytes image = random_image(rng);
    SCOPED_TRACE(std::to_string(image.size()) + " bytes");
    Bytes expected = image;
    if (model.qam) expected.resize((image.size() + kBlockBytes - 1) / kBlockBytes * kBlockBytes);

    const test::TempDir encoding, decoding;
    test::write_file(encoding / "fw.bin", image);
    const RunResult encoded = test::run_encoder({"-n", model.name, "fw.bin"}, encoding.path());
    ASSERT_EQ(encoded.exit_status, 0) << encoded.out;
    fs::rename(encoding / "fw.wav", decoding / "rec.wav");
    const RunResult clean = test::run_decoder({"rec.wav"}, decoding.path());
    EXPECT_EQ(clean.exit_status, 0);
    EXPECT_EQ(clean.out.find("Bad"), std::string::npos) << clean.out;
    const std::vector<std::string> lines = test::lines_of(clean.out);
    ASSERT_EQ(lines.size(), 3u) << clean.out;
    EXPECT_EQ(lines[2].rfind("Device ", 0), 0u) << "the header record is found";
    EXPECT_EQ(test::first_difference(test::read_file(decoding / "rec.bin"), expected), "");

    Bytes wav = test::read_file(decoding / "rec.wav");
    for (const std::string& name : test::list_tree(decoding.path())) fs::remove(decoding / name);
    Damage damage;
    const bool damaged =
        model.qam ? damage_qam(wav, expected, rng, damage) : damage_fsk(wav, image, rng, damage);
    ASSERT_TRUE(damaged) << "no data block to damage, or the line is not laid out as expected";
    SCOPED_TRACE("damaged block " + std::to_string(damage.block));
    test::write_file(decoding / "rec.wav", wav);
    wav.clear();
    const RunResult r = test::run_decoder({"rec.wav"}, decoding.path());
    EXPECT_EQ(r.exit_status, 1);
    // FSK: the block's bad sum, then the CRC table's report for its kilobyte if that is
    // whole. QAM: the block's bad CRC alone, as its line carries no CRC table.
    EXPECT_EQ(r.out, clean.out + damage.report);
    EXPECT_EQ(test::first_difference(test::read_file(decoding / "rec.bin"), damage.image), "")
        << "every other block in place";
  }
}

INSTANTIATE_TEST_SUITE_P(AllModels, RoundTripProperty,
                         testing::Values(Model{"Pello", true}, Model{"Zuvo", true},
                                         Model{"Trell", true}, Model{"Mosk", true},
                                         Model{"Fenwa", false}, Model{"Durn", false},
                                         Model{"Kadrel", false}, Model{"Ollis", false}),
                         [](const testing::TestParamInfo<Model>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tavik
