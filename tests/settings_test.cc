// The encoder's options: conversions of -d and -b, where the file names start, and which
// command lines end the run before any file.
#include "encoder/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik {
namespace {

// Turns lists of words into command lines, runs them through parse_encoder_options and checks the
// outcome, the argv index of the first file name and the converted settings. One helper builds
// argv with the program name in front, so index 1 is the first word a test passes. The tables show
// which conversions accept odd text and which command lines stop before any file.
struct Parsed {
  ParsedOptions options;
  EncoderSettings settings;
};

// The program name goes in before the pointers are taken, since a later insert would move the
// strings argv points into. The list ends with a null pointer that argc does not count, as in
// main. Usage messages on stderr are captured and dropped.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tavik_fw_encode");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Parsed p;
  testing::internal::CaptureStderr();
  p.options = parse_encoder_options(static_cast<int>(args.size()), argv.data(), p.settings);
  testing::internal::GetCapturedStderr();
  return p;
}

TEST(EncoderOptions, DefaultsWithoutOptions) {
  const Parsed p = parse({"fw.bin"});
  EXPECT_EQ(p.options.outcome, OptionsOutcome::kFiles);
  EXPECT_EQ(p.options.first_file, 1);
  EXPECT_FALSE(p.settings.device_name);
  EXPECT_FALSE(p.settings.version_text);
  EXPECT_EQ(p.settings.device_id, 0u);
  EXPECT_EQ(p.settings.block, 0) << "blocks count from 0 whatever the usage text says";
}

// Conversion stops at the first character that is no hex digit, so "12zz" gives 0x12 and "zz"
// gives 0. Only the low 32 bits stay: 0x1ff0033ba becomes 0xFF0033BA, and -1 becomes all ones.
TEST(EncoderOptions, DeviceIdIsHexadecimal) {
  const struct {
    const char* text;
    std::uint32_t id;
  } kCases[] = {{"ff002fa8", 0xFF002FA8},
                {"0xFF004332", 0xFF004332},
                {"  1234", 0x1234},
                {"12zz", 0x12},
                {"zz", 0},
                {"-1", 0xFFFFFFFF},
                {"1ff0033ba", 0xFF0033BA}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse({"-d", c.text, "fw.bin"}).settings.device_id, c.id);
  }
}

// Base 10 only, so "0x10" stops at the x and yields 0.
TEST(EncoderOptions, BlockIsDecimal) {
  const struct {
    const char* text;
    std::int32_t block;
  } kCases[] = {{"7", 7}, {"300", 300}, {" -3", -3}, {"+12abc", 12}, {"x", 0}, {"0x10", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse({"-b", c.text, "fw.bin"}).settings.block, c.block);
  }
}

TEST(EncoderOptions, ValuesAttachedGroupedAndRepeated) {
  const Parsed p = parse({"-b5", "-nTrell", "-v", "1.2", "-b", "9", "--", "-fw.bin"});
  EXPECT_EQ(p.options.outcome, OptionsOutcome::kFiles);
  EXPECT_EQ(p.settings.block, 9) << "a later -b replaces an earlier one";
  EXPECT_EQ(p.settings.device_name, "Trell");
  EXPECT_EQ(p.settings.version_text, "1.2");
  // Words 1 to 6 are the options with their values and word 7 is the "--", which leaves index 8.
  EXPECT_EQ(p.options.first_file, 8) << "-- is skipped, a name after it may begin with -";
}

TEST(EncoderOptions, FileNamesStartAtTheFirstNonOption) {
  const Parsed p = parse({"-b", "3", "fw.bin", "-b", "4", "-"});
  EXPECT_EQ(p.options.outcome, OptionsOutcome::kFiles);
  EXPECT_EQ(p.options.first_file, 3);
  EXPECT_EQ(p.settings.block, 3) << "options after a file name are file names";
  EXPECT_EQ(parse({"-", "fw.bin"}).options.first_file, 1) << "a lone - is a file name";
}

// Order decides: -h wins over what follows it, a -b behind a file name needs no value, and valid
// options without a file are still a usage error.
TEST(EncoderOptions, RunEndsBeforeAnyFile) {
  const struct {
    std::vector<std::string> args;
    OptionsOutcome outcome;
  } kCases[] = {
      {{"-h", "fw.bin"}, OptionsOutcome::kHelp},
      {{"-b", "1", "-vh", "fw.bin"}, OptionsOutcome::kFiles},  // "h" is -v's argument
      {{"-bh"}, OptionsOutcome::kUsageError},                  // -b 'h', then no file
      {{"-hx"}, OptionsOutcome::kHelp},
      {{"-x", "fw.bin"}, OptionsOutcome::kUsageError},
      {{"fw.bin", "-b"}, OptionsOutcome::kFiles},
      {{"-b"}, OptionsOutcome::kUsageError},
      {{}, OptionsOutcome::kUsageError},
      {{"-v", "1.0"}, OptionsOutcome::kUsageError},
  };
  for (const auto& c : kCases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(parse(c.args).options.outcome, c.outcome);
  }
}

}  // namespace
}  // namespace tavik
