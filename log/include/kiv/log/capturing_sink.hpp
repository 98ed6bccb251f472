// A sink that records events for tests, installed for as long as it lives.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/log/log.hpp"

namespace kiv::log {

struct KIV_EXPORT RecordedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, Value>> fields;

  // The field's value as text, or nothing when the event has no such field.
  std::optional<std::string> field(std::string_view name) const;
};

class KIV_EXPORT CapturingSink final : public Sink {
 public:
  explicit CapturingSink(Level minimum = Level::trace);
  ~CapturingSink() override;
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  void write(const Event& event) override;

  std::vector<RecordedEvent> events() const;
  // Events whose message equals `message`, in the order they were emitted.
  std::vector<RecordedEvent> find(std::string_view message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace kiv::log
