// A fixture for the device program: loads a tile-0 image through the secondary bootloader,
// then plays the host's side of the host exchange by hand, with plain register writes and
// attach requests on host pages of its own, independently of the driver library.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_unit_fixture.hpp"
#include "kiv/emulator/tile_program.hpp"

namespace kiv::emulator {

// Page-aligned, zero-filled host memory of its own mapping.
class HostPage {
 public:
  explicit HostPage(std::size_t size) : size_(size) {
    void* mapping = mmap(nullptr, std::max<std::size_t>(size, 1), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::runtime_error("no memory for a host page");
    bytes_ = static_cast<std::uint8_t*>(mapping);
  }
  ~HostPage() { munmap(bytes_, std::max<std::size_t>(size_, 1)); }
  HostPage(const HostPage&) = delete;
  HostPage& operator=(const HostPage&) = delete;

  std::span<std::uint8_t> bytes() { return {bytes_, size_}; }

 private:
  std::size_t size_;
  std::uint8_t* bytes_;
};

// A data move of a streaming call: input batch or output batch `batch`.
struct BatchMove {
  bool input;
  std::size_t batch;
};

// Slice positions of each batch of `count` slices: one per slice without ends.
inline std::vector<std::pair<std::size_t, std::size_t>> slice_batches(
    const std::vector<std::uint32_t>& ends, std::size_t count) {
  std::vector<std::pair<std::size_t, std::size_t>> result;
  std::size_t begin = 0;
  if (ends.empty()) {
    for (std::size_t i = 0; i < count; ++i) result.emplace_back(i, i + 1);
  }
  for (const std::uint32_t end : ends) {
    result.emplace_back(begin, end);
    begin = end;
  }
  return result;
}

inline std::size_t image_bytes(const std::vector<ProgramSlice>& slices) {
  std::size_t length = 0;
  for (const ProgramSlice& slice : slices) {
    length = std::max<std::size_t>(length, slice.file_offset + slice.size);
  }
  return length;
}

// The host's schedule of a streaming call: phase 2k moves input batch k while k < I, phase
// 2(I + j + 1) captures output batch j.
inline std::vector<std::vector<BatchMove>> streaming_schedule(const ProgramCall& call) {
  const std::size_t inputs = slice_batches(call.input_batch_ends, call.inputs.size()).size();
  const std::size_t outputs = slice_batches(call.output_batch_ends, call.outputs.size()).size();
  std::vector<std::vector<BatchMove>> schedule(call.phases);
  for (std::size_t k = 0; k < inputs && 2 * k < call.phases; ++k) {
    schedule[2 * k].push_back({true, k});
  }
  for (std::size_t j = 0; j < outputs && 2 * (inputs + j + 1) < call.phases; ++j) {
    schedule[2 * (inputs + j + 1)].push_back({false, j});
  }
  return schedule;
}

class DeviceProgramTest : public DeviceUnitTest {
 protected:
  static constexpr auto kPatience = std::chrono::seconds(5);
  // Long enough for the device to have answered, were it going to.
  static constexpr auto kShortPatience = std::chrono::milliseconds(30);

  explicit DeviceProgramTest(Options options = {}) : DeviceUnitTest(options) {}

  // Loads 64 tiles, tile 0's memory image beginning with `tile_zero`, ends the load with the
  // final mark, and detaches the transport the way the loader does.
  void load_image(std::vector<std::uint8_t> tile_zero, std::uint32_t tile_zero_number = 0) {
    tile_zero.resize(std::max<std::size_t>(1, (tile_zero.size() + 991) / 992) * 992);
    std::vector<testing::TileLoad> tiles{{tile_zero_number, std::move(tile_zero)}};
    for (std::uint32_t physical = 1; physical < 64; ++physical) {
      tiles.push_back({physical, testing::tile_image(physical, 1)});
    }
    install(64);
    prepare_streaming();
    write_batch(transport, tiles);
    ASSERT_TRUE(hand_over(1));
    send_sentinel();
    ASSERT_TRUE(hand_over(1));
    ASSERT_TRUE(hand_over(7));  // the final mark
    ASSERT_EQ(node.request(kDetachBuffer, std::uint64_t{0}), 0);
  }

  // Loads `loaded` (the device's tables) and makes the host pages of `program_` (the host's
  // tables, the same unless a test changes them).
  void load(const TileProgram& loaded) {
    program_ = loaded;
    load_image(encode_tile_program(loaded));
    for (const ProgramPage& page : loaded.pages) pages_.try_emplace(page.index, page.size);
  }

  std::span<std::uint8_t> page(std::uint32_t index) { return pages_.at(index).bytes(); }

  // Waits until the low half of 0x3030 reads 0; false when `patience` passes first.
  bool device_idle(std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while ((node.read(kHostSyncRegister) & 0xFFFF) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20us);
    }
    return true;
  }

  void acknowledge() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    node.write(kHostSyncRegister, 1);
  }

  // One handshake phase: wait for 0, write 1, wait for 0. Whether the device answered.
  bool phase(std::chrono::milliseconds patience = kPatience) {
    if (!device_idle(patience)) return false;
    acknowledge();
    return device_idle(patience);
  }

  bool attach(std::uint32_t index, std::uint32_t size) {
    AttachBufferRecord record{index, size, reinterpret_cast<std::uint64_t>(page(index).data())};
    return node.request(kAttachBuffer, &record) == 0;
  }

