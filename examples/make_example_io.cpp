// Writes an input and the expected output of each host call of the example package, for
// `kiv run` and the smoke test: DIRECTORY/example-graph-input.bin, example-graph-expected.bin,
// example-stream-input.bin and example-stream-expected.bin.
//
// The expected outputs are worked out here, on their own, from what example-package.json's
// "emulated_program" says the calls compute (key 33 for graph, key 3 for stream, the first
// call of a session): out[j] = in[j mod n] XOR bits 24..31 of (j + key) * 2654435761. Both
// calls have all their output bytes covered by output slices.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct ExampleCall {
  const char* name;
  std::size_t input_bytes;
  std::size_t output_bytes;
  std::uint32_t key;
};

constexpr ExampleCall kCalls[] = {{"graph", 256, 256, 33}, {"stream", 128, 128, 3}};

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0 || !written) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_example_io DIRECTORY\n", stderr);
    return 2;
  }
  const std::string directory = argv[1];
  for (const ExampleCall& call : kCalls) {
    std::vector<std::uint8_t> input(call.input_bytes);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<std::uint8_t> expected(call.output_bytes);
    for (std::size_t j = 0; j < expected.size(); ++j) {
      const std::uint32_t mixed = (static_cast<std::uint32_t>(j) + call.key) * 2654435761u;
      expected[j] = input[j % input.size()] ^ static_cast<std::uint8_t>(mixed >> 24);
    }
    const std::string prefix = directory + "/example-" + call.name;
    if (!write_file(prefix + "-input.bin", input) ||
        !write_file(prefix + "-expected.bin", expected)) {
      return 1;
    }
  }
  return 0;
}
