// Writes the fuzz seed corpus, all of it made by our own encoder: short WAV files of small
// images (the idle runs cut down to a few dozen bytes or cycles), truncated copies and copies
// with altered header fields, raw sample slices, demodulated value streams, inputs for the
// encoder target, and for the listener a few tenths of a second of line signal with lost
// samples in them (silence, a DC step, NaN, infinite and huge floats) as float WAV and FLAC.
// Run from the source root: make_fuzz_seeds fuzz/corpus
#include <sndfile.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "decoder/fsk_demod.h"
#include "decoder/qam_demod.h"
#include "encoder/encoder_context.h"
#include "encoder/fsk_stream.h"
#include "encoder/qam_stream.h"
#include "signal/fsk_bits.h"
#include "signal/line_format.h"
#include "signal/wav_format.h"

static_assert(std::endian::native == std::endian::little,
              "samples are copied to the WAV data in host order");

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

// Idle bytes (FSK) or cycles (QAM) kept of each idle run: above the splitter's shortest run.
constexpr std::size_t kKeptIdlePeriods = 30;

// Pseudo-random bytes, none of their 256-byte blocks a fill block.
Bytes pattern_bytes(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(i + seed) * 2654435761u >> 13) &
                                     0xFF);
  return b;
}

void put_bytes(Bytes& image, std::size_t at, std::string_view text) {
  std::memcpy(image.data() + at, text.data(), text.size());
}

struct Signal {
  Samples samples;
  std::uint32_t channel_count = 0;
};

// encoder_start takes no image under 16 KiB, so it starts on the image padded with 0xFF to
// that size and the stream is then pointed at the small image alone. The header keeps the
// padded size in its size field unless a version text is given.
bool encode_small(const Bytes& small, const tavik::EncoderSettings& settings, Signal& out) {
  Bytes padded = small;
  if (padded.size() < tavik::kMinImageBytes) padded.resize(tavik::kMinImageBytes, 0xFF);
  const tavik::FirmwareImage full{padded.data(), static_cast<std::uint32_t>(padded.size())};
  const tavik::FirmwareImage part{small.data(), static_cast<std::uint32_t>(small.size())};
  tavik::EncoderContext* context = nullptr;
  std::uint32_t frame_count = 0;
  if (tavik::encoder_start(&context, &full, &frame_count, &out.channel_count, settings) !=
      tavik::Ok)
    return false;
  if (out.channel_count == tavik::kFskChannels) {
    // The bound of the padded image covers the small one: it has the same blocks and more.
    context->image = &part;
    out.samples.resize(frame_count);
    std::uint32_t written = 0;
    (void)tavik::fsk_write_stream(context, out.samples.data(), &written);
    out.samples.resize(written);
  } else {
    context->image_size = static_cast<std::int32_t>(part.size);
    std::int16_t left = 0, right = 0;
    while (tavik::qam_get_sample(context, &left, &right) == tavik::Ok) {
      out.samples.push_back(left);
      out.samples.push_back(right);
    }
  }
  return tavik::encoder_end(context) == tavik::Ok;
}

// Cuts every run of more than kKeptIdlePeriods identical idle periods down to that many.
// Whole periods go, so what follows a run is the encoder's own signal, unchanged; runs are
// looked for every step samples (the FSK cycle grid, the QAM 8-frame grid).
Samples shorten_idle(const Samples& s, std::size_t period, std::size_t step,
                     const std::function<bool(const std::int16_t*)>& is_idle) {
  Samples out;
  std::size_t i = 0;
  while (i + period <= s.size()) {
    if (is_idle(s.data() + i)) {
      std::size_t periods = 1;
      while (i + (periods + 1) * period <= s.size() &&
             std::equal(s.begin() + i, s.begin() + i + period, s.begin() + i + periods * period))
        ++periods;
      if (periods > kKeptIdlePeriods) {
        out.insert(out.end(), s.begin() + i, s.begin() + i + kKeptIdlePeriods * period);
        i += periods * period;
        continue;
      }
    }
    const std::size_t n = step < s.size() - i ? step : s.size() - i;
    out.insert(out.end(), s.begin() + i, s.begin() + i + n);
    i += n;
  }
  out.insert(out.end(), s.begin() + i, s.end());
  return out;
}

