#include "output_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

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

}  // namespace

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<void, std::error_code> write_file(const std::string& path,
                                                std::span<const std::uint8_t> bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return last_error();
  auto written = put(file, bytes);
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
  if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) return last_error();
  return {};
}

std::expected<void, std::error_code> write_standard_output(std::span<const std::uint8_t> bytes) {
  KIV_TRY(put(stdout, bytes));
  return flush(stdout);
}

void print(std::string_view text) {
  value_or_fail(put(stdout, bytes_of(text)), kPrintFailure);
}

std::expected<void, std::string> flush_printed() {
  if (auto flushed = flush(stdout); !flushed) {
    return std::unexpected(error_text(flushed.error(), kPrintFailure));
  }
  return {};
}

}  // namespace kiv::cli
