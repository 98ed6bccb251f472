/*
 * Queues calls on the device workers, runs them there and settles their promises. dispatch picks a
 * worker under the mutex and wakes it; run_worker pops its jobs in order and hands calls to
 * run_call, which after a device fault has depart send the worker's queue back through dispatch.
 * The mutex is not recursive, so these methods must be entered without it, while take_waiting_call
 * needs it held. Moving a queued call means moving its count in `outstanding` too, since dispatch
 * balances by it.
 */
#include "pool_state.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kiv::pool {
namespace {

void fail(PendingCall& call, PoolError error) {
  call.answer.set_value(std::unexpected(std::move(error)));
}

// Takes the calls out of `jobs`, leaving the device's own tasks in order.
std::vector<std::unique_ptr<PendingCall>> take_calls(std::deque<Job>& jobs) {
  std::vector<std::unique_ptr<PendingCall>> calls;
  std::deque<Job> tasks;
  for (Job& job : jobs) {
    if (job.call) {
      calls.push_back(std::move(job.call));
    } else {
      tasks.push_back(std::move(job));
    }
  }
  jobs = std::move(tasks);
  return calls;
}

}  // namespace

PoolError closed_error() {
  return PoolError::unavailable("the device pool is closed");
}

bool is_device_fault(driver::ErrorKind kind) {
  return kind == driver::ErrorKind::io || kind == driver::ErrorKind::timeout ||
         kind == driver::ErrorKind::device_protocol;
}

DevicePool::State::State(std::span<const std::string> nodes) : devices(nodes.begin(), nodes.end()) {
  for (std::size_t index = 0; index < devices.size(); ++index) {
    auto worker = std::make_unique<Worker>();
    worker->index = index;
    worker->device = devices[index];
    worker->figures.device = devices[index];
    workers.push_back(std::move(worker));
  }
}

DevicePool::State::~State() {
  shut_down();
}

std::expected<void, PoolError> DevicePool::State::start() {
  for (const auto& worker : workers) {
    try {
      worker->thread = std::thread([this, &worker = *worker] { run_worker(worker); });
    } catch (const std::system_error& error) {
      shut_down();
      return std::unexpected(PoolError::device(
          worker->device, driver::DriverError::io("start device thread", error.code())));
    }
  }
  return {};
}

// Must not be called on a worker's own thread: it would wait for a job queued behind the one
// running.
bool DevicePool::State::on_every_device(const std::function<void(Worker&)>& task) {
  std::vector<std::future<void>> done;
  {
    const std::lock_guard lock(mutex);
    if (closed) return false;
    for (const auto& worker : workers) {
      // std::function needs a copyable callable and a promise only moves, hence the shared
      // pointer. `task` can be captured by reference because the wait below holds this method
      // until the jobs have run.
      auto finished = std::make_shared<std::promise<void>>();
      done.push_back(finished->get_future());
      worker->jobs.push_back(Job{nullptr, [&task, &worker = *worker, finished] {
                                   task(worker);
                                   finished->set_value();
                                 }});
      worker->wake.notify_one();
    }
  }
  for (std::future<void>& finished : done) finished.wait();
  return true;
}

void DevicePool::State::dispatch(std::unique_ptr<PendingCall> call) {
  std::unique_lock lock(mutex);
  if (closed) {
    lock.unlock();
    fail(*call, closed_error());
    return;
  }
  Worker* chosen = nullptr;
  for (std::size_t turn = 0; turn < workers.size(); ++turn) {
    Worker& worker = *workers[(next_turn + turn) % workers.size()];
    const bool failed_it =
        std::ranges::find(call->failed_on, worker.index) != call->failed_on.end();
    if (!worker.in_pool || failed_it) continue;
    // Strictly fewer, so a tie goes to the worker met first: with next_turn 1 and 2, 1, 1 calls
    // outstanding, the order is 1, 2, 0, worker 1 is chosen and next_turn becomes 2.
    if (chosen == nullptr || worker.outstanding < chosen->outstanding) chosen = &worker;
  }
  if (chosen == nullptr) {
    lock.unlock();
    // A retried call reports the last device's error rather than the lack of devices.
    fail(*call, call->last_failure ? std::move(*call->last_failure)
                                   : PoolError::unavailable("no device is left in the pool"));
    return;
  }
  next_turn = (chosen->index + 1) % workers.size();
  ++chosen->outstanding;
  chosen->jobs.push_back(Job{std::move(call), {}});
  chosen->wake.notify_one();
}

void DevicePool::State::depart(Worker& worker, const PoolError& failure) {
  std::vector<std::unique_ptr<PendingCall>> queued;
  {
    const std::lock_guard lock(mutex);
    // Leaving and emptying the queue share one lock, or dispatch could add a call in between that
    // ends up on a worker without a session. Tasks stay queued and still run.
    worker.in_pool = false;
    worker.figures.in_pool = false;
    worker.figures.left_because = failure;
    queued = take_calls(worker.jobs);
    // The failing call was already taken off by run_call: with 1 running and 3 queued, 4 goes to 3
    // there and to 0 here.
    worker.outstanding -= queued.size();
  }
  worker.session.reset();
  worker.runtime.reset();
  for (auto& call : queued) dispatch(std::move(call));
}

