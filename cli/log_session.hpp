// The log options every command takes, and the sink they ask for.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kiv/log/log.hpp"

namespace kiv::cli {

// -v / -vv, -q and --log-format, which every command takes (add_global_options). Warnings show
// without -v, and not with -q.
struct LogOptions {
  int verbosity = 0;
  bool quiet = false;
  std::string format = "text";
  // When the program started: -vv text lines show the time since then.
  std::chrono::steady_clock::time_point started;
};
// Installs the sink the options ask for, for as long as it lives.
class LogSession {
 public:
  explicit LogSession(const LogOptions& options);
  ~LogSession();
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;

 private:
  std::unique_ptr<log::Sink> sink_;
  std::unique_ptr<log::Sink> filter_;  // at -v: the per-call events left out
};

}  // namespace kiv::cli
