// split_frames: idle runs, the end rule, frame starts, QAM repacking, the dump and the records.
#include "decoder/frame_splitter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/decoder_support.h"

namespace tavik {
namespace {

using test::base_image;
using test::Bytes;
using test::concat;
using test::qam_values;

// The modulation argument: the WAV channel count of each line.
constexpr int kFsk = channel_count_of(LineKind::kFsk);
constexpr int kQam = channel_count_of(LineKind::kQam);

// One record as read back from the records file. The defaulted comparison covers the payload byte
// for byte, which lets the tests compare whole vectors of records.
struct Record {
  int sequence = 0;
  int final_flag = 0;
  Bytes payload;
  bool operator==(const Record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Record.
// It shows at most 12 payload bytes to keep failures of long frames readable, and returns the
// stream to decimal afterwards.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{seq " << r.sequence << ", final " << r.final_flag << ", " << r.payload.size()
      << " bytes:";
  for (std::size_t i = 0; i < r.payload.size() && i < 12; ++i)
    *os << ' ' << std::hex << int{r.payload[i]};
  *os << std::dec << (r.payload.size() > 12 ? " ...}" : "}");
}

struct Split {
  std::string dump;
  std::vector<Record> records;
};

// Rewinds first, because split_frames has left the file position behind what it wrote. Each record
// is a 6-byte header of three 16-bit fields (sequence, final flag, payload length) followed by the
// payload; a read of fewer than 6 header bytes ends the loop.
std::vector<Record> read_records(std::FILE* file) {
  std::vector<Record> records;
  std::rewind(file);
  std::uint8_t h[6];
  while (std::fread(h, 1, 6, file) == 6) {
    // The fields are little-endian and signed: length bytes 05 01 give 0x05 | 0x01 << 8 = 261.
    const auto field = [&](int at) { return static_cast<std::int16_t>(h[at] | h[at + 1] << 8); };
    Record r{field(0), field(2), Bytes(static_cast<std::size_t>(field(4)))};
    EXPECT_EQ(std::fread(r.payload.data(), 1, r.payload.size(), file), r.payload.size());
    records.push_back(std::move(r));
  }
  return records;
}

// Runs split_frames with an in-memory dump and an unnamed temporary records file, then parses
// both. The buffers come from the caller, so a test can look at what the splitter left in them.
Split split(const Bytes& values, int modulation, DecoderBuffers& buffers, FrameLog* log = nullptr) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* dump = open_memstream(&text, &size);
  std::FILE* records = std::tmpfile();
  EXPECT_TRUE(split_frames(values.data(), static_cast<std::int32_t>(values.size()), modulation,
                           dump, records, buffers, log)
                  .written);
  // text and size are only settled once the memory stream is flushed or closed, so the close must
  // come before the string is built. The memory then belongs to this function and is freed after
  // the copy.
  std::fclose(dump);
  Split s{std::string(text, size), read_records(records)};
  std::free(text);
  std::fclose(records);
  return s;
}

// Gives each call fresh buffers, so no frame bytes carry over from one stream to the next.
Split split(const Bytes& values, int modulation) {
  DecoderBuffers buffers;
  return split(values, modulation, buffers);
}

// The parentheses matter: Bytes{count, value} would be a list of two elements instead of count
// copies.
Bytes rep(std::uint8_t value, std::size_t count) { return Bytes(count, value); }
// 0xFF is the idle value in FSK streams and 0x11, made by gap, the one in QAM streams. The small
// streams below fix the threshold: 20 idle values in a row form a run, 19 are still values.
Bytes ff(std::size_t count) { return rep(0xFF, count); }
Bytes gap(std::size_t count) { return rep(0x11, count); }

// Bytes with no 0x55 and no 0xFF, so that no trailer and no idle run forms by chance.
Bytes data_bytes(std::size_t count, std::size_t seed = 0) {
  // seed is an offset into the longer image: that many leading bytes are dropped, so a second
  // piece of data can be taken from a different place than the first.
  Bytes bytes = base_image(count + seed);
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(seed));
  for (std::uint8_t& b : bytes)
    if (b == 0x55 || b == 0xFF) b = 0x56;
  return bytes;
}

// The sum wraps at 8 bits: 0xFF + 0x02 gives 0x01.
std::uint8_t sum8(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

// The bytes of an FSK data frame in the frame buffer: marker, payload, trailer, sum.
Bytes fsk_block_frame(const Bytes& payload, int sum_error = 0) {
  // The frame is 5 bytes longer than its payload, so a full 256-byte block gives 261. The sum
  // covers the payload only, not the marker or trailer, and a nonzero sum_error makes it wrong on
  // purpose. The 0x7F that starts the frame on the line is not included.
  return concat({Bytes{0xA9}, payload, Bytes{0x55, 0x55, 0x55},
                 Bytes{static_cast<std::uint8_t>(sum8(payload) + sum_error)}});
}

// QAM values of the fill block of value 0: bytes 4E 00 FF.
const Bytes kQamFill0 = {0x61, 0x10, 0x06, 0x77};

// The dump is compared as exact text: values in hex, 16 to a line; an idle run as its length and
// value; a frame start as its two values with the sequence number in hex. The values on a
// frame-start line are not repeated below it.
struct SplitCase {
  const char* name;
  int modulation;
  Bytes values;
  std::string dump;
  std::vector<Record> records;
};

// Exact dump and records of small streams.
TEST(SplitFrames, SmallStreams) {
  // In FSK the second start value is also the first payload byte. In QAM both start values are
  // dropped and each later value gives 6 bits, lowest first. For values 55 01 after a start these
  // are 0x2D and 0x08; together 0x22D, so the record holds 0x2D and the 4 bits left over are lost.
  const SplitCase cases[] = {
      {"empty FSK stream", kFsk, {}, "\n", {}},
      {"empty QAM stream", kQam, {}, "\n", {}},
      {"FSK stream of one idle run", kFsk, ff(25), "\n  25xff\n\n", {}},
      {"QAM stream of one idle run", kQam, gap(20), "\n  20x11\n\n", {}},
      {"19 idle values are values",
       kFsk,
       ff(19),
       "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff \nff ff ff \n",
       {{0, 1, ff(19)}}},
      {"fill frame between runs",
       kFsk,
       concat({ff(25), Bytes{0x7F, 0x4E, 0x00, 0xFF}, ff(25)}),
       "\n  25xff\n    7f 4e [0x0]\n00 ff \n  25xff\n\n",
       {{0, 1, {0x4E, 0x00, 0xFF}}}},
      {"start pattern inside a frame is data",
       kFsk,
       concat({ff(25), Bytes{0x7F, 0xA9, 0x12, 0x7F, 0xA9, 0x34}}),
       "\n  25xff\n    7f a9 [0x0]\n12 7f a9 34 \n",
       {{0, 1, {0xA9, 0x12, 0x7F, 0xA9, 0x34}}}},
      {"FSK start pattern right after a frame start is data",
       kFsk,
       concat({ff(25), Bytes{0x7F, 0xA9, 0x7F, 0x4E, 0x00, 0xFF}}),
       "\n  25xff\n    7f a9 [0x0]\n7f 4e 00 ff \n",
       {{0, 1, {0xA9, 0x7F, 0x4E, 0x00, 0xFF}}}},
      {"QAM start pattern right after a frame start is data",
       kQam,
       concat({gap(25), Bytes{0x55, 0x01, 0x55, 0x01}}),
       "\n  25x11\n    55 01 [0x0]\n55 01 \n",
       {{0, 1, {0x2D}}}},
      {"the value after a frame start never begins a run",
       kQam,
       concat({gap(25), Bytes{0x55, 0x01}, gap(25)}),
       "\n  25x11\n    55 01 [0x0]\n11 \n  24x11\n\n",
       {}},
      // Until the second value after a start pattern is stored the frame kind is the old
      // one: 0 at the first frame, so the run closes the empty frame and drops its bits.
      {"QAM run at the second value, first frame",
       kQam,
       concat({gap(25), Bytes{0x55, 0x01, 0x15}, gap(25)}),
       "\n  25x11\n    55 01 [0x0]\n15 \n  25x11\n\n",
       {}},
      // After a fill frame the old kind 0x4E refuses a frame of length 0: the first idle
      // value is stored and completes the byte 0x69, a kind that any run closes.
      {"QAM run at the second value, after a fill frame",
       kQam,
       concat({gap(25), Bytes{0x55, 0x01}, kQamFill0, gap(25), Bytes{0x55, 0x01, 0x15}, gap(25)}),
       "\n  25x11\n    55 01 [0x0]\n61 10 06 77 \n  25x11\n    55 01 [0x1]\n15 11 \n  24x11\n\n",
       {{0, 0, {0x4E, 0x00, 0xFF}}, {1, 1, {0x69}}}},
      {"0x7F in the last position is a value",
       kFsk,
       concat({ff(25), Bytes{0x7F}}),
       "\n  25xff\n7f \n",
       {{0, 1, {0x7F}}}},
      {"0x55 in the last position is a value",
       kQam,
       concat({gap(25), Bytes{0x55}}),
       "\n  25x11\n55 \n",
       {}},
      {"QAM stream ending right after a start pattern",
       kQam,
       concat({gap(25), Bytes{0x55, 0x01}, kQamFill0, gap(25), Bytes{0x55, 0x01}}),
       "\n  25x11\n    55 01 [0x0]\n61 10 06 77 \n  25x11\n    55 01 [0x1]\n\n",
       {{0, 0, {0x4E, 0x00, 0xFF}}}},
      // A frame closed by a run takes nothing more: what follows is only dumped, and the
      // next frame-start line begins a fresh dump line.
      {"values after a closed frame",
       kFsk,
       concat({ff(25), Bytes{0x7F, 0x4E, 0x00, 0xFF}, ff(25), Bytes{0x12, 0x34, 0x7F, 0xA9, 0x56}}),
       "\n  25xff\n    7f 4e [0x0]\n00 ff \n  25xff\n12 34 \n    7f a9 [0x1]\n56 \n",
       {{0, 0, {0x4E, 0x00, 0xFF}}, {1, 1, {0xA9, 0x56}}}},
      {"19 idle values after a closed frame",
       kFsk,
       concat({ff(25), Bytes{0x7F, 0x4E, 0x00, 0xFF}, ff(25), Bytes{0x12}, ff(19),
               Bytes{0x7F, 0xA9, 0x56}}),
       "\n  25xff\n    7f 4e [0x0]\n00 ff \n  25xff\n"
       "12 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff \nff ff ff ff \n"
       "    7f a9 [0x1]\n56 \n",
       {{0, 0, {0x4E, 0x00, 0xFF}}, {1, 1, {0xA9, 0x56}}}},
      {"idle run after a closed frame",
       kFsk,
       concat({ff(25), Bytes{0x7F, 0x4E, 0x00, 0xFF}, ff(25), Bytes{0x12}, ff(20), Bytes{0x34}}),
       "\n  25xff\n    7f 4e [0x0]\n00 ff \n  25xff\n12 \n  20xff\n34 \n",
       {{0, 1, {0x4E, 0x00, 0xFF}}}},
      {"QAM values after a closed frame",
       kQam,
       concat({gap(25), Bytes{0x55, 0x01}, kQamFill0, gap(25), Bytes{0x61, 0x61}, gap(3)}),
       "\n  25x11\n    55 01 [0x0]\n61 10 06 77 \n  25x11\n61 61 11 11 11 \n",
       {{0, 1, {0x4E, 0x00, 0xFF}}}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Split s = split(c.values, c.modulation);
    EXPECT_EQ(s.dump, c.dump);
    EXPECT_EQ(s.records, c.records);
  }
}

// Eleven fill frames carry the numbering to 10, where hex and decimal part: the dump must show
// 0xa. Only the last record has the final flag set.
TEST(SplitFrames, SequenceNumbersInHex) {
  Bytes values = ff(25);
  for (int k = 0; k < 11; ++k) values = concat({values, Bytes{0x7F, 0x4E, 0x07, 0xF8}, ff(25)});
  const Split s = split(values, kFsk);
  // The loop below indexes the records up to 10, so a wrong count has to stop the test here.
  ASSERT_EQ(s.records.size(), 11u);
  for (int k = 0; k < 11; ++k) {
    EXPECT_EQ(s.records[static_cast<std::size_t>(k)],
              (Record{k, k == 10 ? 1 : 0, {0x4E, 0x07, 0xF8}}));
  }
  EXPECT_NE(s.dump.find("    7f 4e [0x9]\n"), std::string::npos);
  EXPECT_NE(s.dump.find("    7f 4e [0xa]\n"), std::string::npos);
}

// The 33 idle values are long enough for a run, but the frame has only 101 bytes at that point and
// no trailer, so they must stay data. The payload is 100 + 33 + 123 = 256 bytes, and the 43 idle
// values after the full 261-byte frame do close it.
TEST(SplitFrames, IdleDataInsideAFrameIsKept) {
  const Bytes payload = concat({data_bytes(100), ff(33), data_bytes(123, 100)});
  const Bytes frame = fsk_block_frame(payload);
  ASSERT_EQ(frame.size(), 261u);
  const Split s =
      split(concat({ff(30), Bytes{0x7F}, frame, ff(43), Bytes{0x7F, 0x4E, 0x00, 0xFF}}), kFsk);
  EXPECT_EQ(s.records, (std::vector<Record>{{0, 0, frame}, {1, 1, {0x4E, 0x00, 0xFF}}}));
  EXPECT_EQ(s.dump.find("33xff"), std::string::npos);
  EXPECT_NE(s.dump.find("\n  43xff\n    7f 4e [0x1]\n"), std::string::npos);
}

// The frame has 258 bytes and takes 3 idle values to reach 261, which leaves a run of 43 - 3 = 40.
// After the start line the dump has 257 + 3 = 260 values, so its last line holds 4: one data value
// and the three ff.
TEST(SplitFrames, ShortFrameIsCompletedWithIdleValues) {
  const Bytes frame = concat({Bytes{0xA9}, data_bytes(257)});
  const Split s = split(concat({ff(30), Bytes{0x7F}, frame, ff(43)}), kFsk);
  EXPECT_EQ(s.records, (std::vector<Record>{{0, 1, concat({frame, ff(3)})}}));
  EXPECT_TRUE(s.dump.ends_with(" ff ff ff \n  40xff\n\n")) << s.dump;
}

// The tokens of a dump after its first frame-start line.
std::size_t values_after_frame_start(const std::string& dump) {
  // Needs a dump with a frame-start line. An idle-run line after it would count as one token, so
  // this gives the number of values only for streams without later runs.
  std::istringstream rest(dump.substr(dump.find("]\n") + 2));
  std::size_t count = 0;
  std::string token;
  while (rest >> token) ++count;
  return count;
}

// The record must stop at 1030 bytes while the dump still shows every value of the stream. For FSK
// these bytes are the 0xA9 marker and the first 1029 values; for QAM, 1050 bytes become 1400
// values, all dumped, and the record keeps the first 1030 bytes.
TEST(SplitFrames, FrameStopsGrowingAtTheBufferSize) {
  struct CapCase {
    const char* name;
    int modulation;
    Bytes values;
    std::size_t dumped;
    Bytes first_bytes;  // the record's first 1030 bytes
  };
  const Bytes fsk_data = data_bytes(1100);
  const Bytes qam_bytes = concat({Bytes{0xA9}, data_bytes(1049)});
  const Bytes qam_data = qam_values(qam_bytes);
  const CapCase cases[] = {
      {"FSK", kFsk, concat({ff(25), Bytes{0x7F, 0xA9}, fsk_data}), 1100,
       concat({Bytes{0xA9}, Bytes(fsk_data.begin(), fsk_data.begin() + 1029)})},
      {"QAM", kQam, concat({gap(25), Bytes{0x55, 0x01}, qam_data}), qam_data.size(),
       Bytes(qam_bytes.begin(), qam_bytes.begin() + 1030)},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Split s = split(c.values, c.modulation);
    EXPECT_EQ(s.records, (std::vector<Record>{{0, 1, c.first_bytes}}));
    EXPECT_EQ(values_after_frame_start(s.dump), c.dumped);
  }
}

// A short FSK block frame (trailer and matching sum at its end) closes on a run that ends
// the stream or stands right before a frame start.
TEST(SplitFrames, ShortBlockFrameEndRule) {
  // What stands behind the 43 idle values: a new frame start, nothing, or a value that starts no
  // frame.
  enum class After { kFrameStart, kEnd, kOtherValue };
  struct ShortCase {
    const char* name;
    std::size_t payload_bytes;
    int sum_error;
    After after;
    bool closes;
  };
  // Frame lengths are payload + 5. The two ends of the short-frame rule are tried at 6 bytes,
  // which closes, and 5 bytes, which does not, though its sum matches. At 261 bytes the length
  // alone is enough, so even another value after the run cannot keep the frame open.
  const ShortCase cases[] = {
      {"10-byte block, frame start after the run", 10, 0, After::kFrameStart, true},
      {"10-byte block, run ends the stream", 10, 0, After::kEnd, true},
      {"10-byte block, other value after the run", 10, 0, After::kOtherValue, false},
      {"10-byte block with a bad sum", 10, 1, After::kFrameStart, false},
      {"1-byte block: length 6", 1, 0, After::kFrameStart, true},
      {"empty block: length 5", 0, 0, After::kFrameStart, false},
      {"255-byte block: length 260", 255, 0, After::kFrameStart, true},
      {"full block closes whatever follows", 256, 0, After::kOtherValue, true},
  };
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = fsk_block_frame(data_bytes(c.payload_bytes), c.sum_error);
    const Bytes after = c.after == After::kFrameStart ? Bytes{0x7F, 0xA9, 0x77}
                        : c.after == After::kEnd      ? Bytes{}
                                                      : Bytes{0x77};
    const Split s = split(concat({ff(25), Bytes{0x7F}, frame, ff(43), after}), kFsk);
    std::vector<Record> expected;
    // A frame that stays open swallows the idle values and all that follows, even 7F A9, as a
    // start pattern inside an open frame is data. The bad-sum case thus ends as one record of 15 +
    // 43 + 3 = 61 bytes.
    if (!c.closes) {
      expected = {{0, 1, concat({frame, ff(43), after})}};
    } else if (c.after == After::kFrameStart) {
      expected = {{0, 0, frame}, {1, 1, {0xA9, 0x77}}};
    } else {
      expected = {{0, 1, frame}};
    }
    EXPECT_EQ(s.records, expected);
    // The run gets its own dump line only if it closed the frame; otherwise its values are dumped
    // one by one.
    EXPECT_EQ(s.dump.find("43xff") != std::string::npos, c.closes);
  }
}

// A 32-byte header: 16 bytes of magic text and 16 bytes of fields. The last byte is zero, and
// HeaderFrameLength uses it to adjust the sum.
Bytes header_bytes() {
  Bytes header = {'Z', 'I', 'R', 'N', ' ', 'S', 'Y', 'S', 'T', 'E', 'M', ' ', 'F', 'I', 'L', 'E'};
  const Bytes fields = {0x32, 0x43, 0x00, 0xFF, 0x00, 0xFF, 0x01, 0x03,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  header.insert(header.end(), fields.begin(), fields.end());
  return header;
}

// The magic closes a frame only at the length of a whole header frame.
TEST(SplitFrames, HeaderFrameLength) {
  // An FSK header whose sum byte is 0xFF keeps it.
  Bytes header = header_bytes();
  // Raises the last byte by what the sum lacks to 0xFF. The bytes as given add up to 1791 = 6 *
  // 256 + 255, so nothing is added now, but the line keeps the case valid if a field changes.
  header[31] = static_cast<std::uint8_t>(header[31] + 0xFF - sum8(header));
  ASSERT_EQ(sum8(header), 0xFF);
  // The sum byte looks like idle, so the stream holds 31 values 0xFF in a row. The frame must take
  // the first to reach 1 + 32 + 1 = 34 bytes, leaving the 30 that the dump reports.
  const Bytes fsk_frame = concat({Bytes{0xA9}, header, Bytes{0xFF}});
  Split s = split(concat({ff(30), Bytes{0x7F}, fsk_frame, ff(30), Bytes{0x7F, 0xA9, 0x77}}), kFsk);
  EXPECT_EQ(s.records, (std::vector<Record>{{0, 0, fsk_frame}, {1, 1, {0xA9, 0x77}}}));
  EXPECT_NE(s.dump.find("\n  30xff\n"), std::string::npos);

  // A frame holding the magic but shorter than a header takes idle values up to 34 bytes.
  const Bytes short_magic = concat({Bytes{0xA9}, Bytes(header.begin(), header.begin() + 19)});
  // The short frame has 20 bytes, so it takes 14 of the 40 idle values to reach 34, and a run of
  // 26 remains.
  s = split(concat({ff(30), Bytes{0x7F}, short_magic, ff(40), Bytes{0x7F, 0xA9, 0x77}}), kFsk);
  EXPECT_EQ(s.records,
            (std::vector<Record>{{0, 0, concat({short_magic, ff(14)})}, {1, 1, {0xA9, 0x77}}}));
  EXPECT_NE(s.dump.find("\n  26xff\n"), std::string::npos);

  // A QAM header whose last data cycle reads like a gap cycle keeps its last byte.
  const Bytes qam_frame = concat({Bytes{0xA9}, header, Bytes{0x12, 0x93}});
  // 35 bytes are 280 bits, which need 47 values of 6 bits. The last value carries only the top 4
  // bits of 0x93, binary 1001; both of its 3-bit halves are then 1, which gives 0x11, the idle
  // value. The two asserts make sure that the case really occurs.
  const Bytes values = qam_values(qam_frame);
  ASSERT_EQ(values.size(), 47u);
  ASSERT_EQ(values.back(), 0x11);
  s = split(concat({gap(30), Bytes{0x55, 0x01}, values, gap(25), Bytes{0x55, 0x01}, kQamFill0}),
            kQam);
  EXPECT_EQ(s.records, (std::vector<Record>{{0, 0, qam_frame}, {1, 1, {0x4E, 0x00, 0xFF}}}));
  EXPECT_NE(s.dump.find("\n  25x11\n"), std::string::npos);
}

// Plain data behind the marker, closed by its length of 262 bytes. These are 2096 bits, so 349
// values fall 2 bits short and a 350th is needed.
TEST(SplitFrames, FullQamBlockClosesOnTheGap) {
  const Bytes frame = concat({Bytes{0xA9}, data_bytes(261)});
  const Bytes values = qam_values(frame);
  ASSERT_EQ(values.size(), 350u);
  const Split s = split(
      concat({gap(30), Bytes{0x55, 0x01}, values, gap(35), Bytes{0x55, 0x01}, kQamFill0}), kQam);
  EXPECT_EQ(s.records, (std::vector<Record>{{0, 0, frame}, {1, 1, {0x4E, 0x00, 0xFF}}}));
}

// fw is the caller's: the splitter fills it and leaves the last frame there.
// A frame far longer than the dump's buffer: every value in order, 16 to a line, and the
// frame's bytes repacked from the first values on.
TEST(SplitFrames, LongFrameDumpsEveryValue) {
  // lead is an idle run and a frame start, which opens the one frame of the stream. idle is the
  // value to keep out of the data, so that no run can form in it.
  struct LongCase {
    const char* name;
    int modulation;
    Bytes lead;
    std::uint8_t idle;
  };
  const LongCase cases[] = {{"FSK", kFsk, concat({ff(25), Bytes{0x7F, 0xA9}}), 0xFF},
                            {"QAM", kQam, concat({gap(25), Bytes{0x55, 0x01}}), 0x11}};
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 30001 is 1875 * 16 + 1, so the dump ends in a line with a single value.
    Bytes values = base_image(30001);
    for (std::uint8_t& v : values) {
      // A QAM value has only two 3-bit halves, so the other bits are cleared. This must come
      // before the idle check, because masking can create the idle value: 0x99 & 0x77 is 0x11.
      if (c.modulation == kQam) v &= 0x77;
      if (v == c.idle) v = 0x23;
    }
    const Split s = split(concat({c.lead, values}), c.modulation);
    std::string expected;
    for (std::size_t k = 0; k < values.size(); ++k) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", values[k]);
      expected += hex;
      if (k % 16 == 15) expected += '\n';
    }
    expected += '\n';
    ASSERT_NE(s.dump.find("]\n"), std::string::npos);
    EXPECT_EQ(s.dump.substr(s.dump.find("]\n") + 2), expected);
    // The FSK marker sits in lead and is the record's first byte. The QAM start values do not
    // reach the record, so that branch begins empty.
    Bytes bytes = {0xA9};
    if (c.modulation == kQam) {
      bytes.clear();
      std::uint32_t bits = 0;
      int held = 0;
      for (std::size_t k = 0; bytes.size() < kFrameBufferBytes; ++k) {
        // The upper half of a value gives the low 3 bits and the lower half the high 3. For 61 10
        // 06 77 the 6-bit groups are 0E, 01, 30 and 3F; the first two make 0x04E, which yields
        // byte 4E and keeps 4 bits. Four values give exactly three bytes, here 4E 00 FF.
        bits |= static_cast<std::uint32_t>(((values[k] >> 4) & 7) | (values[k] & 7) << 3) << held;
        held += 6;
        if (held >= 8) {
          bytes.push_back(static_cast<std::uint8_t>(bits));
          bits >>= 8;
          held -= 8;
        }
      }
    } else {
      // One value fewer than the buffer size, since the marker already takes the first place.
      bytes.insert(bytes.end(), values.begin(), values.begin() + kFrameBufferBytes - 1);
    }
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0], (Record{0, 1, bytes}));
  }
}

