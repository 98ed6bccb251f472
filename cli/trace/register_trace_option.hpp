// The register trace of the commands that drive a device: --trace-registers FILE and
// --trace-registers-all, the trace they open, and the check, once the command's work is done,
// that none of it was lost.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "kiv/driver/register_trace.hpp"

namespace kiv::cli {

struct TraceOptions {
  std::string file;  // empty: the driver's KIV_TRACE_REGISTERS, if set
  bool every_word = false;
};

void add_trace_options(CLI::App& command, TraceOptions& options);

// The trace --trace-registers asks for, created before the device is opened; null without it.
// A file that cannot be written ends the command, naming it.
std::shared_ptr<driver::RegisterTrace> open_register_trace(const TraceOptions& options);

// Writes out what `trace` (a device's, or null) holds; when a write was lost on the way, the text
// the command fails with (naming the file) once its own work and output are done.
[[nodiscard]] std::expected<void, std::string> finish_register_trace(driver::RegisterTrace* trace,
                                                                     const TraceOptions& options);

}  // namespace kiv::cli
