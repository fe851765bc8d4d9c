// Device choice, header construction, frame counts and the context's lifetime.
#include "encoder/encoder_context.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "encoder/qam_stream.h"
#include "signal/fsk_bits.h"
#include "signal/wav_format.h"

namespace tavik {

// Reads a whole 256 bytes whatever the image holds, so callers check the length first, as
// walk_blocks and frame_bytes both do.
int is_fill_block(const std::uint8_t* block) {
  for (int i = 1; i < kBlockBytes; ++i)
    if (block[i] != block[0]) return 0;
  return 1;
}

// Stops at the first character that is not a digit, so setup_header can pass the whole "2.5" and
// get the major number 2 without cutting the string. Text without digits gives 0, and larger
// values keep their low byte: 300 gives 44.
std::uint8_t parse_version_number(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  // The postfix step moves past the sign whether it is plus or minus. A second sign is no digit,
  // so "--5" gives 0.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Unsigned arithmetic wraps, and the low 8 bits survive any number of digits.
  std::uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<std::uint32_t>(*p - '0');
  // Negation modulo 2^32 keeps the low byte right: "-1" becomes 0xFFFFFFFF and returns 255.
  if (negative) value = 0u - value;
  return static_cast<std::uint8_t>(value);
}

namespace {

// Folds A to Z only, independent of the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A device name that matches a row wins over a numeric id. A name that matches none leaves the id
// from the settings, or the default when that id is 0. The id is not checked against the table
// here; find_device does that.
std::uint32_t choose_device_id(const EncoderSettings& settings) {
  std::uint32_t id = settings.device_id != 0 ? settings.device_id : kDefaultDeviceId;
  if (settings.device_name) {
    for (const DeviceEntry& row : kDeviceTable) {
      if (ascii_iequal(*settings.device_name, row.name)) {
        id = row.device_id;
        break;
      }
    }
  }
  return id;
}

// The result points into the constant table, so the context can hold it without owning it. Null
// makes encoder_start refuse the image.
const DeviceEntry* find_device(std::uint32_t id) {
  for (const DeviceEntry& row : kDeviceTable)
    if (row.device_id == id) return &row;
  return nullptr;
}

// Calls visit(is_fill) for each block of the image: a fill block needs a whole 256 bytes.
template <typename Visit>
void walk_blocks(const FirmwareImage& image, Visit visit) {
  std::uint32_t offset = 0;
  while (offset < image.size) {
    const std::uint32_t remaining = image.size - offset;
    // The length test must come first, because is_fill_block would read past the end of a short
    // last block. Such a block counts as data even if its bytes are all equal, which matches the
    // choice frame_bytes makes.
    const bool fill = remaining >= kBlockBytes && is_fill_block(image.data + offset) != 0;
    visit(fill);
    // The last step is cut to what remains, so offset lands exactly on the size and cannot wrap
    // for sizes near 2^32.
    offset += remaining < kBlockBytes ? remaining : kBlockBytes;
  }
}

}  // namespace

// Needs context.image set beforehand. An id without a table row still yields a full header but
// leaves context.device null, which the caller has to check.
void setup_header(EncoderContext& context, const EncoderSettings& settings) {
  std::uint8_t* header = context.block_buffer.data();
  const std::uint32_t id = choose_device_id(settings);
  std::memcpy(header + kHeaderMagicAt, kMagic.data(), kMagic.size());
  put_le32(header + kHeaderDeviceIdAt, id);
  header[kHeaderBlockAt] = static_cast<std::uint8_t>(settings.block);
  header[kHeaderFixedAt] = kHeaderFixedByte;
  std::uint8_t major = 0, minor = 0;
  std::uint32_t size_field = context.image->size;
  if (settings.version_text) {
    const char* text = settings.version_text->c_str();
    // With a version text the size field carries 0 instead of the image size. "2.5" gives major 2
    // and minor 5, while "7" has no dot and gives major 0 and minor 7.
    size_field = 0;
    if (const char* dot = std::strchr(text, '.')) {
      major = parse_version_number(text);
      minor = parse_version_number(dot + 1);
    } else {
      minor = parse_version_number(text);
    }
  }
  header[kHeaderVersionMajorAt] = major;
  header[kHeaderVersionMinorAt] = minor;
  put_le32(header + kHeaderSizeAt, size_field);
  put_le32(header + kHeaderReservedAt, 0);

  context.device = find_device(id);
  context.block_length = kHeaderBytes;
  context.position = 0;
  context.image_data = context.image->data;
  context.image_size = static_cast<std::int32_t>(context.image->size);
  context.state = 0;
  context.counter = kQamOpeningGapCycles;
  context.header_gap = kQamHeaderGapCycles;
}

// Idle bytes are charged at their exact cost and all others at the dearest byte's cost, so the
// result can exceed the real signal; fsk_write_stream reports the exact count. The terms mirror
// the order in line_bytes and must change along with it.
std::uint64_t fsk_frame_bound(const FirmwareImage& image) {
  constexpr std::uint64_t kMaxByte = kFskMaxByteSamples;
  constexpr std::uint64_t kIdleByte = fsk_byte_samples(kFskIdle);
  constexpr std::uint64_t kLeadIn = kFskLeadInIdleBytes * kIdleByte +
                                    kFskHeaderLineBytes * kMaxByte +
                                    kFskHeaderIdleBytes * kIdleByte;
  constexpr std::uint64_t kDataFrame = kFskDataLineBytes * kMaxByte;
  constexpr std::uint64_t kFillFrame = kFskFillLineBytes * kMaxByte;
  constexpr std::uint64_t kBlockGap = kFskBlockIdleBytes * kIdleByte;
  // One block gap more than is sent: a margin above the exact count.
  constexpr std::uint64_t kLeadOut = kBlockGap + kFskLeadOutIdleBytes * kIdleByte + kBlockGap;
  static_assert(kLeadIn == 145600 && kDataFrame == 41920 && kFillFrame == 640 &&
                kBlockGap == 3440 && kLeadOut == 46880);
  // Rounds up in 64 bits, so adding 255 cannot wrap: 16385 bytes make 65 blocks.
  const std::uint64_t blocks = (std::uint64_t{image.size} + kBlockBytes - 1) / kBlockBytes;
  const std::uint64_t entries = fsk_crc_table_entries(image.size);
  std::uint64_t frames = kLeadIn;
  walk_blocks(image, [&](bool fill) { frames += fill ? kFillFrame : kDataFrame; });
  // The guard keeps blocks - 1 from wrapping on an empty image. For 64 blocks this adds 63 gaps
  // and kLeadOut two more, against the 64 that line_bytes sends.
  if (blocks > 0) frames += kBlockGap * (blocks - 1);
  return frames + kLeadOut + (kCrcEntryBytes * entries + kFskPlainFrameOverheadBytes) * kMaxByte;
}

// Each block brings its own gap, so kTail holds only what the closing gap adds to the last one. A
// 16384-byte image without fill blocks gives 144392 + 64 * (2816 + 280) + 32000 = 374536 frames.
std::uint64_t qam_frame_count(const FirmwareImage& image) {
  constexpr std::uint64_t kCycle = kQamCycleFrames;
  constexpr std::uint64_t kHead =
      (kQamOpeningGapCycles + kQamHeaderBlockCycles + kQamHeaderGapCycles) * kCycle;
  constexpr std::uint64_t kDataBlock = kQamDataBlockCycles * kCycle;
  constexpr std::uint64_t kFillBlock = kQamFillBlockCycles * kCycle;
  constexpr std::uint64_t kPerBlockGap = kQamBlockGapCycles * kCycle;
  constexpr std::uint64_t kTail = (kQamClosingGapCycles - kQamBlockGapCycles) * kCycle;
  static_assert(kHead == 144392 && kDataBlock == 2816 && kFillBlock == 48 && kPerBlockGap == 280 &&
                kTail == 32000);
  std::uint64_t frames = kHead;
  walk_blocks(image, [&](bool fill) { frames += (fill ? kFillBlock : kDataBlock) + kPerBlockGap; });
  return frames + kTail;
}

// The three outputs are written only on Ok. The context keeps the image pointer rather than a
// copy, so the image must outlive it; the caller releases the context with encoder_end.
EncoderStatus encoder_start(EncoderContext** context, const FirmwareImage* image,
                            std::uint32_t* frame_count, std::uint32_t* channel_count,
                            const EncoderSettings& settings) {
  if (image->size < kMinImageBytes) return Refused;
  auto* ctx = new (std::nothrow) EncoderContext{};
  if (ctx == nullptr) return OutOfMemory;
  ctx->tag = kContextTag;
  ctx->image = image;
  setup_header(*ctx, settings);
  if (ctx->device == nullptr) {
    delete ctx;
    return Refused;
  }
  const LineKind kind = ctx->device->modulation;
  const bool fsk = kind == LineKind::kFsk;
  const std::uint32_t channels = channel_count_of(kind);
  // The FSK limit is tested first, so an image beyond it is refused without walking its blocks.
  bool too_large = fsk && image->size > kFskMaxImageBytes;
  std::uint64_t frames = 0;
  if (!too_large) {
    frames = fsk ? fsk_frame_bound(*image) : qam_frame_count(*image);
    // The product is formed in 64 bits. Passing this test also means the frame count fits the
    // 32-bit output below.
    too_large = kWavHeaderBytes + frames * channels * kBytesPerSample > kMaxWavBytes;
  }
  if (too_large) {
    std::printf(" Image too large, %u bytes \n", image->size);
    delete ctx;
    return Refused;
  }
  const std::string_view name = ctx->device->name;
  std::printf("Tavik %.*s [%s modulation]\n", static_cast<int>(name.size()), name.data(),
              fsk ? "FSK" : "QAM");
  // Comes after the last refusal, so a context that gets deleted is never primed.
  if (!fsk) qam_prime(*ctx);
  *frame_count = static_cast<std::uint32_t>(frames);
  *channel_count = channels;
  *context = ctx;
  return Ok;
}

// The image is only borrowed and stays with the caller. After Ok the pointer is dangling and must
// not be passed in again.
EncoderStatus encoder_end(EncoderContext* context) {
  if (context == nullptr || context->tag != kContextTag) return BadContext;
  delete context;
  return Ok;
}

}  // namespace tavik
