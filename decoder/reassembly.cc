// Firmware reassembly.
#include "decoder/reassembly.h"

#include <cstdint>
#include <cstring>

#include "decoder/frame_splitter.h"
#include "signal/checksums.h"
#include "signal/wav_format.h"

namespace tavik {

namespace {

unsigned hex_of(std::int16_t v) { return static_cast<unsigned>(static_cast<int>(v)); }

class Reassembler {
 public:
  Reassembler(std::FILE* records, std::FILE* image, int modulation, DecoderBuffers& b,
              FrameLog* log)
      : records_(records),
        image_(image),
        fsk_(modulation != channel_count_of(LineKind::kQam)),
        b_(b),
        log_(log) {}

  ReassemblyResult run() {
    std::rewind(records_);
    std::memset(b_.fill.data(), 0xFF, kBlockBytes);
    std::uint8_t raw[kFrameRecordHeaderBytes];
    for (std::size_t record = 0; std::fread(raw, 1, sizeof raw, records_) == sizeof raw; ++record) {
      failed_before_ = result_.check_failed;
      result_.check_failed = false;
      const auto field = [&](int at) {
        return static_cast<std::int16_t>(raw[at] | (raw[at + 1] << 8));
      };
      const std::int16_t sequence = field(kRecordSequenceAt), final_flag = field(kRecordFinalAt),
                         length = field(kRecordLengthAt);
      if (length > kMaxRecordBytes || length < 0) {
        // A frame that never met its end has swallowed what followed it: say so.
        std::printf("Block 0x%x too long: %d bytes\n", hex_of(sequence), length);
        result_.check_failed = true;
        result_.record_too_long = true;
        note(record, FrameLog::Kind::kBlock);
        break;
      }
      if (std::fread(b_.fw.data(), 1, static_cast<std::size_t>(length), records_) !=
          static_cast<std::size_t>(length))
        break;
      if (length == 0) {
        note(record, FrameLog::Kind::kOther);
        continue;
      }
      const std::uint8_t marker = b_.fw[0];
      if (marker == kFillMarker) {
        note_block();
        fill_record(sequence, length);
        note(record, FrameLog::Kind::kBlock);
      } else if (marker == kDataMarker && is_header(length)) {
        header_record();
        note(record, FrameLog::Kind::kOther);
      } else if (marker == kDataMarker) {
        note_block();
        // The FSK CRC table is a final record without the block trailer.
        const bool table = fsk_ && final_flag != 0 && !has_trailer(length - kFskSumBytes);
        image_record(sequence, final_flag != 0, length);
        note(record, table ? FrameLog::Kind::kOther : FrameLog::Kind::kBlock);
      } else {
        note(record, FrameLog::Kind::kOther);
        std::printf("Unknown block marker %02x at offset %x\n", marker,
                    static_cast<unsigned>(written_));
        result_.unknown_marker = true;
        break;
      }
    }
    result_.check_failed = result_.check_failed || failed_before_;
    result_.image_bytes = written_;
    return result_;
  }

 private:
  // The header only at the exact length of a header frame; an image block that happens
  // to begin with the magic is an image record.
  bool is_header(int length) const {
    if (std::memcmp(b_.fw.data() + 1, kMagic.data(), kMagic.size()) != 0) return false;
    if (!fsk_) return length == kQamHeaderFrameBytes;
    return length == kFskHeaderFrameBytes && !has_trailer(kFskHeaderFrameBytes - 1);
  }

  // Whether the trailer stands right before byte `end` of the frame buffer.
  bool has_trailer(int end) const {
    if (end < kTrailerBytes) return false;
    for (int k = end - kTrailerBytes; k < end; ++k)
      if (b_.fw[k] != kTrailerByte) return false;
    return true;
  }

  void write_image(const std::uint8_t* data, int n) {
    if (n <= 0) return;
    if (std::fwrite(data, 1, static_cast<std::size_t>(n), image_) != static_cast<std::size_t>(n))
      result_.write_failed = true;
    written_ += static_cast<std::uint32_t>(n);
  }

  // While a record is read, check_failed holds only its own failures; once it is noted, those
  // of the records before it too.
  void note(std::size_t record, FrameLog::Kind kind) {
    if (log_ != nullptr && record < log_->frames.size()) {
      log_->frames[record].kind = kind;
      log_->frames[record].bad = result_.check_failed;
    }
    result_.check_failed = result_.check_failed || failed_before_;
  }

  void note_block() {
    if (result_.header_found) result_.block_after_header = true;
  }

  void fill_record(std::int16_t sequence, int length) {
    constexpr int kShortFill = kFillFrameBytes - 1;  // FSK: the complement lost to the gap
    if (fsk_ && length == kShortFill) b_.fw[kFillComplementAt] = 0xFF;
    const std::uint8_t value = b_.fw[kFillValueAt];
    if ((length != kShortFill && length != kFillFrameBytes) ||
        value != static_cast<std::uint8_t>(~b_.fw[kFillComplementAt])) {
      // Written all the same, so that every later block keeps its address.
      std::printf("Bad fill block 0x%x\n", hex_of(sequence));
      result_.check_failed = true;
    }
    // A fill frame always stands for a whole block, even before the first image record.
    const int n = block_length_ > kBlockBytes ? block_length_ : kBlockBytes;
    std::memset(b_.fill.data(), value, static_cast<std::size_t>(n));
    write_image(b_.fill.data(), n);
  }

