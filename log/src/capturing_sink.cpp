/*
 * Keeps owned copies of log events so that tests can look at them after the emitting call has
 * returned. Construction puts the sink in the process-wide slot and destruction empties that slot.
 * In between, write appends under the mutex, and events and find hand back copies taken under the
 * same mutex.
 */
#include "kiv/log/capturing_sink.hpp"

namespace kiv::log {

std::optional<std::string> RecordedEvent::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return to_text(value);
  }
  return std::nullopt;
}

CapturingSink::CapturingSink(Level minimum) {
  set_sink(this, minimum);
}

CapturingSink::~CapturingSink() {
  set_sink(nullptr);
}

void CapturingSink::write(const Event& event) {
  // The event holds views, so its text is copied here, before the lock is taken.
  RecordedEvent recorded{event.level, std::string(event.target), std::string(event.message), {}};
  recorded.fields.reserve(event.fields.size());
  for (const Field& field : event.fields) {
    recorded.fields.emplace_back(std::string(field.name), field.value);
  }
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(recorded));
}

std::vector<RecordedEvent> CapturingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> CapturingSink::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> matching;
  for (const auto& event : events_) {
    if (event.message == message) matching.push_back(event);
  }
  return matching;
}

}  // namespace kiv::log