// The fill with 0xCC shows how far the splitter wrote: the three frame bytes stand at the start of
// fw and the fourth byte is untouched.
TEST(SplitFrames, LeavesTheLastFrameInTheBuffer) {
  DecoderBuffers buffers;
  buffers.fw.fill(0xCC);
  (void)split(concat({ff(25), Bytes{0x7F, 0x4E, 0x12, 0xED}, ff(25)}), kFsk, buffers);
  EXPECT_EQ(Bytes(buffers.fw.begin(), buffers.fw.begin() + 4), (Bytes{0x4E, 0x12, 0xED, 0xCC}));
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// With a log, each record's frame is noted from its frame start to where the gap that closed
// it began (or the end of the stream), and the dump and records are the same as without.
TEST(SplitFrames, LogNotesWhereEachFrameLies) {
  // A half-open range of indexes into the input values: first is the frame's start value and end
  // is one past its last value, where the gap begins or the stream ends.
  struct Span {
    std::int32_t first, end;
    std::int16_t sequence;
    bool operator==(const Span&) const = default;
  };
  const Bytes fsk_data = concat({Bytes{kFskFrameStart}, fsk_block_frame(data_bytes(256))});
  const Bytes fsk_fill = {kFskFrameStart, 0x4E, 0x11, 0xEE};
  const Bytes qam_data = concat(
      {Bytes{kQamStartMark, kQamChannelInfo}, qam_values(concat({Bytes{0xA9}, data_bytes(261)}))});
  const Bytes qam_fill = concat({Bytes{kQamStartMark, kQamChannelInfo}, kQamFill0});
  // The Span fields are 32-bit and brace initialization refuses narrowing from size_t, hence the
  // explicit cast.
  const auto at = [](std::size_t n) { return static_cast<std::int32_t>(n); };
  struct LogCase {
    const char* name;
    int modulation;
    Bytes values;
    std::vector<Span> spans;
  };
  // The offsets add up runs and frame sizes. In FSK a data frame has 262 values and a fill frame
  // 4, so the spans are 30 to 292, 335 to 339 and 382 to 644. In QAM they have 2 + 350 = 352 and 6
  // values, which gives 40 to 392 and 426 to 432.
  const LogCase cases[] = {
      {"FSK, the last frame cut off",
       kFsk,
       concat({ff(30), fsk_data, ff(43), fsk_fill, ff(43), fsk_data}),
       {{30, at(30 + fsk_data.size()), 0},
        {at(73 + fsk_data.size()), at(73 + fsk_data.size() + fsk_fill.size()), 1},
        {at(116 + fsk_data.size() + fsk_fill.size()),
         at(116 + 2 * fsk_data.size() + fsk_fill.size()), 2}}},
      {"QAM",
       kQam,
       concat({gap(40), qam_data, gap(34), qam_fill, gap(50)}),
       {{40, at(40 + qam_data.size()), 0},
        {at(74 + qam_data.size()), at(74 + qam_data.size() + qam_fill.size()), 1}}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    FrameLog log;
    // Each run has its own buffers, so the second cannot be influenced by bytes the first left
    // behind and the comparison shows the effect of the log alone.
    DecoderBuffers with_log, without_log;
    const Split logged = split(c.values, c.modulation, with_log, &log);
    const Split plain = split(c.values, c.modulation, without_log);
    EXPECT_EQ(logged.dump, plain.dump);
    EXPECT_EQ(logged.records, plain.records);
    std::vector<Span> spans;
    for (const FrameLog::Frame& f : log.frames)
      spans.push_back({f.first_value, f.end_value, f.sequence});
    EXPECT_EQ(spans, c.spans);
  }
}

}  // namespace
}  // namespace tavik
