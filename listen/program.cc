// Listener driver: each transmission of each recording in turn is listened to, its output
// names are checked, and its value stream goes through the decoder's split and reassembly. What
// those print is held back in a temporary file, so the line of what was heard, which names
// the model from the header record, comes before it, and -q can drop it all on success. On a
// terminal a status line on standard error tells how far it got; with --report each
// transmission, and each recording in which none was heard, becomes a page of one SVG file,
// written at the end of the run.
#include "listen/program.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoder/decoder_buffers.h"
#include "decoder/rebuild.h"
#include "encoder/encoder_context.h"
#include "listen/audio_input.h"
#include "listen/fsk_repair.h"
#include "listen/listener.h"
#include "listen/output_plan.h"
#include "listen/progress.h"
#include "listen/pulse_capture.h"
#include "listen/report_svg.h"
#include "signal/line_format.h"
#include "signal/output_name.h"
#include "signal/temp_output.h"

namespace tavik::listen {

namespace {

constexpr std::string_view kProgram = "tavik_fw_listen";

struct Options {
  const char* base = nullptr;    // -o
  bool force = false;            // -f
  bool quiet = false;            // -q
  const char* report = nullptr;  // --report
  int stream = 0;                // --stream, from 1; 0 when not given
  bool capture = false;          // --capture
  const char* source = nullptr;  // --capture=SOURCE
  int count = 0;                 // --count, 0 for no limit
  double seconds = 0;            // --for, 0 for no limit
};

// What the outputs of a capture are named after in a folder given as -o.
constexpr const char* kCaptureName = "capture";

void print_usage(std::FILE* to, const char* argv0) {
  std::fprintf(to, "Usage: %s [-o BASE] [-f] [-q] [--report FILE.svg] [--stream N] recording...\n",
               argv0);
  std::fprintf(to,
               "       %s --capture[=SOURCE] -o BASE [--count N] [--for SECONDS] [-f] [-q]\n"
               "           [--report FILE.svg]\n"
               "       %s --list-sources\n",
               argv0, argv0);
}

void print_help(const char* argv0) {
  print_usage(stdout, argv0);
  std::fputs(
      "Rebuilds the firmware image of each transmission heard in the recordings: a hex dump\n"
      "(.txt), a record file (.fw) and the image (.bin), named after the recording: rec.wav\n"
      "gives rec.txt, rec.fw, rec.bin, and a later transmission in it rec-2.* and on.\n"
      "\n"
      "  recording          an audio or video file (WAV, FLAC, MP3, Ogg, M4A, MP4, WebM...);\n"
      "                     - reads standard input\n"
      "  -o BASE            names the outputs BASE.txt, BASE.fw, BASE.bin, then BASE-2.* and on\n"
      "  -f                 replaces outputs that were there before the run\n"
      "  -q                 prints nothing for a transmission rebuilt whole\n"
      "  --report FILE.svg  also writes an SVG report, one page per transmission\n"
      "  --stream N         reads the Nth audio stream of a file with several (1 is the first)\n"
      "  --capture[=SOURCE] listens to the sound server's default source, or to SOURCE\n"
      "                     (a name --list-sources gives, or @DEFAULT_MONITOR@ for what\n"
      "                     this computer plays), until interrupted (Ctrl-C)\n"
      "  --count N          with --capture, stops after N transmissions\n"
      "  --for SECONDS      with --capture, stops after SECONDS of audio\n"
      "  --list-sources     lists the sound server's sources, with their rates, and exits\n"
      "  -h, --help         prints this help and exits\n"
      "  --version          prints the version and exits\n"
      "\n"
      "A BASE that ends in / or names a folder puts the outputs in that folder, under each\n"
      "recording's name (stdin.* for standard input). Standard input needs -o. Exit status: 0\n"
      "when every transmission was rebuilt and every check passed, 1 when not, 2 for a usage\n"
      "error.\n",
      stdout);
}

// Blocks so far, as they came through.
struct Tally {
  std::int64_t good = 0;
  std::int64_t repaired = 0;
  std::int64_t bad = 0;
  Tally& operator+=(const Tally& t) {
    good += t.good;
    repaired += t.repaired;
    bad += t.bad;
    return *this;
  }
};

// What the run keeps across its recordings: the report's pages and the status line.
struct Run {
  const Options& options;
  Progress& progress;
  const RecordingFiles& recordings;
  std::vector<ReportPage> pages;
  Tally done;            // of the transmissions rebuilt
  bool several = false;  // more than one recording, so lines name theirs
  // Said before why the audio stopped before its end.
  const char* cut_short = "Cannot read to the end: ";
};

// Standard output sent to a temporary file until it is handed back.
class HeldOutput {
 public:
  HeldOutput() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    if (file_ == nullptr) return;
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0) {
      restore();
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  ~HeldOutput() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // Standard output goes to the terminal or file again; what was held stays to be read.
  void restore() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      (void)::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // The device id of the first header line held; empty when there is none.
  std::optional<std::uint32_t> device_id() {
    if (file_ == nullptr) return std::nullopt;
    std::rewind(file_);
    char line[256];
    while (std::fgets(line, sizeof line, file_) != nullptr) {
      unsigned id = 0;
      if (std::sscanf(line, "Device 0x%x ", &id) == 1) return static_cast<std::uint32_t>(id);
    }
    return std::nullopt;
  }
  // The image size of the first header line held, unless the header's sum failed; empty when
  // there is none.
  std::optional<std::uint32_t> header_size() {
    if (file_ == nullptr) return std::nullopt;
    std::rewind(file_);
    char line[256];
    while (std::fgets(line, sizeof line, file_) != nullptr) {
      unsigned size = 0;
      if (std::sscanf(line, "Device 0x%*x Version %*d.%*d Block %*d Size 0x%x", &size) != 1)
        continue;
      // Its sum is said right after it.
      if (std::fgets(line, sizeof line, file_) != nullptr && std::strstr(line, " in header\n"))
        return std::nullopt;
      return static_cast<std::uint32_t>(size);
    }
    return std::nullopt;
  }
  // Copies what was held to standard output.
  void print() {
    if (file_ == nullptr) return;
    std::rewind(file_);
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) std::fwrite(chunk, 1, n, stdout);
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

std::string model_of(std::optional<std::uint32_t> id) {
  if (id) {
    for (const DeviceEntry& d : kDeviceTable) {
      if (d.device_id == *id) return std::string(d.name);
    }
  }
  return "unknown model";
}

double seconds(std::int64_t frame) { return static_cast<double>(frame) / kLineRate; }

// A measured figure as printed by format, followed by unit: "unknown" when it is not finite,
// and never a negative zero.
std::string figure(double value, const char* format, const char* unit) {
  if (!std::isfinite(value)) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  std::string shown = text;
  if (shown[0] == '-' && shown.find_first_of("123456789") == std::string::npos)
    shown = std::strchr(format, '+') != nullptr ? '+' + shown.substr(1) : shown.substr(1);
  return shown + unit;
}

// Where in the recording's channels the signal was heard: a stereo pair's two and its own
// channel count named as they always were; of more, their numbers from 1.
std::string channel_place(const Heard& h, int channel_count) {
  const std::string of = " of " + std::to_string(channel_count);
  if (h.kind == LineKind::kQam) {
    const char* order = h.swapped ? "swapped" : "in order";
    if (channel_count <= 2) return std::string("channels ") + order;
    return "channels " + std::to_string(h.channel + 1) + " and " +
           std::to_string(h.second_channel + 1) + of + ", " + order;
  }
  if (channel_count == 1) return "mono";
  if (channel_count == 2) return h.channel == 0 ? "left channel" : "right channel";
  return "channel " + std::to_string(h.channel + 1) + of;
}

// The line of what was heard, without its line end; recording is named when not empty.
std::string heard_line(const Heard& h, int channel_count, const std::string& model,
                       const std::string& recording) {
  const std::string place = channel_place(h, channel_count);
  const char* where = place.c_str();
  char line[512];
  std::snprintf(line, sizeof line,
                "Heard %s %s from %s to %s, level %s, SNR %s, clock %s, polarity %s, %s",
                h.kind == LineKind::kQam ? "QAM" : "FSK", model.c_str(),
                figure(seconds(h.first_frame), "%.2f", " s").c_str(),
                figure(seconds(h.last_frame), "%.2f", " s").c_str(),
                figure(h.level_dbfs, "%.1f", " dBFS").c_str(),
                figure(h.snr_db, "%.1f", " dB").c_str(),
                figure(h.clock_ppm, "%+.1f", " ppm").c_str(), h.inverted ? "inverted" : "normal",
                where);
  return recording.empty() ? line : line + (", in " + recording);
}

// The line that ends a transmission: its outputs, and whether they hold the image the
// signal carried, with the blocks that failed when not; given the image's size from its
// header, the blocks it needs that were never heard count as missing.
std::string summary_line(const OutputNames& names, bool written, bool recovered,
                         const Tally& blocks, std::uint32_t image_size) {
  std::string line = written ? "Wrote " : "Did not write ";
  line += names.names[kImage] + ", " + names.names[kRecords] + ", " + names.names[kDump] + ": ";
  // Not written, the image is on no disk, whatever came back.
  if (recovered) return line + (written ? "recovered" : "recovered, but not written");
  const std::int64_t heard = blocks.good + blocks.repaired + blocks.bad;
  const std::int64_t needed = (std::int64_t{image_size} + kBlockBytes - 1) / kBlockBytes;
  const std::int64_t missing = std::max<std::int64_t>(needed - heard, 0);
  if (heard == 0 && missing == 0) return line + "not recovered, no block heard";
  line += "not recovered, " + std::to_string(blocks.bad) + " of " +
          std::to_string(heard + missing) + " blocks bad";
  return missing == 0 ? line : line + ", " + std::to_string(missing) + " missing";
}

// Of the samples at full scale, the share that says a QAM recording is clipped: a clean encode
// peaks at 21 629 (-3.6 dBFS), so it has none, and one 4 dB too hot already has 16 %. (The FSK
// signal is a square wave at full scale: 36 % of a clean encode's samples stand there.)
constexpr double kClippedShare = 0.01;

// The report's page of a transmission, before its values go: the trace and what the receiver
// saw of the signal. The blocks come once the reassembly has judged them.
ReportPage start_page(const Listened& listened) {
  ReportPage page;
  if (listened.qam) page = listened.qam->picture();
  if (listened.fsk) page = listened.fsk->picture();
  page.kind = listened.heard.kind;
  page.start_seconds = seconds(listened.heard.first_frame);
  page.end_seconds = seconds(listened.heard.last_frame);
  page.series = listened.series();
  return page;
}

// Each block the split found, placed where its values were heard, and counted in tally. A
// block a check failed is bad; one the QAM receiver repaired is repaired. Both lists are in
// the order of the stream and number frames alike, so one pass pairs them.
void add_blocks(ReportPage* page, const FrameLog& log, const Listened& listened,
                std::span<const RepairedBlock> repaired, Tally& tally) {
  auto next = repaired.begin();
  for (const FrameLog::Frame& f : log.frames) {
    const bool was_repaired = next != repaired.end() && next->sequence == f.sequence;
    const bool unsure = was_repaired && !next->sure;
    if (was_repaired) ++next;
    if (f.kind != FrameLog::Kind::kBlock) continue;
    BlockState state = BlockState::kGood;
    if (f.bad || unsure) {
      state = BlockState::kBad;
      ++tally.bad;
    } else if (was_repaired) {
      state = BlockState::kRepaired;
      ++tally.repaired;
    } else {
      ++tally.good;
    }
    if (page == nullptr) continue;
    // Numbered as the decoder's lines print them.
    page->blocks.push_back({static_cast<std::uint32_t>(static_cast<int>(f.sequence)),
                            listened.seconds_of_value(f.first_value),
                            listened.seconds_of_value(f.end_value), state});
  }
}

// The outputs that stand after a transmission was rebuilt: none when writing them failed.
std::vector<std::string> outputs_standing(const OutputNames& names) {
  std::vector<std::string> standing;
  for (const std::string& name : names.names) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) standing.push_back(name);
  }
  return standing;
}

// False, after saying which, when an output already stands under one of the names.
bool outputs_free(const OutputNames& names) {
  for (const std::string& name : names.names) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) {
      std::printf("Output %s exists; use -f to replace it\n", name.c_str());
      return false;
    }
  }
  return true;
}