  // The host's start-up: 0x3044 set, mark 1, a wait for 0x3030 to read 0, every buffer
  // detached, `attached` attached in order with 0x3044 set to `config` before each, the
  // acknowledgement and a wait for 0x3030 to read 0 again. Whether the device answered.
  bool start(const std::vector<ProgramPage>& attached, std::uint32_t config = 0x800,
             std::chrono::milliseconds patience = kPatience) {
    node.write(kStreamingConfig, 0x800);
    node.write(kMarkRegister, 1);
    if (!device_idle(patience)) return false;
    EXPECT_EQ(node.request(kDetachAllBuffers, std::uint64_t{0}), 0);
    for (const ProgramPage& page : attached) {
      node.write(kStreamingConfig, config);
      EXPECT_TRUE(attach(page.index, page.size)) << "page " << page.index;
    }
    return phase(patience);
  }
  bool start() { return start(program_.pages); }

  // Copies `input` into the pages at the call's input slices (of `slices`, all by default).
  void place_input(const ProgramCall& call, std::span<const std::uint8_t> input,
                   std::pair<std::size_t, std::size_t> slices = {0, SIZE_MAX}) {
    for (std::size_t k = slices.first; k < std::min(slices.second, call.inputs.size()); ++k) {
      const ProgramSlice& slice = call.inputs[k];
      std::memcpy(page(slice.page).data() + slice.page_offset, input.data() + slice.file_offset,
                  slice.size);
    }
  }

  void capture_output(const ProgramCall& call, std::vector<std::uint8_t>& output,
                      std::pair<std::size_t, std::size_t> slices = {0, SIZE_MAX}) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (std::size_t k = slices.first; k < std::min(slices.second, call.outputs.size()); ++k) {
      const ProgramSlice& slice = call.outputs[k];
      std::memcpy(output.data() + slice.file_offset, page(slice.page).data() + slice.page_offset,
                  slice.size);
    }
  }

  void write_command(std::uint32_t command) {
    std::memcpy(page(program_.command_page).data() + program_.command_offset, &command, 4);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  // The pages before an ordinary call: input placed, outputs poisoned (unless told not to),
  // command written.
  void prepare(const ProgramCall& call, std::span<const std::uint8_t> input, bool poison = true) {
    place_input(call, input);
    for (const ProgramSlice& slice : call.outputs) {
      if (poison) std::memset(page(slice.page).data() + slice.page_offset, 0xA5, slice.size);
    }
    write_command(call.command);
  }

  // An ordinary call with the host's tables `call`: input placed, outputs poisoned (unless
  // told not to), command written, every phase run, output read. Nothing when a phase was
  // not answered.
  std::optional<std::vector<std::uint8_t>> invoke(const ProgramCall& call,
                                                  std::span<const std::uint8_t> input,
                                                  bool poison = true,
                                                  std::chrono::milliseconds patience = kPatience) {
    prepare(call, input, poison);
    for (std::uint32_t p = 0; p < call.phases; ++p) {
      if (!phase(patience)) return std::nullopt;
    }
    std::vector<std::uint8_t> output(image_bytes(call.outputs));
    capture_output(call, output);
    return output;
  }

  // A streaming call run to `schedule` (streaming_schedule(call) unless a test moves a
  // batch); the output slices no phase captured are captured after the last.
  std::optional<std::vector<std::uint8_t>> stream(
      const ProgramCall& call, std::span<const std::uint8_t> input,
      const std::vector<std::vector<BatchMove>>& schedule) {
    const auto inputs = slice_batches(call.input_batch_ends, call.inputs.size());
    const auto outputs = slice_batches(call.output_batch_ends, call.outputs.size());
    std::vector<std::uint8_t> output(image_bytes(call.outputs));
    std::vector<bool> captured(call.outputs.size());
    write_command(call.command);
    for (std::uint32_t p = 0; p < call.phases; ++p) {
      if (!device_idle()) return std::nullopt;
      for (const BatchMove& move : schedule[p]) {
        if (move.input) {
          place_input(call, input, inputs[move.batch]);
        } else {
          capture_output(call, output, outputs[move.batch]);
          for (std::size_t k = outputs[move.batch].first; k < outputs[move.batch].second; ++k) {
            captured[k] = true;
          }
        }
      }
      acknowledge();
      if (!device_idle()) return std::nullopt;
    }
    for (std::size_t k = 0; k < call.outputs.size(); ++k) {
      if (!captured[k]) capture_output(call, output, {k, k + 1});
    }
    return output;
  }
  std::optional<std::vector<std::uint8_t>> stream(const ProgramCall& call,
                                                  std::span<const std::uint8_t> input) {
    return stream(call, input, streaming_schedule(call));
  }

  // The pages detached, and nothing the device objected to.
  void expect_clean() {
    EXPECT_EQ(node.request(kDetachAllBuffers, std::uint64_t{0}), 0);
    EXPECT_TRUE(device.attachments().empty());
    const std::vector<std::string> violations = device.violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
  }

  // Waits (bounded) until the device recorded `count` violations, and returns them.
  std::vector<std::string> violations_after(std::size_t count) {
    eventually([&] { return device.violations().size() >= count; });
    return device.violations();
  }

  TileProgram program_;
  std::map<std::uint32_t, HostPage> pages_;
};

}  // namespace kiv::emulator
