// Many devices from one process: one Runtime and one owning thread per device, so that each
// device is still driven by one caller at a time, and calls spread over the devices. A call goes
// to the device with the fewest calls outstanding (queued or running there), the devices in turn
// where several have as few, and a device whose queue runs dry takes a call still queued on the
// busiest one. A device that fails with a device fault (io, timeout, an answer
// against the protocol) leaves the pool at once and is released: the call it was making fails
// with its error, which names it, its queued calls go to the others, and the others go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/driver/wait_policy.hpp"
#include "kiv/package/application.hpp"
#include "kiv/pool/pool_error.hpp"
#include "kiv/pool/pool_figures.hpp"

namespace kiv::pool {

// What a call answered, and which device answered it.
struct Answer {
  std::size_t device = 0;  // its index in DevicePool::devices()
  // The call's output image; empty for the forms that write into the caller's memory.
  std::vector<std::uint8_t> output;
};

// Whether a call whose device failed under it (and so left the pool) is made again on another
// device, until one answers or every device of the pool has failed it.
enum class Retry { no, on_another_device };

class KIV_EXPORT DevicePool {
 public:
  // Opens every device of `devices` at once, each on a thread of its own (Runtime::open with
  // `configuration`, then `wait` as its wait policy). The calling thread's signal mask stays as
  // it is: the devices' threads block every signal. A failure of any device fails the open with
  // the error of the first failing device in list order, and leaves no device open.
  // Errors: Invalid "no devices to open" for an empty list, "NODE is listed more than once";
  // Device with Runtime::open's errors, and Io "start device thread" when no thread can be
  // started.
  [[nodiscard]] static std::expected<DevicePool, PoolError> open(
      std::span<const std::string> devices, std::span<const std::uint8_t> configuration,
      driver::WaitPolicy wait = driver::WaitPolicy::poll);

  // The same over every visible device, in the visible order (driver::list_devices: the nodes
  // of KIV_DEVICE_DIR, filtered and ordered by KIV_VISIBLE_DEVICES). Errors: those above, the
  // listing's own (Invalid for a KIV_VISIBLE_DEVICES that names no device, Unavailable for a
  // folder that cannot be listed), and Unavailable "no KIV device is visible".
  [[nodiscard]] static std::expected<DevicePool, PoolError> open(
      std::span<const std::uint8_t> configuration,
      driver::WaitPolicy wait = driver::WaitPolicy::poll);

  // A moved-from pool may only be destroyed or assigned to.
  DevicePool(DevicePool&&) noexcept;
  DevicePool& operator=(DevicePool&&) noexcept;
  DevicePool(const DevicePool&) = delete;
  DevicePool& operator=(const DevicePool&) = delete;
  // Closes the pool (close()).
  ~DevicePool();

  // The devices' nodes, in the order given to open(); a device keeps its index when it leaves.
  const std::vector<std::string>& devices() const;
  // How many devices are still in the pool.
  [[nodiscard]] std::size_t devices_in_pool() const;

  // Loads `application` onto every device of the pool at once, after the calls queued before
  // it (Runtime::load with `bootloader` and the package's start-up mark, then
  // Runtime::start_session), and waits for every device. A device that fails with a device
  // fault leaves the pool. Fails with the error of the first failing device in list order, or
  // Unavailable "no device is left in the pool".
  [[nodiscard]] std::expected<void, PoolError> load(const package::Application& application,
                                                    std::span<const std::uint8_t> bootloader);

  // Runs the host call `call` with `input` on the device with the fewest calls outstanding
  // (HostSession::invoke). The future's error is the device's (named), or Unavailable: "no
  // application is loaded", "no device is left in the pool", "the device pool is closed". A
  // call that a stop (set_stop_token) finds queued fails with Cancelled "host call CALL".
  [[nodiscard]] std::future<std::expected<Answer, PoolError>> submit(
      std::string call, std::vector<std::uint8_t> input, Retry retry = Retry::no);
  // The same with the output image written into `output` (HostSession::invoke_into); the
  // answer's output is empty. `input` and `output` must stay alive, and `output` untouched,
  // until the future is ready.
  [[nodiscard]] std::future<std::expected<Answer, PoolError>> submit_into(
      std::string call, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
      Retry retry = Retry::no);

  // Runs `call` once for each input, spread over the devices, and waits for every one. The
  // answers are in input order; a failure is the first failed call's error in input order.
  [[nodiscard]] std::expected<std::vector<Answer>, PoolError> map(
      std::string_view call, std::span<const std::span<const std::uint8_t>> inputs,
      Retry retry = Retry::no);
  // The same with output k written into `outputs[k]`; gives the index of the device that
  // answered each. Fails with Invalid "CALL: N inputs but M outputs" when the counts differ,
  // before any call is made.
  [[nodiscard]] std::expected<std::vector<std::size_t>, PoolError> map_into(
      std::string_view call, std::span<const std::span<const std::uint8_t>> inputs,
      std::span<const std::span<std::uint8_t>> outputs, Retry retry = Retry::no);

  [[nodiscard]] PoolFigures figures() const;

  // Lets another thread end the pool's work early, as Runtime::set_stop_token does for one
  // device: once stop is requested on `token`, every device's waits fail with Cancelled and the
  // queued calls fail without being made. The last token given counts.
  void set_stop_token(std::stop_token token);

  // Ends the pool: calls queued and not begun fail with Unavailable "the device pool is
  // closed", the calls in hand end (as a stop lets them), then every device is released and its
  // thread ended. Closing twice does nothing.
  void close() { shut_down(); }

 private:
  struct KIV_HIDDEN State;
  explicit DevicePool(std::unique_ptr<State> state);
  void shut_down();

  std::unique_ptr<State> state_;
};

}  // namespace kiv::pool
