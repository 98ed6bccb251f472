// Writes the example configuration image: a few register writes, one of them a captured
// HSP mark write that replay leaves out.
#include <cstdio>

#include "kiv/testing/configuration_image.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_example_config OUTPUT\n", stderr);
    return 2;
  }
  const auto image = kiv::testing::ConfigurationImageBuilder()
                         .record(0x1000, 0x00000001)
                         .record(0x1004, 0x0000FFFF)
                         .record(0x2000, 0x00000603)  // CCSR
                         .record(0x302C, 0x00000001)  // captured HSP mark: skipped
                         .record(0x4000, 0x00010002)
                         .build();
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
  if (std::fclose(file) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