  void header_record() {
    const std::uint8_t* h = b_.fw.data() + 1;
    if (!result_.header_found) result_.header_size = get_le32(h + kHeaderSizeAt);
    result_.header_found = true;
    std::printf("Device 0x%x Version %d.%02d Block %d Size 0x%x\n", get_le32(h + kHeaderDeviceIdAt),
                h[kHeaderVersionMajorAt], h[kHeaderVersionMinorAt], h[kHeaderBlockAt],
                get_le32(h + kHeaderSizeAt));
    if (fsk_) {
      constexpr int kSumAt = kMarkerBytes + kHeaderBytes;
      const std::uint8_t sum = sum8(h, kHeaderBytes);
      if (sum != b_.fw[kSumAt]) {
        std::printf("Bad sum %02x != %02x in header\n", b_.fw[kSumAt], sum);
        result_.check_failed = true;
      }
    }
  }

  void image_record(std::int16_t sequence, bool final_flag, int length) {
    if (!fsk_) {
      if (length - kQamBlockOverheadBytes > block_length_)
        block_length_ = length - kQamBlockOverheadBytes;
      if (length == 1) {
        std::printf("Short block 0x%x\n", hex_of(sequence));
        result_.check_failed = true;
        return;
      }
      const unsigned stored = b_.fw[length - 2] | (b_.fw[length - 1] << 8);
      const unsigned computed = MurlFunc_CRC16_nrm(b_.fw.data() + 1, kBlockBytes);
      if (stored != computed) {
        std::printf("Bad CRC %04x != %04x in block 0x%x\n", stored, computed, hex_of(sequence));
        result_.check_failed = true;
      }
      // The QAM line has no CRC table: a final record is a block like any other. A bad
      // block keeps its place so that every later block keeps its address.
      write_image(b_.fw.data() + 1, block_length_);
      return;
    }
    const int payload = length - kFskBlockOverheadBytes;
    if (payload > block_length_) block_length_ = payload;
    if (has_trailer(length - kFskSumBytes)) {
      const std::uint8_t sum = sum8(b_.fw.data() + 1, payload);
      if (sum != b_.fw[length - 1]) {
        std::printf("Bad sum %02x != %02x in block 0x%x\n", b_.fw[length - 1], sum,
                    hex_of(sequence));
        result_.check_failed = true;
      }
      write_image(b_.fw.data() + 1, payload);
      return;
    }
    if (!final_flag) {
      write_image(b_.fw.data() + 1, block_length_);
      return;
    }
    check_crc_table(length - 1);
  }

  void check_crc_table(int table_bytes) {
    std::memcpy(b_.fill.data(), b_.fw.data() + 1, static_cast<std::size_t>(table_bytes));
    const int entries = table_bytes / kCrcEntryBytes;
    result_.crc_table_found = true;
    result_.crc_table_entries = entries;
    // A failed flush would be lost: rewind clears the stream's error indicator.
    if (std::fflush(image_) != 0) result_.write_failed = true;
    std::rewind(image_);
    std::uint32_t address = 0;
    for (int k = 0; k < entries; ++k) {
      if (std::fread(b_.crcbuf.data(), 1, kCrcUnitBytes, image_) != kCrcUnitBytes) break;
      const unsigned entry = b_.fill[2 * k] | (b_.fill[2 * k + 1] << 8);
      const unsigned computed = MurlFunc_CRC16_rev(b_.crcbuf.data(), kCrcUnitBytes);
      if (entry != computed) {
        std::printf("Bad CRC %04x != %04x at address %04x\n", entry, computed, address);
        result_.check_failed = true;
      }
      address += kCrcUnitBytes;
    }
    // Back to the end, ready for any record that follows.
    std::fseek(image_, 0, SEEK_END);
  }

  std::FILE* records_;
  std::FILE* image_;
  bool fsk_;
  DecoderBuffers& b_;
  FrameLog* log_;
  bool failed_before_ = false;  // check_failed of the records before the current one
  int block_length_ = 0;
  std::uint32_t written_ = 0;  // image bytes written so far
  ReassemblyResult result_;
};

}  // namespace

ReassemblyResult firmware_to_binary(std::FILE* records, std::FILE* image, int modulation,
                                    DecoderBuffers& buffers, FrameLog* log) {
  return Reassembler(records, image, modulation, buffers, log).run();
}

bool report_incomplete_image(const ReassemblyResult& rebuilt, const SplitResult& split,
                             int modulation) {
  if (rebuilt.unknown_marker) return false;
  if (!rebuilt.header_found) {
    std::printf("No header record found\n");
    return true;
  }
  bool reported = false;
  if (!rebuilt.record_too_long) {
    if (modulation != channel_count_of(LineKind::kQam)) {
      const std::uint32_t kilobytes = rebuilt.image_bytes / kCrcUnitBytes;
      if (!rebuilt.crc_table_found) {
        std::printf("No CRC table found\n");
        reported = true;
      } else if (static_cast<std::uint32_t>(rebuilt.crc_table_entries) < kilobytes) {
        std::printf("Short CRC table: %d of %d entries\n", rebuilt.crc_table_entries,
                    static_cast<int>(kilobytes));
        reported = true;
      }
    } else if (!rebuilt.block_after_header || split.closing_run < kQamEndGapMin) {
      std::printf("Signal ends early\n");
      reported = true;
    }
  }
  if (rebuilt.header_size != 0 && rebuilt.image_bytes < rebuilt.header_size) {
    std::printf("Short image: %u of %u bytes\n", rebuilt.image_bytes, rebuilt.header_size);
    reported = true;
  }
  return reported;
}

}  // namespace tavik
