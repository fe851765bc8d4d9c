// firmware_to_binary: records back into the image, with the header report, block checks,
// fill blocks and the FSK CRC table.
#include "decoder/reassembly.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "signal/checksums.h"
#include "tests/decoder_support.h"

namespace tavik {
namespace {

using test::base_image;
using test::Bytes;
using test::concat;

// The modulation argument: the WAV channel count of each line.
constexpr int kFsk = channel_count_of(LineKind::kFsk);
constexpr int kQam = channel_count_of(LineKind::kQam);

// Low byte first. A negative value goes out in two's complement, so -2 becomes FE FF.
void put16(Bytes& out, int v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// One record as the splitter writes it; length defaults to the payload's.
Bytes record(int sequence, int final_flag, const Bytes& payload,
             std::optional<int> length = std::nullopt) {
  // A record is three 16-bit words, sequence, final flag and length, then the payload. A length
  // given by the caller may disagree with the payload, which is how the tests make cut-short,
  // oversized and negative records.
  Bytes out;
  put16(out, sequence);
  put16(out, final_flag);
  put16(out, length.value_or(static_cast<int>(payload.size())));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The sum wraps modulo 256, with no carry added back in.
std::uint8_t sum8(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

// The 32 header bytes: 16 of magic text, the device at 16, the block at 20, 0xFF at 21, major and
// minor version at 22 and 23, the size at 24 and four zeros. Device and size are stored low byte
// first.
Bytes header_fields(std::uint32_t device, int block, int major, int minor, std::uint32_t size) {
  Bytes h = {'Z', 'I', 'R', 'N', ' ', 'S', 'Y', 'S', 'T', 'E', 'M', ' ', 'F', 'I', 'L', 'E'};
  for (int k = 0; k < 4; ++k) h.push_back(static_cast<std::uint8_t>(device >> (8 * k)));
  h.insert(h.end(), {static_cast<std::uint8_t>(block), 0xFF, static_cast<std::uint8_t>(major),
                     static_cast<std::uint8_t>(minor)});
  for (int k = 0; k < 4; ++k) h.push_back(static_cast<std::uint8_t>(size >> (8 * k)));
  h.insert(h.end(), 4, 0);
  return h;
}

// The sum covers the fields but not the marker, and the frame comes to 1 + 32 + 1 = 34 bytes. A
// sum_error of 1 makes the stored sum one too high.
Bytes fsk_header(const Bytes& fields, int sum_error = 0) {
  return concat({Bytes{0xA9}, fields, Bytes{static_cast<std::uint8_t>(sum8(fields) + sum_error)}});
}

Bytes crc_nrm_bytes(std::span<const std::uint8_t> covered) {
  const std::uint16_t crc =
      MurlFunc_CRC16_nrm(covered.data(), static_cast<std::int32_t>(covered.size()));
  return {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)};
}

Bytes qam_header(const Bytes& fields) {
  return concat({Bytes{0xA9}, fields, crc_nrm_bytes(fields)});
}

// FSK block frame: marker, data, trailer, sum.
Bytes fsk_block(const Bytes& data, int sum_error = 0) {
  // The sum leaves out the marker and the three trailer bytes. The frame is 5 bytes longer than
  // its data: 261 bytes for a block of 256.
  return concat({Bytes{0xA9}, data, Bytes{0x55, 0x55, 0x55},
                 Bytes{static_cast<std::uint8_t>(sum8(data) + sum_error)}});
}

// QAM block frame: marker, 256 data bytes, ECC (not examined), CRC of the data.
Bytes qam_block(const Bytes& data) {
  // 1 + 256 + 3 + 2 = 262 bytes; the CRC covers neither the marker nor the ECC.
  return concat({Bytes{0xA9}, data, Bytes{0x01, 0x02, 0x03}, crc_nrm_bytes(data)});
}

// The complement is worked out as an int, so the cast back to a byte is needed: 0x5A gives 0xA5.
Bytes fill(std::uint8_t value) { return {0x4E, value, static_cast<std::uint8_t>(~value)}; }

// The CRC table frame of the first entries kilobytes of image, entry k raised by error[k].
Bytes crc_table(const Bytes& image, std::size_t entries, std::vector<int> error = {}) {
  Bytes table = {0xA9};
  // Entries without a given error get 0, so {0, 7} spoils the second entry alone. The image must
  // hold at least entries * 1024 bytes.
  error.resize(entries, 0);
  for (std::size_t k = 0; k < entries; ++k)
    put16(table, MurlFunc_CRC16_rev(image.data() + 1024 * k, 1024) + error[k]);
  return table;
}

// The last size bytes of kilobyte index of the base image: block(0) is bytes 768 to 1023, block(1)
// is 1792 to 2047. Blocks of different index are thus not neighbours in the base image. The size
// must not exceed (index + 1) * 1024.
Bytes block(std::size_t index, std::size_t size = 256) {
  Bytes all = base_image((index + 1) * 1024);
  return Bytes(all.end() - static_cast<std::ptrdiff_t>(size), all.end());
}

struct Rebuilt {
  std::string out;
  Bytes image;
  ReassemblyResult result;
};

// Runs one record file through the reassembly by way of temporary files, which vanish when closed.
// The caller owns the buffers, so a test can hand the same ones to two runs and see what the first
// leaves behind.
Rebuilt rebuild(const Bytes& record_file, int modulation, DecoderBuffers& buffers,
                FrameLog* log = nullptr) {
  std::FILE* records = std::tmpfile();
  std::FILE* image = std::tmpfile();
  // An empty vector's data() may be null, which fwrite must not be given.
  if (!record_file.empty()) std::fwrite(record_file.data(), 1, record_file.size(), records);
  // Left at the end on purpose: the reassembly rewinds the records itself.
  Rebuilt r;
  // The capture spans the one call, so r.out holds what the reassembly itself printed.
  testing::internal::CaptureStdout();
  r.result = firmware_to_binary(records, image, modulation, buffers, log);
  r.out = testing::internal::GetCapturedStdout();
  // The image file stands at its end after the writing and has to be read from the start.
  std::rewind(image);
  std::uint8_t chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, image)) > 0;)
    r.image.insert(r.image.end(), chunk, chunk + n);
  std::fclose(records);
  std::fclose(image);
  return r;
}

// Fresh buffers for each run keep the cases of a table independent of their order.
Rebuilt rebuild(const Bytes& record_file, int modulation) {
  DecoderBuffers buffers;
  return rebuild(record_file, modulation, buffers);
}

struct RebuildCase {
  const char* name;
  int modulation;
  Bytes records;
  std::string out;
  Bytes image;
  bool check_failed = false;
};

// For runs that do not meet an unknown marker. The images are compared as a bool with a note of
// the first difference, so a mismatch does not print whole images.
void expect_rebuilt(const RebuildCase& c) {
  SCOPED_TRACE(c.name);
  const Rebuilt r = rebuild(c.records, c.modulation);
  EXPECT_EQ(r.out, c.out);
  EXPECT_TRUE(r.image == c.image) << test::first_difference(r.image, c.image);
  EXPECT_EQ(r.result.check_failed, c.check_failed);
  EXPECT_FALSE(r.result.unknown_marker);
}

// v in hex, digits wide, as the messages print it.
std::string hex(unsigned v, int digits) {
  char text[16];
  // The mask makes an expected value wrap as the stored one does: a sum of 0xFF raised by 1 is
  // printed as 00, not 100.
  std::snprintf(text, sizeof text, "%0*x", digits, v & (digits == 2 ? 0xFFu : 0xFFFFu));
  return text;
}

const Bytes kKadrel = header_fields(0xFF004332, 7, 1, 3, 0x4001);
const std::string kKadrelLine = "Device 0xff004332 Version 1.03 Block 7 Size 0x4001\n";

TEST(FirmwareToBinary, EmptyRecordFile) {
  for (int modulation : {kFsk, kQam}) {
    SCOPED_TRACE(modulation);
    const Rebuilt r = rebuild({}, modulation);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.image, Bytes{});
    EXPECT_FALSE(r.result.header_found);
    EXPECT_FALSE(r.result.check_failed);
  }
}

