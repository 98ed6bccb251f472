// The secondary bootloader the autoloader installs on every tile, seen from the host: it
// answers HSP marks on register 0x302C. While streaming, each mark 1 hands over a batch of 64
// framed tiles in the transport (buffer 0), or the all-0xFF execute sentinel; after the
// sentinel it awaits the final mark, which starts the application. It answers a mark by
// clearing the register, and records the tile memory it rebuilt from the frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel_driver.hpp"
#include "kiv/emulator/emulated_device.hpp"
#include "register_window.hpp"
#include "violation_log.hpp"
#include "watched_register.hpp"

namespace kiv::emulator {

class SecondaryBootloader {
 public:
  SecondaryBootloader(RegisterWindow& window, WatchedRegister& marks, const KernelDriver& driver,
                      ViolationLog& violations, const Options& options)
      : window_(window),
        marks_(marks),
        driver_(driver),
        violations_(violations),
        options_(options) {}

  // The autoloader put the bootloader on `tiles` tiles: a new load begins.
  void install(std::size_t tiles);
  // Whether marks on 0x302C are the bootloader's to answer: from installation to the final
  // mark.
  bool awaits_marks() const;
  // The host wrote `mark` (not 0) to the mark register.
  void on_mark(std::uint32_t mark);

  std::size_t batches_received() const;
  std::vector<TransportBatch> transport_batches() const;
  bool application_running() const;
  std::vector<std::uint8_t> tile_memory(std::uint32_t physical_tile) const;

 private:
  enum class Phase { not_installed, streaming, awaiting_final_mark, running };

  Phase phase() const;
  void on_batch_or_sentinel();
  bool read_transport(const Attachment& transport, std::size_t bytes, const std::string& when);
  void read_and_check_batch(const Attachment& transport, std::size_t batch,
                            const std::string& when);
  std::optional<std::size_t> find_in_transport(const Attachment& transport, std::size_t begin,
                                               std::size_t end, std::uint8_t fill,
                                               const std::string& when);
  void acknowledge() { marks_.answer(0); }

  RegisterWindow& window_;
  WatchedRegister& marks_;
  const KernelDriver& driver_;
  ViolationLog& violations_;
  const Options& options_;

  mutable std::mutex mutex_;  // guards what tests read while the device thread runs
  Phase phase_ = Phase::not_installed;
  std::size_t tiles_ = 0;
  std::size_t batches_ = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> tile_memory_;
  std::vector<TransportBatch> transport_batches_;

  // Device-thread state.
  std::vector<std::uint8_t> transport_;  // directory and frames of the batch being read
  std::vector<std::uint8_t> piece_;      // a piece of the transport being checked
  std::size_t high_water_ = 0;           // furthest transport byte a batch of this load reached
};

}  // namespace kiv::emulator
