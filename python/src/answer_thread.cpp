#include "answer_thread.hpp"

#include <utility>

#include <pybind11/pybind11.h>

#include "blocked_signals.hpp"

namespace kiv::python {

AnswerThread::AnswerThread() : queue_(std::make_shared<Queue>()) {
  const BlockedSignals blocked;
  thread_ = std::thread([queue = queue_] { run(queue); });
}

AnswerThread::~AnswerThread() {
  finish();
  if (thread_.joinable()) thread_.detach();  // destroyed from the thread itself
}

void AnswerThread::post(Delivery delivery) {
  {
    const std::lock_guard lock(queue_->mutex);
    queue_->deliveries.push_back(std::move(delivery));
  }
  queue_->wake.notify_one();
}

void AnswerThread::finish() {
  {
    const std::lock_guard lock(queue_->mutex);
    queue_->ending = true;
  }
  queue_->wake.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AnswerThread::run(const std::shared_ptr<Queue>& queue) {
  std::unique_lock lock(queue->mutex);
  while (true) {
    queue->wake.wait(lock, [&queue] { return !queue->deliveries.empty() || queue->ending; });
    if (queue->deliveries.empty()) return;
    Delivery delivery = std::move(queue->deliveries.front());
    queue->deliveries.pop_front();
    lock.unlock();
    PoolAnswer answer = delivery.answer.get();
    {
      const pybind11::gil_scoped_acquire gil;
      try {
        delivery.deliver(std::move(answer));
      } catch (pybind11::error_already_set& error) {
        error.discard_as_unraisable("kiv.DevicePool answer");
      }
      delivery.deliver = nullptr;
    }
    lock.lock();
  }
}

}  // namespace kiv::python
