#include "listen/fsk_frames.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "signal/checksums.h"
#include "signal/line_format.h"

namespace tavik::listen {

namespace {

using Index = std::ptrdiff_t;
using Bytes = std::vector<std::uint8_t>;

// How far back of a loss the frame it broke may start: a long data frame and its idle run.
constexpr Index kLookBack = kFskLongDataFrameBytes + kFskBlockIdleBytes + kFskFrameStartBytes;
// How many data frames' bytes past a loss the next frame may start.
constexpr Index kLookAhead = 4;

std::uint8_t at(const Bytes& v, Index i) { return v[static_cast<std::size_t>(i)]; }

// The marker of a frame that starts at i after an idle run, or 0.
std::uint8_t frame_at(const Bytes& v, Index i) {
  const std::uint8_t marker = fsk_start_at(v, i);
  return marker != 0 && fsk_idle_run_at(v, i - kIdleRunMin) ? marker : 0;
}

// Whether the idle run at i ends the bytes a loss reached: a frame follows it.
bool region_ends_at(const Bytes& v, Index i) {
  if (!fsk_idle_run_at(v, i)) return false;
  while (i < std::ssize(v) && at(v, i) == kFskIdle) ++i;
  return frame_at(v, i) != 0;
}

// The length of the transmission's data frames: that of the first whole one.
Index data_frame_length(const Bytes& v) {
  for (Index i = kIdleRunMin; i < std::ssize(v); ++i) {
    if (frame_at(v, i) != kDataMarker) continue;
    Index end = i + 1;
    while (end < std::ssize(v) && !fsk_idle_run_at(v, end)) ++end;
    const Index n = end - i - kFskFrameStartBytes;
    if (n == kFskDataFrameBytes || n == kFskLongDataFrameBytes) return n;
    i = end;
  }
  return kFskDataFrameBytes;
}

// A data frame of length bytes that fails its sum: the marker, head at its start, tail at
// its end, zeros between, the trailer and the sum.
void put_unheard_frame(Bytes& out, Index length, const std::uint8_t* head, Index head_bytes,
                       const std::uint8_t* tail, Index tail_bytes) {
  const Index payload = length - kFskBlockOverheadBytes;
  Bytes frame(static_cast<std::size_t>(length), 0);
  head_bytes = std::min(head_bytes, length);
  if (head_bytes > 0) std::memcpy(frame.data(), head, static_cast<std::size_t>(head_bytes));
  frame[0] = kDataMarker;  // the head may be a fill frame's
  tail_bytes = std::min(tail_bytes, length - std::max<Index>(head_bytes, 1));
  if (tail_bytes > 0)
    std::memcpy(frame.data() + length - tail_bytes, tail, static_cast<std::size_t>(tail_bytes));
  std::fill(frame.begin() + kMarkerBytes + payload, frame.end() - kFskSumBytes, kTrailerByte);
  frame.back() =
      static_cast<std::uint8_t>(~sum8(frame.data() + kMarkerBytes, static_cast<int>(payload)));
  out.insert(out.end(), frame.begin(), frame.end());
}

// A fill frame and the idle run after it.
constexpr Index kFillPitch = kFskFillLineBytes + kFskBlockIdleBytes;

// How many fill frames' places bytes beyond a frame's idle run hold: none when fewer than a
// fill frame and the idle the decoder needs after it.
Index fill_slots(Index bytes) {
  if (bytes < kFskFillLineBytes + kIdleRunMin) return 0;
  return std::max<Index>(1, std::lround(static_cast<double>(bytes) / kFillPitch));
}

// The idle run before them, then slots fill frames whose complement fails (the decoder writes
// them all the same and names them), each with its idle run; the last one's idle run reaches
// to span bytes in all, when there is room.
void put_failing_fills(Bytes& out, Index idle, Index slots, Index span) {
  const Index from = std::ssize(out);
  out.insert(out.end(), static_cast<std::size_t>(idle), kFskIdle);
  for (Index k = 0; k < slots; ++k) {
    out.insert(out.end(), {kFskFrameStart, kFillMarker, 0x00, 0x00});
    out.insert(out.end(), kFskBlockIdleBytes, kFskIdle);
  }
  const Index room = span - (std::ssize(out) - from);
  if (room > 0) out.insert(out.end(), static_cast<std::size_t>(room), kFskIdle);
}

// The end of the frame whose start byte is at i when idle follows it at its length, or -1.
// Odd bytes early in that idle run are dealt with as odd bytes between frames.
Index closed_frame_end(const Bytes& v, Index i, Index length) {
  const std::uint8_t marker = frame_at(v, i);
  if (marker == 0) return -1;
  const Index end = i + kFskFrameStartBytes + (marker == kFillMarker ? kFillFrameBytes : length);
  return end < std::ssize(v) && at(v, end) == kFskIdle ? end : -1;
}

bool trailer_holds(const Bytes& v, Index end) {
  return std::all_of(v.begin() + end - kFskSumBytes - kTrailerBytes, v.begin() + end - kFskSumBytes,
                     [](std::uint8_t b) { return b == kTrailerByte; });
}

// The first frame start at or after i, or the stream's size.
Index next_frame(const Bytes& v, Index i) {
  while (i < std::ssize(v) && frame_at(v, i) == 0) ++i;
  return i;
}

bool is_header_at(const Bytes& v, Index i) {
  const Index magic = i + kFskFrameStartBytes + kMarkerBytes;
  return frame_at(v, i) == kDataMarker && magic + std::ssize(kMagic) <= std::ssize(v) &&
         std::memcmp(v.data() + magic, kMagic.data(), kMagic.size()) == 0;
}

// The header frame's image size at header start byte h, when its sum holds; otherwise -1.
std::int64_t header_size_at(const Bytes& v, Index h) {
  const Index fields = h + kFskFrameStartBytes + kMarkerBytes;
  if (fields + kHeaderBytes >= std::ssize(v)) return -1;
  const std::uint8_t* p = v.data() + fields;
  if (sum8(p, kHeaderBytes) != p[kHeaderBytes]) return -1;
  std::uint32_t size = 0;
  for (int k = 3; k >= 0; --k) size = size << 8 | p[kHeaderSizeAt + k];
  return size;
}

// Whether the data frame whose start byte is at q holds as a block of payload bytes: its
// trailer and its sum where that length puts them.
bool block_holds_at(const Bytes& v, Index q, Index payload) {
  const Index data = q + kFskFrameStartBytes + kMarkerBytes;
  const Index end = data + payload + kTrailerBytes + kFskSumBytes;
  return frame_at(v, q) == kDataMarker && end <= std::ssize(v) && trailer_holds(v, end) &&
         sum8(v.data() + data, static_cast<int>(payload)) == at(v, end - 1);
}

// Where the header's frame stands: the stream's first byte that is not idle, after more idle
// than follows a header (a lead-in); -1 when there is none.
Index header_slot(const Bytes& v) {
  const auto first = std::find_if(v.begin(), v.end(), [](std::uint8_t b) { return b != kFskIdle; });
  const Index s = first - v.begin();
  return s >= kFskHeaderIdleBytes && s < std::ssize(v) ? s : -1;
}

// A header lost to a fault after its lead-in came leaves bytes in its place that are no
// frame, or a frame without its magic: the decoder would take them for an unknown marker and
// stop, or for a block and put every later one a block further. When what stands between the
// lead-in and the first frame after most of a header's idle run would fit in a header's line,
// it becomes idle: the decoder finds no header and says so, and every block keeps its place.
// Returns where the header's idle run begins, counted back from that frame; -1 when the
// place holds more than a header (it stays as it came).
Index lost_header_end(Bytes& v) {
  const Index s = header_slot(v);
  if (s < 0) return -1;
  Index q = next_frame(v, s);
  const auto idle_before = [&](Index i) {
    return std::all_of(v.begin() + i - kFskHeaderIdleBytes / 2, v.begin() + i,
                       [](std::uint8_t b) { return b == kFskIdle; });
  };
  while (q < std::ssize(v) && !(q - s >= kFskHeaderIdleBytes / 2 && idle_before(q)))
    q = next_frame(v, q + 1);
  if (q >= std::ssize(v)) return -1;
  Index e = q - kFskHeaderIdleBytes / 2;
  while (e > s && at(v, e - 1) == kFskIdle) --e;
  if (e - s > kFskHeaderLineBytes + kFskBlockIdleBytes) return -1;
  std::fill(v.begin() + s, v.begin() + e, kFskIdle);
  return std::max(s, q - kFskHeaderIdleBytes);
}

// Whether the data frame whose start byte is at q and whose bytes end at e is a whole CRC
// table: entries of two bytes and their sum, a sum of 0xFF and entries of 0xFF at its end
// taken into the idle run after it.
bool whole_table_at(const Bytes& v, Index q, Index e) {
  const Index table = q + kFskFrameStartBytes + kMarkerBytes;
  for (Index tail = 0; tail <= kCrcEntryBytes + kFskSumBytes; ++tail) {
    const Index bytes = e + tail - table;
    if (bytes % kCrcEntryBytes != kFskSumBytes || e + tail > std::ssize(v)) continue;
    if (sum8(v.data() + table, static_cast<int>(bytes - kFskSumBytes)) == at(v, e + tail - 1))
      return true;
  }
  return false;
}

}  // namespace

bool fsk_idle_run_at(const Bytes& v, Index i) {
  if (i < 0 || i + kIdleRunMin > std::ssize(v)) return false;
  return std::all_of(v.begin() + i, v.begin() + i + kIdleRunMin,
                     [](std::uint8_t b) { return b == kFskIdle; });
}

std::uint8_t fsk_start_at(const Bytes& v, Index i) {
  if (i < 0 || i + 1 >= std::ssize(v) || at(v, i) != kFskFrameStart) return 0;
  const std::uint8_t marker = at(v, i + 1);
  return marker == kDataMarker || marker == kFillMarker ? marker : 0;
}

void keep_fsk_frame_lengths(Bytes& values, const std::vector<FskLoss>& losses) {
  const Index n = std::ssize(values);
  const Index length = data_frame_length(values);
  const Index pitch = length + kFskBlockIdleBytes + kFskFrameStartBytes;
  Bytes out;
  Index copied = 0;  // values before this are in out
  for (const FskLoss& loss : losses) {
    const Index cut = static_cast<Index>(loss.at);
    if (cut <= copied || cut >= n) continue;
    // The data frame the loss broke or came after; not the header, nor after a fill frame.
    Index start = -1;
    for (Index i = cut; i >= std::max(copied, cut - kLookBack); --i)
      if (frame_at(values, i) != 0) {
        start = i;
        break;
      }
    if (start < 0 || frame_at(values, start) != kDataMarker) continue;
    // The header's frame, whatever the loss left of it, is no block: rebuilt as one it would
    // put a block before the first.
    if (start == header_slot(values)) continue;
    const Index first = start + kFskFrameStartBytes;  // the marker
    const auto magic_end = first + kMarkerBytes + static_cast<Index>(kMagic.size());
    if (magic_end > n ||
        std::memcmp(values.data() + first + kMarkerBytes, kMagic.data(), kMagic.size()) == 0)
      continue;
    // The next frame comes within a few frames' bytes, or the stream has ended.
    const Index last = std::min(n, cut + kLookAhead * pitch);
    Index end = cut;
    while (end < last && !region_ends_at(values, end)) ++end;
    if (end == last) continue;  // nothing after it to keep in place
    // A frame heard whole before the loss, which came in the idle run after it.
    Index head = cut - first;
    while (head > 0 && at(values, first + head - 1) == kFskIdle) --head;
    const bool whole_head = head == length;
    if (!whole_head) head = cut - first;
    // A frame heard whole after the loss, but for some of the idle run before it.
    Index tail_from = cut;
    while (tail_from < end && at(values, tail_from) == kFskIdle) ++tail_from;
    const bool whole_tail = end - tail_from == kFskFrameStartBytes + length &&
                            at(values, tail_from) == kFskFrameStart &&
                            at(values, tail_from + 1) == kDataMarker;
    const Index tail = end - cut;
    const double line = static_cast<double>(cut - first + tail) + loss.bytes;
    const Index frames =
        std::max<Index>(1, std::lround((line + kFskBlockIdleBytes + kFskFrameStartBytes) /
                                       static_cast<double>(pitch)));
    // It kept its length, or it came whole and what the loss broke was no frame: the
    // decoder passes over bytes between frames.
    if (frames == 1 && (end - first == length || whole_head)) continue;
    out.insert(out.end(), values.begin() + copied, values.begin() + first);
    for (Index k = 0; k < frames; ++k) {
      if (k > 0) {
        out.insert(out.end(), kFskBlockIdleBytes, kFskIdle);
        out.push_back(kFskFrameStart);
      }
      const std::uint8_t* h = k == 0 ? values.data() + first : nullptr;
      const Index h_bytes = k == 0 ? head : 0;
      const Index t_bytes = k == frames - 1 ? tail : 0;
      if (k == 0 && whole_head && frames > 1)
        out.insert(out.end(), h, h + length);  // heard whole: as it came
      else if (k == frames - 1 && whole_tail && frames > 1)
        out.insert(out.end(), values.begin() + tail_from + kFskFrameStartBytes,
                   values.begin() + end);
      else
        put_unheard_frame(out, length, h, h_bytes, values.data() + cut, t_bytes);
    }
    copied = end;
  }
  if (copied == 0) return;
  out.insert(out.end(), values.begin() + copied, values.end());
  values.swap(out);
}

std::vector<FskShift> keep_fsk_frame_places(Bytes& values) {
  std::vector<FskShift> shifts;
  const Index n = std::ssize(values);
  Index h = next_frame(values, kIdleRunMin);
  while (h < n && !is_header_at(values, h)) h = next_frame(values, h + 1);
  Index p = -1;
  if (h < n) {
    // The header closes on the first idle run after its magic, whatever its length.
    p = h + kFskFrameStartBytes + kMarkerBytes + std::ssize(kMagic);
    while (p < n && !fsk_idle_run_at(values, p)) ++p;
  } else {
    p = lost_header_end(values);
    if (p < 0) return shifts;
  }
  const Index length = data_frame_length(values);
  const Index pitch = kFskBlockIdleBytes + kFskFrameStartBytes + length;
  // The bytes the header's size leaves the last block, when fewer than a block frame holds.
  const std::int64_t size = header_size_at(values, h);
  const Index block = length - kFskBlockOverheadBytes;
  const Index short_last = size > 0 ? static_cast<Index>(size % block) : 0;
  Bytes out;
  Index copied = 0;  // values before this are in out
  for (Index idle = kFskHeaderIdleBytes; p < n; idle = kFskBlockIdleBytes) {
    const Index q = next_frame(values, p);
    if (q >= n) break;
    const Index next = next_frame(values, q + 1);
    // The CRC table frame is the last, of a length of its own.
    const bool last = next >= n;
    const bool odd = std::any_of(values.begin() + p, values.begin() + std::max(p, q - kIdleRunMin),
                                 [](std::uint8_t b) { return b != kFskIdle; });
    // The image's last block, full or short, comes right before it. One no longer than a block
    // frame is left as it came: nothing after the two to keep in place.
    const bool before_table = !last && next_frame(values, next + 1) >= n;
    // A short last block is good only as a whole block of the length the header's size gives
    // it, idle after it. The decoder would take any other frame there to a block frame's
    // length with idle bytes and write it unchecked: unless it is a whole block frame, it is
    // made one that fails, as a frame broken anywhere else.
    const bool check_short =
        before_table && !odd && short_last > 0 && frame_at(values, q) == kDataMarker;
    if (check_short && block_holds_at(values, q, short_last)) {
      const Index e = q + kFskFrameStartBytes + kFskBlockOverheadBytes + short_last;
      if (e <= next && std::all_of(values.begin() + e, values.begin() + next,
                                   [](std::uint8_t b) { return b == kFskIdle; }))
        break;
    }
    if (before_table && !odd && !check_short) {
      Index e = next - kIdleRunMin;
      while (e > q && at(values, e - 1) == kFskIdle) --e;
      if (e - q - kFskFrameStartBytes <= length) break;
    }
    const bool whole_block = check_short && block_holds_at(values, q, block);
    const Index end =
        before_table && !odd && !whole_block ? -1 : closed_frame_end(values, q, length);
    if (!odd && (end >= 0 || last)) {
      if (last) break;
      // An idle run a fill frame longer: the frames a fault took there (fill frames, whose
      // bytes are mostly idle) come back as fill frames that fail, in their places.
      if (const Index lost = fill_slots(q - p - idle); lost > 0) {
        out.insert(out.end(), values.begin() + copied, values.begin() + p);
        const Index out_at = std::ssize(out);
        put_failing_fills(out, idle, lost, q - p);
        if (const Index by = (std::ssize(out) - out_at) - (q - p); by != 0)
          shifts.push_back({q, by});
        copied = q;
      }
      // A block frame of its length whose trailer is gone has slipped inside: the decoder
      // would take it unchecked. Its sum is made to fail, so it is named as the bad block it is.
      if (frame_at(values, q) == kDataMarker && !trailer_holds(values, end)) {
        for (Index k = end - kFskSumBytes - kTrailerBytes; k < end - kFskSumBytes; ++k)
          values[static_cast<std::size_t>(k)] = kTrailerByte;
        values[static_cast<std::size_t>(end - 1)] =
            static_cast<std::uint8_t>(~sum8(values.data() + q + kFskFrameStartBytes + kMarkerBytes,
                                            static_cast<int>(length - kFskBlockOverheadBytes)));
      }
      p = end;
      continue;
    }
    const Index r = end >= 0 || last ? q : next;
    out.insert(out.end(), values.begin() + copied, values.begin() + p);
    const Index out_at = std::ssize(out);
    // Counted from the end of the frame before, after the idle run that follows it there; the
    // shortest frame, a fill frame, and the idle the decoder needs before the next one.
    const Index after_idle = r - p - idle;
    // Too short for a data frame: fill frames' places, from a run of them.
    const Index frames = 2 * after_idle < pitch + kFillPitch
                             ? fill_slots(after_idle)
                             : std::lround(static_cast<double>(after_idle) /
                                           static_cast<double>(pitch));
    if (frames == 0) {
      out.insert(out.end(), static_cast<std::size_t>(r - p), kFskIdle);
    } else {
      // A frame start heard at the head of the stretch keeps the bytes after it.
      const bool started = !odd && end < 0;
      out.insert(out.end(), static_cast<std::size_t>(idle), kFskIdle);
      for (Index k = 0; k < frames; ++k) {
        if (k > 0) out.insert(out.end(), kFskBlockIdleBytes, kFskIdle);
        out.push_back(kFskFrameStart);
        const Index head = k == 0 && started ? std::min(length, r - q - kFskFrameStartBytes) : 0;
        put_unheard_frame(out, length, values.data() + q + kFskFrameStartBytes, head, nullptr, 0);
      }
      out.insert(out.end(), kFskBlockIdleBytes, kFskIdle);
    }
    if (const Index by = (std::ssize(out) - out_at) - (r - p); by != 0) shifts.push_back({r, by});
    copied = r;
    if (last) break;
    p = r;
  }
  if (copied == 0) return shifts;
  out.insert(out.end(), values.begin() + copied, values.end());
  values.swap(out);
  return shifts;
}

bool end_fsk_stream_at_cut(Bytes& values) {
  const Index n = std::ssize(values);
  // The header, the last frame, and how many came after the header, the table among them.
  Index h = -1;
  Index last = -1;
  Index after_header = 0;
  for (Index q = next_frame(values, kIdleRunMin); q < n; q = next_frame(values, q + 1)) {
    if (h >= 0) ++after_header;
    if (h < 0 && is_header_at(values, q)) h = q;
    last = q;
  }
  if (last < 0) return false;
  // The last frame closes on its first idle run; most of a lead-out after it ends the
  // transmission as sent, whatever the frame holds.
  Index end = last + kFskFrameStartBytes + kMarkerBytes;
  while (end < n && !fsk_idle_run_at(values, end)) ++end;
  if (n - end >= kFskLeadOutIdleBytes / 2) return false;
  if (last == h) return true;  // no block came after the header
  Index e = end;               // past its last byte that is not idle
  while (e > last + kFskFrameStartBytes + kMarkerBytes && at(values, e - 1) == kFskIdle) --e;
  const Index body = e - last - kFskFrameStartBytes;  // from its marker on
  const auto drop = [&] {
    values.resize(static_cast<std::size_t>(last));
    return true;
  };
  if (fsk_start_at(values, last) == kFillMarker) {
    // A complement of 0xFF is taken into the idle run.
    const bool whole =
        body >= kFillFrameBytes || (body == kFillFrameBytes - 1 && at(values, last + 2) == 0x00);
    return whole || drop();
  }
  const Index length = data_frame_length(values);
  const Index block = length - kFskBlockOverheadBytes;
  const std::int64_t size = h >= 0 ? header_size_at(values, h) : -1;
  if (size > 0) {
    // Counted from the header's place: the blocks, then the table.
    const Index blocks = static_cast<Index>((size + block - 1) / block);
    if (after_header > blocks + 1) return false;
    if (after_header == blocks + 1)
      return (body - kMarkerBytes) / kCrcEntryBytes < size / kCrcUnitBytes;
    const Index short_last = after_header == blocks ? static_cast<Index>(size % block) : 0;
    const Index frame = short_last > 0 ? short_last + kFskBlockOverheadBytes : length;
    const Index frame_end = last + kFskFrameStartBytes + frame;
    return (frame_end <= n && trailer_holds(values, frame_end)) || drop();
  }
  // Without the header's size the frame tells by itself: a block frame that ends in its
  // trailer and sum (as the decoder tells them), a whole table, or a frame the cut broke.
  // A sum of 0xFF is taken into the idle run.
  if (body >= kFskBlockOverheadBytes &&
      (trailer_holds(values, e) || (e < n && trailer_holds(values, e + 1))))
    return true;
  return !whole_table_at(values, last, e) && drop();
}

}  // namespace tavik::listen
