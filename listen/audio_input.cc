// Audio input: libsndfile reads, libsoxr resamples, a slow DC tracker takes out an offset.
#include "listen/audio_input.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "listen/frame_source.h"
#include "listen/media_input.h"
#include "listen/receiver.h"
#include "listen/unreadable_input.h"
#include "signal/wav_format.h"

#ifdef TAVIK_QUIET_MPG123
#include <mpg123.h>

// libmpg123, through which libsndfile reads MP3, prints warnings and notes of its own on
// standard error ("Xing stream size off by more than 1%" for a cut file, resync notes), in
// among the listener's messages, and libsndfile gives no way to its handle or to the library's
// quiet flag. This definition comes first in the lookup of the handle's maker, makes the
// handle through the library's own and sets the flag: what a damaged file costs libsndfile
// still reports as an error, which is said.
extern "C" mpg123_handle* mpg123_new(const char* decoder, int* error) {
  using Maker = mpg123_handle* (*)(const char*, int*);
  static const auto make = reinterpret_cast<Maker>(dlsym(RTLD_NEXT, "mpg123_new"));
  if (make == nullptr) {
    if (error != nullptr) *error = MPG123_ERR;
    return nullptr;
  }
  mpg123_handle* handle = make(decoder, error);
  if (handle != nullptr) (void)mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  return handle;
}
#endif

namespace tavik::listen {

namespace {

constexpr int kLineRateHz = 44100;
static_assert(kLineRate == kLineRateHz);
constexpr std::size_t kReadFrames = 4096;  // frames of the recording read at a time

// DC is measured over blocks of whole cycles of every line tone (8, 10 and 20 samples), so a
// clean line signal measures none.
constexpr int kDcBlockFrames = 4400;
static_assert(kDcBlockFrames % 8 == 0 && kDcBlockFrames % 20 == 0);
// An offset below a few steps of a 16-bit sample is left alone: it harms no receiver, and
// leaving it keeps a clean recording's samples exactly as they were.
constexpr double kDcDeadZone = 4.0 / 32768.0;
// A float sample that is no number, or beyond this many times full scale (60 dB over it), was
// never a sound: it is taken as a lost sample, a moment of silence, which the receivers hear
// as a drop-out. Left in, it would spread through the resampler and the DC tracker and make
// every figure measured after it meaningless.
constexpr float kMostMagnitude = 1000.0F;

// A whole file in memory, read through libsndfile's virtual I/O.
struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  sf_count_t position = 0;
};

sf_count_t memory_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}
// A seek inside a file of size bytes, as libsndfile's virtual I/O asks for it.
sf_count_t seek_within(sf_count_t& position, sf_count_t size, sf_count_t offset, int whence) {
  const sf_count_t to = whence == SEEK_SET   ? offset
                        : whence == SEEK_CUR ? position + offset
                                             : size + offset;
  if (to < 0 || to > size) return -1;
  position = to;
  return to;
}

sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  auto& m = *static_cast<MemoryFile*>(user);
  return seek_within(m.position, static_cast<sf_count_t>(m.bytes.size()), offset, whence);
}
sf_count_t memory_read(void* out, sf_count_t count, void* user) {
  auto& m = *static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(m.bytes.size());
  const sf_count_t n = std::clamp<sf_count_t>(std::min(count, size - m.position), 0, size);
  if (n > 0) std::memcpy(out, m.bytes.data() + m.position, static_cast<std::size_t>(n));
  m.position += n;
  return n;
}
sf_count_t no_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t memory_tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// A WAV file whose data chunk says it holds nothing, or less than follows it, though what
// follows is no chunk: the recorder stopped before it wrote the sizes, or stopped updating
// them. libsndfile would read no frame, or stop at the declared end; read through its virtual
// I/O, the size field says what the bytes after it hold, as other players read such a file.
struct PatchedFile {
  int fd = -1;
  sf_count_t size = 0;
  sf_count_t position = 0;
  sf_count_t patch_at = 0;  // the data chunk's size field
  std::array<std::uint8_t, 4> patch{};
};

