// Fuzz target: tavik_fw_listen's path on the bytes of one recording in any container
// libsndfile or FFmpeg knows: the audio input with its resampler and DC tracker, the kind of signal,
// both receivers and where they end, the search for the next transmission, the splitter, the
// reassembly and the three outputs. One DecoderBuffers
// object lives across inputs, as it lives across recordings.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "decoder/decoder_buffers.h"
#include "decoder/rebuild.h"
#include "fuzz/fuzz_support.h"
#include "listen/audio_input.h"
#include "listen/listener.h"
#include "listen/report_svg.h"

namespace {

struct Workspace {
  std::string base;
  std::unique_ptr<tavik::DecoderBuffers> buffers = std::make_unique<tavik::DecoderBuffers>();
};

Workspace make_workspace() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavik_listen_fuzz.XXXXXX";
  tavik::fuzz::check(::mkdtemp(dir.data()) != nullptr, "cannot create a scratch folder");
  return Workspace{dir + "/out"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavik::fuzz::silence_stdout();
  static Workspace w = make_workspace();
  std::string error;
  const auto input = tavik::listen::AudioInput::open_memory(std::span(data, size), error);
  if (!input) {
    tavik::fuzz::check(!error.empty(), "a refused recording without a reason");
    return 0;
  }
  // Every transmission the recording holds, one after the other, as the program takes them.
  tavik::listen::Listener listener(*input);
  std::int64_t last_start = 0;
  for (;;) {
    tavik::listen::Listened heard = listener.next();
    if (heard.found != tavik::listen::Found::kTransmission) return 0;
    tavik::fuzz::check(heard.heard.first_frame >= last_start,
                       "a transmission heard before the one before it");
    last_start = heard.heard.first_frame;
    tavik::fuzz::check(std::isfinite(heard.heard.level_dbfs) && std::isfinite(heard.heard.snr_db) &&
                           std::isfinite(heard.heard.clock_ppm),
                       "a figure of the Heard line that is no number");
    const std::span<const std::uint8_t> values = heard.values();
    tavik::fuzz::check(values.size() < (std::size_t{1} << 31), "more values than frames allow");
    const auto names = tavik::OutputNames::after_base(w.base);
    // The report's page of it, as the program makes one.
    tavik::listen::ReportPage page;
    page.kind = heard.heard.kind;
    page.series = heard.series();
    tavik::FrameLog log;
    (void)tavik::split_and_rebuild(
        names, "tavik_fw_listen", heard.heard.kind == tavik::LineKind::kQam ? 2 : 1, values.data(),
        static_cast<std::int32_t>(values.size()), [&heard] { heard.release(); }, *w.buffers, &log);
    for (const tavik::FrameLog::Frame& f : log.frames) {
      const double start = heard.seconds_of_value(f.first_value);
      const double end = heard.seconds_of_value(f.end_value);
      tavik::fuzz::check(std::isfinite(start) && start <= end, "a frame heard out of order");
      page.blocks.push_back(
          {0, start, end,
           f.bad ? tavik::listen::BlockState::kBad : tavik::listen::BlockState::kGood});
    }
    tavik::fuzz::check(!tavik::listen::render_report_svg(std::span(&page, 1)).empty(),
                       "an empty report");
    for (const std::string& output : names.names) ::unlink(output.c_str());
  }
}
