// tavik_fw_listen on media files libsndfile does not read, made by ffmpeg from the encoder's
// own WAV files: a phone's M4A, a video's soundtrack, Opus in WebM. Each must give what
// tavik_fw_decode gives for the clean file. The FSK signal goes through lossy codecs; the QAM
// signal, which no lossy codec here carries whole, through lossless ones inside the
// containers. Also: standard input, the choice of a stream, files that hold no audio to read
// and damaged ones.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "listen/audio_input.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using test::Bytes;
using test::RunResult;
using test::TempDir;

RunResult run_shell(const std::string& command, const std::filesystem::path& cwd) {
  return test::run_program(
      "/bin/sh", {"sh", "-c", std::string("LISTEN='") + TAVIK_FW_LISTEN_PATH + "'; " + command},
      cwd);
}

bool have_ffmpeg() {
  static const bool found = run_shell("command -v ffmpeg", ".").exit_status == 0;
  return found;
}

// The clean file of one image for a model, and what the decoder makes of it.
struct Model {
  const char* wav;    // its name in the folder the media files are made in
  const char* heard;  // the start of the line of what was heard
  const char* where;  // and its end
  Bytes wav_bytes;
  test::CleanDecode clean;
};

Model make_model(bool qam) {
  Bytes wav = test::encoded_wav(test::base_image(16384), qam ? "Trell" : "Kadrel");
  test::CleanDecode clean = test::clean_decode(wav);
  if (qam)
    return {"qam.wav", "Heard QAM Trell from ", ", polarity normal, channels in order\n",
            std::move(wav), std::move(clean)};
  return {"fsk.wav", "Heard FSK Kadrel from ", ", polarity normal, mono\n", std::move(wav),
          std::move(clean)};
}

const Model& model(bool qam) {
  static const Model fsk = make_model(false);
  static const Model qam_model = make_model(true);
  return qam ? qam_model : fsk;
}

// A folder with both clean files, in which ffmpeg makes each media file a test asks for once.
class Media {
 public:
  static Media& get() {
    static Media media;
    return media;
  }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

  // Makes file with "ffmpeg <inputs> <options> file" in the folder unless it was made.
  void make(const std::string& file, const std::string& inputs, const std::string& options) {
    if (std::filesystem::exists(dir_ / file)) return;
    const RunResult r = run_shell(
        "ffmpeg -nostdin -loglevel error -y " + inputs + ' ' + options + " '" + file + "'", path());
    ASSERT_EQ(r.exit_status, 0) << file << ": " << r.err;
  }
  // The file as made, copied into dir under name.
  void copy_to(const std::string& file, const TempDir& dir, const std::string& name) const {
    std::filesystem::copy_file(dir_ / file, dir / name);
  }

 private:
  Media() {
    for (const bool qam : {false, true})
      test::write_file(dir_ / model(qam).wav, model(qam).wav_bytes);
  }
  TempDir dir_;
};

// A black picture at 5 frames a second, the soundtrack as long as the video.
constexpr const char* kVideo = "-f lavfi -i color=c=black:s=64x64:r=5";

