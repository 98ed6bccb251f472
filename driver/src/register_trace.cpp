#include "register_trace_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "fnv1a64.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/log/log.hpp"
#include "register_names.hpp"

namespace kiv::driver {
namespace {

constexpr std::string_view kTarget = "kiv_driver";
// Buffered records are written out once they reach this size, and before every poll.
constexpr std::size_t kWriteOutBytes = 64 * 1024;
// A poll that goes on is written out in records of this long at most, so that the file of a
// program killed in a wait shows how long it waited.
constexpr std::uint64_t kPollRecordNs = 1'000'000'000;

// `text` as a JSON string's contents.
void append_json_text(std::string& out, std::string_view text) {
  for (const char c : base::lossy_utf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
}

// Writes all of `text` to `file`.
std::expected<void, std::error_code> write_all(int file, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(file, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    // A write of nothing would never finish: a lost write too.
    if (written <= 0)
      return std::unexpected(std::error_code(written < 0 ? errno : EIO, std::system_category()));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<RegisterTrace>, DriverError> RegisterTrace::create(
    std::string_view path, Detail detail) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DriverError::invalid("NUL in path"));
  }
  // Opened without waiting for a reader, so that a FIFO nobody reads fails (ENXIO) instead of
  // holding a program whose signals are blocked; writes then wait as usual. Emptied only once no
  // other open file holds it: a trace this process (or another) is writing stays whole.
  base::FileDescriptor file(
      ::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!file.valid() || ::fcntl(file.get(), F_SETFL, 0) != 0) {
    return std::unexpected(io_error("open register trace"));
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(
        io_error(errno == EWOULDBLOCK ? "register trace in use" : "lock register trace"));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(io_error("open register trace"));
  if (S_ISREG(status.st_mode) && ::ftruncate(file.get(), 0) != 0) {
    return std::unexpected(io_error("empty register trace"));
  }
  const std::string header = fmt::format(
      "{{\"format\":\"kiv register trace\",\"version\":1,\"detail\":\"{}\","
      "\"checksum\":\"fnv1a64\"}}\n",
      detail == Detail::bulk ? "bulk" : "every word");
  if (auto written = write_all(file.get(), header); !written) {
    return std::unexpected(DriverError::io("write register trace", written.error()));
  }
  return std::shared_ptr<RegisterTrace>(
      new RegisterTrace(std::make_unique<State>(std::move(file), detail)));
}

std::expected<std::shared_ptr<RegisterTrace>, DriverError> RegisterTrace::from_environment() {
  const char* path = std::getenv(std::string(kRegisterTraceVariable).c_str());
  if (path == nullptr || *path == '\0') return nullptr;
  return create(path, Detail::bulk);
}

RegisterTrace::RegisterTrace(std::unique_ptr<State> state) : state_(std::move(state)) {}

RegisterTrace::~RegisterTrace() {
  // A failure is logged where it happens.
  static_cast<void>(finish());
}

void RegisterTrace::set_operation(std::string name) {
  state_->set_operation(std::move(name));
}

void RegisterTrace::record_read(std::uint32_t offset, std::uint32_t value) {
  state_->record_read(offset, value);
}

void RegisterTrace::record_write(std::uint32_t offset, std::uint32_t value) {
  state_->record_write(offset, value);
}

void RegisterTrace::record_transport(std::span<const std::uint8_t> bytes) {
  state_->record_transport(bytes);
}

void RegisterTrace::begin_bulk_write(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  state_->begin_bulk_write(offset, bytes);
}

void RegisterTrace::end_bulk_write() {
  state_->end_bulk_write();
}

std::expected<void, std::error_code> RegisterTrace::finish() {
  return state_->finish();
}

std::uint64_t RegisterTrace::State::elapsed_ns() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count());
}

void RegisterTrace::State::set_operation(std::string name) {
  settle_pending_read();
  operation_ = std::move(name);
}

void RegisterTrace::State::record_read(std::uint32_t offset, std::uint32_t value) {
  const std::uint64_t now = elapsed_ns();
  if (pending_read_ && pending_read_->offset == offset && pending_read_->value == value) {
    pending_read_->last_ns = now;
    ++pending_read_->count;
    // The second equal read starts a poll: it goes to the file now with what led up to it, and
    // then again each time it has gone on for a while.
    const bool begins = !pending_read_->continues && pending_read_->count == 2;
    if (begins || (pending_read_->continues && now - pending_read_->first_ns >= kPollRecordNs)) {
      settle_pending_read();
      write_out();
      pending_poll_ = Register{offset, value};
    }
    return;
  }
  const bool continues = !pending_read_ && pending_poll_ && pending_poll_->offset == offset &&
                         pending_poll_->value == value;
  settle_pending_read();
  pending_read_ = PendingRead{offset, value, now, now, 1, continues};
}

void RegisterTrace::State::record_write(std::uint32_t offset, std::uint32_t value) {
  if (bulk_offset_ == offset) return;
  const std::uint64_t now = elapsed_ns();
  settle_pending_read();
  begin_record(now, "write");
  append_register(offset);
  fmt::format_to(std::back_inserter(buffer_), ",\"value\":\"0x{:x}\"", value);
  end_record();
}

void RegisterTrace::State::record_transport(std::span<const std::uint8_t> bytes) {
  const std::uint64_t now = elapsed_ns();
  settle_pending_read();
  begin_record(now, "transport");
  append_checksum(bytes);
  end_record();
}

void RegisterTrace::State::begin_bulk_write(std::uint32_t offset,
                                            std::span<const std::uint8_t> bytes) {
  if (detail_ == Detail::every_word) return;
  const std::uint64_t now = elapsed_ns();
  settle_pending_read();
  begin_record(now, "write");
  append_register(offset);
  append_checksum(bytes);
  end_record();
  bulk_offset_ = offset;
}

std::expected<void, std::error_code> RegisterTrace::State::finish() {
  settle_pending_read();
  write_out();
  if (lost_) return std::unexpected(*lost_);
  return {};
}

void RegisterTrace::State::begin_record(std::uint64_t t_ns, std::string_view access) {
  fmt::format_to(std::back_inserter(buffer_), "{{\"t_ns\":{},\"operation\":\"", t_ns);
  append_json_text(buffer_, operation_);
  fmt::format_to(std::back_inserter(buffer_), "\",\"access\":\"{}\"", access);
}

void RegisterTrace::State::append_register(std::uint32_t offset) {
  fmt::format_to(std::back_inserter(buffer_), ",\"offset\":\"0x{:x}\"", offset);
  if (const std::string name = register_name(offset); !name.empty()) {
    fmt::format_to(std::back_inserter(buffer_), ",\"register\":\"{}\"", name);
  }
}

void RegisterTrace::State::append_checksum(std::span<const std::uint8_t> bytes) {
  fmt::format_to(std::back_inserter(buffer_), ",\"length\":{},\"fnv1a64\":\"0x{:016x}\"",
                 bytes.size(), fnv1a64(bytes));
}

void RegisterTrace::State::end_record() {
  buffer_ += "}\n";
  if (buffer_.size() >= kWriteOutBytes) write_out();
}

void RegisterTrace::State::settle_pending_read() {
  pending_poll_.reset();
  if (!pending_read_) return;
  const PendingRead read = *pending_read_;
  pending_read_.reset();
  begin_record(read.first_ns, "read");
  append_register(read.offset);
  fmt::format_to(std::back_inserter(buffer_), ",\"value\":\"0x{:x}\"", read.value);
  if (read.count > 1) {
    fmt::format_to(std::back_inserter(buffer_), ",\"count\":{},\"last_ns\":{}", read.count,
                   read.last_ns);
  }
  end_record();
}

void RegisterTrace::State::write_out() {
  if (!lost_) {
    if (auto written = write_all(file_.get(), buffer_); !written) {
      lost_ = written.error();
      const std::string message = lost_->message();
      log::warn(kTarget, "register trace lost", log::field("error", message));
    }
  }
  buffer_.clear();
}

}  // namespace kiv::driver