// FSK: the decoder writes a failed last block whole, past the size the header gives the image.
// The image is cut to that size. Returns whether it was longer; error says why it could not be
// cut.
bool cut_to_size(const std::string& name, std::uint32_t size, std::string& error) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || st.st_size <= static_cast<off_t>(size)) return false;
  if (::truncate(name.c_str(), static_cast<off_t>(size)) != 0)
    error = "Cannot write to file " + name + ": " + std::strerror(errno);
  return true;
}

// A recording as the messages name it.
const char* shown_name(const std::string& path) {
  return path == "-" ? "standard input" : path.c_str();
}

// The report's page of a recording in which nothing was heard: its level along its length.
ReportPage quiet_page(const std::string& path, const LevelTrace& levels) {
  ReportPage page;
  page.nothing_heard = true;
  page.recording = shown_name(path);
  page.start_seconds = 0;
  page.end_seconds = seconds(levels.end_frame());
  page.series = levels.series();
  return page;
}

// The recording as a line names it when the run has several, else empty.
std::string named_recording(const Run& run, const std::string& path) {
  return run.several ? shown_name(path) : "";
}

// Rebuilds one transmission and writes its outputs; false when anything failed. With a
// report, its page is added to the run's. clipped is the share of its samples at full scale.
bool publish(Listened& listened, const std::string& path, const AudioInput& input,
             const OutputNames& names, Run& run, DecoderBuffers& buffers, double clipped) {
  const Options& options = run.options;
  run.progress.clear();
  if (listened.heard.channels_alike) {
    // Nothing of the lost channel can be rebuilt: said like a QAM carrier on one channel.
    if (input.channel_count() <= 2)
      std::printf("A QAM signal needs both channels, and both channels of %s carry the same one\n",
                  shown_name(path));
    else
      std::printf(
          "A QAM signal needs two channels, and channels %d and %d of %s carry the same one\n",
          listened.heard.channel + 1, listened.heard.second_channel + 1, shown_name(path));
    return false;
  }
  ReportPage* page = nullptr;
  if (options.report != nullptr) {
    run.pages.push_back(start_page(listened));
    page = &run.pages.back();
    page->recording = shown_name(path);
    page->summary = heard_line(listened.heard, input.channel_count(), model_of(std::nullopt),
                               named_recording(run, path));
  }
  if (run.recordings.replaced_by(names, input.fd())) return false;
  if (!options.force && !outputs_free(names)) return false;
  if (!listened.read_error.empty())
    std::printf("%s%s\n", run.cut_short, listened.read_error.c_str());
  const Heard heard = listened.heard;
  const std::span<const std::uint8_t> values = listened.values();
  // Kept apart: the receiver is freed once its values are split.
  std::vector<RepairedBlock> repaired(listened.repaired().begin(), listened.repaired().end());
  // FSK: a stream whose first byte that is not idle comes after less idle than follows a
  // header has no lead-in.
  const auto first_heard =
      std::find_if(values.begin(), values.end(), [](std::uint8_t v) { return v != kFskIdle; });
  const bool no_lead_in = heard.kind == LineKind::kFsk && first_heard != values.end() &&
                          first_heard - values.begin() < kFskHeaderIdleBytes;
  // The splitter counts in 32 bits: a longer stream is cut there.
  const auto count = static_cast<std::int32_t>(
      std::min<std::size_t>(values.size(), std::numeric_limits<std::int32_t>::max()));
  HeldOutput held;
  FrameLog log;
  // A write that fails must not change what is said of the recording: said after it.
  WriteFailure unwritten;
  const RebuildResult rebuilt = split_and_rebuild(
      names, kProgram, static_cast<int>(heard.kind == LineKind::kQam ? 2 : 1), values.data(), count,
      [&listened] { listened.release(); }, buffers, &log, &unwritten);
  held.restore();
  number_as_split(repaired, log);
  Tally blocks;
  add_blocks(page, log, listened, repaired, blocks);
  run.done += blocks;
  if (page != nullptr) page->outputs = outputs_standing(names);
  // A header whose magic came through is printed by the decoder, which checks no QAM header:
  // one that failed its CRC is said to be bad here. (Without the magic the decoder finds no
  // header and says so.)
  const bool bad_header = heard.header_failed && held.device_id().has_value();
  const bool unsure =
      std::any_of(repaired.begin(), repaired.end(), [](const RepairedBlock& r) { return !r.sure; });
  bool lost = rebuilt.failed || !listened.read_error.empty() || bad_header || unsure;
  const bool written = unwritten.output == kOutputCount;
  const std::optional<std::uint32_t> size = held.header_size();
  std::string cut_error;
  // A size of 0 says none.
  const bool cut = written && heard.kind == LineKind::kFsk && !rebuilt.end_run &&
                   size.value_or(0) > 0 && cut_to_size(names.names[kImage], *size, cut_error);
  // Said only when nothing else tells that the image is not what was sent.
  const bool say_cut = cut && !lost && cut_error.empty();
  // No header, and the first block heard was an image block (FSK: no lead-in before it).
  const bool no_header = !held.device_id() && (heard.header_missed || no_lead_in);
  // FSK: the decoder says so of QAM only.
  const bool ends_early = heard.kind == LineKind::kFsk && heard.ends_early;
  lost = lost || cut || no_header || ends_early;
  const bool failed = lost || !written;
  const std::string model = model_of(held.device_id());
  const std::string line =
      heard_line(heard, input.channel_count(), model, named_recording(run, path));
  if (page != nullptr) {
    // The page says "unknown" of a model it has no name for.
    if (model != model_of(std::nullopt)) page->model = model;
    page->summary = line;
  }
  if (options.quiet && !failed) return true;
  std::printf("%s\n", line.c_str());
  held.print();
  if (bad_header)
    std::printf("Bad CRC %04x != %04x in header\n", heard.header_crc_sent,
                heard.header_crc_computed);
  // After the decoder's lines, which stay as a clean signal's: the decoder took these blocks
  // for good. An unsure one is the likeliest content, and the run fails by it.
  for (const RepairedBlock& r : repaired)
    std::printf("%s block 0x%x: %d %s\n", r.sure ? "Repaired" : "Unsurely repaired",
                static_cast<unsigned>(static_cast<int>(r.sequence)), r.bits,
                r.bits == 1 ? "bit" : "bits");
  if (ends_early) std::printf("Signal ends early\n");
  if (no_header) std::printf("No header heard: the recording starts inside a transmission\n");
  if (!cut_error.empty()) std::printf("%s\n", cut_error.c_str());
  if (say_cut)
    std::printf("Image longer than its header's size: cut to %" PRIu32 " bytes\n", *size);
  if (lost && heard.kind == LineKind::kQam && clipped >= kClippedShare)
    std::printf(
        "The recording is clipped (%.1f %% of its samples at full scale): record it again at a "
        "lower level\n",
        100 * clipped);
  if (!written)
    std::printf("Cannot write to file %s: %s\n", names.names[unwritten.output].c_str(),
                std::strerror(unwritten.error));
  std::printf("%s\n", summary_line(names, written, !lost, blocks, rebuilt.image_size).c_str());
  return !failed;
}

