// Runs one host call the way a program using the host stack does, for the `kiv emulate` tests
// of the device program's faults.
// Usage: kiv_session_probe DEVICE PACKAGE BOOTLOADER CALL INPUT
// Loads PACKAGE with the bootloader ELF file BOOTLOADER, starts a host session and invokes
// CALL with the bytes of the file INPUT. Prints the output in hexadecimal, or the failing
// step and its error on stderr (exit status 1).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/driver/device.hpp"
#include "kiv/driver/host_session.hpp"
#include "kiv/driver/loader.hpp"
#include "kiv/package/application.hpp"

namespace {

std::vector<std::uint8_t> file_bytes(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

template <typename Error>
int failed(const char* step, const Error& error) {
  fmt::print(stderr, "{}: {}\n", step, error);
  return 1;
}

int run(char** argv) {
  using namespace kiv;
  auto device = driver::Device::open(argv[1]);
  if (!device) return failed("open", device.error());
  const auto app = package::Application::read_file(argv[2]);
  if (!app) return failed("package", app.error());
  {
    auto loader = driver::Loader::create(*device, file_bytes(argv[3]));
    if (!loader) return failed("bootloader", loader.error());
    if (auto loaded = loader->load(*app, app->host_exchange.startup_mark); !loaded) {
      return failed("load", loaded.error());
    }
  }
  auto session = driver::HostSession::create(*device, app->host_exchange);
  if (!session) return failed("session", session.error());
  if (auto started = session->start(); !started) return failed("start", started.error());
  const auto output = session->invoke(argv[4], file_bytes(argv[5]));
  if (!output) return failed("invoke", output.error());
  std::string hex;
  for (const std::uint8_t byte : *output) hex += fmt::format("{:02x}", byte);
  fmt::print("{}\n", hex);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: kiv_session_probe DEVICE PACKAGE BOOTLOADER CALL INPUT\n", stderr);
    return 2;
  }
  return run(argv);
}
