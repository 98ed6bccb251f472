#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "commands.hpp"
#include "kiv/log/text_sink.hpp"
#include "output_file.hpp"

namespace kiv::cli {

namespace {

void report(const std::string& text) {
  std::fputs(fmt::format("kiv: {}\n", text).c_str(), stderr);
}

// Fills each closed standard descriptor with /dev/null opened as a path only (O_PATH): no file
// or device a command opens lands there to be written into as standard error or output, and
// reading or writing it still fails as on a closed descriptor. False when /dev/null cannot be
// opened.
bool fill_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, as the ones below are open.
    if (open("/dev/null", O_PATH) != fd) return false;
  }
  return true;
}

}  // namespace

void fail(const std::string& text) {
  report(text);
  throw Exit{kExitFailure};
}

void usage_error(const std::string& text) {
  report(text);
  throw Exit{kExitUsage};
}

void add_log_options(CLI::App& command, LogOptions& options) {
  // Commands are set up as the program starts.
  options.started = std::chrono::steady_clock::now();
  command.add_flag("-v,--verbose", options.verbosity,
                   "Show info events; -vv debug events, -vvv trace events");
  command.add_option("--log-format", options.format, "Log line format")
      ->check(CLI::IsMember({"text", "json"}));
}

LogSession::LogSession(const LogOptions& options) {
  if (options.format == "json") {
    sink_ = std::make_unique<log::JsonSink>(stderr);
  } else if (options.verbosity >= 2) {
    sink_ = std::make_unique<log::TextSink>(stderr, options.started);
  } else {
    sink_ = std::make_unique<log::TextSink>(stderr);
  }
  // Warnings always show; each -v shows one level more.
  const log::Level minimum = options.verbosity <= 0   ? log::Level::warn
                             : options.verbosity == 1 ? log::Level::info
                             : options.verbosity == 2 ? log::Level::debug
                                                      : log::Level::trace;
  log::set_sink(sink_.get(), minimum);
}

// The sink is uninstalled before it goes.
LogSession::~LogSession() {
  log::set_sink(nullptr);
}

}  // namespace kiv::cli

int main(int argc, char** argv) {
  using namespace kiv::cli;
  if (!fill_closed_standard_descriptors()) {
    report(fmt::format("cannot open /dev/null: {}", std::strerror(errno)));
    return kExitFailure;
  }
  // A closed pipe is a failed write (EPIPE) that the command reports, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app("Host tools for the KIV accelerator", "kiv");
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show help for every command");
  add_package_commands(app);
  add_config_commands(app);
  add_device_commands(app);
  add_bootloader_commands(app);
  add_load_command(app);
  add_emulate_command(app);
  add_run_command(app);
  add_version_command(app);
  add_doctor_command(app);
  add_trace_commands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    report(e.what());
    std::fputs("Run with --help or --help-all for more information.\n", stderr);
    return kExitUsage;
  } catch (const Exit& exit) {
    // A command that ends early with success still has its output flushed and checked.
    if (exit.status != 0) return exit.status;
  } catch (const std::bad_alloc&) {
    report("out of memory");
    return kExitFailure;
  } catch (const std::exception& error) {
    report(error.what());
    return kExitFailure;
  } catch (...) {
    report("unknown failure");
    return kExitFailure;
  }
  if (auto flushed = flush_printed(); !flushed) {
    report(flushed.error());
    return kExitFailure;
  }
  return 0;
}
