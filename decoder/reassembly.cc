// Firmware reassembly.
#include "decoder/reassembly.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "decoder/frame_splitter.h"
#include "signal/checksums.h"

namespace tavik {

namespace {

constexpr std::uint8_t kDataMarker = 0xA9;
constexpr std::uint8_t kFillMarker = 0x4E;
constexpr std::string_view kMagic = "ZIRN SYSTEM FILE";
constexpr int kMaxRecordBytes = 1024;
constexpr int kCrcUnitBytes = 1024;
constexpr int kFillBlockBytes = 256;

unsigned hex_of(std::int16_t v) { return static_cast<unsigned>(static_cast<int>(v)); }

std::uint8_t sum8(const std::uint8_t* p, int n) {
  std::uint8_t sum = 0;
  for (int k = 0; k < n; ++k) sum = static_cast<std::uint8_t>(sum + p[k]);
  return sum;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

class Reassembler {
 public:
  Reassembler(std::FILE* records, std::FILE* image, int modulation, DecoderBuffers& b)
      : records_(records), image_(image), fsk_(modulation != 2), b_(b) {}

  ReassemblyResult run() {
    std::rewind(records_);
    std::memset(b_.fill.data(), 0xFF, kFillBlockBytes);
    std::uint8_t raw[kFrameRecordHeaderBytes];
    while (std::fread(raw, 1, sizeof raw, records_) == sizeof raw) {
      const auto field = [&](int at) {
        return static_cast<std::int16_t>(raw[at] | (raw[at + 1] << 8));
      };
      const std::int16_t sequence = field(0), final_flag = field(2), length = field(4);
      if (length > kMaxRecordBytes || length < 0) break;
      if (std::fread(b_.fw.data(), 1, static_cast<std::size_t>(length), records_) !=
          static_cast<std::size_t>(length))
        break;
      if (length == 0) continue;
      const std::uint8_t marker = b_.fw[0];
      if (marker == kFillMarker) {
        fill_record(length);
      } else if (marker == kDataMarker && is_header(length)) {
        header_record();
      } else if (marker == kDataMarker) {
        image_record(sequence, final_flag != 0, length);
      } else {
        std::printf("Unknown block marker %02x at offset %x\n", marker,
                    static_cast<unsigned>(written_));
        result_.unknown_marker = true;
        break;
      }
    }
    return result_;
  }

 private:
  // The header only at the exact length of a header frame; an image block that happens
  // to begin with the magic is an image record.
  bool is_header(int length) const {
    if (std::memcmp(b_.fw.data() + 1, kMagic.data(), kMagic.size()) != 0) return false;
    if (!fsk_) return length == 35;
    return length == 34 && !(b_.fw[30] == 0x55 && b_.fw[31] == 0x55 && b_.fw[32] == 0x55);
  }

  void write_image(const std::uint8_t* data, int n) {
    if (n <= 0) return;
    if (std::fwrite(data, 1, static_cast<std::size_t>(n), image_) != static_cast<std::size_t>(n))
      result_.write_failed = true;
    written_ += static_cast<std::uint32_t>(n);
  }

  void fill_record(int length) {
    if (length != 2 && length != 3) return;
    if (fsk_ && length == 2) b_.fw[2] = 0xFF;
    const std::uint8_t value = b_.fw[1];
    if (value != static_cast<std::uint8_t>(~b_.fw[2])) return;
    // A fill frame always stands for a whole block, even before the first image record.
    const int n = block_length_ > kFillBlockBytes ? block_length_ : kFillBlockBytes;
    std::memset(b_.fill.data(), value, static_cast<std::size_t>(n));
    write_image(b_.fill.data(), n);
  }

  void header_record() {
    const std::uint8_t* h = b_.fw.data() + 1;
    result_.header_found = true;
    std::printf("Device 0x%x Version %d.%02d Block %d Size 0x%x\n", le32(h + 16), h[22], h[23],
                h[20], le32(h + 24));
    if (fsk_) {
      const std::uint8_t sum = sum8(h, 32);
      if (sum != b_.fw[33]) {
        std::printf("Bad sum %02x != %02x in header\n", b_.fw[33], sum);
        result_.check_failed = true;
      }
    }
  }

  void image_record(std::int16_t sequence, bool final_flag, int length) {
    if (!fsk_) {
      if (length - 6 > block_length_) block_length_ = length - 6;
      if (length == 1) {
        std::printf("Short block 0x%x\n", hex_of(sequence));
        result_.check_failed = true;
        return;
      }
      const unsigned stored = b_.fw[length - 2] | (b_.fw[length - 1] << 8);
      const unsigned computed = MurlFunc_CRC16_nrm(b_.fw.data() + 1, 256);
      if (stored != computed) {
        std::printf("Bad CRC %04x != %04x in block 0x%x\n", stored, computed, hex_of(sequence));
        result_.check_failed = true;
      }
      // The QAM line has no CRC table: a final record is a block like any other. A bad
      // block keeps its place so that every later block keeps its address.
      write_image(b_.fw.data() + 1, block_length_);
      return;
    }
    if (length - 5 > block_length_) block_length_ = length - 5;
    const bool trailer = length >= 4 && b_.fw[length - 4] == 0x55 &&
                         b_.fw[length - 3] == 0x55 && b_.fw[length - 2] == 0x55;
    if (trailer) {
      const std::uint8_t sum = sum8(b_.fw.data() + 1, length - 5);
      if (sum != b_.fw[length - 1]) {
        std::printf("Bad sum %02x != %02x in block 0x%x\n", b_.fw[length - 1], sum,
                    hex_of(sequence));
        result_.check_failed = true;
      }
      write_image(b_.fw.data() + 1, length - 5);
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
    const int entries = table_bytes / 2;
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
  int block_length_ = 0;
  std::uint32_t written_ = 0;  // image bytes written so far
  ReassemblyResult result_;
};

}  // namespace

ReassemblyResult firmware_to_binary(std::FILE* records, std::FILE* image, int modulation,
                                    DecoderBuffers& buffers) {
  return Reassembler(records, image, modulation, buffers).run();
}

}  // namespace tavik