struct Row {
  const char* name;
  bool qam;
  const char* file;
  const char* options;  // ffmpeg's, after the inputs
  bool video = false;   // with a video track before the audio
  const char* notice = "";
  const char* where = nullptr;  // the end of the line of what was heard, when not the model's
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const Row kRows[] = {
    {"M4A, AAC 256k", false, "fsk.m4a", "-c:a aac -b:a 256k"},
    {"M4A at 48 kHz, AAC 256k", false, "fsk48.m4a", "-ar 48000 -c:a aac -b:a 256k"},
    {"MP4 with a video track, AAC 256k", false, "fsk.mp4", "-c:v mpeg4 -c:a aac -b:a 256k", true},
    {"WebM with a video track, Opus 128k", false, "fsk.webm", "-c:v libvpx -c:a libopus -b:a 128k",
     true},
    {"Opus 96k in WebM", false, "fsk-audio.webm", "-c:a libopus -b:a 96k"},
    {"MP4 with a video track, ALAC", true, "qam.mp4", "-c:v mpeg4 -c:a alac", true},
    {"MKV with a video track, FLAC", true, "qam.mkv", "-c:v mpeg4 -c:a flac", true},
    {"MOV, 24-bit PCM at 48 kHz", true, "qam.mov", "-ar 48000 -c:a pcm_s24le"},
    // Of six channels the first two that carry the carrier are read: not the centre, which
    // mixes both, nor the rear pair, which repeats them.
    {"MKV, 5.1 FLAC", true, "qam51.mkv",
     "-af 'pan=5.1|FL=c0|FR=c1|FC=0.5*c0+0.5*c1|LFE=0*c0|BL=c1|BR=c0' -c:a flac", false, "",
     ", polarity normal, channels 1 and 2 of 6, in order\n"},
    {"MKV, 5.1 FLAC, the line on the rear pair", true, "qam51-rear.mkv",
     "-af 'pan=5.1|FL=0*c0|FR=0*c0|FC=0*c0|LFE=0*c0|BL=c0|BR=c1' -c:a flac", false, "",
     ", polarity normal, channels 5 and 6 of 6, in order\n"},
    {"M4A, 5.1 AAC 256k, FSK on the centre", false, "fsk51.m4a",
     "-af 'pan=5.1|FL=0*c0|FR=0*c0|FC=c0|LFE=0*c0|BL=0*c0|BR=0*c0' -c:a aac -b:a 256k", false, "",
     ", polarity normal, channel 3 of 6\n"},
};

// The run gives the clean decode: the line of what was heard, the decoder's lines from the
// header record on, the summary, and the three outputs as the decoder writes them, or only the
// .bin where the codec's delay lengthens the lead-in the .txt and .fw count.
void expect_clean(const RunResult& r, const TempDir& dir, const Model& m, const std::string& base,
                  const std::string& notice = "", bool whole = true, const char* where = nullptr) {
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  ASSERT_TRUE(r.out.starts_with(notice)) << r.out;
  const std::vector<std::string> lines = test::lines_of(r.out.substr(notice.size()));
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_TRUE(lines[0].starts_with(m.heard)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(where != nullptr ? where : m.where)) << lines[0];
  std::string rest;
  for (std::size_t i = 1; i < lines.size(); ++i) rest += lines[i];
  EXPECT_EQ(rest, m.clean.lines_from_header + test::recovered_line(base));
  EXPECT_EQ(test::first_difference(test::read_file(dir / (base + ".bin")), m.clean.bin), "");
  if (!whole) return;
  EXPECT_EQ(test::first_difference(test::read_file(dir / (base + ".txt")), m.clean.txt), "");
  EXPECT_EQ(test::first_difference(test::read_file(dir / (base + ".fw")), m.clean.fw), "");
}

class ListenMedia : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_P(ListenMedia, GivesTheCleanDecode) {
  const Row& row = GetParam();
  const Model& m = model(row.qam);
  Media& media = Media::get();
  const std::string inputs =
      std::string(row.video ? kVideo : "") + " -i " + m.wav + (row.video ? " -shortest" : "");
  ASSERT_NO_FATAL_FAILURE(media.make(row.file, inputs, row.options));
  const TempDir dir;
  const std::string name = "rec" + std::filesystem::path(row.file).extension().string();
  media.copy_to(row.file, dir, name);
  expect_clean(test::run_listener({name}, dir.path()), dir, m, "rec", row.notice, true, row.where);
}

std::string row_name(const testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p)) != 0) name += *p;
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ListenMedia, testing::ValuesIn(kRows), row_name);

using ListenMediaRuns = ListenMedia;

