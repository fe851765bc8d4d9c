// A loss of the FSK signal inside a data frame leaves the frame short or long by what the loss
// took or added. The decoder closes a data frame on an idle run only at a data frame's
// length, so it would take the idle run for data and lose every later frame with it.
#pragma once

#include <cstdint>
#include <vector>

namespace tavik::listen {

// Brings each data frame that holds one of the losses (byte offsets into values, in order)
// to the length of the data frames before it, by filler bytes or by dropping bytes at the
// loss, and gives it its trailer and a sum that fails: it is reported and keeps its place,
// and every later frame keeps its own.
void keep_fsk_frame_lengths(std::vector<std::uint8_t>& values,
                            const std::vector<std::int64_t>& losses);

}  // namespace tavik::listen
