#include "kiv/driver/host_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host_call_layout.hpp"
#include "kiv/base/try.hpp"
#include "kiv/driver/registers.hpp"
#include "kiv/driver/sync_marks.hpp"
#include "kiv/log/log.hpp"
#include "little_endian.hpp"
#include "wait_failure.hpp"

namespace kiv::driver {
namespace {

using package::HostCall;

constexpr std::string_view kTarget = "kiv_driver";
constexpr std::uint32_t kStartupHandOverMark = 1;
constexpr std::uint32_t kAcknowledgeMark = 1;
constexpr std::uint64_t kCommandWordBytes = 4;

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "page sizes and offsets are kept in machine words");

}  // namespace

std::expected<HostSession, DriverError> HostSession::create(const Device& device,
                                                            package::HostExchange protocol) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0 || (page_size & (page_size - 1)) != 0) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto alignment = static_cast<std::size_t>(page_size);
  constexpr std::size_t kLargest = std::numeric_limits<std::size_t>::max();
  const DriverError too_large = DriverError::invalid("host page arena is too large");

  HostPageMap pages;
  std::size_t arena_size = 0;
  for (const package::HostPage& page : protocol.pages) {
    if (arena_size > kLargest - (alignment - 1)) return std::unexpected(too_large);
    const std::size_t offset = (arena_size + alignment - 1) & ~(alignment - 1);
    pages.insert_or_assign(page.index, HostPageRange{offset, page.size});
    if (page.size > kLargest - offset) return std::unexpected(too_large);
    arena_size = offset + page.size;
  }
  // A page the device cannot be given is refused before the arena is mapped and filled.
  for (const std::uint32_t index : protocol.attach_order) {
    if (const auto found = pages.find(index); found != pages.end()) {
      KIV_TRY(check_attachable_size(found->second.size));
    }
  }
  HostBuffer storage = KIV_TRY(HostBuffer::create(std::max<std::size_t>(arena_size, 1)));
  return HostSession(device, std::move(protocol), std::move(storage), std::move(pages));
}

