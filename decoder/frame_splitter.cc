// Frame splitter, text dump and record file.
#include "decoder/frame_splitter.h"

#include <array>
#include <cstring>

namespace tavik {

namespace {

// The values that mark frames on each line.
struct LineFormat {
  std::uint8_t idle;
  std::uint8_t start;  // first value of the start pattern
  int header_frame_bytes;
};
constexpr LineFormat kFskFormat = {kFskIdle, kFskFrameStart, kFskHeaderFrameBytes};
constexpr LineFormat kQamFormat = {kQamGap, kQamStartMark, kQamHeaderFrameBytes};

// "%02x " of every byte value, with one spare byte so that an entry is stored as one 4-byte
// word; the next entry or the end of the text covers the spare.
using HexEntry = std::array<char8_t, 4>;
constexpr std::array<HexEntry, 256> make_hex_entries() {
  constexpr char8_t kDigits[] = u8"0123456789abcdef";
  std::array<HexEntry, 256> entries{};
  for (int v = 0; v < 256; ++v) entries[v] = {kDigits[v >> 4], kDigits[v & 0xF], u8' ', u8' '};
  return entries;
}
constexpr std::array<HexEntry, 256> kHexEntries = make_hex_entries();
static_assert(kHexEntries[0xA9][0] == u8'a' && kHexEntries[0xA9][1] == u8'9' &&
              kHexEntries[0xA9][2] == u8' ');

// Buffers the dump text and writes it in large pieces. The buffer holds char8_t, which,
// unlike char, aliases nothing else: the compiler need not reload the splitter's state after
// every character stored.
class DumpWriter {
 public:
  explicit DumpWriter(std::FILE* out) : out_(out) {}
  void value(std::uint8_t v) {
    reserve(4);
    std::memcpy(buffer_.data() + used_, kHexEntries[v].data(), 4);
    used_ += 3;
  }
  // Room for at least n characters, for a caller that stores them itself and then hands the
  // end back to end_at.
  char8_t* room(int n) {
    reserve(n);
    return buffer_.data() + used_;
  }
  void end_at(const char8_t* end) { used_ = static_cast<int>(end - buffer_.data()); }
  void text(const char* s, int n) {
    reserve(n);
    std::memcpy(buffer_.data() + used_, s, static_cast<std::size_t>(n));
    used_ += n;
  }
  template <typename... Args>
  void format(const char* fmt, Args... args) {
    reserve(kMaxFormatted);
    const int n =
        std::snprintf(reinterpret_cast<char*>(buffer_.data() + used_), kMaxFormatted, fmt, args...);
    if (n > 0) used_ += n < kMaxFormatted ? n : kMaxFormatted - 1;
  }
  bool flush() {
    if (used_ > 0 && std::fwrite(buffer_.data(), 1, static_cast<std::size_t>(used_), out_) !=
                         static_cast<std::size_t>(used_))
      ok_ = false;
    used_ = 0;
    return ok_;
  }

 private:
  static constexpr int kMaxFormatted = 64;
  void reserve(int n) {
    if (used_ + n > static_cast<int>(buffer_.size())) flush();
  }
  std::FILE* out_;
  std::array<char8_t, 1 << 16> buffer_{};
  int used_ = 0;
  bool ok_ = true;
};

class Splitter {
 public:
  Splitter(const std::uint8_t* values, std::int32_t count, int modulation, std::FILE* dump,
           std::FILE* records, DecoderBuffers& buffers, FrameLog* log)
      : values_(values),
        count_(count),
        qam_(modulation == channel_count_of(LineKind::kQam)),
        format_(qam_ ? kQamFormat : kFskFormat),
        dump_(dump),
        dump_file_(dump),
        records_(records),
        fw_(buffers.fw),
        log_(log) {}

  SplitResult run() {
    std::int32_t i = 0;
    while (i < count_) {
      if (!boundary_ && !closed_) {
        i = inside_frame(i);
        if (i == count_) break;
      }
      const std::uint8_t v = values_[i];
      const bool after_start = just_started_;
      just_started_ = false;
      if ((boundary_ || closed_) && !after_start && is_start_pattern(i)) {
        frame_start(i);
        i += 2;
        continue;
      }
      if ((!boundary_ || closed_) && v == format_.idle) {
        const std::int32_t run = run_length(i);
        if (run >= kIdleRunMin && (closed_ || end_rule_accepts(i, run))) {
          run_line(run, i);
          i += run;
          continue;
        }
      }
      store(v);
      ++i;
    }
    dump_.text("\n", 1);
    bool ok = dump_.flush();
    if (std::fflush(dump_file_) != 0 || std::ferror(dump_file_) != 0) ok = false;
    if (frame_length_ != 0) write_record(1, closed_ ? closed_at_ : count_);
    // Push the buffered records out now: the reassembly's rewind would clear a late error.
    if (std::fflush(records_) != 0) records_ok_ = false;
    return SplitResult{ok && records_ok_, closed_ ? closing_run_ : 0};
  }