// A second run finds no calls queued and no thread to join. A call already running is waited for
// by the join, and tasks left in a queue run before their thread ends.
void DevicePool::State::shut_down() {
  std::vector<std::unique_ptr<PendingCall>> queued;
  {
    const std::lock_guard lock(mutex);
    // From here on dispatch refuses calls, so none can enter a queue once it is emptied.
    closed = true;
    for (const auto& worker : workers) {
      for (auto& call : take_calls(worker->jobs)) {
        --worker->outstanding;
        queued.push_back(std::move(call));
      }
      worker->ending = true;
      worker->wake.notify_one();
    }
  }
  for (auto& call : queued) fail(*call, closed_error());
  for (const auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

std::size_t DevicePool::State::in_pool() const {
  const std::lock_guard lock(mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(workers, [](const auto& worker) { return worker->in_pool; }));
}

void DevicePool::State::take_waiting_call(Worker& idle) {
  if (!idle.in_pool || idle.ending || !idle.jobs.empty()) return;
  const auto takes = [&idle](const Job& job) {
    return job.call &&
           std::ranges::find(job.call->failed_on, idle.index) == job.call->failed_on.end();
  };
  Worker* busiest = nullptr;
  std::size_t most = 0;
  for (const auto& other : workers) {
    const auto waiting = static_cast<std::size_t>(std::ranges::count_if(other->jobs, takes));
    if (other.get() != &idle && waiting > most) {
      busiest = other.get();
      most = waiting;
    }
  }
  if (busiest == nullptr) return;
  // Searching from the back takes the call that would wait longest, passing over tasks and calls
  // this worker has failed.
  const auto last = std::ranges::find_if(busiest->jobs.rbegin(), busiest->jobs.rend(), takes);
  idle.jobs.push_back(std::move(*last));
  // A reverse iterator's base lies one past its element, so the next one's base is the element
  // itself: for the last of 3 jobs, the base is position 3 and this erases position 2.
  busiest->jobs.erase(std::next(last).base());
  --busiest->outstanding;
  ++idle.outstanding;
}

void DevicePool::State::run_worker(Worker& worker) {
  std::unique_lock lock(mutex);
  while (true) {
    take_waiting_call(worker);
    worker.wake.wait(lock, [&worker] { return !worker.jobs.empty() || worker.ending; });
    // Waking with an empty queue means `ending` is set; until then, or while jobs remain, the loop
    // goes on.
    if (worker.jobs.empty()) break;
    Job job = std::move(worker.jobs.front());
    worker.jobs.pop_front();
    lock.unlock();
    if (job.call) {
      run_call(worker, std::move(job.call));
    } else {
      job.task();
    }
    lock.lock();
  }
  lock.unlock();
  // The session borrows the runtime's device: it goes first.
  worker.session.reset();
  worker.runtime.reset();
}

void DevicePool::State::run_call(Worker& worker, std::unique_ptr<PendingCall> call) {
  std::expected<Answer, PoolError> result = Answer{worker.index, {}};
  std::optional<std::pair<Clock::time_point, Clock::time_point>> ran;
  // Checked before each call begins. Cancelled is not a device fault, so the worker stays in the
  // pool and works off its queue this way.
  if (stop.stop_requested()) {
    result = std::unexpected(PoolError::device(
        worker.device, driver::DriverError::cancelled(fmt::format("host call {}", call->name))));
  } else if (!worker.session) {
    result = std::unexpected(PoolError::unavailable("no application is loaded"));
  } else {
    const Clock::time_point begin = Clock::now();
    std::expected<void, driver::DriverError> done;
    if (call->output) {
      done = worker.session->invoke_into(call->name, call->input, *call->output);
    } else if (auto output = worker.session->invoke(call->name, call->input)) {
      result->output = std::move(*output);
    } else {
      done = std::unexpected(std::move(output.error()));
    }
    ran.emplace(begin, Clock::now());
    if (!done) result = std::unexpected(PoolError::device(worker.device, std::move(done.error())));
  }
  const bool device_fault =
      !result && result.error().is<PoolError::Device>() && is_device_fault(*result.error().kind());
  {
    const std::lock_guard lock(mutex);
    --worker.outstanding;
    if (result) {
      ++worker.figures.calls;
    } else {
      ++worker.figures.failures;
    }
    if (ran) {
      worker.figures.busy += ran->second - ran->first;
      // Widens one span over all devices: calls run from 10 to 15 and from 12 to 20 give 10 to 20,
      // while their busy times add up to 13.
      first_call_began = std::min(first_call_began.value_or(ran->first), ran->first);
      last_call_ended = std::max(last_call_ended.value_or(ran->second), ran->second);
    }
  }
  // Comes before the error is moved and the promise is set: depart still reads the error, and a
  // caller who sees the failure finds the device already out of the pool.
  if (device_fault) depart(worker, result.error());
  if (device_fault && call->retry == Retry::on_another_device) {
    call->failed_on.push_back(worker.index);
    call->last_failure = std::move(result.error());
    dispatch(std::move(call));
    return;
  }
  call->answer.set_value(std::move(result));
}

}  // namespace kiv::pool