sf_count_t patched_length(void* user) { return static_cast<PatchedFile*>(user)->size; }
sf_count_t patched_seek(sf_count_t offset, int whence, void* user) {
  auto& f = *static_cast<PatchedFile*>(user);
  return seek_within(f.position, f.size, offset, whence);
}
sf_count_t patched_read(void* out, sf_count_t count, void* user) {
  auto& f = *static_cast<PatchedFile*>(user);
  const sf_count_t want = std::clamp<sf_count_t>(std::min(count, f.size - f.position), 0, f.size);
  const ssize_t got = ::pread(f.fd, out, static_cast<std::size_t>(want), f.position);
  if (got <= 0) return 0;
  auto* bytes = static_cast<std::uint8_t*>(out);
  for (sf_count_t i = 0; i < static_cast<sf_count_t>(f.patch.size()); ++i) {
    const sf_count_t at = f.patch_at + i - f.position;
    if (at >= 0 && at < got) bytes[at] = f.patch[static_cast<std::size_t>(i)];
  }
  f.position += got;
  return got;
}
sf_count_t patched_tell(void* user) { return static_cast<PatchedFile*>(user)->position; }

constexpr int kMostChunks = 64;  // a header that long holds no recording worth the search

// Whether the bytes from at to the end of the file read as RIFF chunks (a LIST or id3 chunk
// after the data): each a printable four-character id and a size that fits the file. A tail
// too short for a chunk header is a pad byte or a scrap, no audio.
bool chunks_to_end(int fd, sf_count_t at, sf_count_t file_size) {
  for (int k = 0; k < kMostChunks && file_size - at >= 8; ++k) {
    std::array<std::uint8_t, 8> chunk{};
    if (::pread(fd, chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size()))
      return false;
    if (!std::all_of(chunk.begin(), chunk.begin() + 4,
                     [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }))
      return false;
    const sf_count_t size = get_le32(chunk.data() + 4);
    if (size > file_size - at - 8) return false;
    at += 8 + size + (size & 1);
  }
  return true;
}

// Where the size field of a WAV file's data chunk lies and the size the bytes after it give,
// when it declares nothing or less than the audio that follows it; false for any other file.
bool short_data_chunk(int fd, sf_count_t file_size, PatchedFile& f) {
  std::array<std::uint8_t, 12> riff{};
  if (::pread(fd, riff.data(), riff.size(), 0) != static_cast<ssize_t>(riff.size()) ||
      std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return false;
  sf_count_t at = riff.size();
  for (int k = 0; k < kMostChunks && at + 8 <= file_size; ++k) {
    std::array<std::uint8_t, 8> chunk{};
    if (::pread(fd, chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size()))
      return false;
    const std::uint32_t size = get_le32(chunk.data() + 4);
    if (std::memcmp(chunk.data(), "data", 4) == 0) {
      const sf_count_t rest = file_size - at - 8;
      if (rest <= size) return false;
      if (size != 0 && chunks_to_end(fd, at + 8 + size + (size & 1), file_size)) return false;
      const auto bytes = static_cast<std::uint32_t>(std::min<sf_count_t>(rest, 0xFFFFFFFE));
      f.patch_at = at + 4;
      put_le32(f.patch.data(), bytes);
      return true;
    }
    at += 8 + static_cast<sf_count_t>(size) + (size & 1);
  }
  return false;
}

}  // namespace