// False, after saying so, when a file stands under name.
bool report_free(const char* name) {
  struct stat st {};
  if (::lstat(name, &st) != 0) return true;
  std::printf("Output %s exists; use -f to replace it\n", name);
  return false;
}

// Nullptr when the report may take its name; otherwise what it names instead. The report is
// written last, over whatever the run wrote or read under its name, so this is asked before
// anything is read. A file that stands already is also compared as a file, which catches a
// link to it; a name yet to be written only by its resolved folder.
const char* report_clash(const char* report, const std::vector<std::string>& recordings,
                         const Namer& namer) {
  const std::string key = path_key(report);
  struct stat out {};
  const bool exists = ::stat(report, &out) == 0 && !S_ISDIR(out.st_mode);
  const auto same = [&](const std::string& name) {
    struct stat st {};
    return path_key(name) == key || (exists && ::stat(name.c_str(), &st) == 0 &&
                                     st.st_dev == out.st_dev && st.st_ino == out.st_ino);
  };
  for (const std::string& recording : recordings)
    if (recording != "-" && same(recording)) return "one of this run's recordings";
  if (namer.may_name(recordings, report)) return "one of this run's outputs";
  for (const std::string& recording : recordings) {
    for (const std::string& name : OutputNames::after_base(namer.first_base(recording)).names)
      if (same(name)) return "one of this run's outputs";
  }
  return nullptr;
}

