/*
 * Writes command output to standard output or to a file, handing most failures back as error
 * codes. Printed text may wait in the stdio buffer, so flush_printed has to run before the program
 * ends for a late failure to be seen. A reader that has closed the pipe is kept apart from other
 * failures, and the program then ends by SIGPIPE. For files, OutputFile::prepare finds problems
 * early and OutputFile::write sends the bytes later.
 */
#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "kiv/base/try.hpp"

namespace kiv::cli {
namespace {

constexpr std::string_view kPrintFailure = "cannot write to standard output";

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

[[nodiscard]] std::expected<void, std::error_code> put(std::FILE* file,
                                                       std::span<const std::uint8_t> bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) return last_error();
  return {};
}

[[nodiscard]] std::expected<void, std::error_code> flush(std::FILE* file) {
  if (std::fflush(file) != 0) return last_error();
  return {};
}

// `written`, a write to standard output, unless its reader has gone.
std::expected<void, std::error_code> unless_closed(std::expected<void, std::error_code> written) {
  // Relies on main ignoring SIGPIPE: with the default action, the signal would end the program
  // before the write could return this error.
  if (!written && written.error() == std::errc::broken_pipe) throw OutputClosed{};
  return written;
}

}  // namespace

void end_by_closed_pipe() {
  // Restoring the default action and unblocking the signal are both needed: if it stayed ignored
  // or blocked, raise would return and the program would not end by the signal.
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
  std::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);  // not reached: the signal ends the program
}

void refuse_binary_on_terminal(std::string_view what, bool force) {
  if (force || isatty(STDOUT_FILENO) != 1) return;
  usage_error(fmt::format(
      "not writing {} to a terminal: give --output FILE, redirect standard output, or add "
      "--force-terminal",
      what));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<void, std::error_code> write_file(const std::string& path,
                                                std::span<const std::uint8_t> bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return last_error();
  auto written = put(file, bytes);
  // Closing flushes what is still buffered, so a full disk may show only here. An earlier write
  // error is kept, being the first cause.
  if (std::fclose(file) != 0 && written) written = last_error();
  return written;
}

std::expected<void, std::error_code> check_writable(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status))
    return std::unexpected(make_error_code(std::errc::is_a_directory));
  if (std::filesystem::exists(status)) {
    if (::access(path.c_str(), W_OK) != 0) return last_error();
    return {};
  }
  // A new file: its folder must take it.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // Creating an entry needs both write and search permission on the folder. A bare name such as
  // "out.bin" has an empty parent path, which stands for the current folder.
  if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) return last_error();
  return {};
}

std::expected<OutputFile, std::error_code> OutputFile::prepare(const std::string& path) {
  struct stat status {};
  // A regular file is only checked here, so its old contents last until write truncates it. A path
  // that stat cannot read goes the same way, to get its error or count as new. Other kinds, such
  // as a pipe or a device, are opened now and written through that descriptor.
  if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
    KIV_TRY(check_writable(path));
    return OutputFile(path, base::FileDescriptor());
  }
  base::FileDescriptor opened(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!opened.valid()) return last_error();
  return OutputFile(path, std::move(opened));
}

std::expected<void, std::error_code> OutputFile::write(std::span<const std::uint8_t> bytes) const {
  if (!opened_.valid()) return write_file(path_, bytes);
  while (!bytes.empty()) {
    const ssize_t written = ::write(opened_.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return last_error();
    // One call may take only part: 4096 of 10000 bytes leaves 5904 for the next round.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::error_code> write_standard_output(std::span<const std::uint8_t> bytes) {
  KIV_TRY(unless_closed(put(stdout, bytes)));
  return unless_closed(flush(stdout));
}

void print(std::string_view text) {
  value_or_fail(unless_closed(put(stdout, bytes_of(text))), kPrintFailure);
}

std::expected<void, std::string> flush_printed() {
  if (auto flushed = flush(stdout); !flushed) {
    if (flushed.error() == std::errc::broken_pipe) end_by_closed_pipe();
    return std::unexpected(error_text(flushed.error(), kPrintFailure));
  }
  return {};
}

}  // namespace kiv::cli