TEST(FirmwareToBinary, HeaderRecord) {
  const Bytes ollis = header_fields(0xFF002FBC, 0, 2, 7, 0);
  // The minor version is printed with two digits, so 2 and 7 give 2.07. A header whose sum is off
  // is still reported in full, ahead of the complaint. The final flag alone does not turn a header
  // into a CRC table.
  const RebuildCase cases[] = {
      {"FSK header", kFsk, record(0, 0, fsk_header(kKadrel)), kKadrelLine, {}},
      {"FSK header with a bad sum",
       kFsk,
       record(0, 0, fsk_header(ollis, 1)),
       "Device 0xff002fbc Version 2.07 Block 0 Size 0x0\nBad sum " + hex(sum8(ollis) + 1, 2) +
           " != " + hex(sum8(ollis), 2) + " in header\n",
       {},
       true},
      {"QAM header: no check of its CRC",
       kQam,
       record(0, 0, concat({Bytes{0xA9}, kKadrel, Bytes{0x00, 0x00}})),
       kKadrelLine,
       {}},
      {"header with the final flag is still the header",
       kFsk,
       record(0, 1, fsk_header(kKadrel)),
       kKadrelLine,
       {}},
  };
  for (const RebuildCase& c : cases) expect_rebuilt(c);
  EXPECT_TRUE(rebuild(record(0, 0, fsk_header(kKadrel)), kFsk).result.header_found);
}

