#include "kiv/driver/exchange_blocks.hpp"

#include <utility>

#include "kiv/driver/registers.hpp"

namespace kiv::driver {
std::expected<ExchangeBufferGuard, DriverError> ExchangeBufferGuard::create(const Device& device) {
  auto saved_ccsr = device.read_config(registers::kCcsr);
  if (!saved_ccsr) return std::unexpected(std::move(saved_ccsr.error()));
  std::array<std::uint32_t, xb::kInstances> operational{};
  for (std::uint32_t instance = 0; instance < xb::kInstances; ++instance) {
    operational[instance] = xb::control(instance / 8);
    if (auto parked = device.write_config(xb::address(instance), xb::control(xb::kParkedRequestId));
        !parked) {
      return std::unexpected(std::move(parked.error()));
    }
  }
  if (auto written =
          device.write_config(registers::kCcsr, *saved_ccsr & ~registers::kCcsrParkedBits);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto read = device.read_config(registers::kCcsr); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return ExchangeBufferGuard(device, operational, *saved_ccsr);
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard& ExchangeBufferGuard::operator=(ExchangeBufferGuard&& other) noexcept {
  if (this != &other) {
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
    if (auto written = device_->write_config(xb::address(instance), operational_[instance]);
        !written) {
      return written;
    }
  }
  return {};
}

std::expected<void, DriverError> ExchangeBufferGuard::restore_primary() const {
  return restore_windows(8);
}

std::expected<void, DriverError> ExchangeBufferGuard::restore_all() const {
  if (auto restored = restore_windows(xb::kInstances); !restored) return restored;
  if (auto written = device_->write_config(registers::kCcsr, saved_ccsr_); !written) {
    return written;
  }
  if (auto read = device_->read_config(registers::kCcsr); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return {};
}

}  // namespace kiv::driver
