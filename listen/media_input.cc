// Media files through libavformat (the container), libavcodec (the codec) and libswresample
// (the decoder's sample format to floats). Every call's result is checked: a damaged file is
// ordinary input, which ends in a message, never in a crash or a wait.
#include "listen/media_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavik::listen {

namespace {

constexpr int kIoBufferBytes = 32 * 1024;
// A packet the decoder refuses stands as silence of its length, so what follows keeps its
// place, up to this much; more is a length no packet holds.
constexpr std::int64_t kMostSilentFrames = 192000;
// Refused packets in a row with no frame decoded among them: the stream is not this codec.
constexpr int kMostRefusedInARow = 1000;

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) != 0) std::snprintf(text, sizeof text, "error %d", code);
  return text;
}

// FFmpeg's own printouts would come in among the listener's lines; what matters of them comes
// back as an error code, which is said.
void quiet_ffmpeg() {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
}

// The bytes FFmpeg reads: a regular file by position, a pipe or terminal as it comes, or a
// whole file in memory.
struct Bytes {
  int fd = -1;
  bool own_fd = false;
  off_t base = 0;          // where the recording starts in the file
  std::int64_t size = -1;  // from base; negative for a stream
  std::int64_t position = 0;
  std::span<const std::uint8_t> memory;
  bool in_memory = false;

  ~Bytes() {
    if (own_fd && fd >= 0) ::close(fd);
  }
};

int read_bytes(void* opaque, std::uint8_t* out, int count) {
  auto& b = *static_cast<Bytes*>(opaque);
  if (count <= 0) return 0;
  if (b.in_memory) {
    const auto left = static_cast<std::int64_t>(b.memory.size()) - b.position;
    const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(left, 0, count));
    if (n == 0) return AVERROR_EOF;
    std::memcpy(out, b.memory.data() + b.position, n);
    b.position += static_cast<std::int64_t>(n);
    return static_cast<int>(n);
  }
  ssize_t got = -1;
  do {
    got = b.size >= 0 ? ::pread(b.fd, out, static_cast<std::size_t>(count), b.base + b.position)
                      : ::read(b.fd, out, static_cast<std::size_t>(count));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return AVERROR(errno);
  if (got == 0) return AVERROR_EOF;
  b.position += got;
  return static_cast<int>(got);
}

std::int64_t seek_bytes(void* opaque, std::int64_t offset, int whence) {
  auto& b = *static_cast<Bytes*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return b.size;
  const std::int64_t to = whence == SEEK_SET   ? offset
                          : whence == SEEK_CUR ? b.position + offset
                          : whence == SEEK_END ? b.size + offset
                                               : -1;
  if (to < 0 || to > b.size) return AVERROR(EINVAL);
  b.position = to;
  return to;
}

// A container that names other files or addresses (a playlist, a reference movie) gets none
// of them: the recording is the file given, and a file must not make the program fetch.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

