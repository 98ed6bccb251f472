#include "kiv/driver/host_session.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host_data.hpp"
#include "kiv/base/try.hpp"
#include "kiv/driver/registers.hpp"
#include "kiv/log/log.hpp"
#include "kiv/package/host_call_slices.hpp"
#include "little_endian.hpp"
#include "resolved_call.hpp"
#include "sync_marks.hpp"
#include "wait_failure.hpp"

namespace kiv::driver {
namespace {

using package::HostCall;

constexpr std::string_view kTarget = "kiv_driver";
constexpr std::uint32_t kStartupHandOverMark = 1;
constexpr std::uint32_t kAcknowledgeMark = 1;

}  // namespace

struct HostSession::PreparedCall {
  ResolvedCall call;
  std::vector<std::uint8_t> output;
};

std::expected<HostSession, DriverError> HostSession::create(const Device& device,
                                                            package::HostExchange protocol) {
  HostPageArena arena =
      KIV_TRY(HostPageArena::create(device, protocol.pages, protocol.attach_order));
  return HostSession(device, std::move(protocol), std::move(arena));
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
  return arena_.attach(protocol_.attach_order);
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
  if (found != protocol_.calls.end() && package::host_call_reuses_storage(*found)) {
    const ResolvedCall call = KIV_TRY(invoke_streaming_deferred(name, input));
    return collect(call);
  }
  PreparedCall prepared = KIV_TRY(prepare(name, input));
  return drive(std::move(prepared));
}

std::expected<HostSession::PreparedCall, DriverError> HostSession::prepare(
    std::string_view name, std::span<const std::uint8_t> input) {
  HostCall found = KIV_TRY(find_call(name));
  ResolvedCall call = KIV_TRY(resolve(std::move(found), input));
  std::vector<std::uint8_t> output = KIV_TRY(make_output_image(call.output_length));
  copy_input(arena_.bytes_mut(), call, input);
  poison_output(arena_.bytes_mut(), call);
  write_command(call);
  return PreparedCall{std::move(call), std::move(output)};
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::drive(PreparedCall prepared) {
  const HostCall& call = prepared.call.call;
  KIV_TRY(drive_handshake(call));
  std::vector<std::uint8_t> output = collect(prepared.call, std::move(prepared.output));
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

void HostSession::write_command(const ResolvedCall& call) {
  store_le32(arena_.bytes_mut().data() + call.command_offset, call.call.command);
  // The command word and every input byte before it are visible before the next register
  // write tells the device to look.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::expected<std::vector<std::uint8_t>, DriverError> HostSession::collect(
    const ResolvedCall& call) {
  if (streamed_output_) return finish_streamed_output(call);
  return copy_output(arena_.bytes(), call);
}

std::vector<std::uint8_t> HostSession::collect(const ResolvedCall& call,
                                               std::vector<std::uint8_t> output) {
  if (streamed_output_) return finish_streamed_output(call);
  copy_output(arena_.bytes(), call, output);
  return output;
}

std::vector<std::uint8_t> HostSession::finish_streamed_output(const ResolvedCall& call) {
  StreamedOutput streamed = std::move(*std::exchange(streamed_output_, std::nullopt));
  for (std::size_t position = streamed.captured; position < call.outputs.size(); ++position) {
    capture_output_slice(arena_.bytes(), call.outputs[position], streamed.image);
  }
  return std::move(streamed.image);
}

std::expected<ResolvedCall, DriverError> HostSession::invoke_streaming_deferred(
    std::string_view name, std::span<const std::uint8_t> input) {
  KIV_TRY(require_attached());
  HostCall found = KIV_TRY(find_call(name));
  ResolvedCall call = KIV_TRY(resolve(std::move(found), input));
  const HostCall& tables = call.call;
  const std::vector<HostBatchRange> input_batches =
      KIV_TRY(checked_batch_ranges(tables, tables.input_batch_ends, tables.inputs.size(), "input"));
  const std::vector<HostBatchRange> output_batches = KIV_TRY(
      checked_batch_ranges(tables, tables.output_batch_ends, tables.outputs.size(), "output"));
  std::vector<std::uint8_t> image = KIV_TRY(make_output_image(call.output_length));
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
    const ResolvedCall& call, std::span<const std::uint8_t> input,
    std::span<const HostBatchRange> input_batches, std::span<const HostBatchRange> output_batches) {
  const HostCall& tables = call.call;
  write_command(call);
  log::info(kTarget, "invoking streaming host exchange call", log::field("call", tables.name),
            log::field("command", tables.command), log::field("phases", tables.phases));
  // Even phase 2k moves input batch k while k < I, nothing at k = I, and output batch
  // k - I - 1 while that batch exists; later even phases and all odd ones move nothing.
  const std::size_t input_count = input_batches.size();
  for (std::uint32_t phase = 0; phase < tables.phases; ++phase) {
    KIV_TRY(wait_device());
    if (phase % 2 == 0) {
      const std::size_t k = phase / 2;
      if (k < input_count) {
        const HostBatchRange batch = input_batches[k];
        for (std::size_t position = batch.begin; position < batch.end; ++position) {
          copy_input_slice(arena_.bytes_mut(), call.inputs[position], input);
        }
      } else if (k > input_count && k - input_count - 1 < output_batches.size()) {
        const HostBatchRange batch = output_batches[k - input_count - 1];
        for (std::size_t position = batch.begin; position < batch.end; ++position) {
          capture_output_slice(arena_.bytes(), call.outputs[position], streamed_output_->image);
          ++streamed_output_->captured;
        }
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    KIV_TRY(finish_phase(tables, phase));
  }
  return {};
}

std::expected<void, DriverError> HostSession::require_attached() const {
  if (arena_.attached().size() != protocol_.attach_order.size()) {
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

std::expected<ResolvedCall, DriverError> HostSession::resolve(
    HostCall call, std::span<const std::uint8_t> input) const {
  return resolve_host_call(arena_.pages(), arena_.bytes().size(), protocol_, std::move(call),
                           input.size());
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
