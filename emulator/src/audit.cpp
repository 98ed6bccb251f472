// The audit: what a program left behind on the emulated device and what it did wrong.
#include <algorithm>

#include <fmt/format.h>

#include "device_state.hpp"
#include "kiv/emulator/emulated_device.hpp"

namespace kiv::emulator {

// Sorts the buffers the driver released at close into two lists by index: those held by a call the
// device stalled, and the rest. The host could not have detached the first kind without a
// violation, so they are kept apart from what it left behind.
Audit EmulatedDevice::audit() const {
  Audit audit;
  audit.open_descriptors = state_->driver.open_descriptors();
  audit.mapped_windows = state_->window.count_host_mappings();
  audit.attached_buffers = state_->driver.attachments();
  const std::vector<std::uint32_t> stalled = state_->thread.program().released_under_stalled_call();
  for (const Attachment& buffer : state_->driver.released_buffers()) {
    (std::ranges::find(stalled, buffer.index) != stalled.end() ? audit.released_under_stalled_call
                                                               : audit.released_buffers)
        .push_back(buffer);
  }
  audit.violations = state_->violations.list();
  // A call still in flight is left behind as much as an attached buffer is.
  if (auto left = state_->thread.program().call_left_in_flight()) {
    // Goes into this audit only, not into the violation log. The call may still finish, and a
    // later audit then no longer lists it.
    audit.violations.push_back(std::move(*left));
  }
  return audit;
}

// Every entry is written as a line with its own newline, the notes included.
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
  text += notes();
  // Drops the last newline. It needs a non-empty text, so whatever clean() does not accept must
  // have put at least one line above.
  text.pop_back();
  return text;
}

std::string Audit::notes() const {
  std::string text;
  for (const Attachment& buffer : released_under_stalled_call) {
    text += fmt::format(
        "buffer of a call the device stalled, released at close: index {}, address 0x{:x}, {} "
        "bytes\n",
        buffer.index, buffer.address, buffer.size);
  }
  return text;
}

}  // namespace kiv::emulator