struct AudioInput::State {
  SNDFILE* file = nullptr;
  std::unique_ptr<FrameSource> source;  // in place of file, for what libsndfile does not read
  SF_INFO info{};
  int fd = -1;
  MemoryFile memory;
  SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, no_write, memory_tell};
  PatchedFile patched;
  SF_VIRTUAL_IO patched_io{patched_length, patched_seek, patched_read, no_write, patched_tell};
  bool own_fd = false;  // read through patched, so libsndfile does not close it
  soxr_t resampler = nullptr;
  bool ended = false;     // the recording is read to its end
  bool pipe = false;      // read from a pipe, which cannot seek
  bool any_read = false;  // libsndfile gave samples
  bool flushed = false;   // and the resampler has given all it held
  std::string error;
  std::string notice;
  std::int64_t full_scale = 0;  // samples read at full scale

  bool pcm16 = false;                 // 16-bit integer samples, scaled here
  std::vector<std::int16_t> samples;  // as the recording holds them, when pcm16
  std::vector<float> raw;             // frames as the recording holds them, when they are resampled
  std::size_t raw_count = 0;
  std::size_t raw_used = 0;  // of them, handed to the resampler

  // The DC tracker, per channel.
  double dc_sum[kMostChannels] = {};
  double dc_estimate[kMostChannels] = {};
  float dc_applied[kMostChannels] = {};
  int dc_frames = 0;
  bool dc_started = false;

  ~State() {
    if (resampler != nullptr) soxr_delete(resampler);
    if (file != nullptr) sf_close(file);
    if (own_fd) ::close(fd);
  }

  [[nodiscard]] std::size_t channels() const { return static_cast<std::size_t>(info.channels); }

  // Takes the measured offset out of one channel's samples, up to the end of a block. The sum
  // is kept in a local, in the same order, so that the compiler need not store it after every
  // sample (the frames could alias it).
  static void remove_dc_run(float* x, std::size_t stride, std::size_t count, double& sum,
                            float applied) {
    double s = sum;
    for (std::size_t i = 0; i < count; ++i) {
      s += x[i * stride];
      x[i * stride] -= applied;
    }
    sum = s;
  }

  // Takes the measured offset out of the frames, block by block.
  void remove_dc(float* frames, std::size_t frame_count) {
    const std::size_t c = channels();
    std::size_t i = 0;
    while (i < frame_count) {
      const std::size_t run =
          std::min(frame_count - i, static_cast<std::size_t>(kDcBlockFrames - dc_frames));
      for (std::size_t k = 0; k < c; ++k)
        remove_dc_run(frames + i * c + k, c, run, dc_sum[k], dc_applied[k]);
      i += run;
      dc_frames += static_cast<int>(run);
      if (dc_frames < kDcBlockFrames) continue;
      for (std::size_t k = 0; k < c; ++k) {
        const double mean = dc_sum[k] / kDcBlockFrames;
        dc_estimate[k] = dc_started ? dc_estimate[k] + (mean - dc_estimate[k]) / 8 : mean;
        dc_applied[k] = std::fabs(dc_estimate[k]) < kDcDeadZone
                            ? 0.0F
                            : static_cast<float>(std::round(dc_estimate[k] * 32768.0) / 32768.0);
        dc_sum[k] = 0;
      }
      dc_started = true;
      dc_frames = 0;
    }
  }

  void read_failed() {
    ended = true;
    if (source != nullptr) {
      error = source->error();
      return;
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) {
      error = sf_strerror(file);
      return;
    }
    // libsndfile opens some containers on a pipe and then gives no samples and no error, as if
    // the recording were empty: RF64, which a byte still in the pipe tells from an empty
    // stream, and CAF, whose data it reads past while it looks for the chunks after them.
    char byte = 0;
    if (pipe && !any_read &&
        ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_CAF || ::read(fd, &byte, 1) == 1))
      error =
          "no sample of standard input could be read in its format, which a pipe cannot "
          "carry: give the file name";
  }

  // Reads up to frame_count frames of the recording as floats; what sf_readf_float returns.
  // 16-bit samples are read as they are stored and scaled here, in a loop the compiler
  // vectorises: x / 32768 is exact, so the values are libsndfile's own, for a fifth of the time.
  sf_count_t read_file(float* frames, std::size_t frame_count) {
    const sf_count_t got =
        source != nullptr ? static_cast<sf_count_t>(source->read(frames, frame_count))
        : pcm16           ? read_pcm16(frames, frame_count)
                          : sf_readf_float(file, frames, static_cast<sf_count_t>(frame_count));
    any_read = any_read || got > 0;
    // Every 16-bit sample is a sound; a float one may not be.
    if (!pcm16 && got > 0) drop_lost_samples(frames, static_cast<std::size_t>(got) * channels());
    if (got > 0) count_full_scale(frames, static_cast<std::size_t>(got) * channels());
    return got;
  }
  static void drop_lost_samples(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      if (!(std::fabs(x[i]) <= kMostMagnitude)) x[i] = 0;
  }
  // At full scale or within a step of a 16-bit sample of it: clipped, or about to be.
  void count_full_scale(const float* x, std::size_t count) {
    constexpr float kFullScale = 32767.0F / 32768.0F;
    std::int64_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += std::fabs(x[i]) >= kFullScale ? 1 : 0;
    full_scale += n;
  }
  sf_count_t read_pcm16(float* frames, std::size_t frame_count) {
    const std::size_t n = std::min(frame_count, kReadFrames);
    const sf_count_t got = sf_readf_short(file, samples.data(), static_cast<sf_count_t>(n));
    const std::size_t count = got > 0 ? static_cast<std::size_t>(got) * channels() : 0;
    for (std::size_t i = 0; i < count; ++i)
      frames[i] = static_cast<float>(samples[i]) * (1.0F / 32768.0F);
    return got;
  }

  // Up to frame_count frames at the line's rate into frames, DC not yet removed; 0 at the end.
  // A recording at the line's rate is read straight into them.
  std::size_t produce(float* frames, std::size_t frame_count) {
    const std::size_t c = channels();
    if (resampler == nullptr) {
      if (ended) return 0;
      const sf_count_t got = read_file(frames, frame_count);
      if (got <= 0) {
        read_failed();
        return 0;
      }
      return static_cast<std::size_t>(got);
    }
    for (;;) {
      if (flushed) return 0;
      if (raw_used == raw_count && !ended) {
        const sf_count_t got = read_file(raw.data(), kReadFrames);
        raw_used = 0;
        raw_count = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (got <= 0) read_failed();
      }
      std::size_t in_done = 0;
      std::size_t out_done = 0;
      const float* in = ended ? nullptr : raw.data() + raw_used * c;
      const std::size_t in_count = ended ? 0 : raw_count - raw_used;
      if (soxr_process(resampler, in, in_count, &in_done, frames, frame_count, &out_done) !=
          nullptr) {
        error = "the resampler failed";
        flushed = true;
        return 0;
      }
      raw_used += in_done;
      if (ended && out_done == 0) flushed = true;
      if (out_done > 0) return out_done;
    }
  }

  // Checks the layout and rate and sets up the resampler; false, with the reason, when the
  // recording is not one the receivers can take.
  bool prepare(const std::string& shown, std::string& message) {
    if (info.channels < 1 || info.channels > kMostChannels) {
      message = shown + " has " + std::to_string(info.channels) + " channels; only recordings of " +
                std::to_string(kMostChannels) + " channels or fewer are read";
      return false;
    }
    if (info.samplerate < kLowestRate || info.samplerate > kHighestRate) {
      message = shown + " is sampled at " + std::to_string(info.samplerate) +
                " Hz; only rates from 22050 to 192000 Hz are read";
      return false;
    }
    pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    if (pcm16) samples.resize(kReadFrames * channels());
    if (info.samplerate == kLineRateHz) return true;
    raw.resize(kReadFrames * channels());
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_LINEAR_PHASE, 0);
    soxr_error_t failed = nullptr;
    resampler =
        soxr_create(info.samplerate, kLineRateHz, channels(), &failed, &io, &quality, nullptr);
    if (failed != nullptr || resampler == nullptr) {
      message = shown + ": cannot resample: " + (failed != nullptr ? failed : "no memory");
      return false;
    }
    return true;
  }
};

