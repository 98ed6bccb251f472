/*
 * Implements the pool's public calls on top of a shared State, which holds the workers, their
 * figures, the stop source and the mutex. Opening and loading run a function for each worker
 * through on_every_device and collect failures in one slot per device. Host calls become
 * PendingCall objects whose future is handed to the caller before dispatch takes the object. The
 * map forms dispatch every input first and then wait for all the futures in input order.
 */
#include "kiv/pool/device_pool.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/try.hpp"
#include "kiv/driver/device_list.hpp"
#include "pool_state.hpp"

namespace kiv::pool {
namespace {

// The first error of `failures`, in device order.
std::expected<void, PoolError> first_failure(std::vector<std::optional<PoolError>>& failures) {
  for (auto& failure : failures) {
    // Moves the error out of its slot, so the list is good for one call only.
    if (failure) return std::unexpected(std::move(*failure));
  }
  return {};
}

}  // namespace

std::expected<DevicePool, PoolError> DevicePool::open(std::span<const std::string> devices,
                                                      std::span<const std::uint8_t> configuration,
                                                      driver::WaitPolicy wait) {
  if (devices.empty()) return std::unexpected(PoolError::invalid("no devices to open"));
  for (auto device = devices.begin(); device != devices.end(); ++device) {
    // find gives the first equal entry, which is the current one unless the name came earlier: in
    // {a, b, a} the third entry finds the first.
    if (std::find(devices.begin(), device, *device) != device) {
      return std::unexpected(
          PoolError::invalid(fmt::format("{} is listed more than once", *device)));
    }
  }
  auto state = std::make_unique<State>(devices);
  KIV_TRY(state->start());
  // Each worker writes only the slot of its own index, so the slots need no lock. The function
  // refers to these locals, so every worker must be done with it before on_every_device returns.
  std::vector<std::optional<PoolError>> failures(devices.size());
  // The runtimes listen to the pool's own stop source and not to a caller's token, so
  // set_stop_token can change the token later without touching them.
  const std::stop_token stop = state->stop.get_token();
  // Opened on the device's own thread, whose signals Runtime::open blocks.
  const bool ran = state->on_every_device([&](Worker& worker) {
    auto opened = runtime::Runtime::open(worker.device, configuration);
    if (!opened) {
      // The worker's runtime stays empty, and the error in the slot makes the whole open fail
      // below.
      failures[worker.index] = PoolError::device(worker.device, std::move(opened.error()));
      return;
    }
    opened->set_wait_policy(wait);
    opened->set_stop_token(stop);
    worker.runtime.emplace(std::move(*opened));
  });
  if (!ran) return std::unexpected(closed_error());
  // Returning early releases the devices opened, on their threads.
  KIV_TRY(first_failure(failures));
  return DevicePool(std::move(state));
}

std::expected<DevicePool, PoolError> DevicePool::open(std::span<const std::uint8_t> configuration,
                                                      driver::WaitPolicy wait) {
  auto listed = driver::list_devices();
  if (!listed) {
    std::string text = listed.error().display();
    // Only a kind of invalid_input counts as the caller's mistake; every other listing failure
    // becomes Unavailable.
    return std::unexpected(listed.error().kind() == driver::ErrorKind::invalid_input
                               ? PoolError::invalid(std::move(text))
                               : PoolError::unavailable(std::move(text)));
  }
  // Must come before the other open(), which would report an empty list as Invalid.
  if (listed->empty()) return std::unexpected(PoolError::unavailable("no KIV device is visible"));
  std::vector<std::string> nodes;
  for (const driver::ListedDevice& device : *listed) nodes.push_back(device.node);
  return open(nodes, configuration, wait);
}

DevicePool::DevicePool(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// State.
DevicePool::DevicePool(DevicePool&&) noexcept = default;
DevicePool& DevicePool::operator=(DevicePool&&) noexcept = default;
DevicePool::~DevicePool() = default;

const std::vector<std::string>& DevicePool::devices() const {
  return state_->devices;
}

std::size_t DevicePool::devices_in_pool() const {
  return state_->in_pool();
}

std::expected<void, PoolError> DevicePool::load(const package::Application& application,
                                                std::span<const std::uint8_t> bootloader) {
  std::vector<std::optional<PoolError>> failures(state_->workers.size());
  const bool ran = state_->on_every_device([&](Worker& worker) {
    if (!worker.runtime) return;  // it has left the pool
    // The old session goes before its runtime is loaded again, so a load that fails leaves the
    // worker without a session.
    worker.session.reset();
    // The inner lambda gives KIV_TRY a function to return from, so a failure of either step ends
    // up in `loaded`.
    auto loaded = [&]() -> std::expected<void, runtime::RuntimeError> {
      KIV_TRY(
          worker.runtime->load(application, bootloader, application.host_exchange.startup_mark));
      worker.session.emplace(KIV_TRY(worker.runtime->start_session(application)));
      return {};
    }();
    if (loaded) return;
    // Read before the next line moves the error away. Only a device fault takes the worker out of
    // the pool; after other errors it stays.
    const bool device_fault = is_device_fault(loaded.error().kind());
    failures[worker.index] = PoolError::device(worker.device, std::move(loaded.error()));
    if (device_fault) state_->depart(worker, *failures[worker.index]);
  });
  if (!ran) return std::unexpected(closed_error());
  KIV_TRY(first_failure(failures));
  // Workers that left earlier are skipped and fill no slot, so without this check a pool with no
  // devices would report success.
  if (state_->in_pool() == 0) {
    return std::unexpected(PoolError::unavailable("no device is left in the pool"));
  }
  return {};
}

std::future<std::expected<Answer, PoolError>> DevicePool::submit(std::string call,
                                                                 std::vector<std::uint8_t> input,
                                                                 Retry retry) {
  auto pending = std::make_unique<PendingCall>();
  pending->name = std::move(call);
  pending->owned_input = std::move(input);
  // A view of the vector just moved in, so it must be set after that move. It stays valid through
  // dispatch because only the pointer to the PendingCall moves.
  pending->input = pending->owned_input;
  pending->retry = retry;
  // Taken before dispatch, which takes ownership of the PendingCall.
  auto answer = pending->answer.get_future();
  state_->dispatch(std::move(pending));
  return answer;
}

std::future<std::expected<Answer, PoolError>> DevicePool::submit_into(
    std::string call, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
    Retry retry) {
  auto pending = std::make_unique<PendingCall>();
  pending->name = std::move(call);
  // Only views are stored and nothing is copied, so the call works directly on the caller's
  // memory.
  pending->input = input;
  pending->output = output;
  pending->retry = retry;
  auto answer = pending->answer.get_future();
  state_->dispatch(std::move(pending));
  return answer;
}

namespace {

// Waits for every answer; the first failure in input order wins.
std::expected<std::vector<Answer>, PoolError> gather(
    std::vector<std::future<std::expected<Answer, PoolError>>>& futures) {
  std::vector<Answer> answers;
  std::optional<PoolError> failure;
  for (auto& future : futures) {
    // Waits even after a failure: the remaining calls may still use the caller's input and output
    // memory, which must not be released to the caller before they end.
    auto answer = future.get();
    if (!answer) {
      // Later failures are dropped: with input 1 and input 3 failing, the error of input 1 is
      // returned, even if 3 failed sooner.
      if (!failure) failure = std::move(answer.error());
    } else if (!failure) {
      answers.push_back(std::move(*answer));
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return answers;
}

}  // namespace

std::expected<std::vector<Answer>, PoolError> DevicePool::map(
    std::string_view call, std::span<const std::span<const std::uint8_t>> inputs, Retry retry) {
  std::vector<std::future<std::expected<Answer, PoolError>>> futures;
  futures.reserve(inputs.size());
  for (const std::span<const std::uint8_t> input : inputs) {
    // Built here and not through submit(), which takes its input as a vector and would need a copy
    // of each. The views suffice because gather() waits for every call.
    auto pending = std::make_unique<PendingCall>();
    pending->name = call;
    pending->input = input;
    pending->retry = retry;
    futures.push_back(pending->answer.get_future());
    state_->dispatch(std::move(pending));
  }
  return gather(futures);
}

std::expected<std::vector<std::size_t>, PoolError> DevicePool::map_into(
    std::string_view call, std::span<const std::span<const std::uint8_t>> inputs,
    std::span<const std::span<std::uint8_t>> outputs, Retry retry) {
  if (inputs.size() != outputs.size()) {
    return std::unexpected(PoolError::invalid(
        fmt::format("{}: {} inputs but {} outputs", call, inputs.size(), outputs.size())));
  }
  std::vector<std::future<std::expected<Answer, PoolError>>> futures;
  futures.reserve(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    futures.push_back(submit_into(std::string(call), inputs[k], outputs[k], retry));
  }
  // gather() keeps input order, so entry k below is the device that answered input k.
  const std::vector<Answer> answers = KIV_TRY(gather(futures));
  std::vector<std::size_t> devices;
  devices.reserve(answers.size());
  for (const Answer& answer : answers) devices.push_back(answer.device);
  return devices;
}

PoolFigures DevicePool::figures() const {
  PoolFigures figures;
  // Held for the whole loop, so the totals match the per-device figures copied with them.
  const std::lock_guard lock(state_->mutex);
  for (const auto& worker : state_->workers) {
    figures.devices.push_back(worker->figures);
    figures.calls += worker->figures.calls;
    figures.failures += worker->figures.failures;
  }
  // Until a first call has both begun and ended, elapsed stays 0 and calls_per_second() gives 0.
  if (state_->first_call_began && state_->last_call_ended) {
    figures.elapsed = *state_->last_call_ended - *state_->first_call_began;
  }
  return figures;
}

void DevicePool::set_stop_token(std::stop_token token) {
  const std::lock_guard lock(state_->mutex);
  state_->stop_forward.reset();
  // The callback refers to the State, which stays in place when the DevicePool is moved. A token
  // that is already stopped runs it at once, inside this call. A stop is final: giving another
  // token later does not undo it.
  state_->stop_forward.emplace(std::move(token), [&stop = state_->stop] { stop.request_stop(); });
}

void DevicePool::shut_down() {
  // state_ is null after a move, and closing such a pool does nothing.
  if (state_) state_->shut_down();
}

}  // namespace kiv::pool