 private:
  bool is_start_pattern(std::int32_t i) const {
    if (values_[i] != format_.start || i + 1 >= count_) return false;
    const std::uint8_t next = values_[i + 1];
    return qam_ ? next == kQamChannelInfo : (next == kDataMarker || next == kFillMarker);
  }

  std::int32_t run_length(std::int32_t i) const {
    std::int32_t j = i;
    while (j < count_ && values_[j] == values_[i]) ++j;
    return j - i;
  }

  // Whether a run of idle values at i closes the frame now in the buffer.
  bool end_rule_accepts(std::int32_t i, std::int32_t run) const {
    const std::int32_t len = frame_length_;
    if (frame_kind_ == kFillMarker) return len == kFillFrameBytes;
    if (frame_kind_ != kDataMarker) return true;
    if (len == format_.header_frame_bytes &&
        std::memcmp(fw_.data() + 1, kMagic.data(), kMagic.size()) == 0)
      return true;
    if (qam_) return len == kQamDataFrameBytes;
    if (len == kFskDataFrameBytes || len == kFskLongDataFrameBytes) return true;
    return short_block_complete(len) && (i + run == count_ || is_start_pattern(i + run));
  }

  // An FSK data frame of a short last block: trailer and a matching sum at its end.
  bool short_block_complete(std::int32_t len) const {
    if (len < kFskBlockOverheadBytes + 1 || len >= kFskDataFrameBytes) return false;
    for (int k = 2; k <= kTrailerBytes + 1; ++k)
      if (fw_[len - k] != kTrailerByte) return false;
    std::uint8_t sum = 0;
    for (std::int32_t k = 1; k <= len - kFskBlockOverheadBytes; ++k)
      sum = static_cast<std::uint8_t>(sum + fw_[k]);
    return sum == fw_[len - 1];
  }

  // The values from i on up to the next idle value, inside an open frame that has already
  // taken a value: neither a frame start nor a run line can come there, and each value is
  // stored as store() would. The state is kept in locals, which the byte stores into the
  // frame buffer would otherwise force the compiler to reload after each value.
  std::int32_t inside_frame(std::int32_t i) {
    return qam_ ? inside_frame_of<true>(i) : inside_frame_of<false>(i);
  }
  template <bool kQam>
  std::int32_t inside_frame_of(std::int32_t i) {
    constexpr int kBatch = 1024;  // values per check of the dump's room: 4 characters each
    std::uint8_t* const fw = fw_.data();
    const std::uint8_t idle = format_.idle;
    std::int32_t length = frame_length_;
    std::uint8_t kind = frame_kind_;
    std::uint32_t accumulator = accumulator_;
    int bit_position = bit_position_;
    int column = column_;
    bool idle_found = false;
    while (i < count_ && !idle_found) {
      char8_t* out = dump_.room(4 * kBatch + 1);
      const std::int32_t stop = count_ - i < kBatch ? count_ : i + kBatch;
      for (; i < stop; ++i) {
        const std::uint8_t v = values_[i];
        if (v == idle) {
          idle_found = true;
          break;
        }
        if constexpr (kQam) {
          accumulator |= static_cast<std::uint32_t>((v >> 4) & 7) << bit_position;
          accumulator |= static_cast<std::uint32_t>(v & 7) << (bit_position + 3);
          if (bit_position >= 2) {
            const auto byte = static_cast<std::uint8_t>(accumulator);
            if (length == 0) kind = byte;
            if (length < kFrameBufferBytes) fw[length++] = byte;
            accumulator >>= 8;
            bit_position -= 2;
          } else {
            bit_position += 6;
          }
        } else if (length < kFrameBufferBytes) {
          fw[length++] = v;
        }
        std::memcpy(out, kHexEntries[v].data(), 4);
        out += 3;
        if (++column == 16) {
          *out++ = u8'\n';
          column = 0;
        }
      }
      dump_.end_at(out);
    }
    frame_length_ = length;
    frame_kind_ = kind;
    accumulator_ = accumulator;
    bit_position_ = bit_position;
    column_ = column;
    return i;
  }