TEST(FirmwareToBinary, FillRecords) {
  const Bytes b512 = base_image(512);
  const Bytes b1 = block(1);
  // In the frame the marker is at index 0, so 0xFA lands at index 2. The two-byte fill 4E 05 that
  // follows overwrites indices 0 and 1; the complement is then read from index 2, where 0xFA is
  // ~0x05, and the fill passes.
  const Bytes qam_first = concat({Bytes{0x00, 0xFA}, Bytes(b1.begin() + 2, b1.end())});
  // A fill is as long as the block length in force: 256 bytes at the start, 512 after a 512-byte
  // record, and still 256 after one of 10 bytes. Two-byte fills differ by line: FSK accepts the
  // value 0x00 alone, while QAM looks at the byte left over from before. Sequence -2 is widened
  // with its sign and printed as 0xfffffffe.
  const RebuildCase cases[] = {
      // A fill frame stands for a whole block even before the first image record.
      {"fill before any image record", kFsk, record(0, 0, fill(0x00)), "", Bytes(256, 0x00)},
      {"fill after a 512-byte record", kFsk,
       concat({record(0, 0, fsk_block(b512)), record(1, 0, fill(0x5A))}), "",
       concat({b512, Bytes(512, 0x5A)})},
      {"fill after a short record", kFsk,
       concat({record(0, 0, fsk_block(block(0, 10))), record(1, 0, fill(0x33))}), "",
       concat({block(0, 10), Bytes(256, 0x33)})},
      {"fill with the final flag", kQam, record(0, 1, fill(0xA5)), "", Bytes(256, 0xA5)},
      {"FSK two-byte fill of 0x00", kFsk, record(0, 0, Bytes{0x4E, 0x00}), "", Bytes(256, 0x00)},
      // A bad fill record is reported and still takes its block's place.
      {"FSK two-byte fill of another value", kFsk, record(3, 0, Bytes{0x4E, 0x05}),
       "Bad fill block 0x3\n", Bytes(256, 0x05), true},
      // A QAM two-byte fill compares with what fw holds from the record before.
      {"QAM two-byte fill against the stale byte", kQam,
       concat({record(0, 0, qam_block(qam_first)), record(1, 0, Bytes{0x4E, 0x05})}), "",
       concat({qam_first, Bytes(256, 0x05)})},
      {"bad complement", kFsk, record(0, 0, Bytes{0x4E, 0x12, 0x34}), "Bad fill block 0x0\n",
       Bytes(256, 0x12), true},
      {"four-byte fill", kQam, record(0, 0, Bytes{0x4E, 0x12, 0xED, 0x00}), "Bad fill block 0x0\n",
       Bytes(256, 0x12), true},
      {"bad fill after a 512-byte record", kFsk,
       concat({record(0, 0, fsk_block(b512)), record(-2, 0, Bytes{0x4E, 0x12, 0x34})}),
       "Bad fill block 0xfffffffe\n", concat({b512, Bytes(512, 0x12)}), true},
      // A one-byte fill takes its value from what fw holds from the record before.
      {"one-byte fill", kFsk, concat({record(0, 0, fill(0x21)), record(1, 0, Bytes{0x4E})}),
       "Bad fill block 0x1\n", concat({Bytes(256, 0x21), Bytes(256, 0x21)}), true},
  };
  for (const RebuildCase& c : cases) expect_rebuilt(c);
}

