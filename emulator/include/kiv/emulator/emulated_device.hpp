// An emulated KIV device: the kernel driver behind a device node and the accelerator behind
// its register window, for tests and demonstrations on machines without the hardware.
//
// Creating an EmulatedDevice registers its node path in the process-wide interception table:
// from then on open()/openat() of that path, and ioctl(), mmap(), dup() and close() of the
// descriptors handed out for it, are answered by the emulator. The descriptor is a memfd of
// 0x80000 bytes, so the register window is mapped by the real mmap(). A device thread watches
// the window and reacts the way the hardware does (autoloader, HSP marks, secondary
// bootloader), reading host memory with process_vm_readv like a device doing DMA.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Exported from the emulator's shared libraries, which hide everything else.
#pragma GCC visibility push(default)

namespace kiv::emulator {

// A phase of a call of a device program session: calls count from 0 in each session, phases
// from 0 in each call.
struct PhaseStall {
  std::size_t call;
  std::uint32_t phase;
};

struct Options {
  // How long the autoloader stays busy after each start; nullopt: it never finishes.
  std::optional<std::chrono::microseconds> autoloader_delay = std::chrono::microseconds(200);
  // Secondary bootloader: acknowledge each batch at once without reading the transport.
  bool acknowledge_without_reading = false;
  // Secondary bootloader: never acknowledge batch N (counting from 0).
  std::optional<std::size_t> stall_after_batch;
  // Secondary bootloader: never acknowledge the execute sentinel / the final mark.
  bool stall_at_sentinel = false;
  bool stall_at_final_mark = false;
  // Device program: never clear 0x3030 at this phase.
  std::optional<PhaseStall> stall_at_phase;
  // Device program: answer every acknowledgement on 0x3030 this late.
  std::chrono::microseconds answer_delay{0};
  // Device program: call N of a session (from 0) writes none of its output.
  std::optional<std::size_t> skip_output_of_call;
  // Device program: none runs, whatever tile 0 holds.
  bool no_program = false;
  // Device thread: while the program expects the host (a session starting, a call in flight),
  // look at the window continuously instead of every 20 us, so that a spinning host sees its
  // answers in microseconds. Costs a core for as long.
  bool spin = false;
};

// An injected failure: the error number, and the occurrence that fails (counting from 1 over
// the device's life), or every one.
struct Fault {
  int error_number;
  std::optional<std::size_t> occurrence;
  friend bool operator==(const Fault&, const Fault&) = default;
};

// One kernel-driver request as the emulated driver saw it.
struct Request {
  unsigned long code;
  std::uint64_t argument;  // the value, or the pointer as an integer
  int result;              // 0, or -1 with errno set to `error_number`
  int error_number;
};

// A host buffer attachment recorded by the emulated driver.
struct Attachment {
  std::uint32_t index;
  std::uint64_t address;
  std::uint32_t size;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// A batch the secondary bootloader read from the transport: its length (directory and frames)
// and the FNV-1a (64 bits) of those bytes.
struct TransportBatch {
  std::size_t length;
  std::uint64_t fnv1a64;
  friend bool operator==(const TransportBatch&, const TransportBatch&) = default;
};

// What was left behind after the program let the device go, and what it did wrong.
struct Audit {
  std::size_t open_descriptors = 0;
  std::size_t mapped_windows = 0;
  std::vector<Attachment> attached_buffers;
  // Buffers still attached when the last descriptor they were attached through was closed:
  // the driver detached them, as a kernel driver does when a process lets go of its node.
  std::vector<Attachment> released_buffers;
  // Pages of a call the device stalled, released when the node was closed: the host rightly
  // left them to the device, and the kernel driver let go of them. Not counted against it.
  std::vector<Attachment> released_under_stalled_call;
  std::vector<std::string> violations;

  bool clean() const {
    return open_descriptors == 0 && mapped_windows == 0 && attached_buffers.empty() &&
           released_buffers.empty() && violations.empty();
  }
  // A readable multi-line summary, "clean" when there is nothing to report.
  std::string describe() const;
  // Lines about what is not counted (released_under_stalled_call), empty when there is none.
  std::string notes() const;
};

class EmulatedDevice {
 public:
  // Registers the node `path` and starts the device thread.
  explicit EmulatedDevice(std::string path, Options options = {});
  // Stops the device thread and unregisters the node. Descriptors still open stay valid
  // memfds but are no longer answered by the emulated driver.
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  const std::string& path() const;

  // Kernel-driver faults: request `code`, an open of the node or a mapping of its window fails
  // with `error_number`: from now on, or only at its `occurrence`-th time (from 1).
  void fail_request(unsigned long code, int error_number,
                    std::optional<std::size_t> occurrence = std::nullopt);
  void fail_open(int error_number, std::optional<std::size_t> occurrence = std::nullopt);
  void fail_mmap(int error_number, std::optional<std::size_t> occurrence = std::nullopt);
  // Kernel-driver fault: the request returns `result` (for example a positive value).
  void return_from_request(unsigned long code, int result);
  // The ICU answers the reset message with this word 0 instead of echoing the header.
  void answer_icu_with(std::uint32_t word0);

  // Register window, seen from the device side.
  std::uint32_t read_register(std::uint32_t offset) const;
  void write_register(std::uint32_t offset, std::uint32_t value);
  // Writes `value` to the register `delay` from now, on the device thread.
  void write_register_after(std::uint32_t offset, std::uint32_t value,
                            std::chrono::microseconds delay);

  // Kernel-driver records.
  std::vector<Request> requests() const;
  std::vector<Attachment> attachments() const;        // currently attached, by index
  std::vector<Attachment> attach_history() const;     // every successful attach, in order
  std::vector<std::uint32_t> detach_history() const;  // every detach request's index

  // Device-side observations.
  std::vector<std::uint32_t> observed_marks() const;  // marks seen on 0x302C, in order
  std::size_t batches_received() const;
  std::vector<TransportBatch> transport_batches() const;  // of the last load, in order
  bool application_running() const;
  // Tile memory rebuilt by the secondary bootloader from address 0x4C010 on: the payloads of
  // the tile's frames, so a whole number of 992-byte payloads (empty for an unknown tile).
  std::vector<std::uint8_t> tile_memory(std::uint32_t physical_tile) const;
  std::size_t autoloader_tile_count() const;  // tile count of the last second start
  std::size_t opens() const;                  // how often the node was opened

  std::vector<std::string> violations() const;
  Audit audit() const;

  // Calls `observer` when the process comes to hold the node (its first descriptor opens,
  // true) and when it lets go of it (its last descriptor closes, false). Called with the
  // interception table locked: the observer must not open, close, map or duplicate files.
  void observe_holding(std::function<void(bool held)> observer);

 private:
  // Hidden, unlike the class it is nested in: not part of the exported interface.
  class [[gnu::visibility("hidden")]] State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv::emulator
#pragma GCC visibility pop