  void frame_start(std::int32_t i) {
    if (frame_length_ != 0) write_record(0, closed_ ? closed_at_ : i);
    frame_first_ = i;
    // Values written while the frame was closed may have left a line open.
    if (column_ != 0) dump_.text("\n", 1);
    dump_.format("    %02x %02x [0x%x]\n", values_[i], values_[i + 1],
                 static_cast<unsigned>(static_cast<int>(sequence_)));
    if (qam_) {
      frame_length_ = 0;
    } else {
      fw_[0] = values_[i + 1];
      frame_length_ = 1;
      frame_kind_ = values_[i + 1];
    }
    column_ = 0;
    accumulator_ = 0;
    bit_position_ = 0;
    boundary_ = true;
    closed_ = false;
    closing_run_ = 0;
    just_started_ = true;
  }

  void run_line(std::int32_t run, std::int32_t i) {
    dump_.format("\n  %dx%02x\n", run, format_.idle);
    column_ = 0;
    accumulator_ = 0;
    bit_position_ = 0;
    boundary_ = true;
    // A frame a gap has ended takes nothing more until the next frame start.
    if (frame_length_ != 0 && !closed_) {
      closed_ = true;
      closing_run_ = run;
      closed_at_ = i;
    }
  }

  void put_byte(std::uint8_t byte) {
    // A frame that has filled the buffer keeps its length; the rest is only dumped.
    if (frame_length_ >= kFrameBufferBytes) return;
    fw_[frame_length_++] = byte;
  }

  void store(std::uint8_t v) {
    if (!closed_) {
      if (qam_) {
        accumulator_ |= static_cast<std::uint32_t>((v >> 4) & 7) << bit_position_;
        accumulator_ |= static_cast<std::uint32_t>(v & 7) << (bit_position_ + 3);
        if (bit_position_ + 6 >= 8) {
          const auto byte = static_cast<std::uint8_t>(accumulator_);
          if (frame_length_ == 0) frame_kind_ = byte;
          put_byte(byte);
          accumulator_ >>= 8;
          bit_position_ -= 2;
        } else {
          bit_position_ += 6;
        }
      } else {
        put_byte(v);
      }
      boundary_ = false;
    }
    dump_.value(v);
    if (++column_ == 16) {
      dump_.text("\n", 1);
      column_ = 0;
    }
  }

  void write_record(int final_flag, std::int32_t end) {
    if (log_ != nullptr) log_->frames.push_back({frame_first_, end, sequence_});
    std::uint8_t header[kFrameRecordHeaderBytes];
    const auto put16 = [&](int at, int v) {
      header[at] = static_cast<std::uint8_t>(v);
      header[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put16(0, sequence_);
    put16(2, final_flag);
    put16(4, frame_length_);
    if (std::fwrite(header, 1, sizeof header, records_) != sizeof header ||
        std::fwrite(fw_.data(), 1, static_cast<std::size_t>(frame_length_), records_) !=
            static_cast<std::size_t>(frame_length_))
      records_ok_ = false;
    sequence_ = static_cast<std::int16_t>(sequence_ + 1);
  }

  const std::uint8_t* values_;
  std::int32_t count_;
  bool qam_;
  LineFormat format_;
  DumpWriter dump_;
  std::FILE* dump_file_;
  std::FILE* records_;
  std::array<std::uint8_t, kFrameBufferBytes>& fw_;

  std::int32_t frame_length_ = 0;
  std::uint8_t frame_kind_ = 0;
  bool boundary_ = false;
  bool closed_ = false;           // a gap has ended the frame in the buffer
  std::int32_t closing_run_ = 0;  // the length of that gap
  bool just_started_ = false;     // the previous item was a frame start
  int column_ = 0;
  std::int16_t sequence_ = 0;
  std::uint32_t accumulator_ = 0;
  int bit_position_ = 0;
  bool records_ok_ = true;
  FrameLog* log_;
  std::int32_t frame_first_ = 0;  // where the frame in the buffer started
  std::int32_t closed_at_ = 0;    // where the gap that closed it began
};

}  // namespace

SplitResult split_frames(const std::uint8_t* values, std::int32_t count, int modulation,
                         std::FILE* dump, std::FILE* records, DecoderBuffers& buffers,
                         FrameLog* log) {
  return Splitter(values, count, modulation, dump, records, buffers, log).run();
}

}  // namespace tavik
