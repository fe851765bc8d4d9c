// tavik_fw_decode on recordings that lost part of their signal: a drop-out, a recording that
// stops early, a lost block, a damaged fill frame. Every loss of image data must be reported
// and fail the run, the blocks after a damaged one keep their addresses, and a clean file
// prints exactly its header lines. The fixtures edit the encoder's own WAV files where the
// line layout puts each frame: QAM in cycles of 8 stereo frames, FSK in line bytes whose
// bits take 10 or 20 samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "signal/checksums.h"
#include "signal/fsk_bits.h"
#include "signal/wav_format.h"
#include "tests/decoder_support.h"
#include "tests/fsk_line.h"
#include "tests/program_runs.h"
#include "tests/test_support.h"

namespace tavik {
namespace {

using test::Bytes;
using test::channels_line;
using test::kDecoderBanner;

constexpr std::size_t kBlockBytes = 256;
constexpr std::size_t kImageBytes = 20000;  // 78 whole blocks and 32 bytes
constexpr std::size_t kPaddedBytes = 79 * kBlockBytes;

// QAM line, in cycles.
constexpr std::size_t kFirstBlockCycle = 10000 + 2 + 47 + 8000;  // opening gap, header, its gap
constexpr std::size_t kDataBlockCycles = 2 + 350, kFillBlockCycles = 2 + 4, kBlockGapCycles = 35;
constexpr std::size_t kCycleFrames = 8;
// FSK line, in bytes.
constexpr std::size_t kHeaderFrameByte = 1250;  // after the lead-in
constexpr std::size_t kFirstBlockByte = kHeaderFrameByte + 35 + 500;
constexpr std::size_t kDataFrameBytes = 262, kFillFrameBytes = 4, kBlockIdleBytes = 43;

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string device_line(std::uint32_t id, int major, int minor, std::size_t size) {
  return printed("Device 0x%x Version %d.%02d Block 0 Size 0x%zx\n", id, major, minor, size);
}
constexpr std::uint32_t kTrellId = 0xFF004333, kKadrelId = 0xFF004332;
const std::string kTrellLine = device_line(kTrellId, 0, 0, kImageBytes);
const std::string kKadrelLine = device_line(kKadrelId, 0, 0, kImageBytes);

std::string short_image(std::size_t rebuilt) {
  return printed("Short image: %zu of %zu bytes\n", rebuilt, kImageBytes);
}

Bytes first(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}
Bytes without_block(Bytes image, std::size_t block) {
  const auto from = image.begin() + static_cast<std::ptrdiff_t>(block * kBlockBytes);
  image.erase(from, from + kBlockBytes);
  return image;
}

bool is_fill_block(const Bytes& image, std::size_t block) {
  const auto from = image.begin() + static_cast<std::ptrdiff_t>(block * kBlockBytes);
  return (block + 1) * kBlockBytes <= image.size() &&
         std::all_of(from, from + kBlockBytes, [&](std::uint8_t b) { return b == *from; });
}

// A recording that stops after frame_count frames: its header says so.
Bytes stopped(const Bytes& wav, std::size_t frame_count) {
  const std::uint32_t channels = test::wav_header_of(wav).channel_count;
  const std::vector<std::int16_t> samples = test::wav_samples(wav);
  return test::make_wav(channels, std::span(samples).first(frame_count * channels));
}
// The file cut after frame_count frames and one byte: its header still announces them all.
Bytes cut_file(const Bytes& wav, std::size_t frame_count) {
  const std::uint32_t channels = test::wav_header_of(wav).channel_count;
  return first(wav, kWavHeaderBytes + frame_count * channels * kBytesPerSample + 1);
}
std::string short_chunk(const Bytes& cut) {
  const WavHeaderFields f = test::wav_header_of(cut);
  return printed("Short data chunk: %zu of %u frames\n",
                 (cut.size() - kWavHeaderBytes) / f.block_align, f.data_size / f.block_align);
}

// The QAM line of a padded image: the first cycle of each block, then that of the closing gap.
std::vector<std::size_t> qam_block_cycles(const Bytes& padded) {
  std::vector<std::size_t> cycles;
  std::size_t at = kFirstBlockCycle;
  for (std::size_t b = 0; b * kBlockBytes < padded.size(); ++b) {
    cycles.push_back(at);
    at += (is_fill_block(padded, b) ? kFillBlockCycles : kDataBlockCycles) + kBlockGapCycles;
  }
  cycles.push_back(at - kBlockGapCycles);
  return cycles;
}

// Silences count cycles on both channels: each reads as the value 0.
Bytes silenced(Bytes wav, std::size_t cycle, std::size_t count) {
  const std::size_t cycle_bytes = kCycleFrames * 2 * kBytesPerSample;
  std::fill_n(wav.begin() + static_cast<std::ptrdiff_t>(kWavHeaderBytes + cycle * cycle_bytes),
              count * cycle_bytes, 0);
  return wav;
}

// The record of a QAM data block: marker, data, ECC, CRC.
Bytes qam_record(const Bytes& padded, std::size_t block) {
  const std::uint8_t* data = padded.data() + block * kBlockBytes;
  const std::uint32_t ecc = MurlFunc_CalculateEcc(data, kBlockBytes);
  const std::uint16_t crc = MurlFunc_CRC16_nrm(data, kBlockBytes);
  Bytes record = {0xA9};
  record.insert(record.end(), data, data + kBlockBytes);
  for (int k = 0; k < 3; ++k) record.push_back(static_cast<std::uint8_t>(ecc >> (8 * k)));
  record.insert(record.end(),
                {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)});
  return record;
}

// The FSK line of an encoder's WAV file, and the line index of each block's frame start,
// then that of the CRC table frame.
struct FskLine {
  Bytes bytes;
  std::vector<std::size_t> frames;
};

FskLine fsk_line(const Bytes& wav, const Bytes& image) {
  const test::FskLine read = test::read_fsk_line(test::wav_samples(wav));
  FskLine line{read.bytes, {}};
  std::size_t at = kFirstBlockByte;
  for (std::size_t b = 0; b * kBlockBytes < image.size(); ++b) {
    line.frames.push_back(at);
    const std::size_t length = std::min(kBlockBytes, image.size() - b * kBlockBytes);
    at += (is_fill_block(image, b) ? kFillFrameBytes : length + 6) + kBlockIdleBytes;
  }
  line.frames.push_back(at);
  return line;
}

// Samples of the line before byte index, and of the first bit_count bits of that byte.
std::size_t fsk_samples_before(const Bytes& line, std::size_t index, int bit_count = 0) {
  std::size_t samples = 0;
  for (std::size_t i = 0; i < index; ++i) samples += fsk_byte_samples(line[i]);
  for (int bit = 0; bit < bit_count; ++bit)
    samples += (line[index] >> bit & 1) != 0 ? kFskBit1Samples : kFskBit0Samples;
  return samples;
}

Bytes fsk_wav(const Bytes& line) { return test::make_wav(1, test::fsk_samples(line, false)); }

Bytes replaced(Bytes bytes, std::size_t index, std::uint8_t value) {
  bytes[index] = value;
  return bytes;
}
Bytes erased(Bytes bytes, std::size_t index) {
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(index));
  return bytes;
}
Bytes inserted(Bytes bytes, std::size_t index, std::uint8_t value) {
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(index), value);
  return bytes;
}

