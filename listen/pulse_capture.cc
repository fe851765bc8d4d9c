// Capture through libpulse's own main loop, run only while the listener waits for frames, so
// no thread is needed: between reads the server queues what the source delivers, up to a
// bound, and the capture holds no more than the one piece it is handing out.
#include "listen/pulse_capture.h"

#include <pulse/pulseaudio.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace tavik::listen {

namespace {

constexpr double kReplySeconds = 10;       // the longest wait for the server to connect or answer
constexpr int kPollMicroseconds = 100000;  // a stop or a silent source is noticed within this
constexpr double kPieceSeconds = 0.05;     // the server sends the audio in pieces this long
// The most the server queues for the capture while a transmission is rebuilt; beyond that it
// drops the oldest.
constexpr double kQueueSeconds = 10;
constexpr int kMostChannels = 2;  // taken of a source's channels

static_assert(std::atomic<bool>::is_always_lock_free,
              "the signal handler sets the stop flag through a lock-free atomic only");
std::atomic<bool> stop_flag{false};

constexpr std::array<int, 2> kStopSignals = {SIGINT, SIGTERM};
std::array<struct sigaction, 2> handler_before{};
std::array<bool, 2> handler_ours{};

// Only async-signal-safe calls: sigaction. The signals are blocked while it runs.
void on_stop_signal(int) {
  stop_flag.store(true);
  for (std::size_t k = 0; k < kStopSignals.size(); ++k)
    if (handler_ours[k]) sigaction(kStopSignals[k], &handler_before[k], nullptr);
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A connection to the server, driven by a main loop of its own.
class Connection {
 public:
  Connection() : loop_(pa_mainloop_new()) {
    if (loop_ == nullptr) return;
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "tavik_fw_listen");
    context_ =
        pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "tavik_fw_listen", properties);
    pa_proplist_free(properties);
  }
  ~Connection() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False, with the message, when there is no server to talk to.
  bool connect(std::string& error) {
    if (context_ != nullptr &&
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0 &&
        wait([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }))
      return true;
    error = "Cannot connect to the sound server: " + reason();
    return false;
  }

  // Runs the loop until done() holds; false when the connection failed or the server took
  // longer than kReplySeconds.
  template <class Done>
  bool wait(Done done) {
    const double until = steady_seconds() + kReplySeconds;
    while (!done()) {
      if (!good()) return false;
      if (steady_seconds() > until) {
        timed_out_ = true;
        return false;
      }
      if (!iterate()) return false;
    }
    return true;
  }
  // Waits for the operation's reply, which sets done.
  bool finish(pa_operation* operation, const bool& done) {
    if (operation == nullptr) return false;
    const bool answered = wait([&done] { return done; });
    if (!answered) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return answered;
  }

  // One pass of the loop, waiting at most kPollMicroseconds for the server; a signal cuts the
  // wait short.
  bool iterate() {
    return pa_mainloop_prepare(loop_, kPollMicroseconds) >= 0 && pa_mainloop_poll(loop_) >= 0 &&
           pa_mainloop_dispatch(loop_) >= 0;
  }
  [[nodiscard]] bool good() const {
    return context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  }
  // Why the last request failed.
  [[nodiscard]] std::string reason() const {
    if (timed_out_) return "the server does not answer";
    if (context_ == nullptr) return "out of memory";
    return pa_strerror(pa_context_errno(context_));
  }
  [[nodiscard]] pa_context* context() const { return context_; }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool timed_out_ = false;
};

struct Lookup {
  bool done = false;
  bool found = false;
  SourceEntry entry;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

SourceEntry entry_of(const pa_source_info& info) {
  SourceEntry e;
  e.name = info.name != nullptr ? info.name : "";
  e.description = info.description != nullptr ? info.description : "";
  e.rate = static_cast<int>(info.sample_spec.rate);
  e.channel_count = info.sample_spec.channels;
  return e;
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto& lookup = *static_cast<Lookup*>(user);
  if (eol != 0 || info == nullptr) {
    lookup.done = true;
    return;
  }
  lookup.found = true;
  lookup.entry = entry_of(*info);
  lookup.spec = info->sample_spec;
  lookup.map = info->channel_map;
}

struct Listing {
  bool done = false;
  std::vector<SourceEntry>* sources = nullptr;
};

void on_listed_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto& listing = *static_cast<Listing*>(user);
  if (eol != 0 || info == nullptr) {
    listing.done = true;
    return;
  }
  listing.sources->push_back(entry_of(*info));
}