Samples shorten_idle(const Signal& signal) {
  if (signal.channel_count == tavik::kFskChannels) {
    Samples idle_byte(tavik::kFskMaxByteSamples);
    std::int16_t* cursor = idle_byte.data();
    std::int32_t n = 0;
    tavik::MurlTavik_FSK_Byte(tavik::kFskIdle, &cursor, &n);
    idle_byte.resize(static_cast<std::size_t>(n));
    return shorten_idle(
        signal.samples, idle_byte.size(), tavik::kFskBit1Samples,
        [&](const std::int16_t* p) { return std::equal(idle_byte.begin(), idle_byte.end(), p); });
  }
  constexpr std::size_t kCycleSamples = 2 * tavik::kQamCycleFrames;
  return shorten_idle(signal.samples, kCycleSamples, kCycleSamples, [](const std::int16_t* p) {
    std::uint8_t value = 0;
    return tavik::decode_qam(p, tavik::kQamCycleFrames, &value) == 1 && value == tavik::kQamGap;
  });
}

Bytes wav_bytes(const Samples& samples, std::uint32_t channel_count) {
  Bytes wav(tavik::kWavHeaderBytes + samples.size() * tavik::kBytesPerSample);
  tavik::write_wav_header(wav.data(), channel_count,
                          static_cast<std::uint32_t>(samples.size() / channel_count));
  std::memcpy(wav.data() + tavik::kWavHeaderBytes, samples.data(),
              samples.size() * tavik::kBytesPerSample);
  return wav;
}

Bytes sample_bytes(const Samples& samples, std::size_t count) {
  if (count > samples.size()) count = samples.size();
  Bytes b(count * tavik::kBytesPerSample);
  std::memcpy(b.data(), samples.data(), b.size());
  return b;
}

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

// A recording for the listener: frames at 44 100 Hz as floats, interleaved when stereo.
struct Recording {
  std::vector<float> samples;
  int channel_count = 1;
};

// Frames [from, to) of signal, or silence past its end.
Recording frames_of(const Signal& signal, std::size_t from, std::size_t to) {
  const std::size_t c = signal.channel_count;
  Recording r{std::vector<float>((to - from) * c), static_cast<int>(c)};
  for (std::size_t i = from * c; i < to * c && i < signal.samples.size(); ++i)
    r.samples[i - from * c] = static_cast<float>(signal.samples[i]) / 32768.0F;
  return r;
}

// Sets count frames from frame at on every channel to value.
Recording with_frames(Recording r, std::size_t at, std::size_t count, float value) {
  const auto c = static_cast<std::size_t>(r.channel_count);
  for (std::size_t i = at * c; i < (at + count) * c && i < r.samples.size(); ++i)
    r.samples[i] = value;
  return r;
}

Recording joined(const Recording& a, const Recording& b) {
  Recording r = a;
  r.samples.insert(r.samples.end(), b.samples.begin(), b.samples.end());
  return r;
}

// Writes the recording through libsndfile in format (SF_FORMAT_...).
bool write_recording(const fs::path& path, const Recording& r, int format) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = r.channel_count;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  const auto frames = static_cast<sf_count_t>(r.samples.size()) / r.channel_count;
  const bool ok = sf_writef_float(f, r.samples.data(), frames) == frames;
  if (sf_close(f) != 0 || !ok) return false;
  std::printf("%6jd %s\n", static_cast<std::intmax_t>(fs::file_size(path)), path.c_str());
  return true;
}

Bytes with_field(Bytes b, int offset, std::uint32_t value, int width) {
  if (width == 2)
    tavik::put_le16(b.data() + offset, value);
  else
    tavik::put_le32(b.data() + offset, value);
  return b;
}

// Modulation byte (0 FSK, 1 QAM) and the demodulated values, as the splitter target reads.
Bytes value_stream(const Samples& samples, std::uint32_t channel_count) {
  const auto count = static_cast<std::int32_t>(samples.size());
  Bytes values(static_cast<std::size_t>(count / 8));
  const std::int32_t n = channel_count == tavik::kFskChannels
                             ? tavik::decode_fsk(samples.data(), count, values.data())
                             : tavik::decode_qam(samples.data(), count / 2, values.data());
  Bytes out{static_cast<std::uint8_t>(channel_count == tavik::kFskChannels ? 0 : 1)};
  out.insert(out.end(), values.begin(), values.begin() + n);
  return out;
}

bool write_seed(const fs::path& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) return false;
  std::printf("%6zu %s\n", bytes.size(), path.c_str());
  return true;
}

// Encoder target inputs: device, version flags, block, padding, size byte, version text,
// then the image program (0x00-0x7F literal of op + 1 bytes, 0x80-0xBF short run,
// 0xC0-0xFF run of whole blocks).
Bytes encoder_input(std::uint8_t device, std::string_view version, std::uint32_t block,
                    std::uint8_t padding, std::uint8_t size_byte, const Bytes& program) {
  Bytes in{device, static_cast<std::uint8_t>(version.empty() ? 0 : 1 | version.size() << 1)};
  for (int i = 0; i < 4; ++i) in.push_back(static_cast<std::uint8_t>(block >> (8 * i)));
  in.push_back(padding);
  in.push_back(size_byte);
  in.insert(in.end(), version.begin(), version.end());
  in.insert(in.end(), program.begin(), program.end());
  return in;
}