// The report of the whole run, one page per transmission or recording with nothing heard
// ("Nothing heard" when no recording could be read); false, after saying so, when it could
// not be written. Without force a file that came under its name during the run stays.
bool write_report(const char* name, const std::vector<ReportPage>& pages, bool force) {
  if (!force && !report_free(name)) return false;
  const std::string svg = render_report_svg(pages);
  struct stat st {};
  TempOutput file;
  std::FILE* out = nullptr;
  // A folder at the name could never take the file.
  const bool folder = ::stat(name, &st) == 0 && S_ISDIR(st.st_mode);
  int error = EISDIR;
  if (!folder && file.create(name, kProgram)) out = file.stream("w");
  if (!folder && out == nullptr) error = errno;
  bool written = out != nullptr;
  if (written && std::fwrite(svg.data(), 1, svg.size(), out) != svg.size()) {
    error = errno;
    written = false;
  }
  if (written && !file.commit()) {
    error = errno;
    written = false;
  }
  if (!written) {
    file.discard();
    // The reason, as for the other outputs.
    std::printf("Cannot write to file %s: %s\n", name, std::strerror(error != 0 ? error : EIO));
    return false;
  }
  return true;
}

bool listen_through(Listener& listener, const AudioInput& input, const std::string& path,
                    const std::string& named_after, Run& run, Namer& namer,
                    DecoderBuffers& buffers);