struct ServerLookup {
  bool done = false;
  std::string default_source;
};

void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto& lookup = *static_cast<ServerLookup*>(user);
  if (info != nullptr && info->default_source_name != nullptr)
    lookup.default_source = info->default_source_name;
  lookup.done = true;
}

}  // namespace

struct PulseCapture::State {
  Connection connection;
  pa_stream* stream = nullptr;
  std::string name;
  int rate = 0;
  std::size_t source_channels = 0;  // in the frames the server sends
  std::size_t channels = 0;         // handed on
  std::string error;
  bool ended = false;
  std::int64_t frames_read = 0;
  std::int64_t limit = -1;  // frames, negative for none
  float peak = 0;
  double last_audio = 0;  // when the server last sent audio
  // The piece of audio being handed out, as the server sent it (nullptr: a hole, silence).
  bool peeked = false;
  const unsigned char* piece = nullptr;
  std::size_t piece_frames = 0;

  ~State() {
    if (stream != nullptr) {
      if (peeked) pa_stream_drop(stream);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
  }

  [[nodiscard]] std::size_t frame_bytes() const { return source_channels * sizeof(float); }

  // Releases the piece handed out.
  void drop() {
    if (peeked) pa_stream_drop(stream);
    peeked = false;
    piece = nullptr;
    piece_frames = 0;
  }

  // Waits for the next piece of audio; false at a stop (no error) or a failure (error says it).
  bool next_piece() {
    for (;;) {
      if (capture_stop_requested()) return false;
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (!connection.good()) {
        error = "the connection to the sound server was lost";
        return false;
      }
      if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        error = "the source " + name + " went away";
        return false;
      }
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        error = "the sound server failed: " + connection.reason();
        return false;
      }
      if (bytes > 0) {
        peeked = true;
        piece = static_cast<const unsigned char*>(data);
        // The server sends whole frames; a scrap would be dropped.
        piece_frames = bytes / frame_bytes();
        last_audio = steady_seconds();
        if (piece_frames > 0) return true;
        drop();
        continue;
      }
      if (steady_seconds() - last_audio > kSilentSourceSeconds) {
        error = "no audio came from " + name + " in " +
                std::to_string(static_cast<int>(kSilentSourceSeconds)) + " s";
        return false;
      }
      // The loop's own failures show as a lost connection on the next pass.
      (void)connection.iterate();
    }
  }

  // Copies count frames of the piece, its first channels, to out, and moves on.
  void take(float* out, std::size_t count) {
    if (piece == nullptr) {
      std::fill_n(out, count * channels, 0.0F);
    } else if (channels == source_channels) {
      std::memcpy(out, piece, count * frame_bytes());
    } else {
      for (std::size_t i = 0; i < count; ++i)
        std::memcpy(out + i * channels, piece + i * frame_bytes(), channels * sizeof(float));
    }
    for (std::size_t i = 0; i < count * channels; ++i) peak = std::max(peak, std::fabs(out[i]));
    if (piece != nullptr) piece += count * frame_bytes();
    piece_frames -= count;
    frames_read += static_cast<std::int64_t>(count);
    if (piece_frames == 0) drop();
  }
};

PulseCapture::PulseCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
PulseCapture::~PulseCapture() = default;

