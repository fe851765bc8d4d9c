// What the repair gains against white noise, for every device model: seeded random images,
// each signal at a peak of -6 dBFS with seeded Gaussian noise added at 1 dB steps of its SNR,
// go through the model's receiver with the repair and without (the receiver's own switch) and
// the decoder's split and reassembly. An image counts as exact when the run would end with
// status 0 (the listener's bad header included) and its .bin is the image. A wrong block
// accepted is a run that would end with status 0 and a wrong .bin; there must be none. A
// repaired block whose record differs from the clean signal's in a run that fails all the same
// is counted apart: the run says it failed, and the bound on a false repair is per failed
// block, so far below where any image comes back they are met now and then.
//
//   listen_repair_sweep [IMAGES [HIGH_DB LOW_DB [MODELS]]]
//
// MODELS: all (the default), qam, fsk, or model names joined by commas (trell,kadrel). Without
// levels, QAM is swept from 22 to 12 dB and FSK from 9 to 2 dB, where each breaks.
//
// Prints one table per model: the SNR, the share of images exact in each mode, the wrong
// blocks accepted (and, with repair, the wrong repairs in runs that failed all the same, and
// the unsure repairs taken that held the clean block and that did not) and
// (QAM) the headers the receiver left bad, then the lowest SNR down to
// which 99 % of the images come back exact; at the end one line per model of those levels.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_signals.h"
#include "bench/random_image.h"
#include "decoder/decoder_buffers.h"
#include "decoder/frame_splitter.h"
#include "decoder/reassembly.h"
#include "encoder/encoder_context.h"
#include "listen/fsk_repair.h"
#include "listen/receiver.h"