// Listens to one recording and writes the outputs of each transmission in it, one at a time;
// false when anything failed.
bool listen_file(const std::string& path, Run& run, Namer& namer, DecoderBuffers& buffers) {
  std::string error;
  const std::unique_ptr<AudioInput> input = AudioInput::open(path, error, run.options.stream);
  if (!input) {
    run.progress.clear();
    std::printf("%s\n", error.c_str());
    return false;
  }
  if (!input->notice().empty() && !run.options.quiet) {
    run.progress.clear();
    std::printf("%s\n", input->notice().c_str());
  }
  Listener listener(*input);
  const double total = input->total_seconds();
  listener.watch([&run, total](std::int64_t frames, const Gauges& g) {
    run.progress.update(seconds(frames), total, run.done.good + g.blocks_good,
                        run.done.repaired + g.blocks_repaired, run.done.bad + g.blocks_bad);
  });
  return listen_through(listener, *input, path, path, run, namer, buffers);
}

// Writes the outputs of each transmission the listener hears, one at a time, their lines
// flushed as each ends; path is the recording as messages name it, named_after what the
// outputs are named after. False when anything failed.
bool listen_through(Listener& listener, const AudioInput& input, const std::string& path,
                    const std::string& named_after, Run& run, Namer& namer,
                    DecoderBuffers& buffers) {
  bool ok = true;
  int transmissions = 0;
  bool said = false;  // a failure was said for what was heard, so not "No transmission found"
  for (;;) {
    const std::int64_t full_scale_before = input.full_scale_samples();
    Listened listened = listener.next();
    if (listened.found == Found::kOneChannelQam) {
      // Said once: the search may meet the same carrier again after the receiver gave up.
      if (said) continue;
      run.progress.clear();
      if (input.channel_count() <= 2)
        std::printf("A QAM signal needs both channels, and only the %s channel of %s carries one\n",
                    listened.only_channel == 0 ? "left" : "right", shown_name(path));
      else
        std::printf("A QAM signal needs two channels, and only channel %d of %s carries one\n",
                    listened.only_channel + 1, shown_name(path));
      ok = false;
      said = true;
      continue;
    }
    if (listened.found != Found::kTransmission) {
      run.progress.clear();
      if (!listened.read_error.empty()) {
        std::printf("%s%s\n", run.cut_short, listened.read_error.c_str());
        ok = false;
      }
      if (listened.found == Found::kMonoQam) {
        std::printf("A QAM signal needs both channels, and %s is mono\n", shown_name(path));
        ok = false;
      } else if (transmissions == 0 && !said) {
        if (run.several)
          std::printf("No transmission found in %s\n", shown_name(path));
        else
          std::printf("No transmission found\n");
        ok = false;
      }
      if (transmissions == 0 && run.options.report != nullptr)
        run.pages.push_back(quiet_page(path, listener.levels()));
      return ok;
    }
    ++transmissions;
    const OutputNames names = namer.next(named_after, transmissions);
    // Of the samples read since the transmission before, those at full scale, against the
    // transmission's own: the gap before it is quiet.
    const double span = static_cast<double>(listened.heard.last_frame -
                                            listened.heard.first_frame) *
                        input.file_rate() / kLineRate * input.channel_count();
    const double clipped =
        span > 0 ? static_cast<double>(input.full_scale_samples() - full_scale_before) / span : 0;
    if (!publish(listened, path, input, names, run, buffers, std::min(clipped, 1.0))) ok = false;
    // Each transmission's lines as soon as it is written, also into a pipe.
    std::fflush(stdout);
    if (run.options.count > 0 && transmissions >= run.options.count) return ok;
  }
}