std::unique_ptr<PulseCapture> PulseCapture::open(const std::string& source, std::string& error) {
  auto s = std::make_unique<State>();
  Connection& c = s->connection;
  if (!c.connect(error)) return nullptr;
  const std::string asked = source.empty() ? "@DEFAULT_SOURCE@" : source;
  Lookup lookup;
  if (!c.finish(pa_context_get_source_info_by_name(c.context(), asked.c_str(), on_source, &lookup),
                lookup.done)) {
    error = "Cannot reach the sound server: " + c.reason();
    return nullptr;
  }
  if (!lookup.found) {
    error = source.empty()
                ? "The sound server has no default source"
                : "The sound server has no source named " + source + " (--list-sources lists them)";
    return nullptr;
  }
  s->name = lookup.entry.name;
  s->rate = lookup.entry.rate;
  s->source_channels = lookup.spec.channels;
  s->channels = std::min<std::size_t>(s->source_channels, kMostChannels);
  // At the source's own rate and layout, so the server converts nothing but the sample format.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, lookup.spec.rate, lookup.spec.channels};
  s->stream = pa_stream_new(c.context(), "capture", &spec, &lookup.map);
  if (s->stream == nullptr) {
    error = "Cannot record from " + s->name + ": " + c.reason();
    return nullptr;
  }
  const double bytes_per_second = static_cast<double>(pa_bytes_per_second(&spec));
  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<std::uint32_t>(bytes_per_second * kQueueSeconds);
  buffer.tlength = buffer.prebuf = buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(bytes_per_second * kPieceSeconds);
  // Not moved to another source when this one goes: the capture ends and says so.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  pa_stream* stream = s->stream;
  if (pa_stream_connect_record(stream, s->name.c_str(), &buffer, flags) < 0 || !c.wait([stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      }) ||
      pa_stream_get_state(stream) != PA_STREAM_READY) {
    error = "Cannot record from " + s->name + ": " + c.reason();
    return nullptr;
  }
  s->last_audio = steady_seconds();
  return std::unique_ptr<PulseCapture>(new PulseCapture(std::move(s)));
}

bool PulseCapture::list_sources(std::vector<SourceEntry>& sources, std::string& error) {
  Connection c;
  if (!c.connect(error)) return false;
  ServerLookup server;
  Listing listing{false, &sources};
  if (!c.finish(pa_context_get_server_info(c.context(), on_server, &server), server.done) ||
      !c.finish(pa_context_get_source_info_list(c.context(), on_listed_source, &listing),
                listing.done)) {
    error = "Cannot reach the sound server: " + c.reason();
    return false;
  }
  for (SourceEntry& e : sources) e.is_default = e.name == server.default_source;
  return true;
}

int PulseCapture::channel_count() const { return static_cast<int>(state_->channels); }
int PulseCapture::rate() const { return state_->rate; }
const std::string& PulseCapture::error() const { return state_->error; }
const std::string& PulseCapture::source_name() const { return state_->name; }
void PulseCapture::stop_after(std::int64_t frames) { state_->limit = frames; }

float PulseCapture::take_peak() { return std::exchange(state_->peak, 0.0F); }

std::size_t PulseCapture::read(float* frames, std::size_t frame_count) {
  State& s = *state_;
  std::size_t done = 0;
  while (done < frame_count && !s.ended) {
    const bool at_limit = s.limit >= 0 && s.frames_read >= s.limit;
    if (at_limit || capture_stop_requested() || (s.piece_frames == 0 && !s.next_piece())) {
      s.ended = true;
      break;
    }
    std::size_t n = std::min(frame_count - done, s.piece_frames);
    if (s.limit >= 0) n = std::min(n, static_cast<std::size_t>(s.limit - s.frames_read));
    s.take(frames + done * s.channels, n);
    done += n;
  }
  return done;
}

void stop_capture_on_signal() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&action.sa_mask, signal_number);
  action.sa_flags = SA_RESTART;
  for (std::size_t k = 0; k < kStopSignals.size(); ++k) {
    struct sigaction previous = {};
    if (sigaction(kStopSignals[k], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
      continue;
    handler_before[k] = previous;
    handler_ours[k] = true;
    sigaction(kStopSignals[k], &action, nullptr);
  }
}

bool capture_stop_requested() { return stop_flag.load(); }

}  // namespace tavik::listen
