// The steps of a host session that its public operations are made of, for the tests that
// check them one by one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host_session_state.hpp"
#include "kiv/driver/host_session.hpp"
#include "resolved_call.hpp"

namespace kiv::driver {

// Hidden as the state it reaches: the tests that use it are compiled with default visibility.
class KIV_HIDDEN HostSessionSteps {
 public:
  explicit HostSessionSteps(HostSession& session) : session_(session.state_.get()) {}

  [[nodiscard]] std::expected<void, DriverError> attach() { return session_->attach(); }
  void delay_host_write() { session_->delay_host_write(); }
  void set_write_jitter(HostWriteJitter jitter) { session_->set_write_jitter(std::move(jitter)); }
  [[nodiscard]] std::expected<ResolvedCall, DriverError> resolve(
      package::HostCall call, std::span<const std::uint8_t> input) const {
    return session_->resolve(std::move(call), input);
  }
  [[nodiscard]] std::expected<ResolvedCall, DriverError> invoke_streaming_deferred(
      std::string_view name, std::span<const std::uint8_t> input) {
    return session_->invoke_streaming_deferred(name, input);
  }
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> collect(
      const ResolvedCall& call) {
    return session_->collect(call);
  }

  const HostPageMap& pages() const { return session_->arena_.pages(); }
  std::span<const std::uint8_t> arena() const { return session_->arena_.bytes(); }
  std::span<std::uint8_t> arena_mut() { return session_->arena_.bytes_mut(); }
  const std::vector<std::uint32_t>& attached_pages() const { return session_->arena_.attached(); }
  const std::optional<HostSession::State::StreamedOutput>& streamed_output() const {
    return session_->streamed_output_;
  }

 private:
  HostSession::State* session_;
};

}  // namespace kiv::driver