// Listens to a source of the sound server and writes the outputs of each transmission as it
// ends, until a signal, --count or --for ends the capture, or it fails; false when anything
// failed.
bool listen_capture(Run& run, Namer& namer, DecoderBuffers& buffers) {
  std::string error;
  std::unique_ptr<PulseCapture> capture =
      PulseCapture::open(run.options.source != nullptr ? run.options.source : "", error);
  if (!capture) {
    std::printf("%s\n", error.c_str());
    return false;
  }
  PulseCapture& live = *capture;
  if (run.options.seconds > 0)
    live.stop_after(static_cast<std::int64_t>(std::ceil(run.options.seconds * live.rate())));
  const std::string source = live.source_name();
  const std::unique_ptr<AudioInput> input =
      AudioInput::from_source(std::move(capture), source, error);
  if (!input) {
    std::printf("%s\n", error.c_str());
    return false;
  }
  run.cut_short = "Capture ended: ";
  Listener listener(*input);
  listener.watch([&run, &live, &listener, &source](std::int64_t, const Gauges& g) {
    const float peak = live.take_peak();
    const std::optional<LineKind> kind = listener.receiving();
    run.progress.capture(source, 20 * std::log10(double{peak}),
                         !kind ? nullptr : *kind == LineKind::kQam ? "QAM" : "FSK",
                         run.done.good + g.blocks_good, run.done.repaired + g.blocks_repaired,
                         run.done.bad + g.blocks_bad);
  });
  return listen_through(listener, *input, source, kCaptureName, run, namer, buffers);
}

