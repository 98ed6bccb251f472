// The plugin's log: its events' target, the sink its options install on stderr (text lines or
// JSON lines, as the kiv program's), and how it reports the error that ends it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kiv/log/log.hpp"

namespace kiv::device_plugin {

inline constexpr std::string_view kLogTarget = "kiv_device_plugin";

struct LogOptions {
  int verbosity = 0;  // warnings show without -v; -v info, -vv debug, -vvv trace
  std::string format = "text";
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
};

// "kiv-device-plugin: TEXT" on stderr, and the hint on a line of its own when there is one; in
// JSON a line shaped like the log's, level "error", the hint in its fields.
void report_error(const LogOptions& options, std::string_view text, std::string_view hint = {});

}  // namespace kiv::device_plugin
