// Runs one host call of an application on a KIV device with the installed libraries:
//   run_call DEVICE CONFIG PACKAGE BOOTLOADER CALL INPUT OUTPUT
// brings the device up, loads the application, starts a host-exchange session, invokes CALL
// with the bytes of INPUT and writes its output to OUTPUT.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/read_file.hpp"
#include "kiv/package/application.hpp"
#include "kiv/runtime/runtime.hpp"
#ifdef KIV_CONSUMER_EMULATED_DEVICE
#include "kiv/emulator/emulated_device.hpp"
#endif

namespace {

constexpr std::uint64_t kMaxInputBytes = std::uint64_t{1} << 30;

int failed(const auto& error) {
  fmt::print(stderr, "run_call: {}\n", error);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    fmt::print(stderr, "usage: run_call DEVICE CONFIG PACKAGE BOOTLOADER CALL INPUT OUTPUT\n");
    return 2;
  }
  const std::string device = argv[1];
  const std::string call = argv[5];
#ifdef KIV_CONSUMER_EMULATED_DEVICE
  const kiv::emulator::EmulatedDevice emulated(device);
#endif

  const auto input = kiv::base::read_file(argv[6], kMaxInputBytes);
  if (!input) return failed(fmt::format("{}: {}", argv[6], input.error().message()));

  // Open, load, start a session, call: the session is released before the runtime, which
  // closes the device.
  const auto application = kiv::package::Application::read_file(argv[3]);
  if (!application) return failed(application.error());
  const auto runtime = kiv::runtime::Runtime::open(device, argv[2]);
  if (!runtime) return failed(fmt::format("{}: {}", argv[2], runtime.error()));
  if (auto loaded = runtime->load(*application, argv[4]); !loaded) {
    return failed(fmt::format("{}: {}", argv[4], loaded.error()));
  }
  auto session = runtime->start_session(*application);
  if (!session) return failed(session.error());
  const auto output = session->invoke(call, *input);
  if (!output) return failed(output.error());

  std::FILE* file = std::fopen(argv[7], "wb");
  if (file == nullptr) return failed(fmt::format("cannot write {}", argv[7]));
  const bool written = std::fwrite(output->data(), 1, output->size(), file) == output->size();
  if (std::fclose(file) != 0 || !written) return failed(fmt::format("cannot write {}", argv[7]));
  fmt::print("{}: {} bytes of output from {}\n", call, output->size(), device);
  return 0;
}
