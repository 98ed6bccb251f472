// Sinks for programs: human-readable text lines or JSON lines, written to a stdio stream.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "kiv/base/export.hpp"
#include "kiv/log/log.hpp"

namespace kiv::log {

// "LEVEL target: message name=value ..." per line. Given the moment the program started,
// each line begins with the seconds since then: "[   0.004512] debug kiv_driver: ...".
class KIV_EXPORT TextSink final : public Sink {
 public:
  explicit TextSink(std::FILE* stream,
                    std::optional<std::chrono::steady_clock::time_point> started = std::nullopt)
      : stream_(stream), started_(started) {}
  void write(const Event& event) override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// One JSON object per line:
// {"fields":{..},"level":..,"message":..,"target":..,"timestamp":"2026-12-17T07:44:18.123456Z"}.
class KIV_EXPORT JsonSink final : public Sink {
 public:
  explicit JsonSink(std::FILE* stream) : stream_(stream) {}
  void write(const Event& event) override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
};

// `time` in RFC 3339 form, in UTC with microseconds: "2026-12-17T07:44:18.123456Z".
KIV_EXPORT std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace kiv::log
