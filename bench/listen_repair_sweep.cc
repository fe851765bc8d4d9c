// What the repair gains against white noise: seeded random images of both kinds, each
// signal at a peak of -6 dBFS with seeded Gaussian noise added at 1 dB steps of its SNR, go
// through the receiver (with repair and without) and the decoder's split and reassembly.
// An image counts as exact when the run would end with status 0 and its .bin is the image.
// A wrong block accepted is a run that would end with status 0 and a wrong .bin, or a
// repaired block whose record differs from the clean signal's; there must be none.
//
//   listen_repair_sweep [IMAGES [HIGH_DB LOW_DB [KINDS]]]   (KINDS: qam, fsk or both)
//
// Without levels, QAM is swept from 22 to 12 dB and FSK from 9 to 2 dB, where each breaks.
//
// Prints one table per kind: the SNR, the share of images exact in each mode and the wrong
// blocks accepted, then the lowest SNR down to which 99 % of the images come back exact.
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
};

Outcome listen_once(const std::vector<float>& audio, LineKind kind, listen::Repair repair,
                    const Bytes& image, const Records& clean) {
  Bytes values;
  std::vector<listen::RepairedBlock> repaired;
  if (kind == LineKind::kQam) {
    listen::QamReceiver rx(repair);
    rx.feed(audio.data(), audio.size() / 2);
    rx.finish();
    values.assign(rx.values().begin(), rx.values().end());
    repaired.assign(rx.repaired().begin(), rx.repaired().end());
  } else {
    listen::FskReceiver rx(repair);
    rx.feed(audio.data(), audio.size());
    rx.finish();
    values.assign(rx.values().begin(), rx.values().end());
    repaired.assign(rx.repaired().begin(), rx.repaired().end());
  }
  const Rebuilt r = rebuild(values, kind);
  // The FSK receiver numbers its frames from the header; stray bytes in the lead-in make
  // frames of their own in the split, which the clean split does not have.
  const std::vector<listen::RepairedBlock> from_header = repaired;
  listen::number_as_split(repaired, r.log);
  Outcome o;
  o.exact = r.ok && r.bin == image;
  if (r.ok && r.bin != image) ++o.wrong_accepted;
  for (std::size_t k = 0; k < repaired.size(); ++k) {
    const auto got = r.records.find(repaired[k].sequence);
    const auto want = clean.find(from_header[k].sequence);
    if (got == r.records.end() || want == clean.end() || got->second != want->second)
      ++o.wrong_accepted;
  }
  return o;
}

struct Tally {
  int exact = 0;
  int wrong = 0;
};

void sweep(LineKind kind, int images, int high_db, int low_db, std::FILE* out) {
  const bool qam = kind == LineKind::kQam;
  const int levels = high_db - low_db + 1;
  constexpr int modes = 2;  // with repair, without
  std::vector<Tally> tally(static_cast<std::size_t>(levels * modes));
  std::atomic<int> next{0};
  std::atomic<int> refused{0};
  std::mutex lock;
  const auto work = [&] {
    for (int n = next++; n < images; n = next++) {
      const std::uint64_t seed = 1000 + static_cast<std::uint64_t>(n);
      const Bytes image = random_image(seed, kImageBytes);
      const std::vector<float> clean = to_float(qam ? qam_signal(image) : fsk_signal(image));
      const Rebuilt reference = [&] {
        if (qam) {
          listen::QamReceiver rx;
          rx.feed(clean.data(), clean.size() / 2);
          rx.finish();
          return rebuild(rx.values(), kind);
        }
        listen::FskReceiver rx;
        rx.feed(clean.data(), clean.size());
        rx.finish();
        return rebuild(rx.values(), kind);
      }();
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
          const Outcome o =
              listen_once(noisy, kind, m == 0 ? listen::Repair::kOn : listen::Repair::kOff, image,
                          reference.records);
          Tally& t = mine[static_cast<std::size_t>(l * modes + m)];
          t.exact += o.exact ? 1 : 0;
          t.wrong += o.wrong_accepted;
        }
      }
      const std::lock_guard<std::mutex> guard(lock);
      for (std::size_t i = 0; i < tally.size(); ++i) {
        tally[i].exact += mine[i].exact;
        tally[i].wrong += mine[i].wrong;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();

  const int counted = images - refused;
  std::fprintf(out, "\n%s, %d images of %zu bytes (%d not usable clean)\n",
               qam ? "QAM Trell" : "FSK Kadrel", counted, kImageBytes, refused.load());
  std::fprintf(out, "  SNR dB");
  for (int m = 0; m < modes; ++m)
    std::fprintf(out, " | %17s | %14s", m == 0 ? "exact, repair" : "exact, no repair",
                 "wrong accepted");
  std::fprintf(out, "\n");
  std::vector<int> threshold(static_cast<std::size_t>(modes), high_db + 1);
  std::vector<bool> held(static_cast<std::size_t>(modes), true);
  for (int l = 0; l < levels; ++l) {
    const int snr = high_db - l;
    std::fprintf(out, "  %6d", snr);
    for (int m = 0; m < modes; ++m) {
      const Tally& t = tally[static_cast<std::size_t>(l * modes + m)];
      const double share = counted > 0 ? static_cast<double>(t.exact) / counted : 0;
      std::fprintf(out, " | %15.1f %% | %14d", 100 * share, t.wrong);
      if (held[static_cast<std::size_t>(m)] && share >= kShare)
        threshold[static_cast<std::size_t>(m)] = snr;
      else
        held[static_cast<std::size_t>(m)] = false;
    }
    std::fprintf(out, "\n");
  }
  const auto say = [&](int m, const char* mode) {
    const int t = threshold[static_cast<std::size_t>(m)];
    if (t > high_db)
      std::fprintf(out, "  99 %% exact %s: not even at %d dB\n", mode, high_db);
    else
      std::fprintf(out, "  99 %% exact %s: down to %d dB%s\n", mode, t,
                   t == low_db ? " (the lowest level swept)" : "");
  };
  say(0, "with repair");
  say(1, "without repair");
  std::fprintf(out, "  gain of the repair: %d dB\n", threshold[1] - threshold[0]);
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  const int images = argc > 1 ? std::atoi(argv[1]) : 100;
  const bool levels = argc > 3;
  const int high_db = levels ? std::atoi(argv[2]) : 0;
  const int low_db = levels ? std::atoi(argv[3]) : 0;
  const std::string kinds = argc > 4 ? argv[4] : "both";
  if (images < 1 || argc == 3 || high_db < low_db) {
    std::fprintf(stderr, "usage: %s [IMAGES [HIGH_DB LOW_DB [qam|fsk|both]]]\n", argv[0]);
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
  if (kinds != "fsk")
    tavik::sweep(tavik::LineKind::kQam, images, levels ? high_db : 22, levels ? low_db : 12, table);
  if (kinds != "qam")
    tavik::sweep(tavik::LineKind::kFsk, images, levels ? high_db : 9, levels ? low_db : 2, table);
  std::fclose(table);
  return 0;
}