class MediaReader final : public FrameSource {
 public:
  MediaReader() = default;
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;
  ~MediaReader() override {
    swr_free(&resampler_);
    av_channel_layout_uninit(&converted_layout_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
  }

  // Opens the container and the stream and decodes up to its first frame; false, with why,
  // when there is none to read.
  bool open(std::unique_ptr<Bytes> bytes, int stream, MediaFailure& failure, std::string& notice,
            const std::string& shown) {
    quiet_ffmpeg();
    bytes_ = std::move(bytes);
    const bool seekable = bytes_->size >= 0;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return fail(failure, MediaFailure::Kind::kNotRecognised, ENOMEM);
    io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, bytes_.get(), read_bytes, nullptr,
                             seekable ? seek_bytes : nullptr);
    if (io_ == nullptr) {
      av_free(buffer);
      return fail(failure, MediaFailure::Kind::kNotRecognised, ENOMEM);
    }
    io_->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
    format_ = avformat_alloc_context();
    if (format_ == nullptr) return fail(failure, MediaFailure::Kind::kNotRecognised, ENOMEM);
    format_->pb = io_;
    format_->io_open = refuse_open;
    AVDictionary* options = nullptr;
    (void)av_dict_set(&options, "protocol_whitelist", "none", 0);
    int r = avformat_open_input(&format_, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (r < 0) {
      format_ = nullptr;  // freed by the failed open
      return fail_with(failure, MediaFailure::Kind::kNotRecognised, r);
    }
    failure.container = format_->iformat->long_name != nullptr ? format_->iformat->long_name
                                                               : format_->iformat->name;
    // Streams a container announces only in its packets, or without their parameters, are
    // found by reading its start.
    if (!parameters_known()) {
      r = avformat_find_stream_info(format_, nullptr);
      if (r < 0) return fail_with(failure, MediaFailure::Kind::kNotRecognised, r);
    }
    int audio_streams = 0;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      AVStream* st = format_->streams[i];
      st->discard = AVDISCARD_ALL;
      if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      ++audio_streams;
      if (audio_streams == std::max(stream, 1)) stream_ = st;
    }
    failure.audio_streams = audio_streams;
    if (audio_streams == 0) return fail(failure, MediaFailure::Kind::kNoAudio, 0);
    if (stream_ == nullptr) return fail(failure, MediaFailure::Kind::kNoSuchStream, 0);
    stream_->discard = AVDISCARD_DEFAULT;
    failure.codec = avcodec_get_name(stream_->codecpar->codec_id);
    const AVCodec* decoder = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (decoder == nullptr) return fail(failure, MediaFailure::Kind::kUndecodable, 0);
    codec_ = avcodec_alloc_context3(decoder);
    if (codec_ == nullptr) return fail(failure, MediaFailure::Kind::kUndecodable, ENOMEM);
    r = avcodec_parameters_to_context(codec_, stream_->codecpar);
    if (r >= 0) {
      codec_->thread_count = 1;
      codec_->pkt_timebase = stream_->time_base;
      r = avcodec_open2(codec_, decoder, nullptr);
    }
    if (r < 0) return fail_with(failure, MediaFailure::Kind::kUndecodable, r);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (frame_ == nullptr || packet_ == nullptr)
      return fail(failure, MediaFailure::Kind::kUnreadable, ENOMEM);
    // The first frame tells the rate and the channels the decoder gives, which the
    // container may not (HE-AAC, whose header gives half its rate).
    if (!fill() && error_code_ != 0)
      return fail_with(failure, MediaFailure::Kind::kUnreadable, error_code_);
    if (rate_ <= 0) {
      // No frame at all: an empty stream, at the rate its header gives, if it gives one.
      rate_ = stream_->codecpar->sample_rate;
      channels_ = std::max(stream_->codecpar->ch_layout.nb_channels, 1);
      if (rate_ <= 0 || stream_->codecpar->ch_layout.nb_channels <= 0) {
        failure.kind = MediaFailure::Kind::kUnreadable;
        failure.reason = "no frame of it decodes";
        return false;
      }
    }
    if (seekable) frame_total_ = stream_frames();
    if (audio_streams > 1 && stream == 0)
      notice = shown + " holds " + std::to_string(audio_streams) +
               " audio streams: the first is read (--stream N reads another)";
    return true;
  }

  [[nodiscard]] int channel_count() const override { return channels_; }
  [[nodiscard]] int rate() const override { return rate_; }
  [[nodiscard]] std::int64_t frame_total() const override { return frame_total_; }
  [[nodiscard]] int fd() const override { return bytes_->in_memory ? -1 : bytes_->fd; }
  [[nodiscard]] const std::string& error() const override { return error_; }

