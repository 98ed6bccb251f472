#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "error_report.hpp"
#include "help_documents.hpp"
#include "log_session.hpp"
#include "output_file.hpp"

namespace kiv::cli {

namespace {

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
  throw Exit{kExitFailure, text};
}

void usage_error(const std::string& text) {
  throw Exit{kExitUsage, text};
}

}  // namespace kiv::cli

int main(int argc, char** argv) {
  using namespace kiv::cli;
  if (!fill_closed_standard_descriptors()) {
    report_error(LogOptions{}, fmt::format("cannot open /dev/null: {}", std::strerror(errno)));
    return kExitFailure;
  }
  // A closed pipe is a failed write (EPIPE): the command unwinds, releasing what it holds, before
  // the program ends as the signal would have ended it (end_by_closed_pipe).
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app("Host tools for the KIV accelerator", "kiv");
  app.require_subcommand(0, 1);
  app.set_help_all_flag("--help-all", "Show help for every command");
  LogOptions log_options;
  add_global_options(app, log_options);
  // Installed once the line is read, before the command runs; gone before main returns.
  std::optional<LogSession> logging;
  app.parse_complete_callback([&] {
    logging.emplace(log_options);
    check_environment(chosen_command(app));
  });
  add_package_commands(app);
  add_config_commands(app);
  add_device_commands(app);
  add_devices_command(app);
  add_bootloader_commands(app);
  add_load_command(app);
  add_emulate_command(app);
  add_run_command(app);
  add_version_command(app);
  add_doctor_command(app);
  add_trace_commands(app);
  add_help_document_commands(app);
  finish_global_options(app);
  int status = 0;
  try {
    app.parse(argc, argv);
    // A command group given alone (kiv package) shows what it holds.
    if (const CLI::App& chosen = chosen_command(app); is_command_group(chosen)) {
      print(chosen.help());
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    report_error(log_options, parse_error_text(app, e),
                 "Run with --help or --help-all for more information.");
    return kExitUsage;
  } catch (const Exit& exit) {
    if (!exit.error.empty()) report_error(log_options, exit.error);
    // A command that ends early still has its output flushed and checked.
    status = exit.status;
  } catch (const OutputClosed&) {
    end_by_closed_pipe();
  } catch (const std::bad_alloc&) {
    report_error(log_options, "out of memory");
    return kExitFailure;
  } catch (const std::exception& error) {
    report_error(log_options, error.what());
    return kExitFailure;
  } catch (...) {
    report_error(log_options, "unknown failure");
    return kExitFailure;
  }
  if (auto flushed = flush_printed(); !flushed) {
    report_error(log_options, flushed.error());
    return status != 0 ? status : kExitFailure;
  }
  return status;
}
