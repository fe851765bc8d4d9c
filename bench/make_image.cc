// Writes the firmware images the speed comparison runs on: seeded random images of any size,
// and the four reference images, which follow from one formula and a few patches.
//
//   make_image random SEED BYTES OUT
//   make_image vector N OUT          (N = 1..4)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/random_image.h"
#include "signal/line_format.h"

namespace {

using tavik::random_image;

// Builds an image in memory from the command line and writes it to the named file. A random image
// comes from a seed and a size; a vector image starts from base_image, and vector_image then
// patches fixed offsets. Bad arguments return 2 before the output is opened, and file errors
// return 1.
std::vector<std::uint8_t> base_image(std::size_t byte_count) {
  std::vector<std::uint8_t> image(byte_count);
  // Each byte depends only on its index, taking bits 13 to 20 of the product: index 1 gives
  // 0x9E3779B1 >> 13 = 0x4F1BB, so 0xBB.
  for (std::size_t i = 0; i < byte_count; ++i)
    image[i] =
        static_cast<std::uint8_t>((static_cast<std::uint32_t>(i * 2654435761u) >> 13) & 0xFF);
  return image;
}

// Writes from up to but not including to; nothing checks the range, so from <= to <= image.size()
// must hold.
void fill(std::vector<std::uint8_t>& image, std::size_t from, std::size_t to, std::uint8_t v) {
  std::memset(image.data() + from, v, to - from);
}

bool vector_image(int n, std::vector<std::uint8_t>& image) {
  switch (n) {
    case 1:
      image = base_image(20001);
      return true;
    case 2:
      image = base_image(16400);
      fill(image, 16400 - 16, 16400, 0x00);
      return true;
    case 3:
      image = base_image(16384);
      fill(image, 0, 1024, 0x00);
      fill(image, 8000, 9000, 0xFF);
      // These two bytes directly follow the 0xFF run, whose last index is 8999.
      image[9000] = 0x52;
      image[9001] = 0x01;
      image[5120] = tavik::kFskFrameStart;
      image[5121] = tavik::kDataMarker;
      std::memcpy(image.data() + 10240, tavik::kMagic.data(), tavik::kMagic.size());
      return true;
    case 4:
      image = base_image(16385);
      image[16384] = 0x00;
      return true;
    default:
      return false;
  }
}

int usage() {
  std::fprintf(stderr, "usage: make_image random SEED BYTES OUT | make_image vector N OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint8_t> image;
  const char* out = nullptr;
  if (argc == 5 && std::strcmp(argv[1], "random") == 0) {
    // Base 0 lets both numbers be decimal, hex or octal: 0x10 is 16, 010 is 8.
    image = random_image(std::strtoull(argv[2], nullptr, 0), std::strtoull(argv[3], nullptr, 0));
    out = argv[4];
  } else if (argc == 4 && std::strcmp(argv[1], "vector") == 0) {
    // atoi turns text without a number into 0, which vector_image rejects.
    if (!vector_image(std::atoi(argv[2]), image)) return usage();
    out = argv[3];
  } else {
    return usage();
  }
  std::FILE* f = std::fopen(out, "wb");
  if (f == nullptr) {
    std::perror(out);
    return 1;
  }
  const bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  // fclose comes first so the file is closed even after a short write, and because buffered data
  // may fail only at the close.
  if (std::fclose(f) != 0 || !ok) {
    std::perror(out);
    return 1;
  }
  return 0;
}