AudioInput::AudioInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioInput::~AudioInput() = default;

std::unique_ptr<AudioInput> AudioInput::open(const std::string& path, std::string& error,
                                             int stream) {
  auto s = std::make_unique<State>();
  const bool from_stdin = path == "-";
  const std::string shown = from_stdin ? "standard input" : path;
  // Taken before libsndfile looks: a failed open may leave the descriptor closed.
  struct stat st {};
  const bool stdin_is_pipe = from_stdin && ::fstat(STDIN_FILENO, &st) == 0 && !S_ISREG(st.st_mode);
  // Looked at before libsndfile reads, to name what it cannot open.
  Content content = Content::kNotLooked;
  MediaFailure media;
  media.stream_asked = stream;
  // What FFmpeg reads in place of libsndfile, which the input then owns.
  const auto through_ffmpeg = [&](int fd, bool own_fd) -> std::unique_ptr<AudioInput> {
    MediaSource opened = open_media(fd, own_fd, stream, shown, media);
    if (!opened.source) return nullptr;
    auto input = from_source(std::move(opened.source), shown, error);
    if (input) input->state_->notice = opened.notice;
    return input;
  };
  if (from_stdin) {
    s->fd = STDIN_FILENO;
    s->pipe = stdin_is_pipe;
    content = content_at(STDIN_FILENO);
    // Whichever reader looks takes the bytes from a pipe, so one is chosen by the first ones.
    if (for_ffmpeg(content)) {
      auto input = through_ffmpeg(STDIN_FILENO, false);
      if (input || !error.empty()) return input;
      error = unreadable_message(path, content, "", media, stdin_is_pipe);
      return nullptr;
    }
    s->file = sf_open_fd(STDIN_FILENO, SFM_READ, &s->info, SF_FALSE);
  } else {
    s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s->fd < 0) {
      error = "Cannot open " + shown + ": " + std::strerror(errno);
      return nullptr;
    }
    content = content_at(s->fd);
    struct stat file {};
    const bool got_stat = ::fstat(s->fd, &file) == 0;
    // A named pipe, as standard input.
    if (got_stat && S_ISFIFO(file.st_mode) && for_ffmpeg(content)) {
      auto input = through_ffmpeg(s->fd, true);
      if (input || !error.empty()) return input;
      error = unreadable_message(path, content, "", media, true);
      return nullptr;
    }
    if (got_stat && S_ISREG(file.st_mode) && short_data_chunk(s->fd, file.st_size, s->patched)) {
      s->notice = shown + " holds more audio than its header says: read to the end of the file";
      s->patched.fd = s->fd;
      s->patched.size = file.st_size;
      s->own_fd = true;
      s->file = sf_open_virtual(&s->patched_io, SFM_READ, &s->info, &s->patched);
    } else {
      s->file = sf_open_fd(s->fd, SFM_READ, &s->info, SF_TRUE);
      if (s->file == nullptr) ::close(s->fd);
    }
  }
  if (s->file == nullptr) {
    const std::string library_error = sf_strerror(nullptr);
    // A file libsndfile does not read goes to FFmpeg, unless it cannot hold audio at all.
    const bool may_hold_audio = content != Content::kFolder && content != Content::kEmpty &&
                                content != Content::kText && content != Content::kNotLooked;
    // libsndfile may have closed the descriptor it failed on: FFmpeg gets one of its own.
    const int fd = !from_stdin && may_hold_audio ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      auto input = through_ffmpeg(fd, true);
      if (input || !error.empty()) return input;
    }
    error = unreadable_message(path, content, library_error, media, stdin_is_pipe);
    return nullptr;
  }
  // libsndfile's containers hold one stream.
  if (stream > 1) {
    media.kind = MediaFailure::Kind::kNoSuchStream;
    media.audio_streams = 1;
    error = unreadable_message(path, content, "", media, stdin_is_pipe);
    return nullptr;
  }
  if (!s->prepare(shown, error)) return nullptr;
  return std::unique_ptr<AudioInput>(new AudioInput(std::move(s)));
}