struct DamageCase {
  const char* name;
  Bytes wav;
  std::string lines;  // after the "Channels" line
  Bytes bin;
  int status = 1;
};

void expect_decoded(const DamageCase& c) {
  SCOPED_TRACE(c.name);
  const test::Decoded d = test::decode_wav(c.wav);
  EXPECT_EQ(d.run.out, kDecoderBanner + channels_line(c.wav) + c.lines);
  EXPECT_EQ(d.run.exit_status, c.status);
  EXPECT_EQ(test::first_difference(d.bin, c.bin), "");
}

const Bytes& image() {
  static const Bytes image = test::base_image(kImageBytes);
  return image;
}
const Bytes& padded() {
  static const Bytes padded = [] {
    Bytes p = image();
    p.resize(kPaddedBytes, 0);
    return p;
  }();
  return padded;
}
const Bytes& trell_wav() {
  static const Bytes wav = test::encoded_wav(image(), "Trell");
  return wav;
}
const Bytes& kadrel_wav() {
  static const Bytes wav = test::encoded_wav(image(), "Kadrel");
  return wav;
}

// About 70 ms of zeros from frame 210 000 on: block 21 never meets the end rule, every later
// frame joins its record until the frame buffer is full, and the reading ends there.
TEST(DecoderDamage, QamDropOutReportsTheGrownRecordAndTheShortImage) {
  Bytes wav = trell_wav();
  std::fill_n(wav.begin() + kWavHeaderBytes + 4 * 210000, 12000, 0);
  const std::vector<std::size_t> cycles = qam_block_cycles(padded());
  ASSERT_LT(cycles[21], 210000 / kCycleFrames);
  ASSERT_GT((210000 + 3000) / kCycleFrames, cycles[22] + 2) << "the zeros reach into block 22";
  expect_decoded({"drop-out", wav,
                  kTrellLine + "Block 0x16 too long: 1030 bytes\n" + short_image(21 * 256),
                  first(image(), 21 * 256)});
}

