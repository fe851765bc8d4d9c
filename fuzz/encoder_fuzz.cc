// Fuzz target: the encoder core on arbitrary image bytes and settings: encoder_start, the
// whole signal into a buffer of exactly the size encoder_start asks for, encoder_end; for
// QAM also the batch getter in chunks, which must give the same frames.
//
// Input layout (missing bytes read as 0):
//   byte 0     device: bits 0-2 a table row, bits 3-5 how it is chosen (see choose_device)
//   byte 1     bit 0: a version text is given; bits 1-5: its length
//   bytes 2-5  block number, little endian; also the QAM batch getter's chunk sizes
//   byte 6     padding: bits 0-1 0: 0xFF, 1: 0x00, 2: the image repeated, 3: none (so the
//              image may stay too small); bit 7: pad to near the largest FSK image
//   byte 7     padded size: 16 384 + 7 * byte, or with bit 7 of byte 6 the FSK limit
//              - 512 + 4 * byte
//   then       the version text, then the image as a run-length program (see expand_image)
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/encoder_context.h"
#include "encoder/fsk_stream.h"
#include "encoder/qam_stream.h"
#include "encoder/settings.h"
#include "fuzz/fuzz_support.h"
#include "signal/line_format.h"

namespace {

// Expanded image bytes beyond this are dropped, so that every input encodes quickly.
constexpr std::size_t kMaxExpandedBytes = 32 * 1024;

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t le32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{byte()} << (8 * i);
    return v;
  }
  // Up to n bytes, fewer at the end of the input.
  std::string text(std::size_t n) {
    const std::size_t take = n < size_ - at_ ? n : size_ - at_;
    std::string s(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void choose_device(std::uint8_t selector, tavik::EncoderSettings& settings) {
  const tavik::DeviceEntry& row = tavik::kDeviceTable[selector & 7];
  const tavik::DeviceEntry& other = tavik::kDeviceTable[(selector + 1) & 7];
  switch ((selector >> 3) & 7) {
    case 0:  // by name
      settings.device_name = std::string(row.name);
      break;
    case 1: {  // by name in upper case
      std::string name(row.name);
      for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      settings.device_name = name;
      break;
    }
    case 2:  // by id
      settings.device_id = row.device_id;
      break;
    case 3:  // a name and another row's id: the name wins
      settings.device_name = std::string(row.name);
      settings.device_id = other.device_id;
      break;
    case 4:  // an unknown name and no id: the default device
      settings.device_name = "nobody";
      break;
    case 5:  // nothing given: the default device
      break;
    case 6:  // an id no row has: refused
      settings.device_id = 0xFF000000u | selector;
      break;
    case 7:  // an unknown name beside a known id
      settings.device_name = "nobody";
      settings.device_id = row.device_id;
      break;
  }
}

// Each step is one op byte: 0x00-0x7F copies the next op + 1 input bytes; 0x80-0xBF repeats
// the next byte (op & 0x3F) + 1 times; 0xC0-0xFF repeats it ((op & 0x3F) + 1) * 256 times,
// which makes whole fill blocks when aligned.
std::vector<std::uint8_t> expand_image(ByteReader& in) {
  std::vector<std::uint8_t> image;
  while (!in.empty() && image.size() < kMaxExpandedBytes) {
    const std::uint8_t op = in.byte();
    if (op < 0x80) {
      const std::string literal = in.text(std::size_t{op} + 1);
      image.insert(image.end(), literal.begin(), literal.end());
    } else {
      const std::size_t run =
          (std::size_t{op & 0x3Fu} + 1) * (op >= 0xC0 ? std::size_t{tavik::kBlockBytes} : 1);
      image.insert(image.end(), run, in.byte());
    }
  }
  if (image.size() > kMaxExpandedBytes) image.resize(kMaxExpandedBytes);
  return image;
}

void pad_image(std::vector<std::uint8_t>& image, std::uint8_t mode, std::uint8_t size_byte) {
  const bool large = (mode & 0x80) != 0;
  const int fill = mode & 3;
  if (fill == 3) return;
  const std::size_t target =
      large ? tavik::kFskMaxImageBytes - 2 * tavik::kBlockBytes + 4 * std::size_t{size_byte}
            : tavik::kMinImageBytes + 7 * std::size_t{size_byte};
  if (image.size() >= target) return;
  // A large image repeated would be all data blocks and slow to encode: pad it with 0xFF.
  if (fill == 2 && !large && !image.empty()) {
    const std::size_t pattern = image.size();
    while (image.size() < target) {
      const std::uint8_t repeated = image[image.size() - pattern];
      image.push_back(repeated);
    }
    return;
  }
  image.resize(target, fill == 1 ? 0x00 : 0xFF);
}

// The batch getter on a second context, in chunks whose sizes come from the block number:
// the same frames as the getter frame by frame, and the same end.
void check_batches(const tavik::FirmwareImage& image, const tavik::EncoderSettings& settings,
                   const std::vector<std::int16_t>& expected, std::uint32_t signal_frames) {
  tavik::EncoderContext* context = nullptr;
  std::uint32_t frame_count = 0, channel_count = 0;
  tavik::fuzz::check(
      tavik::encoder_start(&context, &image, &frame_count, &channel_count, settings) == tavik::Ok,
      "encoder_start refused an image the second time");
  const auto block = static_cast<std::uint32_t>(settings.block);
  const std::uint32_t sizes[3] = {1 + (block & 0x3FF), 1 + ((block >> 10) & 0x3FFF),
                                  1 + (block >> 24)};
  std::vector<std::int16_t> chunk;
  std::uint32_t done = 0;
  for (int k = 0; done < frame_count; k = (k + 1) % 3) {
    const std::uint32_t n = std::min(sizes[k], frame_count - done);
    chunk.assign(2 * std::size_t{n}, 0);
    std::uint32_t delivered = 0;
    const tavik::EncoderStatus status =
        tavik::qam_get_samples(context, chunk.data(), n, &delivered);
    tavik::fuzz::check(status == (delivered == n ? tavik::Ok : tavik::Exhausted),
                       "batch status does not match the frames delivered");
    tavik::fuzz::check(done + delivered <= signal_frames || delivered == 0,
                       "batch getter delivered past the end of the signal");
    for (std::uint32_t i = 0; i < delivered; ++i)
      tavik::fuzz::check(chunk[2 * i] == expected[2 * std::size_t{done + i}] &&
                             chunk[2 * i + 1] == expected[2 * std::size_t{done + i} + 1],
                         "batch getter differs from the getter frame by frame");
    if (delivered < n) {
      tavik::fuzz::check(done + delivered == signal_frames, "batch getter ended early");
      break;
    }
    done += n;
  }
  tavik::fuzz::check(tavik::encoder_end(context) == tavik::Ok, "encoder_end refused the context");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavik::fuzz::silence_stdout();
  ByteReader in(data, size);
  tavik::EncoderSettings settings;
  choose_device(in.byte(), settings);
  const std::uint8_t version = in.byte();
  settings.block = static_cast<std::int32_t>(in.le32());
  const std::uint8_t pad_mode = in.byte();
  const std::uint8_t size_byte = in.byte();
  if ((version & 1) != 0) settings.version_text = in.text((version >> 1) & 31);
  std::vector<std::uint8_t> expanded = expand_image(in);
  pad_image(expanded, pad_mode, size_byte);
  // Exactly the image's bytes on the heap, so a read past its end is caught.
  const std::vector<std::uint8_t> bytes(expanded.begin(), expanded.end());

  const tavik::FirmwareImage image{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
  tavik::EncoderContext* context = nullptr;
  std::uint32_t frame_count = 0, channel_count = 0;
  if (tavik::encoder_start(&context, &image, &frame_count, &channel_count, settings) != tavik::Ok)
    return 0;

  std::vector<std::int16_t> samples(std::size_t{frame_count} * channel_count);
  if (channel_count == tavik::kFskChannels) {
    std::uint32_t written = 0;
    tavik::fuzz::check(tavik::fsk_write_stream(context, samples.data(), &written) == tavik::Ok,
                       "fsk_write_stream refused a started context");
    tavik::fuzz::check(written <= frame_count, "FSK signal longer than its bound");
  } else {
    tavik::fuzz::check(channel_count == tavik::kQamChannels, "channel count neither 1 nor 2");
    std::int16_t left = 0, right = 0;
    std::uint32_t signal_frames = 0;
    for (std::uint32_t i = 0; i < frame_count; ++i) {
      if (tavik::qam_get_sample(context, &left, &right) == tavik::Ok) ++signal_frames;
      samples[2 * std::size_t{i}] = left;
      samples[2 * std::size_t{i} + 1] = right;
    }
    check_batches(image, settings, samples, signal_frames);
  }
  tavik::fuzz::check(tavik::encoder_end(context) == tavik::Ok, "encoder_end refused the context");
  return 0;
}
