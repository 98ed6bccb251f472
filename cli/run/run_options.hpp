// What `kiv run` is asked to do, and what its runs on one device and on several share: the
// call's lengths, looked up in the package, and the check that its images fit in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device_bring_up.hpp"
#include "kiv/package/application.hpp"

namespace kiv::cli {

struct RunOptions {
  DeviceOptions device;
  std::optional<std::string> devices;  // --devices: all, or a comma list of nodes
  std::string call;
  std::vector<std::string> inputs;  // -i, as often as given
  std::optional<std::string> output;
  std::optional<std::size_t> repeat;
  std::size_t warmup = 3;
  std::optional<std::string> samples;
  bool json = false;
  bool force_terminal = false;
};

struct CallLengths {
  std::size_t input_bytes = 0;
  std::size_t output_bytes = 0;
};

// The lengths of the call options.call of `application`, read from options.device.package; a
// package without that call fails the command, naming the calls it has.
CallLengths call_lengths(const RunOptions& options, const package::Application& application);

// The bytes of host memory a session of `application` maps (its page arena); pages that cannot
// be laid out fail the command, naming options.device.package.
std::uint64_t session_arena_bytes(const RunOptions& options,
                                  const package::Application& application);

// The call's input and output images are held whole, as are the sessions' host pages
// (`arena_bytes` in all); ones that together are larger than the machine's memory, or than the
// address space this process may use (ulimit -v), are refused before anything is read.
void check_images_fit_memory(const std::string& call, std::uint64_t input_bytes,
                             std::uint64_t output_bytes, std::uint64_t arena_bytes);

// kiv run --devices: the calls spread over several devices (run_on_devices.cpp).
void run_on_devices(const RunOptions& options);

}  // namespace kiv::cli