// The recording stops in or after block 9, or before any block: record 10 is the last.
TEST(DecoderDamage, QamRecordingThatStopsEarly) {
  const std::vector<std::size_t> cycles = qam_block_cycles(padded());
  const std::size_t block = 9, data = cycles[block] + 2, gap = cycles[block] + kDataBlockCycles,
                    next = cycles[block + 1], closing = cycles.back();
  const Bytes& wav = trell_wav();
  const Bytes ten_blocks = first(padded(), 10 * kBlockBytes);
  const std::string ends_early = kTrellLine + "Signal ends early\n" + short_image(2560);

  // Inside block 9, after 100 of its 350 data cycles: 75 bytes of its record, the rest of the
  // frame buffer still holding record 9, which the CRC covers and the image gets.
  Bytes inside = first(qam_record(padded(), block), 75);
  const Bytes before = qam_record(padded(), block - 1);
  inside.insert(inside.end(), before.begin() + 75, before.end());
  const unsigned stored = inside[73] | inside[74] << 8;
  const unsigned computed = MurlFunc_CRC16_nrm(inside.data() + 1, kBlockBytes);
  ASSERT_NE(stored, computed);
  const std::string inside_lines =
      kTrellLine + printed("Bad CRC %04x != %04x in block 0xa\n", stored, computed) +
      "Signal ends early\n" + short_image(2560);
  Bytes inside_bin = first(padded(), block * kBlockBytes);
  inside_bin.insert(inside_bin.end(), inside.begin() + 1, inside.begin() + 1 + kBlockBytes);

  // Ten gap values after block 9 are too few for a run: they join its record, six bits each
  // after the four spare bits of its last data cycle, and the block length grows to 264.
  std::vector<std::uint8_t> bits = test::bits_of(qam_record(padded(), block));
  bits.insert(bits.end(), 4, 0);
  for (int value = 0; value < 10; ++value) bits.insert(bits.end(), {1, 0, 0, 1, 0, 0});
  const Bytes grown = test::pack_bits(bits);
  ASSERT_EQ(grown.size(), 270u);
  const std::string grown_lines =
      kTrellLine +
      printed("Bad CRC %04x != %04x in block 0xa\n", grown[268] | grown[269] << 8,
              MurlFunc_CRC16_nrm(grown.data() + 1, kBlockBytes)) +
      "Signal ends early\n" + short_image(2304 + 264);
  Bytes grown_bin = first(padded(), block * kBlockBytes);
  grown_bin.insert(grown_bin.end(), grown.begin() + 1, grown.begin() + 1 + 264);

  const Bytes v_wav = test::encoded_wav(image(), "Trell", {"-v", "1.00"});
  const Bytes file_cut = cut_file(wav, (data + 100) * kCycleFrames);
  const DamageCase cases[] = {
      {"inside a block", stopped(wav, (data + 100) * kCycleFrames), inside_lines, inside_bin},
      {"file cut inside a block", file_cut, short_chunk(file_cut) + inside_lines, inside_bin},
      {"right after a block", stopped(wav, gap * kCycleFrames), ends_early, ten_blocks},
      {"10 values into the gap", stopped(wav, (gap + 10) * kCycleFrames), grown_lines, grown_bin},
      {"30 values into the gap", stopped(wav, (gap + 30) * kCycleFrames), ends_early, ten_blocks},
      {"after the whole gap of 35", stopped(wav, next * kCycleFrames), ends_early, ten_blocks},
      {"inside a start mark", stopped(wav, next * kCycleFrames + 4), ends_early, ten_blocks},
      {"after the start mark", stopped(wav, (next + 1) * kCycleFrames), ends_early, ten_blocks},
      {"after the channel info", stopped(wav, (next + 2) * kCycleFrames), ends_early, ten_blocks},
      {"in the header gap, no block",
       stopped(wav, (kFirstBlockCycle - 3000) * kCycleFrames),
       kTrellLine + "Signal ends early\n" + short_image(0),
       {}},
      // The closing gap: 35 values are as short as a gap between blocks, 36 are enough.
      {"35 values into the closing gap", stopped(wav, (closing + 35) * kCycleFrames),
       kTrellLine + "Signal ends early\n", padded()},
      {"36 values into the closing gap", stopped(wav, (closing + 36) * kCycleFrames), kTrellLine,
       padded(), 0},
      // A header without a size announces nothing to fall short of.
      {"version given, right after a block", stopped(v_wav, gap * kCycleFrames),
       device_line(kTrellId, 1, 0, 0) + "Signal ends early\n", ten_blocks},
  };
  for (const DamageCase& c : cases) expect_decoded(c);
}

