// Sinks for programs: human-readable text lines or JSON lines, written to a stdio stream.
#pragma once

#include <cstdio>
#include <mutex>

#include "kiv/log/log.hpp"

namespace kiv::log {

// "LEVEL target: message name=value ..." per line.
class TextSink final : public Sink {
 public:
  explicit TextSink(std::FILE* stream) : stream_(stream) {}
  void write(const Event& event) override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
};

// One JSON object per line: {"level":..,"target":..,"message":..,"fields":{..}}.
class JsonSink final : public Sink {
 public:
  explicit JsonSink(std::FILE* stream) : stream_(stream) {}
  void write(const Event& event) override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
};

}  // namespace kiv::log
