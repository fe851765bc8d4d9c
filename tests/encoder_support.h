// An encoder context started on an image, with what encoder_start printed, released when
// it goes out of scope. The image bytes and record live as long as the context needs them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/encoder_context.h"

namespace tavik::test {

class StartedEncoder {
 public:
  explicit StartedEncoder(std::vector<std::uint8_t> bytes, const EncoderSettings& settings = {})
      : bytes_(std::move(bytes)) {
    image_ = FirmwareImage{bytes_.data(), static_cast<std::uint32_t>(bytes_.size())};
    testing::internal::CaptureStdout();
    status = encoder_start(&context, &image_, &frame_count, &channel_count, settings);
    out = testing::internal::GetCapturedStdout();
  }
  ~StartedEncoder() {
    if (context != nullptr) {
      EXPECT_EQ(encoder_end(context), Ok);
    }
  }
  StartedEncoder(const StartedEncoder&) = delete;
  StartedEncoder& operator=(const StartedEncoder&) = delete;

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // The 32 header bytes at the start of the block buffer.
  std::vector<std::uint8_t> header() const {
    return {context->block_buffer.begin(), context->block_buffer.begin() + kHeaderBytes};
  }

  EncoderStatus status;
  EncoderContext* context = nullptr;
  // Sentinels: encoder_start must leave them alone when it refuses.
  std::uint32_t frame_count = 0xDEADBEEF, channel_count = 0xDEADBEEF;
  std::string out;  // what encoder_start printed

 private:
  std::vector<std::uint8_t> bytes_;
  FirmwareImage image_;
};

inline EncoderSettings device_named(const char* name) {
  EncoderSettings settings;
  settings.device_name = name;
  return settings;
}

}  // namespace tavik::test