// Block 9's start mark silenced: its values arrive while record 9 is closed, so the block is
// lost and every later one moves up; no frame is left open.
TEST(DecoderDamage, QamLostBlockReportsTheShortImage) {
  const std::vector<std::size_t> cycles = qam_block_cycles(padded());
  expect_decoded({"QAM lost block", silenced(trell_wav(), cycles[9], 1),
                  kTrellLine + short_image(kPaddedBytes - kBlockBytes),
                  without_block(padded(), 9)});
}

TEST(DecoderDamage, FskRecordingThatStopsEarly) {
  const FskLine line = fsk_line(kadrel_wav(), image());
  ASSERT_EQ(fsk_wav(line.bytes), kadrel_wav()) << "the line bytes give the encoder's signal";
  for (std::size_t frame : line.frames) ASSERT_EQ(line.bytes.at(frame), 0x7F);
  const std::size_t block = 9, gap = line.frames[block] + kDataFrameBytes,
                    table = line.frames.back() + 2;
  const Bytes& wav = kadrel_wav();
  const auto stop = [&](std::size_t index, int bit_count = 0) {
    return stopped(wav, fsk_samples_before(line.bytes, index, bit_count));
  };
  const Bytes ten_blocks = first(image(), 10 * kBlockBytes);

  // Three bytes into block 9: its piece is a final record without trailer, so it is taken as
  // the CRC table; its one entry is compared with the first kilobyte.
  const std::uint8_t* piece = image().data() + block * kBlockBytes;
  const unsigned entry = piece[0] | piece[1] << 8;
  const unsigned kilobyte = MurlFunc_CRC16_rev(image().data(), 1024);
  ASSERT_NE(entry, kilobyte);

  // The header's sum damaged too: its size still counts.
  const std::size_t sum_at = kHeaderFrameByte + 34;
  const Bytes bad_sum =
      replaced(line.bytes, sum_at, static_cast<std::uint8_t>(line.bytes[sum_at] + 1));

  // The version changes the header's bytes and so the samples before every block.
  const Bytes v_wav = test::encoded_wav(image(), "Kadrel", {"-v", "3.14"});
  const FskLine v_line = fsk_line(v_wav, image());
  const Bytes file_cut = cut_file(wav, fsk_samples_before(line.bytes, gap + 30));
  const DamageCase cases[] = {
      {"in the gap after a block", stop(gap + 30),
       kKadrelLine + "No CRC table found\n" + short_image(2560), ten_blocks},
      {"file cut in the gap after a block", file_cut,
       short_chunk(file_cut) + kKadrelLine + "No CRC table found\n" + short_image(2560),
       ten_blocks},
      {"inside a block", stop(line.frames[block] + 2 + 3, 3),
       kKadrelLine + printed("Bad CRC %04x != %04x at address 0000\n", entry, kilobyte) +
           "Short CRC table: 1 of 2 entries\n" + short_image(2304),
       first(image(), 2304)},
      {"after the last block", stop(line.frames.back() - 13), kKadrelLine + "No CRC table found\n",
       image()},
      {"before the first table byte", stop(table, 3),
       kKadrelLine + "Short CRC table: 0 of 19 entries\n", image()},
      // 15 table bytes hold 7 whole entries.
      {"inside the table", stop(table + 15, 3), kKadrelLine + "Short CRC table: 7 of 19 entries\n",
       image()},
      {"version given, in the gap after a block",
       stopped(v_wav, fsk_samples_before(v_line.bytes, gap + 30)),
       device_line(kKadrelId, 3, 14, 0) + "No CRC table found\n", ten_blocks},
      {"bad header sum, in the gap after a block",
       stopped(fsk_wav(bad_sum), fsk_samples_before(bad_sum, gap + 30)),
       kKadrelLine +
           printed("Bad sum %02x != %02x in header\n", bad_sum[sum_at], line.bytes[sum_at]) +
           "No CRC table found\n" + short_image(2560),
       ten_blocks},
      // Without a header record only that is reported.
      {"inside the header", stop(kHeaderFrameByte + 10), "No header record found\n", {}},
  };
  for (const DamageCase& c : cases) expect_decoded(c);
}

