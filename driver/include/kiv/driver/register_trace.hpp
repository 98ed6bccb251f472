// A record of every register access the driver makes, as JSON lines in a file, for finding out
// what the host wrote to which register, in which order, when a load or a call hangs. It is
// fed by Device's register accessors, so it shows the same on a real device and an emulated
// one.
//
// The first line names the format and its version:
//   {"format":"kiv register trace","version":1,"detail":"bulk","checksum":"fnv1a64"}
// then one line per access:
//   {"t_ns":N,"operation":"load batch 0","access":"write","offset":"0x302c",
//    "register":"hsp mark","value":"0x1"}
// "register" is there when the offset is one the driver names. Reads of the same value from
// the same register in a row, in one operation, are one line with "count" and "last_ns" (a poll);
// a poll is written as it begins (its first two reads) and then at least every second, so a
// poll may be several such lines in a row.
// Bulk writes are one line with "length" and "fnv1a64" (FNV-1a, 64 bits, over the bytes as
// written): the autoloader upload ("access":"write" at its data register, unless every word is
// asked for) and each batch the loader hands over in its transport ("access":"transport", host
// memory the device reads, so always one line).
//
// Writes to the file are buffered and written out at least as each poll begins and goes on, so
// that the trace of a device that hangs shows the wait and what led up to it, even when the
// program is killed in it. The first lost write stops the trace,
// is logged once as a warning and kept for finish(); the device operations go on regardless.
// Not thread-safe: one device, one thread at a time, as Device itself.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "kiv/base/export.hpp"
#include "kiv/driver/driver_error.hpp"

namespace kiv::driver {

// The environment variable naming a file for Device::open to trace into.
inline constexpr std::string_view kRegisterTraceVariable = "KIV_TRACE_REGISTERS";

class KIV_EXPORT RegisterTrace {
 public:
  enum class Detail { bulk, every_word };

  // Creates (or empties) the file at `path` and writes the first line. A file another open
  // file is tracing into (of this process or another) is left as it is: Io "register trace in
  // use". Io "open register trace", "lock register trace", "empty register trace" or "write
  // register trace" when it cannot.
  [[nodiscard]] static std::expected<std::shared_ptr<RegisterTrace>, DriverError> create(
      std::string_view path, Detail detail);
  // The trace KIV_TRACE_REGISTERS names, in bulk detail, created afresh at each call (create);
  // null when the variable is unset or empty.
  [[nodiscard]] static std::expected<std::shared_ptr<RegisterTrace>, DriverError>
  from_environment();

  RegisterTrace(const RegisterTrace&) = delete;
  RegisterTrace& operator=(const RegisterTrace&) = delete;
  // Writes what is left; a failure is logged, as any lost write.
  ~RegisterTrace();

  // The operation the next records belong to ("initialize", "load batch 3"...). A run of equal
  // reads ends with the operation it was read in.
  void set_operation(std::string name);

  void record_read(std::uint32_t offset, std::uint32_t value);
  void record_write(std::uint32_t offset, std::uint32_t value);
  // One record for `bytes` the loader hands over in its transport.
  void record_transport(std::span<const std::uint8_t> bytes);

  // In bulk detail: one record for `bytes` written word by word to `offset` from now until
  // end_bulk_write, whose own writes to `offset` are not recorded. In every-word detail it
  // does nothing and each word is its own record.
  void begin_bulk_write(std::uint32_t offset, std::span<const std::uint8_t> bytes);
  void end_bulk_write();

  // Writes out everything recorded so far; the error of the first lost write, if any.
  [[nodiscard]] std::expected<void, std::error_code> finish();

 private:
  // The file, the buffered records and the poll in progress (register_trace_state.hpp).
  class KIV_HIDDEN State;

  explicit RegisterTrace(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace kiv::driver