Bytes literal(const Bytes& bytes) {
  Bytes op{static_cast<std::uint8_t>(bytes.size() - 1)};
  op.insert(op.end(), bytes.begin(), bytes.end());
  return op;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s corpus_folder\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::error_code ec;
  for (const char* target :
       {"wav_decoder", "splitter_reassembly", "demodulators", "encoder", "listen"})
    fs::create_directories(root / target, ec);

  // FSK: a leading fill block, a block that begins with a frame start, two more fill blocks
  // and a short last block; the first CRC unit is whole.
  using tavik::kBlockBytes;
  Bytes fsk_image = pattern_bytes(4 * kBlockBytes + 40, 0);
  std::memset(fsk_image.data(), 0x00, kBlockBytes);
  fsk_image[kBlockBytes] = tavik::kFskFrameStart;
  fsk_image[kBlockBytes + 1] = tavik::kDataMarker;
  std::memset(fsk_image.data() + 2 * kBlockBytes, 0xFF, kBlockBytes);
  std::memset(fsk_image.data() + 3 * kBlockBytes, 0x5A, kBlockBytes);
  // QAM: a block that begins with the header magic, a fill block, a short last block whose
  // end is zero.
  Bytes qam_image = pattern_bytes(2 * kBlockBytes + 40, 7);
  put_bytes(qam_image, 0, tavik::kMagic);
  std::memset(qam_image.data() + kBlockBytes, 0xFF, kBlockBytes);
  std::memset(qam_image.data() + 2 * kBlockBytes + 24, 0x00, 16);

  tavik::EncoderSettings ollis, trell;
  ollis.device_name = "ollis";
  trell.device_name = "trell";
  trell.version_text = "2.7";
  trell.block = 300;
  Signal fsk, qam;
  if (!encode_small(fsk_image, ollis, fsk) || !encode_small(qam_image, trell, qam)) {
    std::fprintf(stderr, "The encoder refused a seed image\n");
    return 1;
  }
  const Samples fsk_short = shorten_idle(fsk), qam_short = shorten_idle(qam);
  const Bytes fsk_wav = wav_bytes(fsk_short, fsk.channel_count);
  const Bytes qam_wav = wav_bytes(qam_short, qam.channel_count);
  const Bytes head = prefix(fsk_wav, tavik::kWavHeaderBytes + 512);

  using namespace tavik;
  const std::pair<const char*, Bytes> seeds[] = {
      {"wav_decoder/fsk_ollis.wav", fsk_wav},
      {"wav_decoder/qam_trell.wav", qam_wav},
      {"wav_decoder/fsk_cut_in_data.wav", prefix(fsk_wav, fsk_wav.size() * 3 / 5 + 1)},
      {"wav_decoder/qam_cut_in_data.wav", prefix(qam_wav, qam_wav.size() / 2)},
      {"wav_decoder/qam_head.wav", prefix(qam_wav, kWavHeaderBytes + 1024)},
      {"wav_decoder/cut_in_header.wav", prefix(fsk_wav, 30)},
      {"wav_decoder/data_size_0.wav", with_field(head, kWavDataSize, 0, 4)},
      {"wav_decoder/data_size_max.wav", with_field(head, kWavDataSize, 0xFFFFFFFF, 4)},
      {"wav_decoder/block_align_0.wav", with_field(head, kWavBlockAlign, 0, 2)},
      {"wav_decoder/channels_0.wav", with_field(head, kWavChannels, 0, 2)},
      {"wav_decoder/channels_2.wav", with_field(head, kWavChannels, 2, 2)},
      {"wav_decoder/channels_3.wav", with_field(head, kWavChannels, 3, 2)},
      {"wav_decoder/channels_65535.wav", with_field(head, kWavChannels, 65535, 2)},
      {"wav_decoder/bits_8.wav", with_field(head, kWavBitsPerSample, 8, 2)},
      {"wav_decoder/bits_24.wav", with_field(head, kWavBitsPerSample, 24, 2)},
      {"wav_decoder/rate_0.wav", with_field(head, kWavSampleRate, 0, 4)},
      {"wav_decoder/rate_192000.wav", with_field(head, kWavSampleRate, 192000, 4)},
      {"wav_decoder/riff_size_0.wav", with_field(head, kWavRiffSize, 0, 4)},
      {"wav_decoder/format_3.wav", with_field(head, kWavFormatTag, 3, 2)},
      {"demodulators/fsk_samples.raw", sample_bytes(fsk_short, 8000)},
      {"demodulators/qam_samples.raw", sample_bytes(qam_short, 2 * 1200)},
      {"splitter_reassembly/fsk_values.bin", value_stream(fsk_short, fsk.channel_count)},
      {"splitter_reassembly/qam_values.bin", value_stream(qam_short, qam.channel_count)},
      {"encoder/kadrel_version.bin",
       encoder_input(0x06, "1.3", 0, 0x00, 0x2B,
                     concat({literal(pattern_bytes(64, 1)),
                             {0xC1, 0x00},
                             literal(concat({{0x7F, 0xA9}, pattern_bytes(15, 2)}))}))},
      {"encoder/trell_by_id_repeated.bin",
       encoder_input(0x12, "2.7", 300, 0x02, 0x02, literal(pattern_bytes(100, 3)))},
      {"encoder/default_zero_pad.bin",
       encoder_input(0x28, "", 7, 0x01, 0x01, {0x85, 0x55, 0xC0, 0x11, 0x03, 1, 2, 3, 4})},
      {"encoder/ollis_at_limit.bin",
       encoder_input(0x07, "", 1, 0x80, 0x80, literal(pattern_bytes(128, 4)))},
      {"encoder/fenwa_over_limit.bin",
       encoder_input(0x04, "", 1, 0x80, 0x81, literal(pattern_bytes(16, 5)))},
      {"encoder/unknown_id.bin", encoder_input(0x30, "", 0, 0x00, 0x00, {0xC3, 0x00})},
      {"encoder/too_small.bin", encoder_input(0x06, "", 0, 0x03, 0x00, {0xFE, 0xAB})},
      {"encoder/pello_upper_case.bin",
       encoder_input(0x08, "-1.+300", 0xFFFFFFFF, 0x00, 0xFF, literal(pattern_bytes(33, 6)))},
      {"encoder/name_beats_id.bin", encoder_input(0x1B, "9", 65535, 0x01, 0x10, {0x80, 0x42})},
  };
  for (const auto& [name, bytes] : seeds) {
    if (!write_seed(root / name, bytes)) {
      std::fprintf(stderr, "Cannot write %s\n", (root / name).c_str());
      return 1;
    }
  }

  // The listener: the QAM line whole, around the end of its opening gap and its header block,
  // and the FSK line with its idle runs cut short.
  Signal qam_whole, fsk_whole;
  if (!encode_small(qam_image, trell, qam_whole) || !encode_small(fsk_image, ollis, fsk_whole)) {
    std::fprintf(stderr, "The encoder refused a seed image\n");
    return 1;
  }
  constexpr std::size_t kRate = 44100;
  constexpr std::size_t kGapEnd = tavik::kQamOpeningGapCycles * tavik::kQamCycleFrames;
  constexpr std::size_t kHeaderEnd = kGapEnd + tavik::kQamHeaderBlockCycles * tavik::kQamCycleFrames;
  // A tenth of a second of gap is enough to lock on, and the header block is taken once a
  // fifth of a second of the gap after it is heard.
  const Recording qam_mark = frames_of(qam_whole, kGapEnd - kRate / 10, kHeaderEnd + kRate / 5);
  const Signal fsk_cut{fsk_short, fsk.channel_count};
  const Recording fsk_line = frames_of(fsk_cut, 0, kRate * 3 / 5);
  const Recording fsk_head = frames_of(fsk_cut, 0, kRate / 4);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  constexpr int kFlac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  const std::tuple<const char*, Recording, int> recordings[] = {
      // Exact silence in the opening gap, then the gap again.
      {"listen/qam_zeros_in_gap.flac",
       joined(with_frames(frames_of(qam_whole, 0, kRate / 2), kRate * 3 / 10, kRate / 5, 0),
              frames_of(qam_whole, kRate / 2, kRate * 11 / 20)),
       kFlac},
      {"listen/qam_dc_step_before_mark.flac",
       with_frames(qam_mark, kRate / 50, kRate / 25, 32767 / 32768.0F), kFlac},
      {"listen/qam_nan_inf.wav",
       with_frames(with_frames(qam_mark, kRate / 20, 1, kNaN), kRate / 10 + 100, 1, kInf),
       kFloatWav},
      {"listen/fsk_dropout.flac", with_frames(fsk_line, kRate * 3 / 10, kRate / 20, 0), kFlac},
      {"listen/fsk_inf_huge.wav",
       with_frames(with_frames(fsk_head, kRate / 20, 1, -kInf), kRate / 8, 50, 1e30F), kFloatWav},
  };
  for (const auto& [name, recording, format] : recordings) {
    if (!write_recording(root / name, recording, format)) {
      std::fprintf(stderr, "Cannot write %s: %s\n", (root / name).c_str(), sf_strerror(nullptr));
      return 1;
    }
  }
  return 0;
}