// Block 9's frame start turned into an idle byte: the block is lost, every later one moves up,
// and the CRC table finds each kilobyte from the lost block on.
TEST(DecoderDamage, FskLostBlockReportsItsKilobytesAndTheShortImage) {
  const FskLine line = fsk_line(kadrel_wav(), image());
  const Bytes bin = without_block(image(), 9);
  std::string lines = kKadrelLine;
  for (std::size_t address = 0; address + 1024 <= bin.size(); address += 1024) {
    const unsigned entry = MurlFunc_CRC16_rev(image().data() + address, 1024);
    const unsigned computed = MurlFunc_CRC16_rev(bin.data() + address, 1024);
    if (entry != computed)
      lines += printed("Bad CRC %04x != %04x at address %04zx\n", entry, computed, address);
  }
  ASSERT_NE(lines, kKadrelLine);
  expect_decoded({"FSK lost block", fsk_wav(replaced(line.bytes, line.frames[9], 0xFF)),
                  lines + short_image(kImageBytes - kBlockBytes), bin});
}

// Fill blocks at block 0 (before any image record) and block 5.
const Bytes& fill_image() {
  static const Bytes image = [] {
    Bytes i = test::base_image(kImageBytes);
    std::fill_n(i.begin(), kBlockBytes, 0x00);
    std::fill_n(i.begin() + 5 * kBlockBytes, kBlockBytes, 0x5A);
    return i;
  }();
  return image;
}

// A fill record that fails its check is reported and still written as 256 bytes of its value,
// so every later block keeps its address.
TEST(DecoderDamage, BadFillBlockIsReportedAndKeepsItsPlace) {
  Bytes fill_padded = fill_image();
  fill_padded.resize(kPaddedBytes, 0);
  const Bytes qam = test::encoded_wav(fill_image(), "Trell");
  const std::vector<std::size_t> cycles = qam_block_cycles(fill_padded);
  ASSERT_EQ(cycles[1] - cycles[0], kFillBlockCycles + kBlockGapCycles);
  ASSERT_EQ(cycles[6] - cycles[5], kFillBlockCycles + kBlockGapCycles);
  // Its four data cycles carry 0x4E, the value and the complement, six bits each: the fourth
  // holds the complement's bits 2 to 7, the third the value's bits 4 to 7.
  Bytes value_damaged = fill_padded;
  std::fill_n(value_damaged.begin() + 5 * kBlockBytes, kBlockBytes, 0x0A);

  const Bytes fsk = test::encoded_wav(fill_image(), "Kadrel");
  const FskLine line = fsk_line(fsk, fill_image());
  const std::size_t fill5 = line.frames[5], fill0 = line.frames[0];
  const Bytes fill_frame = {0x7F, 0x4E, 0x5A, 0xA5};
  ASSERT_TRUE(std::equal(fill_frame.begin(), fill_frame.end(),
                         line.bytes.begin() + static_cast<std::ptrdiff_t>(fill5)));
  // A fill frame one byte long takes every later frame into its record.
  const Bytes lengthened = inserted(line.bytes, fill5 + 4, 0x00);
  // A recording that stops right after the fill marker leaves a record of that byte alone;
  // its value is then byte 1 of the record before, block 4's first.
  Bytes marker_only = first(fill_image(), 5 * kBlockBytes);
  marker_only.insert(marker_only.end(), kBlockBytes, fill_image()[4 * kBlockBytes]);

  const DamageCase cases[] = {
      {"QAM complement", silenced(qam, cycles[5] + 2 + 3, 1), kTrellLine + "Bad fill block 0x6\n",
       fill_padded},
      {"QAM value", silenced(qam, cycles[5] + 2 + 2, 1), kTrellLine + "Bad fill block 0x6\n",
       value_damaged},
      {"QAM first block, before any image record", silenced(qam, cycles[0] + 2 + 3, 1),
       kTrellLine + "Bad fill block 0x1\n", fill_padded},
      {"QAM stops after the marker", stopped(qam, (cycles[5] + 2 + 2) * kCycleFrames),
       kTrellLine + "Bad fill block 0x6\nSignal ends early\n" + short_image(1536), marker_only},
      {"FSK complement", fsk_wav(replaced(line.bytes, fill5 + 3, 0xA4)),
       kKadrelLine + "Bad fill block 0x6\n", fill_image()},
      // The idle byte after the value takes the complement's place.
      {"FSK complement missing", fsk_wav(erased(line.bytes, fill5 + 3)),
       kKadrelLine + "Bad fill block 0x6\n", fill_image()},
      {"FSK lengthened", fsk_wav(lengthened),
       kKadrelLine + "Block 0x6 too long: 1030 bytes\n" + short_image(5 * kBlockBytes),
       first(fill_image(), 5 * kBlockBytes)},
      {"FSK stops after the marker", stopped(fsk, fsk_samples_before(line.bytes, fill5 + 2, 3)),
       kKadrelLine + "Bad fill block 0x6\nNo CRC table found\n" + short_image(1536), marker_only},
      // For a fill of zeros that idle byte is the very complement: a good fill frame.
      {"FSK zeros, complement missing", fsk_wav(erased(line.bytes, fill0 + 3)), kKadrelLine,
       fill_image(), 0},
  };
  for (const DamageCase& c : cases) expect_decoded(c);
}