namespace tavik {
namespace {

constexpr std::size_t kImageBytes = 16 * 1024;  // the smallest image
constexpr int kThreads = 8;
constexpr double kShare = 0.99;

using Bytes = std::vector<std::uint8_t>;
using Records = std::map<int, Bytes>;  // by sequence number

struct Rebuilt {
  bool ok = false;  // the run would end with status 0
  Bytes bin;
  Records records;
  FrameLog log;
};

Bytes read_all(std::FILE* f) {
  Bytes bytes;
  std::rewind(f);
  unsigned char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  return bytes;
}

Records records_of(const Bytes& fw) {
  Records records;
  std::size_t at = 0;
  while (at + kFrameRecordHeaderBytes <= fw.size()) {
    const auto field = [&](int k) {
      return static_cast<std::int16_t>(fw[at + static_cast<std::size_t>(k)] |
                                       fw[at + static_cast<std::size_t>(k) + 1] << 8);
    };
    const std::int16_t length = field(kRecordLengthAt);
    const std::size_t from = at + kFrameRecordHeaderBytes;
    if (length < 0 || from + static_cast<std::size_t>(length) > fw.size()) break;
    records[field(kRecordSequenceAt)] =
        Bytes(fw.begin() + static_cast<std::ptrdiff_t>(from),
              fw.begin() + static_cast<std::ptrdiff_t>(from + static_cast<std::size_t>(length)));
    at = from + static_cast<std::size_t>(length);
  }
  return records;
}

// The decoder's split and reassembly, as tavik_fw_listen runs them; what they print goes to
// standard output, which main sends away.
Rebuilt rebuild(std::span<const std::uint8_t> values, LineKind kind) {
  const int modulation = channel_count_of(kind);
  auto buffers = std::make_unique<DecoderBuffers>();
  std::FILE* dump = std::tmpfile();
  std::FILE* records = std::tmpfile();
  std::FILE* image = std::tmpfile();
  Rebuilt r;
  if (dump != nullptr && records != nullptr && image != nullptr) {
    const SplitResult split = split_frames(values.data(), static_cast<std::int32_t>(values.size()),
                                           modulation, dump, records, *buffers, &r.log);
    const ReassemblyResult rebuilt = firmware_to_binary(records, image, modulation, *buffers);
    const bool incomplete = report_incomplete_image(rebuilt, split, modulation);
    r.ok = split.written && !rebuilt.check_failed && !rebuilt.unknown_marker &&
           !rebuilt.write_failed && !incomplete;
    r.bin = read_all(image);
    r.records = records_of(read_all(records));
  }
  for (std::FILE* f : {dump, records, image})
    if (f != nullptr) std::fclose(f);
  return r;
}

std::vector<float> to_float(const std::vector<std::int16_t>& samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out[i] = static_cast<float>(samples[i]) / 65536.0f;  // -6 dBFS at the encoder's full scale
  return out;
}

double power(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : sum / static_cast<double>(s.size());
}

struct Outcome {
  bool exact = false;
  int wrong_accepted = 0;
  int wrong_repairs = 0;  // in a run that fails all the same
  int unsure_right = 0;   // unsure repairs taken that hold the clean block, and not
  int unsure_wrong = 0;
  bool header_failed = false;  // QAM: the receiver says the header is bad
};

// The receiver's values, the blocks it says it repaired and whether it says the header is bad.
struct Heard {
  Bytes values;
  std::vector<listen::RepairedBlock> repaired;
  bool header_failed = false;
};

template <typename Receiver>
Heard hear(const std::vector<float>& audio, int channels, listen::Repair repair) {
  const auto rx = std::make_unique<Receiver>(repair);
  rx->feed(audio.data(), audio.size() / static_cast<std::size_t>(channels));
  rx->finish();
  Heard h;
  h.values.assign(rx->values().begin(), rx->values().end());
  h.header_failed = rx->heard().header_failed;
  h.repaired.assign(rx->repaired().begin(), rx->repaired().end());
  return h;
}

Heard hear(const std::vector<float>& audio, LineKind kind, listen::Repair repair) {
  if (kind == LineKind::kQam) return hear<listen::QamReceiver>(audio, 2, repair);
  return hear<listen::FskReceiver>(audio, 1, repair);
}

Outcome listen_once(const std::vector<float>& audio, LineKind kind, listen::Repair repair,
                    const Bytes& image, const Records& clean) {
  const Heard heard = hear(audio, kind, repair);
  std::vector<listen::RepairedBlock> repaired = heard.repaired;
  Rebuilt r = rebuild(heard.values, kind);
  // The listener fails a run whose header the decoder printed though its CRC failed.
  const bool header_printed = std::any_of(r.records.begin(), r.records.end(), [](const auto& e) {
    const Bytes& p = e.second;
    return p.size() > kMagic.size() && p[0] == kDataMarker &&
           std::equal(kMagic.begin(), kMagic.end(), p.begin() + 1);
  });
  if (heard.header_failed && header_printed) r.ok = false;
  // And one with an unsure repair.
  if (std::any_of(repaired.begin(), repaired.end(),
                  [](const listen::RepairedBlock& b) { return !b.sure; }))
    r.ok = false;
  // The FSK receiver numbers its frames from the header; stray bytes in the lead-in make
  // frames of their own in the split, which the clean split does not have.
  const std::vector<listen::RepairedBlock> from_header = repaired;
  listen::number_as_split(repaired, r.log);
  Outcome o;
  o.exact = r.ok && r.bin == image;
  o.header_failed = heard.header_failed;
  if (r.ok && r.bin != image) ++o.wrong_accepted;
  for (std::size_t k = 0; k < repaired.size(); ++k) {
    const auto got = r.records.find(repaired[k].sequence);
    const auto want = clean.find(from_header[k].sequence);
    const bool right = got != r.records.end() && want != clean.end() && got->second == want->second;
    if (!repaired[k].sure) ++(right ? o.unsure_right : o.unsure_wrong);
    if (!right) ++(r.ok ? o.wrong_accepted : o.wrong_repairs);
  }
  return o;
}

struct Tally {
  int exact = 0;
  int wrong = 0;
  int wrong_repairs = 0;
  int unsure_right = 0;
  int unsure_wrong = 0;
  int headers_bad = 0;
};

// The levels down to which 99 % of a model's images came back exact (above the highest
// level swept when not even there), and the wrong blocks it accepted.
struct Result {
  const DeviceEntry* model = nullptr;
  int images = 0;
  int high_db = 0;
  int low_db = 0;
  std::array<int, 2> threshold{};  // with repair, without
  int wrong = 0;
  int wrong_repairs = 0;
  int unsure_right = 0;
  int unsure_wrong = 0;
};

// A level above the levels swept, or at the lowest, bounds the gain only from below.
std::string gain_of(const Result& r) {
  const int with = r.threshold[0], without = std::min(r.threshold[1], r.high_db + 1);
  const bool bound = with == r.low_db || r.threshold[1] > r.high_db;
  return (bound ? "at least " : "") + std::to_string(without - with) + " dB";
}

Result sweep(const DeviceEntry& model, std::uint64_t first_seed, int images, int high_db,
             int low_db, std::FILE* out) {
  const LineKind kind = model.modulation;
  const bool qam = kind == LineKind::kQam;
  const int levels = high_db - low_db + 1;
  constexpr int modes = 2;  // with repair, without
  const std::string name(model.name);
  std::vector<Tally> tally(static_cast<std::size_t>(levels * modes));
  std::atomic<int> next{0};
  std::atomic<int> refused{0};
  std::mutex lock;
  const auto work = [&] {
    for (int n = next++; n < images; n = next++) {
      const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(n);
      const Bytes image = random_image(seed, kImageBytes);
      const std::vector<float> clean =
          to_float(qam ? qam_signal(image, name.c_str()) : fsk_signal(image, name.c_str()));
      const Rebuilt reference = rebuild(hear(clean, kind, listen::Repair::kOn).values, kind);
      if (clean.empty() || !reference.ok || reference.bin != image) {
        ++refused;
        continue;
      }
      const double sigma_unit = std::sqrt(power(clean));
      std::vector<Tally> mine(tally.size());
      for (int l = 0; l < levels; ++l) {
        const int snr = high_db - l;
        std::mt19937_64 random(seed * 1000 + static_cast<std::uint64_t>(snr + 500));
        std::normal_distribution<float> noise(
            0, static_cast<float>(sigma_unit * std::pow(10.0, -snr / 20.0)));
        std::vector<float> noisy = clean;
        for (float& v : noisy) v += noise(random);
        for (int m = 0; m < modes; ++m) {
          const listen::Repair repair = m == 0 ? listen::Repair::kOn : listen::Repair::kOff;
          const Outcome o = listen_once(noisy, kind, repair, image, reference.records);
          Tally& t = mine[static_cast<std::size_t>(l * modes + m)];
          t.exact += o.exact ? 1 : 0;
          t.wrong += o.wrong_accepted;
          t.wrong_repairs += o.wrong_repairs;
          t.unsure_right += o.unsure_right;
          t.unsure_wrong += o.unsure_wrong;
          t.headers_bad += o.header_failed ? 1 : 0;
        }
      }
      const std::lock_guard<std::mutex> guard(lock);
      for (std::size_t i = 0; i < tally.size(); ++i) {
        tally[i].exact += mine[i].exact;
        tally[i].wrong += mine[i].wrong;
        tally[i].wrong_repairs += mine[i].wrong_repairs;
        tally[i].unsure_right += mine[i].unsure_right;
        tally[i].unsure_wrong += mine[i].unsure_wrong;
        tally[i].headers_bad += mine[i].headers_bad;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();

  Result result;
  result.model = &model;
  result.images = images - refused;
  result.high_db = high_db;
  result.low_db = low_db;
  const int counted = result.images;
  std::fprintf(out, "\n%s %s, %d images of %zu bytes (%d not usable clean)\n", qam ? "QAM" : "FSK",
               name.c_str(), counted, kImageBytes, refused.load());
  std::fprintf(out, "  SNR dB");
  for (int m = 0; m < modes; ++m)
    std::fprintf(out, " | %17s | %14s%s%s", m == 0 ? "exact, repair" : "exact, no repair",
                 "wrong accepted", m == 0 ? " | wrong, run failed | unsure right | wrong" : "",
                 qam ? " | headers bad" : "");
  std::fprintf(out, "\n");
  std::array<bool, 2> held = {true, true};
  result.threshold = {high_db + 1, high_db + 1};
  for (int l = 0; l < levels; ++l) {
    const int snr = high_db - l;
    std::fprintf(out, "  %6d", snr);
    for (int m = 0; m < modes; ++m) {
      const Tally& t = tally[static_cast<std::size_t>(l * modes + m)];
      const double share = counted > 0 ? static_cast<double>(t.exact) / counted : 0;
      std::fprintf(out, " | %15.1f %% | %14d", 100 * share, t.wrong);
      if (m == 0)
        std::fprintf(out, " | %18d | %12d | %5d", t.wrong_repairs, t.unsure_right, t.unsure_wrong);
      if (qam) std::fprintf(out, " | %12d", t.headers_bad);
      result.wrong += t.wrong;
      result.wrong_repairs += t.wrong_repairs;
      if (m == 0) {
        result.unsure_right += t.unsure_right;
        result.unsure_wrong += t.unsure_wrong;
      }
      const auto at = static_cast<std::size_t>(m);
      if (held[at] && share >= kShare)
        result.threshold[at] = snr;
      else
        held[at] = false;
    }
    std::fprintf(out, "\n");
  }
  const auto say = [&](int at, const char* mode) {
    const int t = result.threshold[static_cast<std::size_t>(at)];
    if (t > high_db)
      std::fprintf(out, "  99 %% exact %s: not even at %d dB\n", mode, high_db);
    else
      std::fprintf(out, "  99 %% exact %s: down to %d dB%s\n", mode, t,
                   t == low_db ? " (the lowest level swept)" : "");
  };
  say(0, "with repair");
  say(1, "without repair");
  std::fprintf(out, "  gain of the repair: %s\n", gain_of(result).c_str());
  std::fflush(out);
  return result;
}

void summary(const std::vector<Result>& results, std::FILE* out) {
  std::fprintf(out,
               "\n| model | kind | images | 99 %% exact with repair | without | gain | "
               "wrong accepted | wrong repairs, run failed | unsure repairs right | wrong |\n"
               "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Result& r : results) {
    const auto level = [&](int t) {
      if (t > r.high_db) return "above " + std::to_string(r.high_db) + " dB";
      return std::to_string(t) + " dB" + (t == r.low_db ? " or lower" : "");
    };
    const std::string with = level(r.threshold[0]);
    const std::string gain = gain_of(r);
    std::fprintf(out, "| %.*s | %s | %d | %s | %s | %s | %d | %d | %d | %d |\n",
                 static_cast<int>(r.model->name.size()), r.model->name.data(),
                 r.model->modulation == LineKind::kQam ? "QAM" : "FSK", r.images, with.c_str(),
                 level(r.threshold[1]).c_str(), gain.c_str(), r.wrong, r.wrong_repairs,
                 r.unsure_right, r.unsure_wrong);
  }
}

// The models named: all, qam, fsk, or names joined by commas; false on a name no row has.
bool pick_models(const std::string& spec, std::vector<std::size_t>& rows) {
  for (std::size_t r = 0; r < kDeviceTable.size(); ++r) {
    const LineKind kind = kDeviceTable[r].modulation;
    if (spec == "all" || spec == "both" || (spec == "qam" && kind == LineKind::kQam) ||
        (spec == "fsk" && kind == LineKind::kFsk))
      rows.push_back(r);
  }
  if (!rows.empty() || spec == "qam" || spec == "fsk") return true;
  std::size_t from = 0;
  while (from <= spec.size()) {
    const std::size_t comma = std::min(spec.find(',', from), spec.size());
    const std::string name = spec.substr(from, comma - from);
    const auto row =
        std::find_if(kDeviceTable.begin(), kDeviceTable.end(), [&](const DeviceEntry& d) {
          return std::equal(name.begin(), name.end(), d.name.begin(), d.name.end(),
                            [](char a, char b) { return std::tolower(a) == std::tolower(b); });
        });
    if (row == kDeviceTable.end()) return false;
    rows.push_back(static_cast<std::size_t>(row - kDeviceTable.begin()));
    from = comma + 1;
  }
  return true;
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  const int images = argc > 1 ? std::atoi(argv[1]) : 100;
  const bool levels = argc > 3;
  const int high_db = levels ? std::atoi(argv[2]) : 0;
  const int low_db = levels ? std::atoi(argv[3]) : 0;
  std::vector<std::size_t> rows;
  const bool known = tavik::pick_models(argc > 4 ? argv[4] : "all", rows);
  if (images < 1 || argc == 3 || argc > 5 || high_db < low_db || !known) {
    std::fprintf(stderr, "usage: %s [IMAGES [HIGH_DB LOW_DB [all|qam|fsk|MODEL,MODEL...]]]\n",
                 argv[0]);
    return 2;
  }
  // The decoder's lines go nowhere; the table goes where standard output went.
  std::fflush(stdout);
  const int table_fd = ::dup(STDOUT_FILENO);
  std::FILE* table = table_fd >= 0 ? ::fdopen(table_fd, "w") : nullptr;
  if (table == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::fprintf(stderr, "cannot set standard output aside\n");
    return 1;
  }
  std::vector<tavik::Result> results;
  for (std::size_t r : rows) {
    const tavik::DeviceEntry& model = tavik::kDeviceTable[r];
    const bool qam = model.modulation == tavik::LineKind::kQam;
    // Each model its own images.
    const std::uint64_t first_seed = 1000 + 1000000 * std::uint64_t{r};
    results.push_back(tavik::sweep(model, first_seed, images,
                                   levels ? high_db
                                   : qam  ? 22
                                          : 9,
                                   levels ? low_db
                                   : qam  ? 12
                                          : 2,
                                   table));
  }
  tavik::summary(results, table);
  std::fclose(table);
  return 0;
}
