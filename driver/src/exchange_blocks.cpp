/*
 * Parks the exchange-block windows on creation and writes their operational values back on
 * release. The guard owns the duty to restore, not the device: a non-null device_ marks the one
 * guard that still has that duty, and moving hands it on. An explicit restore does not end the
 * duty, so the destructor writes the same values once more.
 */
#include "exchange_blocks.hpp"

#include <utility>

#include "kiv/base/try.hpp"
#include "registers.hpp"

namespace kiv::driver {

std::expected<ExchangeBufferGuard, DriverError> ExchangeBufferGuard::create(const Device& device) {
  const std::uint32_t saved_ccsr = KIV_TRY(device.read_config(registers::kCcsr));
  std::array<std::uint32_t, xb::kInstances> operational{};
  for (std::uint32_t instance = 0; instance < xb::kInstances; ++instance) {
    // Windows 0 to 7 get request id 0 and windows 8 to 15 get 1; the value is computed, not read
    // from the device.
    operational[instance] = xb::control(instance / 8);
    KIV_TRY(device.write_config(xb::address(instance), xb::control(xb::kParkedRequestId)));
  }
  KIV_TRY(device.write_config(registers::kCcsr, saved_ccsr & ~registers::kCcsrParkedBits));
  KIV_TRY(device.read_config(registers::kCcsr));
  return ExchangeBufferGuard(device, operational, saved_ccsr);
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard& ExchangeBufferGuard::operator=(ExchangeBufferGuard&& other) noexcept {
  if (this != &other) {
    // The guard being overwritten settles its own device first, otherwise those windows would stay
    // parked.
    if (device_ != nullptr) (void)restore_all();
    device_ = std::exchange(other.device_, nullptr);
    operational_ = other.operational_;
    saved_ccsr_ = other.saved_ccsr_;
  }
  return *this;
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) (void)restore_all();
}

std::expected<void, DriverError> ExchangeBufferGuard::restore_windows(std::uint32_t count) const {
  for (std::uint32_t instance = 0; instance < count; ++instance) {
    KIV_TRY(device_->write_config(xb::address(instance), operational_[instance]));
  }
  return {};
}

std::expected<void, DriverError> ExchangeBufferGuard::restore_primary() const {
  return restore_windows(8);
}

std::expected<void, DriverError> ExchangeBufferGuard::restore_all() const {
  // CCSR follows only once every window has been written; a failing window write returns before
  // it.
  KIV_TRY(restore_windows(xb::kInstances));
  KIV_TRY(device_->write_config(registers::kCcsr, saved_ccsr_));
  KIV_TRY(device_->read_config(registers::kCcsr));
  return {};
}

}  // namespace kiv::driver
