// The public face of the emulated device: forwards to the parts in device_state.hpp.
#include "kiv/emulator/emulated_device.hpp"

#include <cstdio>
#include <cstdlib>

#include "device_registers.hpp"
#include "device_state.hpp"

namespace kiv::emulator {

namespace {

// Register offsets given by tests must name a register of the window.
void check_register(std::uint32_t offset) {
  // A register is four bytes wide, so the last valid offset is 0x80000 - 4 = 0x7FFFC: 0x7FFFE
  // fails the first test and 0x80000 the second. Adding 4 to the offset instead would wrap to 0
  // for 0xFFFFFFFC and let it through.
  if (offset % 4 != 0 || offset > kWindowSize - 4) {
    std::fprintf(stderr, "kiv emulator: register offset 0x%x is outside the window\n", offset);
    std::abort();
  }
}

}  // namespace

// On return the node is registered and the device thread exists, but that thread sleeps until the
// node is opened or a delayed register write is scheduled.
EmulatedDevice::EmulatedDevice(std::string path, Options options)
    : state_(std::make_unique<State>(std::move(path), options)) {}

// Defaulted here, where State is a complete type, because deleting it through a unique_ptr needs
// its full definition.
EmulatedDevice::~EmulatedDevice() = default;

const std::string& EmulatedDevice::path() const {
  return state_->path;
}

// Without an occurrence the fault applies every time; with one, only to that occurrence of this
// request code.
void EmulatedDevice::fail_request(unsigned long code, int error_number,
                                  std::optional<std::size_t> occurrence) {
  state_->driver.fail_request(code, Fault{error_number, occurrence});
}

void EmulatedDevice::fail_open(int error_number, std::optional<std::size_t> occurrence) {
  state_->driver.fail_open(Fault{error_number, occurrence});
}

void EmulatedDevice::fail_mmap(int error_number, std::optional<std::size_t> occurrence) {
  state_->driver.fail_mmap(Fault{error_number, occurrence});
}

void EmulatedDevice::return_from_request(unsigned long code, int result) {
  state_->driver.return_from_request(code, result);
}

void EmulatedDevice::answer_icu_with(std::uint32_t word0) {
  state_->driver.answer_icu_with(word0);
}

std::uint32_t EmulatedDevice::read_register(std::uint32_t offset) const {
  check_register(offset);
  return state_->window.load(offset);
}

// Stores at once on the caller's thread; the device reacts only when its own thread next polls the
// window.
void EmulatedDevice::write_register(std::uint32_t offset, std::uint32_t value) {
  check_register(offset);
  state_->window.store(offset, value);
}

void EmulatedDevice::write_register_after(std::uint32_t offset, std::uint32_t value,
                                          std::chrono::microseconds delay) {
  // Checked in the caller, since the device thread stores scripted writes without looking at the
  // offset again.
  check_register(offset);
  // The delay counts from this call and is a lower bound: the store happens at the first poll at
  // or after the due time. Scheduling also wakes a device whose node was never opened.
  state_->thread.write_at(std::chrono::steady_clock::now() + delay, offset, value);
}

std::vector<Request> EmulatedDevice::requests() const {
  return state_->driver.requests();
}

std::vector<Attachment> EmulatedDevice::attachments() const {
  return state_->driver.attachments();
}

std::vector<Attachment> EmulatedDevice::attach_history() const {
  return state_->driver.attach_history();
}

std::vector<std::uint32_t> EmulatedDevice::detach_history() const {
  return state_->driver.detach_history();
}

std::vector<std::uint32_t> EmulatedDevice::observed_marks() const {
  // A copy made under the thread's mutex, in the order the polls saw the marks; changes to zero
  // are left out.
  return state_->thread.observed_marks();
}

std::vector<TransportBatch> EmulatedDevice::transport_batches() const {
  return state_->thread.bootloader().transport_batches();
}

std::size_t EmulatedDevice::batches_received() const {
  return state_->thread.bootloader().batches_received();
}

bool EmulatedDevice::application_running() const {
  return state_->thread.bootloader().application_running();
}

std::vector<std::uint8_t> EmulatedDevice::tile_memory(std::uint32_t physical_tile) const {
  return state_->thread.bootloader().tile_memory(physical_tile);
}

std::size_t EmulatedDevice::autoloader_tile_count() const {
  return state_->thread.autoloader().tile_count();
}

std::size_t EmulatedDevice::opens() const {
  return state_->driver.opens();
}

std::vector<std::string> EmulatedDevice::violations() const {
  return state_->violations.list();
}

void EmulatedDevice::observe_holding(std::function<void(bool held)> observer) {
  // Replaces the previous observer and does not report the present state: one installed while the
  // node is held first hears of its release.
  state_->observe_holding(std::move(observer));
}

}  // namespace kiv::emulator
