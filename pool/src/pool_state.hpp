// The inside of a DevicePool: one worker per device, each a thread that owns the device's
// Runtime and host session and runs the jobs queued for it in order, and the dispatch of calls
// to the workers. One mutex guards the queues, the counts and the figures; the runtimes and
// sessions are touched by their own worker's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kiv/driver/host_session.hpp"
#include "kiv/driver/wait_policy.hpp"
#include "kiv/pool/device_pool.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::pool {

using Clock = std::chrono::steady_clock;

// Whether an error of `kind` is a failure of the device itself (io, timeout, an answer against
// the protocol), after which it leaves the pool; a caller's mistake or a stop is not one.
[[nodiscard]] bool is_device_fault(driver::ErrorKind kind);
// Unavailable "the device pool is closed".
[[nodiscard]] PoolError closed_error();

// A call on its way to a device: its input (owned, or the caller's memory), where its output
// goes, and the devices that failed it so far.
struct PendingCall {
  std::string name;
  std::vector<std::uint8_t> owned_input;
  std::span<const std::uint8_t> input;
  std::optional<std::span<std::uint8_t>> output;  // the caller's memory, for the into forms
  Retry retry = Retry::no;
  std::vector<std::size_t> failed_on;
  std::optional<PoolError> last_failure;  // the error of the last device that failed it
  std::promise<std::expected<Answer, PoolError>> answer;
};

// A device's own work besides calls (opening, loading), run on its thread in queue order.
using DeviceTask = std::function<void()>;

struct Job {
  std::unique_ptr<PendingCall> call;  // or
  DeviceTask task;
};

struct Worker {
  std::size_t index = 0;
  std::string device;
  // The worker's thread only.
  std::optional<runtime::Runtime> runtime;
  std::optional<driver::HostSession> session;
  // The pool's mutex.
  std::deque<Job> jobs;
  std::size_t outstanding = 0;  // calls queued or running here
  bool in_pool = true;
  bool ending = false;  // finish the jobs queued, then end
  DeviceFigures figures;
  std::condition_variable wake;
  std::thread thread;  // last: it uses the members above
};

struct DevicePool::State {
  explicit State(std::span<const std::string> devices);
  ~State();

  // Starts every worker's thread; a failure ends those started and is the device's error.
  [[nodiscard]] std::expected<void, PoolError> start();
  // Runs `task(worker)` on every worker's thread, after the jobs queued there, and waits for
  // all of them; a worker that has left the pool runs it too. False, and nothing run, once the
  // pool is closed.
  [[nodiscard]] bool on_every_device(const std::function<void(Worker&)>& task);

  // Queues `call` on the device in the pool with the fewest calls outstanding that has not
  // failed it; fails it when there is none or the pool is closed.
  void dispatch(std::unique_ptr<PendingCall> call);
  // On the worker's thread: takes the worker out of the pool for `failure`, releases its device
  // and sends its queued calls to the others.
  void depart(Worker& worker, const PoolError& failure);
  // Ends queued calls, then every worker's thread, and releases the devices.
  void shut_down();
  [[nodiscard]] std::size_t in_pool() const;

  void run_worker(Worker& worker);
  // Under the lock, for a worker whose queue ran dry: moves the last call queued on the worker
  // with the most calls waiting (one this worker has not failed) to this worker, so that calls
  // queued all at once on a slower device go to a free one.
  void take_waiting_call(Worker& idle);
  // Makes `call` on the worker's session, and answers it, retries it or fails it.
  void run_call(Worker& worker, std::unique_ptr<PendingCall> call);

  std::vector<std::string> devices;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t next_turn = 0;  // where the search for the least loaded device begins
  bool closed = false;
  std::optional<Clock::time_point> first_call_began;
  std::optional<Clock::time_point> last_call_ended;
  // Stop is requested on `stop` when it is on the caller's token (set_stop_token).
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> stop_forward;
};

}  // namespace kiv::pool