std::unique_ptr<AudioInput> AudioInput::from_source(std::unique_ptr<FrameSource> source,
                                                    const std::string& shown,
                                                    std::string& error) {
  auto s = std::make_unique<State>();
  s->info.channels = source->channel_count();
  s->info.samplerate = source->rate();
  s->info.frames = std::max<std::int64_t>(0, source->frame_total());
  s->info.seekable = source->frame_total() > 0 ? SF_TRUE : SF_FALSE;
  s->info.format = SF_FORMAT_FLOAT;  // read as floats, never through the 16-bit path
  s->fd = source->fd();
  s->source = std::move(source);
  if (!s->prepare(shown, error)) return nullptr;
  return std::unique_ptr<AudioInput>(new AudioInput(std::move(s)));
}

std::unique_ptr<AudioInput> AudioInput::open_memory(std::span<const std::uint8_t> bytes,
                                                    std::string& error) {
  auto s = std::make_unique<State>();
  s->memory.bytes = bytes;
  s->file = sf_open_virtual(&s->io, SFM_READ, &s->info, &s->memory);
  if (s->file == nullptr) {
    error = std::string("Cannot read the recording as audio: ") + sf_strerror(nullptr);
    MediaFailure media;
    MediaSource opened = open_media_memory(bytes, media);
    if (!opened.source) return nullptr;
    error.clear();
    return from_source(std::move(opened.source), "the recording", error);
  }
  if (!s->prepare("the recording", error)) return nullptr;
  return std::unique_ptr<AudioInput>(new AudioInput(std::move(s)));
}

int AudioInput::channel_count() const { return state_->info.channels; }
int AudioInput::file_rate() const { return state_->info.samplerate; }
int AudioInput::fd() const { return state_->fd; }
double AudioInput::total_seconds() const {
  const SF_INFO& info = state_->info;
  // A pipe's length is what libsndfile guesses from its header, if anything.
  if (!info.seekable || info.frames <= 0 || info.samplerate <= 0) return -1;
  return static_cast<double>(info.frames) / info.samplerate;
}
const std::string& AudioInput::error() const { return state_->error; }
const std::string& AudioInput::notice() const { return state_->notice; }
std::int64_t AudioInput::full_scale_samples() const { return state_->full_scale; }

std::size_t AudioInput::read(float* frames, std::size_t frame_count) {
  State& s = *state_;
  const std::size_t c = s.channels();
  std::size_t done = 0;
  while (done < frame_count) {
    const std::size_t n = s.produce(frames + done * c, frame_count - done);
    if (n == 0) break;
    s.remove_dc(frames + done * c, n);
    done += n;
  }
  return done;
}

}  // namespace tavik::listen
