// Where a command's output goes: standard output or a file, written whole. A lost write (a full
// disk) is a failure, never silent. Standard output whose reader has gone (`kiv package show |
// head`) ends the command quietly, as other command-line tools do: the writers below throw
// OutputClosed, and main() ends the program by SIGPIPE once the command has released what it
// holds.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kiv/base/file_descriptor.hpp"

namespace kiv::cli {

// Thrown by the writers of standard output when its reader has gone (EPIPE).
struct OutputClosed {};

// Ends the program as SIGPIPE does by default: killed by that signal, with no message (a shell
// reports status 141).
[[noreturn]] void end_by_closed_pipe();

// Ends the command as usage_error() does when standard output is a terminal and `force` is not
// set: binary output would garble it. `what` names the output ("the call's output").
void refuse_binary_on_terminal(std::string_view what, bool force);

// Writes all of `bytes` to the file at `path`, created or emptied first, and closes it; the
// error of the step that failed.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::string& path,
                                                              std::span<const std::uint8_t> bytes);

// Whether write_file() could create or empty the file at `path`, asked without touching it: a
// directory, a missing folder or a denied permission is the error.
[[nodiscard]] std::expected<void, std::error_code> check_writable(const std::string& path);

// A file a command writes its output to once its work is done, named before the work begins. A
// regular file (or a new one) is only checked then (check_writable), so that a failed command
// leaves it as it was; anything else (a FIFO, a terminal) is opened then, as opening it may wait
// for a reader, which a stop signal must be able to end before the command takes a device.
class OutputFile {
 public:
  // The error of the check or the open, as the operating system gives it.
  [[nodiscard]] static std::expected<OutputFile, std::error_code> prepare(const std::string& path);

  const std::string& path() const { return path_; }
  // Writes all of `bytes` (write_file for a regular file).
  [[nodiscard]] std::expected<void, std::error_code> write(
      std::span<const std::uint8_t> bytes) const;

 private:
  OutputFile(std::string path, base::FileDescriptor opened)
      : path_(std::move(path)), opened_(std::move(opened)) {}

  std::string path_;
  base::FileDescriptor opened_;  // invalid for a regular file
};

// Writes all of `bytes` to standard output and flushes it; the error of the step that failed.
// Throws OutputClosed when the reader has gone.
[[nodiscard]] std::expected<void, std::error_code> write_standard_output(
    std::span<const std::uint8_t> bytes);

// The bytes of `text`, for the writers above.
std::span<const std::uint8_t> bytes_of(std::string_view text);

// Writes `text` to standard output, buffered; output that is lost ends the program like fail():
// "kiv: cannot write to standard output: <error>", now or when main() flushes it.
void print(std::string_view text);
// Flushes what print() left buffered, once the command is done; the text a failure is reported
// with ("cannot write to standard output: <error>"). A reader that has gone ends the program
// (end_by_closed_pipe).
[[nodiscard]] std::expected<void, std::string> flush_printed();

}  // namespace kiv::cli