TEST(FirmwareToBinary, ImageRecords) {
  const Bytes b0 = block(0), b1 = block(1), b2 = block(2), b3 = block(3);
  const Bytes kilobyte = concat({b0, b1, b2, b3});
  Bytes b1_damaged = b1;
  b1_damaged[7] ^= 0x10;
  const Bytes two_kilobytes = concat({kilobyte, block(4), block(5), block(6), block(7)});
  const Bytes fsk_blocks_8 =
      concat({record(1, 0, fsk_block(b0)), record(2, 0, fsk_block(b1)), record(3, 0, fsk_block(b2)),
              record(4, 0, fsk_block(b3)), record(5, 0, fsk_block(block(4))),
              record(6, 0, fsk_block(block(5))), record(7, 0, fsk_block(block(6))),
              record(8, 0, fsk_block(block(7)))});
  // Each of these records is 6 bytes of header and a 261-byte frame, so four of them make up the
  // first kilobyte.
  const Bytes fsk_blocks_4(fsk_blocks_8.begin(), fsk_blocks_8.begin() + 4 * (6 + 261));
  const std::uint16_t bad_crc = MurlFunc_CRC16_nrm(b1_damaged.data(), 256);
  // The messages give the stored check value first and the computed one second. The stored one
  // belongs to the intact b1, the computed one to the damaged data that is written to the image.
  const std::uint16_t good_crc = MurlFunc_CRC16_nrm(b1.data(), 256);
  const std::uint16_t kb0 = MurlFunc_CRC16_rev(kilobyte.data(), 1024);
  const std::uint16_t kb1 = MurlFunc_CRC16_rev(two_kilobytes.data() + 1024, 1024);
  Bytes b1_damaged_frame = fsk_block(b1);
  // Index 8 of the frame is data byte 7, behind the marker, so the data equals b1_damaged while
  // the sum byte is still that of b1.
  b1_damaged_frame[8] ^= 0x10;
  const Bytes short10 = block(9, 10);
  // A 10-byte record without the trailer replaces the first 10 data bytes in the buffer. The write
  // covers 256 bytes, so bytes 10 to 255 are those of b0 from the record before.
  const Bytes stale_tail = concat({short10, Bytes(b0.begin() + 10, b0.end())});
  // A block of bytes 1 to 16 equal to the magic is an image record at any other length.
  const Bytes magic_block = concat({Bytes(kKadrel.begin(), kKadrel.begin() + 16), block(8, 240)});

  // The last two cases fix the border between header and block on the FSK line. 29 data bytes make
  // a frame of 34 bytes, the length of a header, yet the trailer makes it a block. At 35 bytes the
  // magic no longer makes a header, and 35 - 5 = 30 bytes are written. In the partial-kilobyte
  // case the image has 1280 bytes, so the second table entry has no whole kilobyte to answer for
  // and its error goes unreported.
  const RebuildCase cases[] = {
      {"FSK header and blocks", kFsk,
       concat({record(0, 0, fsk_header(kKadrel)), record(1, 0, fsk_block(b0)),
               record(2, 0, fsk_block(b1))}),
       kKadrelLine, concat({b0, b1})},
      // A block that fails its check keeps its place.
      {"FSK bad sum", kFsk,
       concat({record(1, 0, fsk_block(b0)), record(2, 0, b1_damaged_frame),
               record(3, 0, fsk_block(b2))}),
       "Bad sum " + hex(sum8(b1), 2) + " != " + hex(sum8(b1_damaged), 2) + " in block 0x2\n",
       concat({b0, b1_damaged, b2}), true},
      {"QAM bad CRC", kQam,
       concat({record(1, 0, qam_block(b0)),
               record(2, 0, concat({Bytes{0xA9}, b1_damaged, Bytes{1, 2, 3}, crc_nrm_bytes(b1)})),
               record(3, 0, qam_block(b2))}),
       "Bad CRC " + hex(good_crc, 4) + " != " + hex(bad_crc, 4) + " in block 0x2\n",
       concat({b0, b1_damaged, b2}), true},
      {"QAM bad CRC, sequence in hex", kQam,
       record(26, 0, concat({Bytes{0xA9}, b1_damaged, Bytes{1, 2, 3}, crc_nrm_bytes(b1)})),
       "Bad CRC " + hex(good_crc, 4) + " != " + hex(bad_crc, 4) + " in block 0x1a\n", b1_damaged,
       true},
      // A record with the trailer is summed and written over its own payload.
      {"FSK short block after full ones", kFsk,
       concat({record(1, 0, fsk_block(b0)), record(2, 0, fsk_block(short10))}), "",
       concat({b0, short10})},
      {"FSK short final block with the trailer is a block", kFsk,
       concat({record(1, 0, fsk_block(b0)), record(2, 1, fsk_block(short10))}), "",
       concat({b0, short10})},
      // Without the trailer a record is written over the block length, fw's stale bytes
      // included.
      {"FSK record without trailer", kFsk,
       concat({record(1, 0, fsk_block(b0)), record(2, 0, concat({Bytes{0xA9}, short10}))}), "",
       concat({b0, stale_tail})},
      {"FSK CRC table matches", kFsk, concat({fsk_blocks_4, record(5, 1, crc_table(kilobyte, 1))}),
       "", kilobyte},
      {"FSK CRC table entry differs", kFsk,
       concat({fsk_blocks_4, record(5, 1, crc_table(kilobyte, 1, {1}))}),
       "Bad CRC " + hex(kb0 + 1u, 4) + " != " + hex(kb0, 4) + " at address 0000\n", kilobyte, true},
      {"FSK CRC table, second kilobyte differs", kFsk,
       concat({fsk_blocks_8, record(9, 1, crc_table(two_kilobytes, 2, {0, 7}))}),
       "Bad CRC " + hex(kb1 + 7u, 4) + " != " + hex(kb1, 4) + " at address 0400\n", two_kilobytes,
       true},
      // Kilobytes without an entry are not checked.
      {"FSK CRC table shorter than the image", kFsk,
       concat({fsk_blocks_8, record(9, 1, crc_table(two_kilobytes, 1))}), "", two_kilobytes},
      {"FSK CRC table, last partial kilobyte", kFsk,
       concat({fsk_blocks_4, record(5, 0, fsk_block(block(4))),
               record(6, 1, crc_table(two_kilobytes, 2, {0, 1}))}),
       "", concat({kilobyte, block(4)})},
      // The QAM line has no CRC table: its final record is a block.
      {"QAM final block", kQam,
       concat({record(0, 0, qam_header(kKadrel)), record(1, 0, qam_block(b0)),
               record(2, 1, qam_block(b1))}),
       kKadrelLine, concat({b0, b1})},
      {"QAM one-byte record", kQam,
       concat({record(1, 0, qam_block(b0)), record(3, 0, Bytes{0xA9})}), "Short block 0x3\n", b0,
       true},
      {"FSK magic block of 261 bytes", kFsk, record(1, 0, fsk_block(magic_block)), "", magic_block},
      {"QAM magic block of 262 bytes", kQam, record(1, 0, qam_block(magic_block)), "", magic_block},
      {"FSK 34 bytes with the magic and a trailer", kFsk,
       record(1, 0, fsk_block(Bytes(magic_block.begin(), magic_block.begin() + 29))), "",
       Bytes(magic_block.begin(), magic_block.begin() + 29)},
      {"FSK 35 bytes with the magic", kFsk,
       record(1, 0, fsk_header(concat({kKadrel, Bytes{0x00}}))), "",
       Bytes(kKadrel.begin(), kKadrel.begin() + 30)},
  };
  for (const RebuildCase& c : cases) expect_rebuilt(c);
}

