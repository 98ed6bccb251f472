#include "input_files.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "command_failure.hpp"
#include "file_bytes.hpp"
#include "kiv/driver/bootloader.hpp"
#include "kiv/driver/device.hpp"

namespace kiv::cli {
namespace {

namespace pkg = kiv::package;

// "PATH: WHAT (TEXT)", or "PATH: empty, WHAT" for an empty file: an empty file's library text
// says nothing a person can use.
[[noreturn]] void fail_as_not(const std::string& path, std::size_t size, std::string_view what,
                              const std::string& text) {
  if (size == 0) fail(fmt::format("{}: empty, {}", path, what));
  fail(fmt::format("{}: {} ({})", path, what, text));
}

// The size of the file at `path`, or nothing for one that has none to tell (a pipe).
std::optional<std::uintmax_t> regular_file_size(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

// A message the reader found cut short: its text says the message ends early.
bool cut_short(const pkg::PackageError& error) {
  const auto* capnp = std::get_if<pkg::PackageError::Capnp>(&error.value());
  return capnp != nullptr && capnp->source.description.starts_with("message ends");
}

}  // namespace

pkg::Application read_package(const std::string& path) {
  auto application = pkg::Application::read_file(path);
  if (application) return std::move(*application);
  const pkg::PackageError& error = application.error();
  // A file that reads, but is no package message, is the file's fault: not the reader's.
  if (error.is<pkg::PackageError::Io>() || error.is<pkg::PackageError::Invalid>()) {
    fail(error_text(error, path));
  }
  const std::optional<std::uintmax_t> size = regular_file_size(path);
  if (size == 0) fail(fmt::format("{}: empty, not a KIV package", path));
  if (size && cut_short(error)) {
    fail(fmt::format("{}: truncated: {} bytes ({})", path, *size, error.display()));
  }
  fail(fmt::format("{}: not a KIV package ({})", path, error.display()));
}

driver::ConfigurationImage configuration_records(const std::string& path,
                                                 std::span<const std::uint8_t> bytes) {
  auto image = driver::ConfigurationImage::parse(bytes);
  if (!image)
    fail_as_not(path, bytes.size(), "not a configuration image", error_text(image.error()));
  // Replay writes every record but the HSP ones, and each such write checks its offset.
  for (std::size_t index = 0; index < image->size(); ++index) {
    const driver::ConfigurationRecord record = (*image)[index];
    if (driver::is_host_sync_register(record.offset)) continue;
    if (auto checked = driver::check_offset(record.offset); !checked) {
      fail(fmt::format("{}: record {}: {}", path, index, error_text(checked.error())));
    }
  }
  return *image;
}

std::vector<std::uint8_t> read_configuration_image(const std::string& path) {
  std::vector<std::uint8_t> bytes =
      read_file_or_fail(path, driver::kMaxConfigurationImageBytes, "a configuration image");
  configuration_records(path, bytes);
  return bytes;
}

std::vector<std::uint8_t> bootloader_image(const std::string& path,
                                           std::span<const std::uint8_t> elf) {
  auto image = driver::read_bootloader_image(elf);
  if (image) return std::move(*image);
  const driver::DriverError& error = image.error();
  if (!error.is<driver::DriverError::Elf>()) {
    fail_as_not(path, elf.size(), "not a bootloader the loader can install", error_text(error));
  }
  // The ELF reader's own words say little to a person: what the file is says more.
  if (elf.size() == 0) fail(fmt::format("{}: empty, not an ELF file", path));
  const std::string_view text(reinterpret_cast<const char*>(elf.data()), elf.size());
  if (!text.starts_with("\x7f"
                        "ELF"))
    fail(fmt::format("{}: not an ELF file", path));
  fail(fmt::format("{}: an ELF file cut short or damaged ({} bytes)", path, elf.size()));
}

std::vector<std::uint8_t> read_bootloader_file(const std::string& path) {
  std::vector<std::uint8_t> elf =
      read_file_or_fail(path, driver::kMaxBootloaderFileBytes, "a bootloader file");
  bootloader_image(path, elf);
  return elf;
}

}  // namespace kiv::cli
