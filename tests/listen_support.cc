/*
 * Turns 16-bit WAV bytes into float Audio, derives resampled or clock-skewed copies of it, and
 * writes Audio to disk through libsndfile. Both resampling entry points go through one libsoxr
 * helper and differ only in the rate put on the result. Library failures surface as
 * std::runtime_error. The frame finder works on the samples alone, measuring distances between
 * upward zero crossings.
 */
#include "tests/listen_support.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "signal/fsk_bits.h"
#include "signal/line_format.h"

namespace tavik::test {

// Indexes samples directly, so positions are frames only for mono audio. A cycle is measured when
// the next crossing closes it, so one still open at the end is not counted.
std::vector<std::int64_t> fsk_frame_starts(const Audio& a) {
  std::vector<std::int64_t> starts;
  std::int64_t cycle_start = -1;
  int ones = 0;
  for (std::size_t i = 1; i < a.samples.size(); ++i) {
    // Both comparisons are strict: a step through an exact zero sample is no crossing.
    if (!(a.samples[i - 1] < 0 && a.samples[i] > 0)) continue;
    const auto at = static_cast<std::int64_t>(i);
    if (cycle_start >= 0) {
      const std::int64_t length = at - cycle_start;
      // Tests the run of ones before the next line resets it. Crossings at 1600 and 1620 after a
      // long enough run record 1600, the start of the 0 bit.
      if (length == kFskBit0Samples && ones >= 8 * kIdleRunMin) starts.push_back(cycle_start);
      ones = length == kFskBit1Samples ? ones + 1 : 0;
    }
    cycle_start = at;
  }
  return starts;
}

Audio audio_of_wav(const Bytes& wav) {
  Audio a;
  a.channel_count = static_cast<int>(wav_header_of(wav).channel_count);
  // Maps -32768 to -1.0 and 32767 to just under 1.0.
  for (const std::int16_t s : wav_samples(wav)) a.samples.push_back(static_cast<float>(s) / 32768);
  return a;
}

void write_audio(const std::filesystem::path& path, const Audio& audio, int format,
                 const char* title, double compression) {
  SF_INFO info{};
  info.samplerate = audio.rate;
  info.channels = audio.channel_count;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // No handle exists after a failed open, so the error text is asked for with null.
  if (f == nullptr) throw std::runtime_error(std::string("libsndfile: ") + sf_strerror(nullptr));
  if (title != nullptr) sf_set_string(f, SF_STR_TITLE, title);
  if (compression >= 0) {
    // The MP3 encoder reads the level as a bitrate only in a constant-bitrate mode.
    int mode = SF_BITRATE_MODE_CONSTANT;
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
      sf_command(f, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    if (sf_command(f, SFC_SET_COMPRESSION_LEVEL, &compression, sizeof compression) != SF_TRUE) {
      sf_close(f);
      throw std::runtime_error("libsndfile: no compression level for " + path.string());
    }
  }
  const auto frames = static_cast<sf_count_t>(audio.samples.size()) / audio.channel_count;
  // In pieces: the Vorbis encoder behind libsndfile breaks on very large writes.
  constexpr sf_count_t kPiece = 4096;
  sf_count_t written = 0;
  while (written < frames) {
    const sf_count_t n = std::min(kPiece, frames - written);
    // A short write leaves the loop so that the file is still closed before the throw below.
    if (sf_writef_float(f, audio.samples.data() + written * audio.channel_count, n) != n) break;
    written += n;
  }
  sf_close(f);
  if (written != frames) throw std::runtime_error("libsndfile: short write to " + path.string());
}

namespace {

// The samples of audio taken at rate `to` for every `from` of audio's own, labelled `label`.
Audio soxr_resampled(const Audio& audio, double from, double to, int label,
                     bool minimum_phase = false) {
  Audio out{audio.channel_count, label, {}};
  const std::size_t frames = audio.samples.size() / static_cast<std::size_t>(audio.channel_count);
  // Rounded up to leave room for a fractional last frame: 1000 frames from 44100 to 48000 give
  // 1088.4, so 1089.
  const auto out_frames =
      static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * to / from));
  out.samples.resize(out_frames * static_cast<std::size_t>(audio.channel_count));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality =
      soxr_quality_spec(SOXR_HQ, minimum_phase ? SOXR_MINIMUM_PHASE : SOXR_LINEAR_PHASE);
  std::size_t done = 0;
  const soxr_error_t e =
      soxr_oneshot(from, to, static_cast<unsigned>(audio.channel_count), audio.samples.data(),
                   frames, nullptr, out.samples.data(), out_frames, &done, &io, &quality, nullptr);
  if (e != nullptr) throw std::runtime_error(std::string("libsoxr: ") + e);
  // Trims the buffer to the frames libsoxr delivered.
  out.samples.resize(done * static_cast<std::size_t>(audio.channel_count));
  return out;
}

}  // namespace

Audio resampled(const Audio& audio, int rate, bool minimum_phase) {
  return soxr_resampled(audio, audio.rate, rate, rate, minimum_phase);
}

Audio clock_off(const Audio& audio, double ppm) {
  // At 100 ppm, 44100 becomes 44104.41 frames per second, still labelled 44100.
  return soxr_resampled(audio, audio.rate, audio.rate * (1 + ppm * 1e-6), audio.rate);
}

}  // namespace tavik::test