// With a log, each record's kind and whether a check of it failed are noted, in record order,
// and nothing printed or written changes.
TEST(FirmwareToBinary, LogNotesEachRecordsOutcome) {
  using Kind = FrameLog::Kind;
  const Bytes b0 = block(0), b1 = block(1), b2 = block(2), b3 = block(3);
  const Bytes kilobyte = concat({b0, b1, b2, b3});
  // The two fields of a log frame that are checked, with an equality so that whole lists can be
  // compared.
  struct Noted {
    Kind kind;
    bool bad;
    bool operator==(const Noted&) const = default;
  };
  struct LogCase {
    const char* name;
    int modulation;
    Bytes records;
    std::vector<Noted> noted;
  };
  // Fills and too-long records are noted as blocks; headers, CRC tables and empty records as
  // kOther. A record that is not reached reads kOther and not bad, just as an untouched slot does.
  const LogCase cases[] = {
      {"FSK: header, blocks, fills, CRC table",
       kFsk,
       concat({record(0, 0, fsk_header(kKadrel, 1)), record(1, 0, fsk_block(b0)),
               record(2, 0, fsk_block(b1, 1)), record(3, 0, fill(0x11)),
               record(4, 0, Bytes{0x4E, 0x11, 0x11}), record(5, 0, fsk_block(b3)),
               record(6, 1, crc_table(kilobyte, 1, {1}))}),
       {{Kind::kOther, true},
        {Kind::kBlock, false},
        {Kind::kBlock, true},
        {Kind::kBlock, false},
        {Kind::kBlock, true},
        {Kind::kBlock, false},
        {Kind::kOther, true}}},
      {"QAM: a bad CRC, a short block, an empty record",
       kQam,
       concat({record(0, 0, qam_header(kKadrel)), record(1, 0, qam_block(b0)),
               record(2, 0, concat({Bytes{0xA9}, b2, Bytes{1, 2, 3}, crc_nrm_bytes(b1)})),
               record(3, 0, Bytes{0xA9}), record(4, 0, Bytes{}), record(5, 1, qam_block(b1))}),
       {{Kind::kOther, false},
        {Kind::kBlock, false},
        {Kind::kBlock, true},
        {Kind::kBlock, true},
        {Kind::kOther, false},
        {Kind::kBlock, false}}},
      // The reading stops at a record too long or of no known kind; later ones stay unnoted.
      {"QAM: too long",
       kQam,
       concat({record(1, 0, qam_block(b0)), record(2, 0, Bytes{}, kMaxRecordBytes + 1),
               record(3, 0, qam_block(b1))}),
       {{Kind::kBlock, false}, {Kind::kBlock, true}, {Kind::kOther, false}}},
      {"FSK: unknown marker",
       kFsk,
       concat({record(1, 0, fsk_block(b0)), record(2, 0, Bytes{0x12, 0x34}),
               record(3, 0, fsk_block(b1, 1))}),
       {{Kind::kBlock, false}, {Kind::kOther, false}, {Kind::kOther, false}}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    FrameLog log;
    // The log needs a slot for each record before the run, as the outcomes go into existing
    // frames.
    log.frames.resize(c.noted.size());
    // Two sets of buffers, so that bytes left by the logged run cannot change the plain one.
    DecoderBuffers with_log, without_log;
    const Rebuilt logged = rebuild(c.records, c.modulation, with_log, &log);
    const Rebuilt plain = rebuild(c.records, c.modulation, without_log);
    EXPECT_EQ(logged.out, plain.out);
    EXPECT_EQ(logged.image, plain.image);
    EXPECT_EQ(logged.result.check_failed, plain.result.check_failed);
    std::vector<Noted> noted;
    for (const FrameLog::Frame& f : log.frames) noted.push_back({f.kind, f.bad});
    EXPECT_EQ(noted, c.noted);
  }
}

TEST(FirmwareToBinary, UnknownMarkerEndsWithTheOffsetWritten) {
  struct MarkerCase {
    const char* name;
    Bytes records;
    std::string out;
    std::size_t image_bytes;
  };
  // The offset is in hex and counts the bytes written so far: a block and a fill of 256 bytes each
  // give 512, printed as 200. The good record after the unknown one adds nothing to the image.
  const MarkerCase cases[] = {
      {"first record", concat({record(0, 0, Bytes{0x12, 0x34}), record(1, 0, fill(0))}),
       "Unknown block marker 12 at offset 0\n", 0},
      {"after a block and a fill",
       concat({record(1, 0, fsk_block(block(0))), record(2, 0, fill(0)),
               record(3, 0, Bytes{0x7F, 0xA9}), record(4, 0, fsk_block(block(1)))}),
       "Unknown block marker 7f at offset 200\n", 512},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Rebuilt r = rebuild(c.records, kFsk);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.image.size(), c.image_bytes);
    EXPECT_TRUE(r.result.unknown_marker);
  }
}

