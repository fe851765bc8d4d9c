#include "listen/fsk_frames.h"

#include <algorithm>
#include <cstddef>

#include "signal/line_format.h"

namespace tavik::listen {

namespace {

using Index = std::ptrdiff_t;

// Whether an idle run long enough to end a frame starts at i.
bool idle_run_at(const std::vector<std::uint8_t>& v, Index i) {
  if (i + kIdleRunMin > std::ssize(v)) return false;
  return std::all_of(v.begin() + i, v.begin() + i + kIdleRunMin,
                     [](std::uint8_t b) { return b == kFskIdle; });
}

// Whether a data frame starts at i: its start byte and marker after an idle run.
bool data_frame_at(const std::vector<std::uint8_t>& v, Index i) {
  return i >= kIdleRunMin && i + 1 < std::ssize(v) &&
         v[static_cast<std::size_t>(i)] == kFskFrameStart &&
         v[static_cast<std::size_t>(i + 1)] == kDataMarker && idle_run_at(v, i - kIdleRunMin);
}

}  // namespace

void keep_fsk_frame_lengths(std::vector<std::uint8_t>& values,
                            const std::vector<std::int64_t>& losses) {
  Index length = kFskDataFrameBytes;  // of the last whole data frame
  auto loss = losses.begin();
  for (Index i = kIdleRunMin; i < std::ssize(values); ++i) {
    if (!data_frame_at(values, i)) continue;
    const Index first = i + kFskFrameStartBytes;  // the marker
    Index end = first + 1;
    while (end < std::ssize(values) && !idle_run_at(values, end)) ++end;
    if (end == std::ssize(values)) return;  // the stream ends inside the frame
    while (loss != losses.end() && *loss <= first) ++loss;
    const Index have = end - first;
    if (have == kFskDataFrameBytes || have == kFskLongDataFrameBytes) length = have;
    if (loss == losses.end() || *loss >= end || have == length) {
      i = end - 1;
      continue;
    }
    // The loss took bytes, or its noise made some: the difference goes in or out there.
    const Index at = static_cast<Index>(*loss);
    if (have < length) {
      values.insert(values.begin() + at, static_cast<std::size_t>(length - have), 0);
    } else {
      const Index cut = std::min(have - length, end - at);
      values.erase(values.begin() + at, values.begin() + at + cut);
      if (have - cut != length) continue;  // not a data frame after all
    }
    end = first + length;
    const auto frame = values.begin() + first;
    std::fill(frame + length - kFskSumBytes - kTrailerBytes, frame + length - kFskSumBytes,
              kTrailerByte);
    std::uint8_t sum = 0;
    for (Index k = 1; k < length - kFskBlockOverheadBytes + 1; ++k)
      sum = static_cast<std::uint8_t>(sum + frame[k]);
    frame[length - 1] = static_cast<std::uint8_t>(~sum);
    i = end - 1;
  }
}

}  // namespace tavik::listen