// An unknown marker ends the run at once: none of the end checks, no later file, and the
// outputs so far are kept. Block 9's first data cycle silenced leaves 0x80 as its marker.
TEST(DecoderDamage, UnknownMarkerEndsTheRunBeforeTheEndChecks) {
  const std::vector<std::size_t> cycles = qam_block_cycles(padded());
  const Bytes wav =
      stopped(silenced(trell_wav(), cycles[9] + 2, 1), (cycles[20] + 100) * kCycleFrames);
  const test::TempDir dir;
  test::write_file(dir / "rec.wav", wav);
  test::write_file(dir / "next.wav", trell_wav());
  const test::RunResult r = test::run_decoder({"rec.wav", "next.wav"}, dir.path());
  EXPECT_EQ(r.out, kDecoderBanner + channels_line(wav) + kTrellLine +
                       "Unknown block marker 80 at offset 900\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(test::list_tree(dir.path()),
            (std::vector<std::string>{"next.wav", "rec.bin", "rec.fw", "rec.txt", "rec.wav"}));
  EXPECT_EQ(test::first_difference(test::read_file(dir / "rec.bin"), first(image(), 9 * 256)), "");
  EXPECT_FALSE(test::read_file(dir / "rec.fw").empty());
  EXPECT_FALSE(test::read_file(dir / "rec.txt").empty());
}

// Clean files of both kinds print their header lines and nothing more.
TEST(DecoderDamage, CleanFilesPrintNoNewLine) {
  const struct {
    const char* device;
    std::uint32_t id;
    std::size_t size;
    std::vector<std::string> options;
    int major, minor;
  } kCases[] = {
      {"Pello", 0xFF0033B8, 16384, {}, 0, 0},
      {"Zuvo", 0xFF0033BA, 20000, {"-v", "2.07"}, 2, 7},
      {"Trell", kTrellId, 16385, {}, 0, 0},
      {"Mosk", 0xFF0033B9, 16400, {"-v", "1.5"}, 1, 5},
      {"Fenwa", 0xFF002FA8, 16384, {"-v", "9.99"}, 9, 99},
      {"Durn", 0xFF002FB2, 20000, {}, 0, 0},
      {"Kadrel", kKadrelId, 16385, {}, 0, 0},
      {"Ollis", 0xFF002FBC, 16400, {"-v", "0.01"}, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.size));
    const Bytes image = test::base_image(c.size);
    const Bytes wav = test::encoded_wav(image, c.device, c.options);
    const std::size_t size = c.options.empty() ? c.size : 0;
    Bytes bin = image;
    if (test::wav_header_of(wav).channel_count == 2)
      bin.resize((c.size + kBlockBytes - 1) / kBlockBytes * kBlockBytes, 0);
    expect_decoded({"as encoded", wav, device_line(c.id, c.major, c.minor, size), bin, 0});
    // Silence after the signal, as a recording that runs on.
    std::vector<std::int16_t> samples = test::wav_samples(wav);
    samples.resize(samples.size() + 44100 * test::wav_header_of(wav).channel_count, 0);
    const Bytes longer = test::make_wav(test::wav_header_of(wav).channel_count, samples);
    expect_decoded({"silence appended", longer, device_line(c.id, c.major, c.minor, size), bin, 0});
  }
}

}  // namespace
}  // namespace tavik