// The reading ends quietly at a damaged or oversized record; what was written stays.
TEST(FirmwareToBinary, RecordFileEnds) {
  const Bytes zeros = record(0, 0, fill(0x00));
  const Bytes big(1030, 0xA9);
  // Most cases put a second fill after the record in question: the reading has ended if the image
  // stays at 256 bytes instead of growing to 512. Lengths are signed, so -1 and -32768 are
  // reported as too long. A record that breaks off in its header or payload ends the reading
  // without a message and without a failed check. The longest record allowed, 1024 bytes, writes
  // 1024 - 5 = 1019.
  const RebuildCase cases[] = {
      {"length 0 is passed over", kFsk, concat({record(0, 0, {}), zeros}), "", Bytes(256, 0)},
      {"length 1025 ends the reading", kFsk,
       concat({zeros, record(1, 0, Bytes(big.begin(), big.begin() + 1025)), zeros}),
       "Block 0x1 too long: 1025 bytes\n", Bytes(256, 0), true},
      {"length 1030 ends the reading", kQam, concat({zeros, record(-7, 1, big), zeros}),
       "Block 0xfffffff9 too long: 1030 bytes\n", Bytes(256, 0), true},
      {"negative length ends the reading", kFsk, concat({zeros, record(1, 0, {}, -1), zeros}),
       "Block 0x1 too long: -1 bytes\n", Bytes(256, 0), true},
      {"the most negative length ends the reading", kQam,
       concat({zeros, record(1, 0, Bytes(1024, 0xA9), -32768), zeros}),
       "Block 0x1 too long: -32768 bytes\n", Bytes(256, 0), true},
      {"payload cut short", kFsk, concat({zeros, record(1, 0, Bytes(100, 0xA9), 300)}), "",
       Bytes(256, 0)},
      {"header cut short", kFsk, concat({zeros, Bytes{0x01, 0x00, 0x00}}), "", Bytes(256, 0)},
      {"length 1024 is read", kFsk, record(0, 0, concat({Bytes{0xA9}, Bytes(1023, 0x3C)})), "",
       Bytes(1019, 0x3C)},
  };
  for (const RebuildCase& c : cases) expect_rebuilt(c);
}

