// The thread that hands a kiv.DevicePool's answers to Python: it waits for each call's answer,
// in the order the calls were submitted, without the GIL, then takes the GIL to deliver it (set
// the concurrent.futures.Future's result or exception) and to release the Python objects the
// call held.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "kiv/pool/device_pool.hpp"

namespace kiv::python {

using PoolAnswer = std::expected<pool::Answer, pool::PoolError>;

struct Delivery {
  std::future<PoolAnswer> answer;
  // Runs with the GIL held, and is destroyed with it held.
  std::function<void(PoolAnswer&&)> deliver;
};

class AnswerThread {
 public:
  // Starts the thread with every signal blocked.
  AnswerThread();
  // Delivers what was posted, then ends the thread. Without the GIL, or from the thread itself
  // (a future's done-callback that lets its pool go), which then ends after the delivery in hand.
  ~AnswerThread();
  AnswerThread(const AnswerThread&) = delete;
  AnswerThread& operator=(const AnswerThread&) = delete;

  void post(Delivery delivery);
  // Delivers what was posted, then ends the thread; called without the GIL. From the thread
  // itself, only asks it to end.
  void finish();

 private:
  // Shared with the thread, which may outlive this object when it is destroyed from there.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Delivery> deliveries;
    bool ending = false;
  };
  static void run(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace kiv::python