// The server's sources, one a line; false, after saying why, when there is no server.
bool list_sources() {
  std::vector<SourceEntry> sources;
  std::string error;
  if (!PulseCapture::list_sources(sources, error)) {
    std::printf("%s\n", error.c_str());
    return false;
  }
  if (sources.empty()) std::printf("The sound server has no source\n");
  for (const SourceEntry& e : sources)
    std::printf("%s: %d Hz, %d channel%s, %s%s\n", e.name.c_str(), e.rate, e.channel_count,
                e.channel_count == 1 ? "" : "s", e.description.c_str(),
                e.is_default ? " (default)" : "");
  return true;
}

// A whole number from 1 to INT_MAX, or 0 when text is not one.
int positive_count(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < 1 || n > std::numeric_limits<int>::max())
    return 0;
  return static_cast<int>(n);
}

// A number of seconds above 0 (and below a century), or 0 when text is not one.
double positive_seconds(const char* text) {
  constexpr double kMostSeconds = 100 * 365.25 * 86400;
  char* end = nullptr;
  errno = 0;
  const double s = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(s > 0) || s > kMostSeconds) return 0;
  return s;
}

// What is wrong with the capture options given, or nullptr; recordings is how many are named.
const char* capture_misuse(const Options& options, int recordings) {
  if (!options.capture) {
    return options.count > 0 || options.seconds > 0 ? "--count and --for go with --capture"
                                                    : nullptr;
  }
  if (recordings > 0) return "--capture reads no recording (its source is --capture=SOURCE)";
  if (options.base == nullptr) return "--capture needs -o BASE to name the outputs";
  return nullptr;
}

}  // namespace