  std::size_t read(float* frames, std::size_t frame_count) override {
    const auto c = static_cast<std::size_t>(channels_);
    std::size_t done = 0;
    while (done < frame_count) {
      if (used_ == pending_.size() / c && !fill()) break;
      const std::size_t n = std::min(frame_count - done, pending_.size() / c - used_);
      std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(used_ * c), n * c,
                  frames + done * c);
      used_ += n;
      done += n;
    }
    return done;
  }

 private:
  bool fail(MediaFailure& failure, MediaFailure::Kind kind, int errno_code) {
    failure.kind = kind;
    if (errno_code != 0) failure.reason = std::strerror(errno_code);
    return false;
  }
  bool fail_with(MediaFailure& failure, MediaFailure::Kind kind, int code) {
    failure.kind = kind;
    failure.reason = error_text(code);
    return false;
  }

  // Whether every stream comes with its codec and, for audio, its rate and channels.
  [[nodiscard]] bool parameters_known() const {
    if ((format_->ctx_flags & AVFMTCTX_NOHEADER) != 0 || format_->nb_streams == 0) return false;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVCodecParameters* p = format_->streams[i]->codecpar;
      if (p->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      if (p->codec_id == AV_CODEC_ID_NONE || p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0)
        return false;
    }
    return true;
  }

  // The stream's length in frames at the rate read, negative when the container does not say.
  [[nodiscard]] std::int64_t stream_frames() const {
    const AVRational per_frame{1, rate_};
    if (stream_->duration > 0)
      return av_rescale_q(stream_->duration, stream_->time_base, per_frame);
    if (format_->duration > 0) return av_rescale_q(format_->duration, AV_TIME_BASE_Q, per_frame);
    return -1;
  }

  // Decodes until frames are pending; false at the end of the stream, or after a failure,
  // which error() tells.
  bool fill() {
    pending_.clear();
    used_ = 0;
    while (!ended_) {
      const int r = avcodec_receive_frame(codec_, frame_);
      if (r == 0) {
        refused_in_a_row_ = 0;
        const bool ok = take_frame();
        av_frame_unref(frame_);
        if (!ok) return false;
        if (!pending_.empty()) return true;
        continue;
      }
      if (r == AVERROR_EOF) {
        ended_ = true;
        break;
      }
      if (r != AVERROR(EAGAIN) && !refused(0)) return false;
      if (!send_packet()) return false;
      if (!pending_.empty()) return true;  // silence for a refused packet
    }
    return !pending_.empty();
  }

  // Reads the stream's next packet and hands it to the decoder, or the end once the container
  // has no more; false after a failure.
  bool send_packet() {
    if (draining_) {
      ended_ = true;  // the decoder asks for more after it was told the end
      return true;
    }
    for (;;) {
      const int r = av_read_frame(format_, packet_);
      if (r == AVERROR_EOF) {
        draining_ = true;
        const int s = avcodec_send_packet(codec_, nullptr);
        if (s < 0 && s != AVERROR_EOF) ended_ = true;
        return true;
      }
      if (r < 0) return failed(r);
      if (packet_->stream_index != stream_->index) {
        av_packet_unref(packet_);
        continue;
      }
      const std::int64_t length = packet_->duration;
      const int s = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      if (s >= 0 || s == AVERROR(EAGAIN)) return true;
      return refused(length);
    }
  }

  // A packet the decoder could not decode, of length in the stream's time base (0 when not
  // known): silence in its place; false once no packet in a long run has decoded.
  bool refused(std::int64_t length) {
    if (++refused_in_a_row_ > kMostRefusedInARow) {
      error_ = "the audio stream (" + std::string(avcodec_get_name(stream_->codecpar->codec_id)) +
               ") cannot be decoded";
      error_code_ = AVERROR_INVALIDDATA;
      ended_ = true;
      return false;
    }
    if (rate_ <= 0 || length <= 0) return true;
    const std::int64_t frames =
        std::min(av_rescale_q(length, stream_->time_base, AVRational{1, rate_}), kMostSilentFrames);
    pending_.insert(pending_.end(),
                    static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)) *
                        static_cast<std::size_t>(channels_),
                    0.0F);
    return true;
  }

  bool failed(int code) {
    error_code_ = code;
    error_ = error_text(code);
    ended_ = true;
    return false;
  }

  // The decoded frame as floats at the rate read into pending_: every channel of the first
  // frame's count, or of a mono or stereo stream its front left and right (or its one channel),
  // whatever the later frames' layouts.
  bool take_frame() {
    const int in_channels = frame_->ch_layout.nb_channels;
    if (in_channels <= 0 || frame_->sample_rate <= 0 || frame_->nb_samples <= 0) return true;
    if (rate_ <= 0) {
      rate_ = frame_->sample_rate;
      channels_ = in_channels;
    }
    if (!converter_fits()) {
      swr_free(&resampler_);
      AVChannelLayout layout{};
      int r = av_channel_layout_copy(&layout, &frame_->ch_layout);
      if (r >= 0)
        r = swr_alloc_set_opts2(&resampler_, &layout, AV_SAMPLE_FMT_FLT, rate_, &frame_->ch_layout,
                                static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate, 0,
                                nullptr);
      av_channel_layout_uninit(&layout);
      if (r >= 0) r = swr_init(resampler_);
      if (r < 0) return failed(r);
      converted_format_ = frame_->format;
      converted_rate_ = frame_->sample_rate;
      av_channel_layout_uninit(&converted_layout_);
      if ((r = av_channel_layout_copy(&converted_layout_, &frame_->ch_layout)) < 0)
        return failed(r);
      left_ = channel_index(AV_CHAN_FRONT_LEFT, 0);
      right_ = channel_index(AV_CHAN_FRONT_RIGHT, std::min(1, in_channels - 1));
    }
    const int room = swr_get_out_samples(resampler_, frame_->nb_samples);
    if (room < 0) return failed(room);
    converted_.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(in_channels));
    auto* out = reinterpret_cast<std::uint8_t*>(converted_.data());
    const int got =
        swr_convert(resampler_, &out, room, const_cast<const std::uint8_t**>(frame_->extended_data),
                    frame_->nb_samples);
    if (got < 0) return failed(got);
    const auto n = static_cast<std::size_t>(got);
    const auto c = static_cast<std::size_t>(in_channels);
    if (channels_ > 2) {
      // A channel a later frame lacks is silent.
      const auto taken = static_cast<std::size_t>(channels_);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < taken; ++k)
          pending_.push_back(k < c ? converted_[i * c + k] : 0.0F);
      return true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      pending_.push_back(converted_[i * c + static_cast<std::size_t>(left_)]);
      if (channels_ == 2) pending_.push_back(converted_[i * c + static_cast<std::size_t>(right_)]);
    }
    return true;
  }

  // The index of channel in the frame's layout, or fallback where it has none.
  [[nodiscard]] int channel_index(AVChannel channel, int fallback) const {
    if (frame_->ch_layout.nb_channels == 1) return 0;
    const int at = av_channel_layout_index_from_channel(&frame_->ch_layout, channel);
    return at >= 0 && at < frame_->ch_layout.nb_channels ? at : fallback;
  }

  [[nodiscard]] bool converter_fits() const {
    return resampler_ != nullptr && converted_format_ == frame_->format &&
           converted_rate_ == frame_->sample_rate &&
           av_channel_layout_compare(&converted_layout_, &frame_->ch_layout) == 0;
  }

  std::unique_ptr<Bytes> bytes_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVStream* stream_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwrContext* resampler_ = nullptr;
  int converted_format_ = -1;
  int converted_rate_ = 0;
  AVChannelLayout converted_layout_{};
  int left_ = 0, right_ = 0;  // the channels taken of each frame
  int rate_ = 0;
  int channels_ = 1;
  std::int64_t frame_total_ = -1;
  std::vector<float> converted_;  // a frame, every channel, as floats
  std::vector<float> pending_;    // decoded frames not yet read, as read
  std::size_t used_ = 0;          // of them, frames read
  bool draining_ = false;         // the container is read to its end
  bool ended_ = false;
  int refused_in_a_row_ = 0;
  int error_code_ = 0;
  std::string error_;
};

MediaSource open_bytes(std::unique_ptr<Bytes> bytes, int stream, const std::string& shown,
                       MediaFailure& failure) {
  MediaSource opened;
  auto reader = std::make_unique<MediaReader>();
  if (reader->open(std::move(bytes), stream, failure, opened.notice, shown))
    opened.source = std::move(reader);
  return opened;
}

}  // namespace

MediaSource open_media(int fd, bool own_fd, int stream, const std::string& shown,
                       MediaFailure& failure) {
  auto bytes = std::make_unique<Bytes>();
  bytes->fd = fd;
  bytes->own_fd = own_fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes->base = std::max<off_t>(::lseek(fd, 0, SEEK_CUR), 0);
    bytes->size = std::max<std::int64_t>(st.st_size - bytes->base, 0);
  }
  return open_bytes(std::move(bytes), stream, shown, failure);
}

MediaSource open_media_memory(std::span<const std::uint8_t> bytes, MediaFailure& failure) {
  auto in = std::make_unique<Bytes>();
  in->memory = bytes;
  in->in_memory = true;
  in->size = static_cast<std::int64_t>(bytes.size());
  return open_bytes(std::move(in), 0, "the recording", failure);
}

}  // namespace tavik::listen
