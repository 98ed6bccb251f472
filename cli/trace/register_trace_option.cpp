#include "trace/register_trace_option.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "option_types.hpp"

namespace kiv::cli {

void add_trace_options(CLI::App& command, TraceOptions& options) {
  CLI::Option* file =
      command
          .add_option("--trace-registers", options.file,
                      "Write every register read and write to PATH as JSON lines (kiv trace show "
                      "reads it)")
          ->type_name(kPathValue)
          ->check(CLI::Validator(
              [](const std::string& path) -> std::string {
                return path.empty() ? "an empty path names no file" : "";
              },
              ""));
  command
      .add_flag("--trace-registers-all", options.every_word,
                "Trace each word of the bootloader upload instead of one record of it")
      ->needs(file);
}

std::shared_ptr<driver::RegisterTrace> open_register_trace(const TraceOptions& options) {
  if (options.file.empty()) return nullptr;
  auto trace = driver::RegisterTrace::create(
      options.file, options.every_word ? driver::RegisterTrace::Detail::every_word
                                       : driver::RegisterTrace::Detail::bulk);
  // A FIFO is opened without waiting for its reader.
  if (!trace && trace.error().os_error() == ENXIO) {
    fail(fmt::format("{}: {}\nkiv: hint: nothing reads this FIFO yet; start its reader first",
                     options.file, error_text(trace.error())));
  }
  return value_or_fail(std::move(trace), options.file);
}

std::expected<void, std::string> finish_register_trace(driver::RegisterTrace* trace,
                                                       const TraceOptions& options) {
  if (trace == nullptr) return {};
  auto finished = trace->finish();
  if (finished) return {};
  const char* variable = std::getenv(std::string(driver::kRegisterTraceVariable).c_str());
  const std::string file =
      !options.file.empty() ? options.file : (variable != nullptr ? variable : "");
  return std::unexpected(
      fmt::format("{}: register trace lost: {}", file, finished.error().message()));
}

}  // namespace kiv::cli
