// Plays the device program's side of the host-exchange handshake from a test, through the
// emulated device's register window and the attached host pages: every time the host writes 1
// to HSP register 0x3030, the responder records what the device can see, runs the test's
// answer (which may write the pages) and clears the register. Acknowledgement 0 is the one
// of the start-up handshake; after it, acknowledgement n + 1 ends the n-th phase the host ran.
//
// The pages are read and written with process_vm_readv/process_vm_writev, the way the
// emulated device reaches host memory, so nothing here races with the host in the view of
// ThreadSanitizer. The answer runs on the responder thread and should touch nothing but the
// pages; what a test checks afterwards comes from acknowledgements().
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kiv/emulator/emulated_device.hpp"
#include "registers.hpp"

namespace kiv::testing {

// The attached host pages as the device reaches them.
class DevicePages {
 public:
  explicit DevicePages(std::vector<emulator::Attachment> attachments)
      : attachments_(std::move(attachments)) {}

  // The whole page attached under `index` (empty when none is).
  std::vector<std::uint8_t> read(std::uint32_t index) const {
    const emulator::Attachment* page = find(index);
    if (page == nullptr) return {};
    std::vector<std::uint8_t> bytes(page->size);
    transfer(*page, 0, bytes.data(), bytes.size(), process_vm_readv);
    return bytes;
  }

  // Writes `bytes` at `offset` into the page attached under `index`.
  void write(std::uint32_t index, std::size_t offset, std::span<const std::uint8_t> bytes) const {
    const emulator::Attachment* page = find(index);
    if (page == nullptr || offset > page->size || bytes.size() > page->size - offset) std::abort();
    transfer(*page, offset, const_cast<std::uint8_t*>(bytes.data()), bytes.size(),
             process_vm_writev);
  }

  const std::vector<emulator::Attachment>& attachments() const { return attachments_; }

 private:
  const emulator::Attachment* find(std::uint32_t index) const {
    for (const emulator::Attachment& page : attachments_) {
      if (page.index == index) return &page;
    }
    return nullptr;
  }

  template <typename Transfer>
  static void transfer(const emulator::Attachment& page, std::size_t offset, std::uint8_t* local,
                       std::size_t size, Transfer call) {
    for (std::size_t done = 0; done < size;) {
      iovec near{local + done, size - done};
      iovec far{reinterpret_cast<void*>(page.address + offset + done), size - done};
      const ssize_t moved = call(::getpid(), &near, 1, &far, 1, 0);
      if (moved <= 0) std::abort();  // an attached page the device cannot reach
      done += static_cast<std::size_t>(moved);
    }
  }

  std::vector<emulator::Attachment> attachments_;
};

// What the device saw when the host wrote 1 to 0x3030.
struct Acknowledgement {
  std::vector<emulator::Attachment> attachments;
  std::uint32_t streaming_config = 0;                        // register 0x3044
  std::map<std::uint32_t, std::vector<std::uint8_t>> pages;  // every attached page, by index
};

// The test's part in the device program: runs at every acknowledgement the responder
// answers, before it clears 0x3030, and may write the pages.
using ResponderAnswer = std::function<void(std::size_t acknowledgement, const DevicePages& pages)>;

struct ResponderOptions {
  ResponderAnswer answer = {};
  // Never clear 0x3030 from this acknowledgement on.
  std::optional<std::size_t> stall_at = std::nullopt;
  // Keep an Acknowledgement of each; off for benchmarks.
  bool record = true;
};

class DeviceResponder {
 public:
  explicit DeviceResponder(emulator::EmulatedDevice& device, ResponderOptions options = {})
      : device_(device),
        options_(std::move(options)),
        thread_([this](std::stop_token stop) { run(stop); }) {}

  std::vector<Acknowledgement> acknowledgements() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void run(std::stop_token stop) {
    // Polls well inside the host's 100 us, without spinning a core of a small machine.
    constexpr auto kPoll = std::chrono::microseconds(10);
    while (!stop.stop_requested()) {
      if ((device_.read_register(driver::registers::kHostSyncRegister) & 0xFFFF) != 1) {
        std::this_thread::sleep_for(kPoll);
        continue;
      }
      const DevicePages pages(device_.attachments());
      std::size_t number;
      {
        std::lock_guard lock(mutex_);
        number = count_++;
      }
      if (options_.record) record(pages);
      if (options_.stall_at && number >= *options_.stall_at) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(kPoll);
        return;
      }
      if (options_.answer) options_.answer(number, pages);
      device_.write_register(driver::registers::kHostSyncRegister, 0);
    }
  }

  void record(const DevicePages& pages) {
    Acknowledgement seen{
        pages.attachments(), device_.read_register(driver::registers::kStreamingConfig), {}};
    for (const emulator::Attachment& page : pages.attachments()) {
      seen.pages.emplace(page.index, pages.read(page.index));
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  emulator::EmulatedDevice& device_;
  const ResponderOptions options_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::vector<Acknowledgement> seen_;
  std::jthread thread_;  // last: stopped and joined before the members above go
};

}  // namespace kiv::testing
