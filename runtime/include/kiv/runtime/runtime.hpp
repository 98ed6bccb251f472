// The front door of the host stack: brings a device up and owns it for its whole life.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "kiv/base/export.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/driver/host_session.hpp"
#include "kiv/driver/loader.hpp"
#include "kiv/package/application.hpp"
#include "kiv/runtime/runtime_error.hpp"

namespace kiv::runtime {

class KIV_EXPORT Runtime {
 public:
  // Blocks every signal on the calling thread (for good: the mask is not restored, and the
  // threads it starts later inherit it), opens the device, resets it through the ICU and
  // replays `configuration`. A failure leaves no device open. A program that should still end
  // on Ctrl-C or SIGTERM watches them with StopSignals first. The device's register accesses
  // go to `trace` when one is given (see Device::open).
  // Error kinds: io (the node, its requests), invalid_input (the configuration image),
  // timeout, device_protocol (the ICU's answer).
  [[nodiscard]] static std::expected<Runtime, RuntimeError> open(
      std::string_view device_path, std::span<const std::uint8_t> configuration,
      std::shared_ptr<driver::RegisterTrace> trace = nullptr);
  // The same with the configuration image read from `configuration_file` (at most
  // kMaxConfigurationImageBytes); a file that cannot be read fails with Io "read configuration
  // image" before the device is touched. Error kinds: as above.
  [[nodiscard]] static std::expected<Runtime, RuntimeError> open(
      std::string_view device_path, const std::filesystem::path& configuration_file);

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&&) noexcept = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Releasing the runtime releases the device (window unmapped, node closed).
  ~Runtime() = default;

  // Loads `application` onto the device with the secondary bootloader taken from the ELF
  // bytes `bootloader` (Loader::create, then Loader::load with `final_mark` and `progress`),
  // releases the loader, and only then applies the package's device configuration writes in
  // list order. The first failing write ends the load; the writes before it stay applied.
  // Before the device is touched, the package is validated, a package that cannot run on it
  // fails with Invalid and the first of its device_limit_problems, and a `final_mark` above
  // 0xFFFF with Invalid "HSP mark out of range".
  // Error kinds: invalid_input (package, bootloader, mark), io, timeout, cancelled (stop
  // token, or `progress` asked to stop), device_protocol.
  [[nodiscard]] std::expected<void, RuntimeError> load(
      const package::Application& application, std::span<const std::uint8_t> bootloader,
      std::uint32_t final_mark, const driver::LoadProgress& progress = {}) const;
  // The same with the bootloader read from `bootloader_file` (at most kMaxBootloaderFileBytes)
  // and the package's own start-up mark as the final mark; a file that cannot be read fails
  // with Io "read bootloader file" before the device is touched. Error kinds: as above.
  [[nodiscard]] std::expected<void, RuntimeError> load(
      const package::Application& application, const std::filesystem::path& bootloader_file,
      const driver::LoadProgress& progress = {}) const;

  // A host-exchange session over the runtime's device, holding its own copy of the package's
  // host-exchange tables, so it does not depend on `application` staying alive. The session
  // borrows the device and must be released before the runtime.
  // Error kinds: invalid_input (tables that do not fit), io (mapping the pages).
  [[nodiscard]] std::expected<driver::HostSession, RuntimeError> host_session(
      const package::Application& application) const;
  // host_session, then HostSession::start: a session ready for calls.
  // Error kinds: those of host_session and of start.
  [[nodiscard]] std::expected<driver::HostSession, RuntimeError> start_session(
      const package::Application& application) const;

  // Lets another thread end a load or host call early: the device's waits fail with
  // Cancelled once stop is requested on `token` (Device::set_stop_token).
  void set_stop_token(std::stop_token token) { device_.set_stop_token(std::move(token)); }
  // How the device's waits, and so those of loads and of the host sessions over it, spend the
  // time between reads (Device::set_wait_policy); WaitPolicy::poll unless set.
  void set_wait_policy(driver::WaitPolicy policy) { device_.set_wait_policy(policy); }

  // The trace the device's register accesses go to (the one given to open, or the one
  // KIV_TRACE_REGISTERS asked for), for the caller to finish once its work is done; null
  // without one. The device itself stays the runtime's: nothing else drives it while it lives.
  driver::RegisterTrace* register_trace() const { return device_.register_trace(); }

 private:
  explicit Runtime(driver::Device device) : device_(std::move(device)) {}

  driver::Device device_;
};

}  // namespace kiv::runtime
