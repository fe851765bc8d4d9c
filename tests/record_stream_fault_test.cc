// firmware_to_binary on record files built by hand, as a damaged or hostile .fw file holds
// them: every record length that matters with every first payload byte, and files that end
// inside a record. The reassembly reads on past the records it knows and stops at the others;
// the sanitizer build checks that no buffer is overrun on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "decoder/decoder_buffers.h"
#include "decoder/reassembly.h"

namespace tavik {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kFskLine = channel_count_of(LineKind::kFsk),
              kQamLine = channel_count_of(LineKind::kQam);
constexpr std::uint8_t kLeadValue = 0x11, kCloseValue = 0x5A;

// A record as the splitter writes it: sequence, final flag and length as little-endian
// 16-bit numbers, then the payload (which may hold fewer bytes than the length says).
void put_record(Bytes& file, int sequence, int length, const Bytes& payload) {
  for (int field : {sequence, 0, length}) {
    file.push_back(static_cast<std::uint8_t>(field));
    file.push_back(static_cast<std::uint8_t>(field >> 8));
  }
  file.insert(file.end(), payload.begin(), payload.end());
}

// A good fill record: a whole block of value.
Bytes fill_payload(std::uint8_t value) {
  return {kFillMarker, value, static_cast<std::uint8_t>(~value)};
}

struct Rebuilt {
  ReassemblyResult result;
  std::string out;  // what the reassembly printed
  Bytes image;      // the rebuilt image file
};

Rebuilt rebuild(const Bytes& records, int modulation) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> record_file(std::tmpfile(), &std::fclose),
      image_file(std::tmpfile(), &std::fclose);
  if (!record_file || !image_file) throw std::runtime_error("tmpfile failed");
  if (std::fwrite(records.data(), 1, records.size(), record_file.get()) != records.size())
    throw std::runtime_error("cannot write the record file");
  // Fresh buffers, so that each case starts from the same stale bytes.
  const auto buffers = std::make_unique<DecoderBuffers>();
  Rebuilt r;
  testing::internal::CaptureStdout();
  r.result = firmware_to_binary(record_file.get(), image_file.get(), modulation, *buffers);
  r.out = testing::internal::GetCapturedStdout();
  std::rewind(image_file.get());
  std::uint8_t chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, image_file.get())) > 0)
    r.image.insert(r.image.end(), chunk, chunk + n);
  return r;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every record kind at the lengths where the reassembly changes its course (no payload, too
// short for a fill record or a CRC, a fill record's two lengths, the largest record, just
// over it, the frame buffer's size, the largest 16-bit length), each with every first byte.
// A fill record before it gives the unknown-marker message an offset to report and gives
// stale bytes to the records that read beyond their payload; a fill record after it shows
// whether the reassembly read on.
TEST(RecordStreamFaults, EveryFirstByteAtEveryLength) {
  constexpr int kLengths[] = {0, 1, 2, 3, 1024, 1025, 1030, 32767};
  const Bytes lead(256, kLeadValue);
  for (int modulation : {kFskLine, kQamLine}) {
    for (int length : kLengths) {
      for (int marker = 0; marker < 256; ++marker) {
        SCOPED_TRACE((modulation == kFskLine ? "FSK length " : "QAM length ") +
                     std::to_string(length) + " marker " + std::to_string(marker));
        // No byte after the marker makes a good fill record or an FSK trailer.
        Bytes payload(static_cast<std::size_t>(length));
        for (int k = 0; k < length; ++k)
          payload[k] = static_cast<std::uint8_t>(k == 0 ? marker : k * 151 + 7);
        Bytes file;
        put_record(file, 0, 3, fill_payload(kLeadValue));
        put_record(file, 1, length, payload);
        put_record(file, 2, 3, fill_payload(kCloseValue));
        const Rebuilt r = rebuild(file, modulation);

        if (length > 1024) {
          EXPECT_EQ(r.out, "Block 0x1 too long: " + std::to_string(length) + " bytes\n")
              << "an over-long record ends the reading, and says so";
          EXPECT_EQ(r.image, lead);
          EXPECT_FALSE(r.result.unknown_marker);
          EXPECT_TRUE(r.result.record_too_long);
          EXPECT_TRUE(r.result.check_failed);
          continue;
        }
        const bool known = marker == kDataMarker || marker == kFillMarker;
        if (length > 0 && !known) {
          char expected[64];
          std::snprintf(expected, sizeof expected, "Unknown block marker %02x at offset 100\n",
                        marker);
          EXPECT_EQ(r.out, expected);
          EXPECT_EQ(r.image, lead);
          EXPECT_TRUE(r.result.unknown_marker);
          continue;
        }
        // An empty record is passed over; these fill records are bad, reported and written as
        // a block of their value (a one-byte record's value is what fw held before); an image
        // record writes the block length it raised (payload minus the marker and the
        // sum/trailer or ECC/CRC bytes), and the closing fill record then fills that length.
        EXPECT_FALSE(r.result.unknown_marker);
        const bool image_record = length > 0 && marker == kDataMarker;
        const bool fill_record = length > 0 && marker == kFillMarker;
        const int block = image_record ? std::max(0, length - (modulation == kQamLine ? 6 : 5)) : 0;
        Bytes expected = concat(lead, Bytes(payload.begin() + (block > 0 ? 1 : 0),
                                            payload.begin() + (block > 0 ? 1 + block : 0)));
        if (fill_record)
          expected = concat(expected, Bytes(256, length > 1 ? payload[1] : kLeadValue));
        expected =
            concat(expected, Bytes(static_cast<std::size_t>(std::max(256, block)), kCloseValue));
        EXPECT_EQ(r.image, expected);
        if (fill_record) {
          EXPECT_EQ(r.out, "Bad fill block 0x1\n");
        } else if (modulation == kQamLine && image_record && length == 1) {
          EXPECT_EQ(r.out, "Short block 0x1\n");
        } else if (modulation == kQamLine && image_record) {
          // "Bad CRC %04x != %04x in block 0x1\n", unless the payload happens to match.
          const std::string end = " in block 0x1\n";
          EXPECT_TRUE(r.out.empty() ||
                      (r.out.size() == 8 + 4 + 4 + 4 + end.size() &&
                       r.out.rfind("Bad CRC ", 0) == 0 &&
                       r.out.compare(r.out.size() - end.size(), end.size(), end) == 0))
              << r.out;
        } else {
          EXPECT_EQ(r.out, "");
        }
      }
    }
  }
}

TEST(RecordStreamFaults, FileThatEndsInsideARecordEndsTheReadingQuietly) {
  struct Case {
    const char* name;
    Bytes tail;  // what follows a good fill record
  };
  std::vector<Case> cases;
  for (int kept = 1; kept < 6; ++kept) {
    Bytes header;
    put_record(header, 1, 3, {});
    header.resize(static_cast<std::size_t>(kept));
    cases.push_back({"record header cut short", header});
  }
  Bytes cut_payload;
  put_record(cut_payload, 1, 100, Bytes(99, kDataMarker));
  cases.push_back({"payload one byte short", cut_payload});
  Bytes cut_largest;
  put_record(cut_largest, 1, 1024, Bytes(1023, kDataMarker));
  cases.push_back({"largest record one byte short", cut_largest});
  for (int modulation : {kFskLine, kQamLine}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(modulation == kFskLine ? "FSK " : "QAM ") + c.name + ", " +
                   std::to_string(c.tail.size()) + " bytes");
      Bytes file;
      put_record(file, 0, 3, fill_payload(kLeadValue));
      const Rebuilt r = rebuild(concat(file, c.tail), modulation);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.image, Bytes(256, kLeadValue)) << "what was written before stays";
      EXPECT_FALSE(r.result.unknown_marker);
      EXPECT_FALSE(r.result.check_failed);
    }
  }
}

}  // namespace
}  // namespace tavik
