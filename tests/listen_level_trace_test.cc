// The level of a whole recording, kept for the report's page of a recording in which nothing
// was heard: bounded however long the recording, its dips and peaks kept, every frame traced
// once though the listener reads some again after a transmission ends.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "listen/audio_input.h"
#include "listen/listener.h"
#include "tests/listen_support.h"

namespace tavik {
namespace {

using listen::kLevelTraceSpans;
using listen::LevelTrace;
using listen::ReportPoint;

constexpr std::int64_t kPiece = listen::kWindowFrames / listen::kTraceLevelPieces;

double lowest(const std::vector<ReportPoint>& points) {
  double v = 0;
  for (const ReportPoint& p : points) v = std::min(v, p.level_dbfs);
  return v;
}

double highest(const std::vector<ReportPoint>& points) {
  double v = -1000;
  for (const ReportPoint& p : points) v = std::max(v, p.level_dbfs);
  return v;
}

TEST(LevelTrace, AShortRecordingKeepsEveryPiece) {
  LevelTrace trace;
  for (int k = 0; k < 100; ++k) trace.add(k * kPiece, kPiece, -20.0f - static_cast<float>(k % 4));
  const std::vector<ReportPoint> points = trace.series();
  ASSERT_EQ(points.size(), 100u);
  EXPECT_DOUBLE_EQ(points[1].seconds, 1.5 * kPiece / listen::kLineRate);
  EXPECT_EQ(points[3].level_dbfs, -23);
  EXPECT_TRUE(std::isnan(points[3].snr_db));
  EXPECT_TRUE(std::isnan(points[3].clock_ppm));
  EXPECT_EQ(trace.end_frame(), 100 * kPiece);
}

// Ten hours at four pieces a window: the trace stays within its bound, covers the whole
// recording in time order, and keeps the one dip and the one peak.
TEST(LevelTrace, ALongRecordingStaysBoundedAndKeepsItsExtremes) {
  LevelTrace trace;
  const std::int64_t pieces = 10LL * 3600 * listen::kLineRate / kPiece;
  for (std::int64_t k = 0; k < pieces; ++k) {
    const float level = k == pieces / 3 ? -100.0f : k == pieces / 2 ? -1.0f : -40.0f;
    trace.add(k * kPiece, kPiece, level);
    ASSERT_LE(trace.size(), kLevelTraceSpans);
  }
  EXPECT_GE(trace.size(), kLevelTraceSpans / 2);
  const std::vector<ReportPoint> points = trace.series();
  EXPECT_EQ(trace.end_frame(), pieces * kPiece);
  // Each point at the middle of its span, none wider than twice their mean.
  const double widest = 2 * 10.0 * 3600 / static_cast<double>(trace.size());
  EXPECT_LT(points.front().seconds, widest / 2);
  EXPECT_GT(points.back().seconds, 10 * 3600 - widest / 2);
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end(),
                             [](const auto& a, const auto& b) { return a.seconds < b.seconds; }));
  EXPECT_EQ(lowest(points), -100);
  EXPECT_EQ(highest(points), -1);
}

// Two transmissions with two seconds of silence between: the listener reads the frames after
// the first one's end again to search them, and the trace takes each frame once, to the end.
TEST(LevelTrace, TheListenerTracesEveryFrameOfTheRecordingOnce) {
  const test::TempDir dir;
  const test::Audio line =
      test::audio_of_wav(test::encoded_wav(test::base_image(64 * kBlockBytes), "Trell"));
  test::Audio session = line;
  session.samples.resize(session.samples.size() + 2 * 2 * listen::kLineRate, 0.0f);
  session.samples.insert(session.samples.end(), line.samples.begin(), line.samples.end());
  test::write_audio(dir / "session.wav", session, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::string error;
  const auto input = listen::AudioInput::open((dir / "session.wav").string(), error);
  ASSERT_NE(input, nullptr) << error;
  listen::Listener listener(*input);
  int transmissions = 0;
  while (listener.next().found == listen::Found::kTransmission) ++transmissions;
  EXPECT_EQ(transmissions, 2);
  const std::vector<ReportPoint> points = listener.levels().series();
  EXPECT_EQ(listener.levels().end_frame(), static_cast<std::int64_t>(session.samples.size() / 2));
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end(),
                             [](const auto& a, const auto& b) { return a.seconds < b.seconds; }));
  // One point a piece, give or take a piece at each place a search started again.
  const auto frames = static_cast<double>(session.samples.size() / 2);
  EXPECT_NEAR(static_cast<double>(points.size()), frames / kPiece, 8);
  // The silence between is there.
  const double gap = static_cast<double>(line.samples.size() / 2) / listen::kLineRate + 1;
  const auto in_gap = std::find_if(points.begin(), points.end(), [gap](const ReportPoint& p) {
    return std::abs(p.seconds - gap) < 0.05;
  });
  ASSERT_NE(in_gap, points.end());
  EXPECT_LE(in_gap->level_dbfs, -90);
}

}  // namespace
}  // namespace tavik
