// WAV input.
#include "decoder/wav_input.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "decoder/fsk_demod.h"
#include "decoder/qam_demod.h"
#include "signal/line_format.h"
#include "signal/page_buffer.h"
#include "signal/wav_format.h"

namespace tavik {

static_assert(std::endian::native == std::endian::little,
              "samples are read from the WAV data in host order");

namespace {

// Bytes read at a time: large enough that the calls cost little, small enough to stay in
// the cache until they are demodulated.
constexpr std::size_t kReadChunkBytes = std::size_t{1} << 20;

// Reads up to size bytes from where the file stands, retrying interrupted calls; the count
// read, which is short only at the end of the file or at a failed read. The header and the
// data are read in order, so a named pipe, which has no offsets, reads like a file.
std::size_t read_some(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

void read_wav_header_bytes(int fd, std::uint8_t* header) {
  std::memset(header, 0, kWavHeaderBytes);
  (void)read_some(fd, header, kWavHeaderBytes);
}

bool read_and_demodulate(int fd, std::uint32_t channel_count, std::uint32_t frame_count,
                         std::uint8_t* values, Demodulated& result) {
  result = {};
  const bool qam = channel_count == kQamChannels;
  const std::size_t frame_bytes = std::size_t{channel_count} * kBytesPerSample;
  // QAM values come one per whole cycle, so a piece is cut at a cycle's end.
  const std::size_t unit_bytes = qam ? frame_bytes * kQamCycleFrames : frame_bytes;
  PageBuffer chunk(kReadChunkBytes);
  if (chunk.data() == nullptr) return false;
  std::uint8_t* const buffer = chunk.data();

  const std::uint64_t wanted = std::uint64_t{frame_count} * frame_bytes;
  FskDemodulator fsk(values, frame_count / 8);
  std::uint64_t done = 0;  // bytes read from the data
  std::size_t carry = 0;   // bytes of an unfinished unit at the buffer's start
  std::int32_t qam_values = 0;
  while (done < wanted) {
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkBytes - carry, wanted - done));
    const std::size_t n = read_some(fd, buffer + carry, ask);
    done += n;
    const std::size_t held = carry + n;
    const std::size_t usable = held / unit_bytes * unit_bytes;
    const auto* samples = reinterpret_cast<const std::int16_t*>(buffer);
    if (qam) {
      const auto frames = static_cast<std::int32_t>(usable / frame_bytes);
      qam_values += decode_qam(samples, frames, values + qam_values);
    } else {
      fsk.feed(samples, static_cast<std::int64_t>(usable / frame_bytes));
    }
    carry = held - usable;
    if (carry > 0) std::memmove(buffer, buffer + usable, carry);
    if (n < ask) break;  // the file ended, or shrank, or a read failed
  }
  result.frames_read = static_cast<std::uint32_t>(done / frame_bytes);
  result.value_count = qam ? qam_values : fsk.byte_count(result.frames_read / 8);
  return true;
}

}  // namespace tavik
