// The audit: what a program left behind on the emulated device and what it did wrong.
#include <fmt/format.h>

#include "device_state.hpp"
#include "kiv/emulator/emulated_device.hpp"

namespace kiv::emulator {

Audit EmulatedDevice::audit() const {
  Audit audit;
  audit.open_descriptors = state_->driver.open_descriptors();
  audit.mapped_windows = state_->window.count_host_mappings();
  audit.attached_buffers = state_->driver.attachments();
  audit.released_buffers = state_->driver.released_buffers();
  audit.violations = state_->violations.list();
  // A call still in flight is left behind as much as an attached buffer is.
  if (auto left = state_->thread.program().call_left_in_flight()) {
    audit.violations.push_back(std::move(*left));
  }
  return audit;
}

std::string Audit::describe() const {
  if (clean()) return "clean";
  std::string text;
  if (open_descriptors != 0) text += fmt::format("open descriptors: {}\n", open_descriptors);
  if (mapped_windows != 0) text += fmt::format("mapped windows: {}\n", mapped_windows);
  for (const Attachment& buffer : attached_buffers) {
    text += fmt::format("attached buffer: index {}, address 0x{:x}, {} bytes\n", buffer.index,
                        buffer.address, buffer.size);
  }
  for (const Attachment& buffer : released_buffers) {
    text += fmt::format("buffer released at close: index {}, address 0x{:x}, {} bytes\n",
                        buffer.index, buffer.address, buffer.size);
  }
  for (const std::string& violation : violations) text += fmt::format("violation: {}\n", violation);
  text.pop_back();
  return text;
}

}  // namespace kiv::emulator
