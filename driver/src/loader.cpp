#include "kiv/driver/loader.hpp"

#include <atomic>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kiv/driver/bootloader.hpp"
#include "kiv/driver/buffer_attachment.hpp"
#include "kiv/driver/exchange_blocks.hpp"
#include "kiv/driver/framing.hpp"
#include "kiv/driver/host_buffer.hpp"
#include "kiv/driver/registers.hpp"
#include "kiv/driver/sync_marks.hpp"
#include "kiv/driver/transport_writer.hpp"
#include "kiv/log/log.hpp"
#include "little_endian.hpp"
#include "wait_failure.hpp"

namespace kiv::driver {
namespace {

constexpr std::string_view kTarget = "kiv_driver";

constexpr std::uint32_t kAutoloaderZone = 0x206C;
constexpr std::uint32_t kAutoloaderData = 0x2070;
// Zone values before the first and the second start; the image size in KiB is ORed in.
constexpr std::uint32_t kFirstZone = 0x02000000;
constexpr std::uint32_t kSecondZone = 0x0209C000;
// Start bit (bit 8) and, for the first start, 0x800 in the field from bit 9 on.
constexpr std::uint32_t kStart = 0x100;
constexpr std::uint32_t kFirstStart = 0x00100100;
// The control register is read back after every 32nd data word.
constexpr std::size_t kWordsPerReadBack = 32;

// Register the loader sets to 0x800 before it streams tiles.
constexpr std::uint32_t kStreamConfigRegister = 0x3044;
constexpr std::uint32_t kStreamConfigValue = 0x800;

constexpr std::uint32_t kTransportIndex = 0;
constexpr std::uint32_t kHandOverMark = 1;
constexpr std::size_t kLargestTileCount = 2048;

// Waits until the device has cleared the mark register; a failed wait names `step`
// (wait_failure).
std::expected<void, DriverError> wait_acknowledged(const Device& device, std::string_view step) {
  if (auto waited = device.wait_mark(registers::kHspMark, 0, kMarkTimeout); !waited) {
    return std::unexpected(wait_failure(step, waited.error()));
  }
  return {};
}

// Hands over what the transport holds (mark 1, or the final mark) and waits for the device
// to acknowledge it.
std::expected<void, DriverError> hand_over(const Device& device, std::uint32_t mark,
                                           std::string_view step) {
  if (auto written = device.set_mark(mark); !written) return written;
  return wait_acknowledged(device, step);
}

std::optional<std::uint32_t> lowest_address(const package::TileImage& tile) {
  std::optional<std::uint32_t> lowest;
  for (const package::Segment& segment : tile.segments) {
    if (!lowest || segment.address < *lowest) lowest = segment.address;
  }
  return lowest;
}

}  // namespace

std::expected<Loader, DriverError> Loader::create(const Device& device,
                                                  std::span<const std::uint8_t> bootloader_elf) {
  auto image = read_bootloader_image(bootloader_elf);
  if (!image) return std::unexpected(std::move(image.error()));
  return Loader(device, std::move(*image));
}

std::expected<void, DriverError> Loader::install_bootloader(std::size_t tile_count) const {
  const Device& device = *device_;
  log::debug(kTarget, "installing secondary bootloader", log::field("tile_count", tile_count),
             log::field("bootloader_bytes", bootloader_.size()));

  if (auto done = device.write_config(registers::kAutoloaderControl, 0); !done) return done;
  const std::size_t words = bootloader_.size() / 4;
  for (std::size_t index = 0; index < words; ++index) {
    const std::uint32_t word = load_le32(bootloader_.data() + index * 4);
    if (auto done = device.write_config(kAutoloaderData, word); !done) return done;
    if (index % kWordsPerReadBack == kWordsPerReadBack - 1) {
      if (auto read = device.read_config(registers::kAutoloaderControl); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
  }

  const auto kib = static_cast<std::uint32_t>(bootloader_.size() / kBootloaderGranuleBytes);
  const auto load_pointer = static_cast<std::uint32_t>(words - 1) & 0x3F;
  if (auto done = device.write_config(kAutoloaderZone, kFirstZone | (kib << 10)); !done) {
    return done;
  }
  if (auto done = device.write_config(registers::kAutoloaderControl, load_pointer | kFirstStart);
      !done) {
    return done;
  }
  if (auto done = device.wait_autoloader(kAutoloaderTimeout); !done) return done;

  if (auto done = device.write_config(kAutoloaderZone, kSecondZone | kib); !done) return done;
  const std::uint32_t second_start =
      ((static_cast<std::uint32_t>(tile_count) - 1) << 9) | kStart | load_pointer;
  if (auto done = device.write_config(registers::kAutoloaderControl, second_start); !done) {
    return done;
  }
  return device.wait_autoloader(kAutoloaderTimeout);
}

std::expected<void, DriverError> Loader::load(const package::Application& app,
                                              std::uint32_t final_mark,
                                              const LoadProgress& progress) const {
  const Device& device = *device_;
  if (auto valid = app.validate(); !valid) return std::unexpected(std::move(valid.error()));
  const std::size_t tile_count = app.tiles.size();
  log::info(kTarget, "loading application", log::field("tile_count", tile_count),
            log::field("final_mark", final_mark));
  if (tile_count % kTilesPerBatch != 0 || tile_count - 1 > kLargestTileCount - 1) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }

  if (auto done = install_bootloader(tile_count); !done) return done;
  if (auto done = device.write_config(kStreamConfigRegister, kStreamConfigValue); !done) {
    return done;
  }

  // Released in reverse order on every way out: guard, then attachment, then transport.
  auto transport = HostBuffer::create(kTransportBytes);
  if (!transport) return std::unexpected(std::move(transport.error()));
  const auto attachment = BufferAttachment::create(device, kTransportIndex,
                                                   transport->bytes().data(), transport->size());
  if (!attachment) return std::unexpected(attachment.error());
  const auto guard = ExchangeBufferGuard::create(device);
  if (!guard) return std::unexpected(guard.error());
  if (auto done = guard->restore_primary(); !done) return done;

  TransportWriter writer(transport->bytes_mut());
  std::vector<ImagePiece> pieces;  // working space of one tile, reused for every tile
  for (std::size_t first = 0, batch = 0; first < tile_count; first += kTilesPerBatch, ++batch) {
    writer.begin_batch();
    for (std::size_t slot = 0; slot < kTilesPerBatch; ++slot) {
      const package::TileImage& tile = app.tiles[first + slot];
      const std::uint32_t physical = tile.physical_tile;
      const std::optional<std::uint32_t> base = lowest_address(tile);
      if (base != kImageBaseAddress) {
        const std::string begins = base ? fmt::format("Some({})", *base) : std::string("None");
        return std::unexpected(DriverError::invalid(
            fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", physical,
                        begins, kImageBaseAddress)));
      }
      const std::size_t image_bytes =
          std::max(describe_tile_image(tile, *base, pieces), kMinimumImageBytes);
      const std::size_t frames = frame_count(image_bytes);
      if (frames > kMaximumTileFrames) {
        return std::unexpected(DriverError::invalid(fmt::format(
            "tile {} application image needs {} frames, but the secondary loader accepts at "
            "most {}; image ends beyond 0x{:x}",
            physical, frames, kMaximumTileFrames,
            kImageBaseAddress + kMaximumTileFrames * kFramePayloadBytes)));
      }
      if (auto added = writer.add_tile(physical, pieces, image_bytes); !added) return added;
    }
    const std::size_t transport_bytes = writer.finish_batch();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    log::debug(kTarget, "submitting application tile batch", log::field("batch", batch),
               log::field("first_tile", first), log::field("transport_bytes", transport_bytes));
    if (auto done = hand_over(device, kHandOverMark, fmt::format("bootloader batch {}", batch));
        !done) {
      return done;
    }
    if (progress) progress(first + kTilesPerBatch, tile_count);
  }

  writer.write_sentinel();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto done = wait_acknowledged(device, "before execute sentinel"); !done) return done;
  if (auto done = hand_over(device, kHandOverMark, "execute sentinel"); !done) return done;
  const std::uint32_t mark =
      final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / kTilesPerBatch);
  if (auto done = hand_over(device, mark, "application initial sync"); !done) return done;
  if (auto done = guard->restore_all(); !done) return done;
  log::info(kTarget, "application loaded and initial synchronization completed",
            log::field("tile_count", tile_count));
  return {};
}

}  // namespace kiv::driver