HostSession::HostSession(HostSession&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      detach_refused_(std::exchange(other.detach_refused_, false)),
      write_jitter_(std::exchange(other.write_jitter_, std::nullopt)),
      streamed_output_(std::exchange(other.streamed_output_, std::nullopt)) {}

HostSession& HostSession::operator=(HostSession&& other) noexcept {
  if (this != &other) {
    release();
    device_ = std::exchange(other.device_, nullptr);
    protocol_ = std::move(other.protocol_);
    storage_ = std::move(other.storage_);
    pages_ = std::move(other.pages_);
    attached_pages_ = std::exchange(other.attached_pages_, {});
    detach_refused_ = std::exchange(other.detach_refused_, false);
    write_jitter_ = std::exchange(other.write_jitter_, std::nullopt);
    streamed_output_ = std::exchange(other.streamed_output_, std::nullopt);
  }
  return *this;
}

// The pages are detached before the members, the arena among them, are released.
HostSession::~HostSession() {
  release();
}

void HostSession::detach_pages() noexcept {
  while (!attached_pages_.empty()) {
    const std::uint32_t index = attached_pages_.back();
    attached_pages_.pop_back();
    if (!device_->detach(index)) detach_refused_ = true;
  }
}

void HostSession::release() noexcept {
  detach_pages();
  // The device may still reach pages it could not be detached from: never hand them back.
  if (detach_refused_) storage_.abandon();
}

std::expected<void, DriverError> HostSession::start() {
  log::info(kTarget, "starting host exchange session",
            log::field("startup_mark", protocol_.startup_mark));
  KIV_TRY(device_->write_config(registers::kStreamingConfig, registers::kStreamingConfigValue));
  delay_host_write();
  KIV_TRY(device_->set_mark(kStartupHandOverMark));
  KIV_TRY(wait_device());
  KIV_TRY(attach());
  KIV_TRY(acknowledge_device());
  KIV_TRY(wait_device());
  log::info(kTarget, "host exchange session started");
  return {};
}

std::expected<void, DriverError> HostSession::attach() {
  log::info(kTarget, "attaching host exchange pages",
            log::field("pages", protocol_.attach_order.size()));
  KIV_TRY(device_->detach_all_buffers());
  for (const std::uint32_t index : protocol_.attach_order) {
    const auto found = pages_.find(index);
    if (found == pages_.end()) {
      return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", index)));
    }
    KIV_TRY(device_->write_config(registers::kStreamingConfig, registers::kStreamingConfigValue));
    const HostPageRange& page = found->second;
    if (auto attached =
            device_->attach_buffer(index, storage_.bytes().data() + page.offset, page.size);
        !attached) {
      detach_pages();
      return attached;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

std::expected<void, DriverError> HostSession::acknowledge_device() {
  delay_host_write();
  return device_->write_sync_mark(registers::kHostSyncRegister, kAcknowledgeMark);
}

void HostSession::delay_host_write() {
  if (!write_jitter_) return;
  const auto max_micros = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(write_jitter_->max_delay).count());
  std::uniform_int_distribution<std::uint64_t> distribution(0,
                                                            static_cast<std::uint64_t>(max_micros));
  const std::uint64_t delay_micros = distribution(write_jitter_->rng);
  log::trace(kTarget, "delaying host synchronization write",
             log::field("delay_micros", delay_micros));
  std::this_thread::sleep_for(std::chrono::microseconds(delay_micros));
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::invoke(
    std::string_view name, std::span<const std::uint8_t> input) {
  KIV_TRY(require_attached());
  const auto found = std::ranges::find(protocol_.calls, name, &HostCall::name);
  if (found != protocol_.calls.end() && host_call_reuses_storage(*found)) {
    const HostCall call = KIV_TRY(invoke_streaming_deferred(name, input));
    return collect(call);
  }
  PreparedCall prepared = KIV_TRY(prepare(name, input));
  return drive(std::move(prepared));
}

std::expected<PreparedCall, DriverError> HostSession::prepare(std::string_view name,
                                                              std::span<const std::uint8_t> input) {
  HostCall call = KIV_TRY(find_call(name));
  KIV_TRY(check_call(call, input));
  std::vector<std::uint8_t> output = KIV_TRY(make_output_image(call));
  KIV_TRY(copy_input(storage_.bytes_mut(), pages_, call, input));
  KIV_TRY(poison_output(storage_.bytes_mut(), pages_, call));
  KIV_TRY(write_command(call));
  return PreparedCall{std::move(call), std::move(output)};
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::drive(PreparedCall prepared) {
  const HostCall& call = prepared.call;
  KIV_TRY(drive_handshake(call));
  std::vector<std::uint8_t> output = KIV_TRY(collect(call, std::move(prepared.output)));
  log::info(kTarget, "host exchange call completed", log::field("call", call.name),
            log::field("output_bytes", output.size()));
  return output;
}

std::expected<void, DriverError> HostSession::drive_handshake(const HostCall& call) {
  log::info(kTarget, "invoking host exchange call", log::field("call", call.name),
            log::field("command", call.command), log::field("phases", call.phases));
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    KIV_TRY(wait_device());
    KIV_TRY(finish_phase(call, phase));
  }
  return {};
}

std::expected<void, DriverError> HostSession::write_command(const HostCall& call) {
  const std::size_t offset = KIV_TRY(command_location(call));
  store_le32(storage_.bytes_mut().data() + offset, call.command);
  // The command word and every input byte before it are visible before the next register
  // write tells the device to look.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::collect(const HostCall& call) {
  if (streamed_output_) return finish_streamed_output(call);
  return copy_output(storage_.bytes(), pages_, call);
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::collect(
    const HostCall& call, std::vector<std::uint8_t> output) {
  if (streamed_output_) return finish_streamed_output(call);
  KIV_TRY(copy_output(storage_.bytes(), pages_, call, output));
  return output;
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::finish_streamed_output(
    const HostCall& call) {
  StreamedOutput streamed = std::move(*std::exchange(streamed_output_, std::nullopt));
  for (std::size_t position = streamed.captured; position < call.outputs.size(); ++position) {
    KIV_TRY(capture_output_slice(storage_.bytes(), pages_, call, position, streamed));
  }
  return std::move(streamed.image);
}

std::expected<HostCall, DriverError> HostSession::invoke_streaming_deferred(
    std::string_view name, std::span<const std::uint8_t> input) {
  KIV_TRY(require_attached());
  HostCall call = KIV_TRY(find_call(name));
  KIV_TRY(check_call(call, input));
  const std::vector<HostBatchRange> input_batches =
      KIV_TRY(checked_batch_ranges(call, call.input_batch_ends, call.inputs.size(), "input"));
  const std::vector<HostBatchRange> output_batches =
      KIV_TRY(checked_batch_ranges(call, call.output_batch_ends, call.outputs.size(), "output"));
  std::vector<std::uint8_t> image = KIV_TRY(make_output_image(call));
  streamed_output_ = StreamedOutput{std::move(image), 0};
  // A partial image left behind would be finished by the next collection, whatever call
  // that is for.
  if (auto ran = run_streaming_phases(call, input, input_batches, output_batches); !ran) {
    streamed_output_.reset();
    return std::unexpected(std::move(ran.error()));
  }
  return call;
}

std::expected<void, DriverError> HostSession::run_streaming_phases(
    const HostCall& call, std::span<const std::uint8_t> input,
    std::span<const HostBatchRange> input_batches, std::span<const HostBatchRange> output_batches) {
  KIV_TRY(write_command(call));
  log::info(kTarget, "invoking streaming host exchange call", log::field("call", call.name),
            log::field("command", call.command), log::field("phases", call.phases));
  // Even phase 2k moves input batch k while k < I, nothing at k = I, and output batch
  // k - I - 1 while that batch exists; later even phases and all odd ones move nothing.
  const std::size_t input_count = input_batches.size();
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    KIV_TRY(wait_device());
    if (phase % 2 == 0) {
      const std::size_t k = phase / 2;
      if (k < input_count) {
        const HostBatchRange batch = input_batches[k];
        for (std::size_t position = batch.begin; position < batch.end; ++position) {
          KIV_TRY(copy_input_slice(storage_.bytes_mut(), pages_, call, position, input));
        }
      } else if (k > input_count && k - input_count - 1 < output_batches.size()) {
        const HostBatchRange batch = output_batches[k - input_count - 1];
        for (std::size_t position = batch.begin; position < batch.end; ++position) {
          KIV_TRY(
              capture_output_slice(storage_.bytes(), pages_, call, position, *streamed_output_));
        }
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    KIV_TRY(finish_phase(call, phase));
  }
  return {};
}

std::expected<void, DriverError> HostSession::require_attached() const {
  if (attached_pages_.size() != protocol_.attach_order.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  return {};
}

std::expected<HostCall, DriverError> HostSession::find_call(std::string_view name) const {
  const auto found = std::ranges::find(protocol_.calls, name, &HostCall::name);
  if (found == protocol_.calls.end()) {
    return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
  }
  return *found;
}

std::expected<void, DriverError> HostSession::check_call(
    const HostCall& call, std::span<const std::uint8_t> input) const {
  const std::size_t length = KIV_TRY(host_input_length(call));
  if (input.size() != length) {
    return std::unexpected(
        DriverError::invalid(fmt::format("{} expects {} bytes", call.name, length)));
  }
  KIV_TRY(check_host_slices(storage_.size(), pages_, call));
  KIV_TRY(command_location(call));
  return {};
}

std::expected<std::size_t, DriverError> HostSession::command_location(const HostCall& call) const {
  const auto found = pages_.find(protocol_.command_page);
  if (found == pages_.end()) return std::unexpected(DriverError::invalid("missing command page"));
  const HostPageRange& page = found->second;
  if (protocol_.command_offset > page.size ||
      page.size - protocol_.command_offset < kCommandWordBytes) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "host call {}: command word lies outside page {}", call.name, protocol_.command_page)));
  }
  return page.offset + protocol_.command_offset;
}

std::expected<void, DriverError> HostSession::wait_device() const {
  return device_->wait_mark(registers::kHostSyncRegister, 0, kMarkTimeout);
}

std::expected<void, DriverError> HostSession::finish_phase(const HostCall& call,
                                                           std::uint32_t phase) {
  KIV_TRY(acknowledge_device());
  if (auto waited = wait_device(); !waited) {
    return std::unexpected(wait_failure(
        fmt::format("host call {} phase {}/{}", call.name, phase, call.phases), waited.error()));
  }
  return {};
}

}  // namespace kiv::driver