// What the image lacks at the end, in the order the lines come: the CRC table or the end
// of the QAM signal, then the size the header announced, or no header at all.
TEST(FirmwareToBinary, IncompleteImageReports) {
  const Bytes b0 = block(0), b1 = block(1), b2 = block(2), b3 = block(3);
  const Bytes kilobyte = concat({b0, b1, b2, b3});
  const Bytes two_kilobytes = concat({kilobyte, block(4), block(5), block(6), block(7)});
  Bytes fsk_blocks;
  // Unlike the blocks from block(), these are the consecutive quarters of each kilobyte, numbered
  // from 1 because the header record is 0.
  for (std::size_t k = 0; k < 8; ++k)
    fsk_blocks =
        concat({fsk_blocks, record(static_cast<int>(k) + 1, 0,
                                   fsk_block(Bytes(two_kilobytes.begin() + 256 * k,
                                                   two_kilobytes.begin() + 256 * (k + 1))))});
  // An announced size of 0 asks for no size check, so cases with size0 show the other reports by
  // themselves.
  const Bytes size0 = header_fields(0xFF004332, 0, 1, 0, 0);
  const Bytes size2k = header_fields(0xFF004332, 0, 0, 0, 2048);
  const Bytes size4k = header_fields(0xFF004333, 0, 0, 0, 4096);
  const Bytes big(1030, 0xA9);
  struct Case {
    const char* name;
    int modulation;
    Bytes records;
    std::int32_t closing_run;
    std::string end_lines;  // after the reassembly's own lines
  };
  // On the QAM line the closing run decides whether the signal ended properly: 36 gap cycles are
  // enough, 35, the gap between two blocks, are not. A long closing run does not help if no block
  // came after the header. On the FSK line a table has to have an entry for each whole kilobyte,
  // so one entry for 2048 bytes is reported as 1 of 2. A run stopped by an unknown marker gets no
  // further lines, although its image is short.
  const Case cases[] = {
      {"FSK complete", kFsk,
       concat({record(0, 0, fsk_header(size2k)), fsk_blocks,
               record(9, 1, crc_table(two_kilobytes, 2))}),
       0, ""},
      {"FSK without a CRC table", kFsk, concat({record(0, 0, fsk_header(size2k)), fsk_blocks}), 0,
       "No CRC table found\n"},
      {"FSK table of fewer entries than kilobytes", kFsk,
       concat({record(0, 0, fsk_header(size0)), fsk_blocks,
               record(9, 1, crc_table(two_kilobytes, 1))}),
       0, "Short CRC table: 1 of 2 entries\n"},
      {"FSK cut after four blocks of a 4 KiB image", kFsk,
       concat({record(0, 0, fsk_header(header_fields(1, 0, 0, 0, 4096))),
               Bytes(fsk_blocks.begin(), fsk_blocks.begin() + 4 * (6 + 261))}),
       0, "No CRC table found\nShort image: 1024 of 4096 bytes\n"},
      {"FSK: a too-long record asks for no table, the size still counts", kFsk,
       concat({record(0, 0, fsk_header(size4k)), record(1, 0, big)}), 0,
       "Short image: 0 of 4096 bytes\n"},
      {"QAM complete", kQam, concat({record(0, 0, qam_header(size0)), record(1, 1, qam_block(b0))}),
       4035, ""},
      {"QAM last frame closed by a gap of 36", kQam,
       concat({record(0, 0, qam_header(size0)), record(1, 1, qam_block(b0))}), 36, ""},
      {"QAM last frame closed by a gap between blocks", kQam,
       concat({record(0, 0, qam_header(size0)), record(1, 1, qam_block(b0))}), 35,
       "Signal ends early\n"},
      {"QAM last frame not closed", kQam,
       concat({record(0, 0, qam_header(size4k)), record(1, 1, qam_block(b0))}), 0,
       "Signal ends early\nShort image: 256 of 4096 bytes\n"},
      {"QAM header alone", kQam, record(0, 1, qam_header(size0)), 4035, "Signal ends early\n"},
      {"QAM fill after the header counts as a block", kQam,
       concat({record(0, 0, qam_header(size0)), record(1, 1, fill(0x00))}), 4035, ""},
      {"QAM block before the header only", kQam,
       concat({record(0, 0, qam_block(b0)), record(1, 1, qam_header(size0))}), 4035,
       "Signal ends early\n"},
      {"the first header's size counts, even with a bad sum", kFsk,
       concat({record(0, 0, fsk_header(size4k, 1)), fsk_blocks, record(9, 0, fsk_header(size0)),
               record(10, 1, crc_table(two_kilobytes, 2))}),
       0, "Short image: 2048 of 4096 bytes\n"},
      {"no header", kQam, record(0, 1, qam_block(b0)), 4035, "No header record found\n"},
      {"no records", kFsk, {}, 0, "No header record found\n"},
      {"an unknown marker ends the run first", kQam,
       concat({record(0, 0, qam_header(size4k)), record(1, 1, Bytes{0x01, 0x02})}), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lines of the reassembly are caught inside rebuild, so the capture below holds the
    // closing report alone.
    const Rebuilt r = rebuild(c.records, c.modulation);
    testing::internal::CaptureStdout();
    const bool reported =
        report_incomplete_image(r.result, SplitResult{true, c.closing_run}, c.modulation);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.end_lines);
    // The return value must say whether a line was printed, so a caller can rely on it without
    // looking at the output.
    EXPECT_EQ(reported, !c.end_lines.empty());
  }
}

// fw keeps what the last file left: a QAM two-byte fill of the next file compares with it.
TEST(FirmwareToBinary, BuffersCarryOverToTheNextFile) {
  DecoderBuffers buffers;
  // As the frame starts with the marker, 0xFA stays at index 2 of fw once the first file is done.
  // The second file brings just 4E 05, and its fill passes because ~0x05 is 0xFA.
  const Bytes data = concat({Bytes{0x00, 0xFA}, Bytes(254, 0x10)});
  EXPECT_EQ(rebuild(record(1, 0, qam_block(data)), kQam, buffers).image, data);
  EXPECT_EQ(rebuild(record(0, 0, Bytes{0x4E, 0x05}), kQam, buffers).image, Bytes(256, 0x05));
}

}  // namespace
}  // namespace tavik
