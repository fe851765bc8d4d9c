// A loss of the FSK signal inside the transmission leaves the data frame it broke short or
// long by what the loss took or added, and can take the start of the next frame with it. The
// decoder closes a data frame on an idle run only at a data frame's length, so it would take
// the idle run for data, and a frame without its start would be no frame: every later frame
// would be lost or take another's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavik::listen {

// How the splitter sees the stream's frames: whether an idle run long enough to end a frame
// starts at i, and the data or fill marker of a frame start byte at i (0 where there is none).
bool fsk_idle_run_at(const std::vector<std::uint8_t>& v, std::ptrdiff_t i);
std::uint8_t fsk_start_at(const std::vector<std::uint8_t>& v, std::ptrdiff_t i);

struct FskLoss {
  std::int64_t at = 0;  // byte offset into the stream where the signal broke off
  double bytes = 0;     // how many bytes the time without it would have held
};

// Rebuilds the data frames each loss (in order) reaches: as many as the bytes before, during
// and after it would have filled, each of the length of the transmission's data frames, with
// the bytes heard at their ends and filler between, their trailer and a sum that fails. They
// are reported and keep their places, and every later frame keeps its own.
void keep_fsk_frame_lengths(std::vector<std::uint8_t>& values, const std::vector<FskLoss>& losses);

// Between the header and the CRC table frame every stretch between idle runs must be a frame
// the decoder closes at its length: a data frame of the transmission's length or a fill
// frame. A cycle the receiver split or merged leaves a data frame a byte long; a bit error in
// a frame start leaves no start at all; a click inside an idle run leaves a few odd bytes. The
// decoder would take each of them, and every frame after it, into one frame too long to
// read, and lose the rest of the image. Odd bytes where no frame fits become idle again; a
// stretch that holds a frame's place becomes as many data frames as fit there, with the bytes
// heard at its start, their trailer and a sum that fails: reported, and every later frame
// keeps its place.
// Returns where the stream grew or shrank, in order: every value from `from` on (in the
// stream as it came) moved by `by`.
struct FskShift {
  std::int64_t from = 0;
  std::int64_t by = 0;
};
std::vector<FskShift> keep_fsk_frame_places(std::vector<std::uint8_t>& values);

// A transmission cut off (a recording cut short, a download broken off) ends without most of
// its lead-out, before its CRC table came or inside it. The decoder takes the last frame for
// the table: a block frame the cut broke would be checked as one, and every kilobyte called
// bad. True when the cut cost the image something: the CRC table never came, or came without
// an entry for every whole kilobyte the header's size gives the image. A block or fill frame
// the cut broke is taken out of the stream then, so the image holds what came whole.
bool end_fsk_stream_at_cut(std::vector<std::uint8_t>& values);

}  // namespace tavik::listen
