// WAV input: the 44-byte header and the samples behind it, read in pieces of bounded size
// and demodulated as they arrive, so that neither the file nor its samples are ever held
// whole and a file that shrinks while it is read simply ends early.
#pragma once

#include <cstdint>

namespace tavik {

// Reads the first 44 bytes of fd, freshly opened, into header, zeroed first: the bytes a
// short file (or a folder) lacks read as 0.
void read_wav_header_bytes(int fd, std::uint8_t* header);

struct Demodulated {
  std::int32_t value_count = 0;   // values written
  std::uint32_t frames_read = 0;  // whole frames that were there to read
};

// Reads up to frame_count frames of channel_count channels (1: FSK, 2: QAM) from the data
// behind the header, where fd stands once the header is read, and demodulates them into
// values, which holds frame_count / 8 bytes.
// Stops early where the file ends or a read fails. False only when the read buffer cannot
// be had.
[[nodiscard]] bool read_and_demodulate(int fd, std::uint32_t channel_count,
                                       std::uint32_t frame_count, std::uint8_t* values,
                                       Demodulated& result);

}  // namespace tavik