int run_listen(int argc, char** argv) {
  const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "tavik_fw_listen";
  Options options;
  optind = 0;  // a fresh scan, also when called more than once
  int opt = 0;
  constexpr int kReportOption = 256;
  constexpr int kVersionOption = 257;
  constexpr int kStreamOption = 258;
  constexpr int kCaptureOption = 259;
  constexpr int kCountOption = 260;
  constexpr int kForOption = 261;
  constexpr int kListSourcesOption = 262;
  static const option kLongOptions[] = {{"report", required_argument, nullptr, kReportOption},
                                        {"stream", required_argument, nullptr, kStreamOption},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, kVersionOption},
                                        {"capture", optional_argument, nullptr, kCaptureOption},
                                        {"count", required_argument, nullptr, kCountOption},
                                        {"for", required_argument, nullptr, kForOption},
                                        {"list-sources", no_argument, nullptr, kListSourcesOption},
                                        {nullptr, 0, nullptr, 0}};
  while ((opt = ::getopt_long(argc, argv, "+o:fqh", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case kReportOption:
        options.report = optarg;
        break;
      case kStreamOption: {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || n < 1 || n > 1000000) {
          std::fprintf(stderr, "%s: --stream needs a number from 1, not %s\n", argv0, optarg);
          print_usage(stderr, argv0);
          return kListenUsage;
        }
        options.stream = static_cast<int>(n);
        break;
      }
      case 'o':
        options.base = optarg;
        break;
      case 'f':
        options.force = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'h':
        print_help(argv0);
        return kListenOk;
      case kVersionOption:
        std::printf("%.*s %s\n", static_cast<int>(kProgram.size()), kProgram.data(), TAVIK_VERSION);
        return kListenOk;
      case kCaptureOption:
        options.capture = true;
        options.source = optarg;
        break;
      case kCountOption:
        options.count = positive_count(optarg);
        if (options.count == 0) {
          std::fprintf(stderr, "%s: --count needs a number of transmissions, 1 or more\n", argv0);
          print_usage(stderr, argv0);
          return kListenUsage;
        }
        break;
      case kForOption:
        options.seconds = positive_seconds(optarg);
        if (options.seconds == 0) {
          std::fprintf(stderr, "%s: --for needs a number of seconds above 0\n", argv0);
          print_usage(stderr, argv0);
          return kListenUsage;
        }
        break;
      case kListSourcesOption:
        return list_sources() ? kListenOk : kListenFailed;
      default:
        print_usage(stderr, argv0);
        return kListenUsage;
    }
  }
  if (const char* misuse = capture_misuse(options, argc - optind)) {
    std::fprintf(stderr, "%s: %s\n", argv0, misuse);
    print_usage(stderr, argv0);
    return kListenUsage;
  }
  if (optind >= argc && !options.capture) {
    print_usage(stderr, argv0);
    return kListenUsage;
  }
  // An empty BASE would name hidden files: .txt, .fw, .bin.
  if (options.base != nullptr && *options.base == '\0') {
    std::fprintf(stderr, "%s: -o BASE cannot be empty\n", argv0);
    print_usage(stderr, argv0);
    return kListenUsage;
  }
  const std::vector<std::string> recordings(argv + optind, argv + argc);
  for (const std::string& recording : recordings) {
    if (options.base == nullptr && recording == "-") {
      std::fprintf(stderr, "%s: standard input needs -o BASE to name the outputs\n", argv0);
      print_usage(stderr, argv0);
      return kListenUsage;
    }
  }
  Namer namer(options.base);
  if (options.report != nullptr) {
    const char* clash = report_clash(options.report, recordings, namer);
    if (options.capture && namer.may_name({kCaptureName}, options.report))
      clash = "one of this run's outputs";
    if (clash != nullptr) {
      std::fprintf(stderr, "%s: --report %s names %s; give the report another name\n", argv0,
                   options.report, clash);
      return kListenUsage;
    }
  }
  install_cleanup_handlers();
  // Checked first, so that a long run does not end in a report it may not write.
  if (options.report != nullptr && !options.force && !report_free(options.report))
    return kListenFailed;
  auto buffers = std::make_unique<DecoderBuffers>();
  int status = kListenOk;
  Progress progress(stderr, ::isatty(STDERR_FILENO) != 0 && !options.quiet);
  const RecordingFiles recording_files(recordings);
  Run run{options, progress, recording_files, {}, {}};
  run.several = recordings.size() > 1;
  if (options.capture) {
    stop_capture_on_signal();
    if (!listen_capture(run, namer, *buffers)) status = kListenFailed;
  }
  for (const std::string& recording : recordings) {
    if (!listen_file(recording, run, namer, *buffers)) status = kListenFailed;
  }
  progress.clear();
  if (options.report != nullptr && !write_report(options.report, run.pages, options.force))
    status = kListenFailed;
  std::fflush(stdout);
  return status;
}

}  // namespace tavik::listen