// Standard input: a fragmented M4A, whose index comes first, and a WebM file through a pipe;
// any M4A redirected from its file; one with its index at the end cannot be read from a pipe.
TEST_F(ListenMediaRuns, StandardInput) {
  Media& media = Media::get();
  ASSERT_NO_FATAL_FAILURE(media.make("frag.m4a", "-i fsk.wav",
                                     "-c:a aac -b:a 256k -movflags frag_keyframe+empty_moov"));
  ASSERT_NO_FATAL_FAILURE(media.make("fsk.m4a", "-i fsk.wav", "-c:a aac -b:a 256k"));
  ASSERT_NO_FATAL_FAILURE(media.make("fsk-audio.webm", "-i fsk.wav", "-c:a libopus -b:a 96k"));
  const TempDir dir;
  media.copy_to("fsk-audio.webm", dir, "opus.webm");
  media.copy_to("frag.m4a", dir, "frag.m4a");
  media.copy_to("fsk.m4a", dir, "memo.m4a");
  {
    // Without an edit list, which the fragmented file lacks, the encoder's delay stays.
    SCOPED_TRACE("fragmented, through a pipe");
    expect_clean(run_shell("cat frag.m4a | \"$LISTEN\" -o piped -", dir.path()), dir, model(false),
                 "piped", "", false);
  }
  {
    SCOPED_TRACE("WebM, through a pipe");
    expect_clean(run_shell("cat opus.webm | \"$LISTEN\" -o webm -", dir.path()), dir, model(false),
                 "webm");
  }
  {
    SCOPED_TRACE("redirected");
    expect_clean(run_shell("\"$LISTEN\" -o redirected - < memo.m4a", dir.path()), dir, model(false),
                 "redirected");
  }
  const RunResult r = run_shell("cat memo.m4a | \"$LISTEN\" -o late -", dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "Cannot read standard input: an MP4 file with its index (moov box) after its audio "
            "cannot be read from a pipe: give the file name\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "late.bin"));
}

// Of a file with two audio streams the first is read, and said; --stream picks the other.
TEST_F(ListenMediaRuns, StreamPicksAnAudioStream) {
  Media& media = Media::get();
  ASSERT_NO_FATAL_FAILURE(
      media.make("two.mkv", "-f lavfi -i sine=f=300:d=5 -i fsk.wav", "-map 0 -map 1 -c:a flac"));
  const TempDir dir;
  media.copy_to("two.mkv", dir, "two.mkv");
  media.copy_to("fsk.wav", dir, "fsk.wav");
  RunResult r = test::run_listener({"two.mkv"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "two.mkv holds 2 audio streams: the first is read (--stream N reads another)\n"
            "No transmission found\n");
  expect_clean(test::run_listener({"--stream", "2", "-o", "second", "two.mkv"}, dir.path()), dir,
               model(false), "second");
  struct Refused {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  };
  const Refused refused[] = {
      {{"--stream", "3", "two.mkv"},
       1,
       "Cannot read two.mkv: --stream 3 asked for, but it holds 2 audio streams\n",
       ""},
      {{"--stream", "2", "fsk.wav"},
       1,
       "Cannot read fsk.wav: --stream 2 asked for, but it holds 1 audio stream\n",
       ""},
      {{"--stream", "0", "two.mkv"},
       2,
       "",
       "tavik_fw_listen: --stream needs a number from 1, not 0\n"},
      {{"--stream=two", "two.mkv"},
       2,
       "",
       "tavik_fw_listen: --stream needs a number from 1, not two\n"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    r = test::run_listener(c.args, dir.path());
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

// A file FFmpeg reads with no audio in it, and damaged M4A files: a message, status 1.
TEST_F(ListenMediaRuns, NoAudioAndDamagedFiles) {
  Media& media = Media::get();
  ASSERT_NO_FATAL_FAILURE(media.make("video.mp4", kVideo, "-t 2 -c:v mpeg4"));
  ASSERT_NO_FATAL_FAILURE(media.make("fsk.m4a", "-i fsk.wav", "-c:a aac -b:a 256k"));
  ASSERT_NO_FATAL_FAILURE(
      media.make("fast.m4a", "-i fsk.wav", "-c:a aac -b:a 256k -movflags +faststart"));
  const TempDir dir;
  media.copy_to("video.mp4", dir, "video.mp4");
  RunResult r = test::run_listener({"video.mp4"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Cannot read video.mp4: an MP4 file with no audio stream\n");

  const Bytes whole = test::read_file(media.path() / "fsk.m4a");
  // Cut in half: its index, written last, is gone.
  test::write_file(dir / "cut.m4a", std::span(whole.data(), whole.size() / 2));
  r = test::run_listener({"cut.m4a"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "Cannot read cut.m4a: an MP4 file whose index (moov box) is missing or damaged, as "
            "when a recording is cut short\n");

  // Its index first and its audio cut in half; random bytes over a stretch of its audio.
  const Bytes fast = test::read_file(media.path() / "fast.m4a");
  test::write_file(dir / "fast-cut.m4a", std::span(fast.data(), fast.size() / 2));
  Bytes damaged = whole;
  std::mt19937 random(20270105);
  for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 4000; ++i)
    damaged[i] = static_cast<std::uint8_t>(random());
  test::write_file(dir / "damaged.m4a", damaged);
  for (const char* name : {"fast-cut.m4a", "damaged.m4a"}) {
    SCOPED_TRACE(name);
    const std::string base = std::filesystem::path(name).stem();
    r = test::run_listener({name}, dir.path());
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    const std::vector<std::string> lines = test::lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(test::summary_start(base) + "not recovered, ")) << r.out;
  }
}

// The fuzz target's path: a whole file in memory, which libsndfile does not read, through
// FFmpeg; bytes neither reads are refused with a reason.
TEST_F(ListenMediaRuns, MemoryInputGoesThroughFfmpeg) {
  Media& media = Media::get();
  ASSERT_NO_FATAL_FAILURE(
      media.make("fast.m4a", "-i fsk.wav", "-c:a aac -b:a 256k -movflags +faststart"));
  const Bytes m4a = test::read_file(media.path() / "fast.m4a");
  std::string error;
  const auto input = listen::AudioInput::open_memory(m4a, error);
  ASSERT_NE(input, nullptr) << error;
  EXPECT_EQ(input->channel_count(), 1);
  EXPECT_EQ(input->file_rate(), 44100);
  std::vector<float> frames(4096);
  std::size_t total = 0;
  for (std::size_t n = 0; (n = input->read(frames.data(), frames.size())) > 0;) total += n;
  EXPECT_EQ(input->error(), "");
  // The clean file's frames, give or take the codec's last frame.
  const std::size_t clean = (model(false).wav_bytes.size() - 44) / 2;
  EXPECT_NEAR(static_cast<double>(total), static_cast<double>(clean), 1024);

  Bytes noise(3000);
  std::mt19937 random(7);
  for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>(random());
  EXPECT_EQ(listen::AudioInput::open_memory(noise, error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tavik
