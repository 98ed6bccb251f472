// The inside of a register trace: its file, the records buffered for it, the run of equal reads
// not yet written and the poll in progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "kiv/base/file_descriptor.hpp"
#include "kiv/driver/register_trace.hpp"

namespace kiv::driver {

class RegisterTrace::State {
 public:
  State(base::FileDescriptor file, Detail detail)
      : file_(std::move(file)), detail_(detail), start_(Clock::now()) {}

  // What the public operations of RegisterTrace do.
  void set_operation(std::string name);
  void record_read(std::uint32_t offset, std::uint32_t value);
  void record_write(std::uint32_t offset, std::uint32_t value);
  void record_transport(std::span<const std::uint8_t> bytes);
  void begin_bulk_write(std::uint32_t offset, std::span<const std::uint8_t> bytes);
  void end_bulk_write() { bulk_offset_.reset(); }
  [[nodiscard]] std::expected<void, std::error_code> finish();

 private:
  using Clock = std::chrono::steady_clock;

  // A run of equal reads not yet written.
  struct PendingRead {
    std::uint32_t offset;
    std::uint32_t value;
    std::uint64_t first_ns;
    std::uint64_t last_ns;
    std::uint64_t count;
    bool continues;  // a poll whose beginning was written already
  };
  struct Register {
    std::uint32_t offset;
    std::uint32_t value;
  };

  std::uint64_t elapsed_ns() const;
  // Starts a record's line: time, operation, access.
  void begin_record(std::uint64_t t_ns, std::string_view access);
  void append_register(std::uint32_t offset);
  void append_checksum(std::span<const std::uint8_t> bytes);
  void end_record();
  void settle_pending_read();
  // Writes the buffer to the file, unless a write was lost before; logs a newly lost one.
  void write_out();

  base::FileDescriptor file_;
  Detail detail_;
  Clock::time_point start_;
  std::string operation_;
  std::string buffer_;
  std::optional<PendingRead> pending_read_;
  // The register and value of the poll just written, which the next equal read continues.
  std::optional<Register> pending_poll_;
  std::optional<std::uint32_t> bulk_offset_;
  std::optional<std::error_code> lost_;
};

}  // namespace kiv::driver
