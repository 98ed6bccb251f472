/*
 * Brings an application onto the device's tiles in two stages. The bootloader image, taken from an
 * ELF when the loader is created, first goes in word by word through the autoloader registers. The
 * application's tiles are then framed in batches into one host buffer attached to the device. The
 * mark register paces this: the host sets a nonzero mark when the buffer is ready and touches the
 * buffer again only after the device has cleared it. A sentinel and a final mark end the load,
 * after which the exchange windows are restored.
 */
#include "kiv/driver/loader.hpp"

#include <atomic>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "buffer_attachment.hpp"
#include "exchange_blocks.hpp"
#include "framing.hpp"
#include "host_buffer.hpp"
#include "kiv/base/try.hpp"
#include "kiv/driver/bootloader.hpp"
#include "kiv/log/log.hpp"
#include "kiv/package/device_facts.hpp"
#include "little_endian.hpp"
#include "registers.hpp"
#include "sync_marks.hpp"
#include "transport_writer.hpp"
#include "wait_failure.hpp"

namespace kiv::driver {
namespace {

constexpr std::string_view kTarget = "kiv_driver";
// Application::tile_image's target: the load emits that event for every tile it frames.
constexpr std::string_view kTileImageTarget = "kiv_package";

// The control register is read back after every 32nd data word.
constexpr std::size_t kWordsPerReadBack = 32;

constexpr std::uint32_t kTransportIndex = 0;
// Must not be zero: a cleared register is the acknowledgement, so a zero mark would look
// acknowledged at once.
constexpr std::uint32_t kHandOverMark = 1;

// Waits until the device has cleared the mark register; a failed wait names `step`
// (wait_failure).
[[nodiscard]] std::expected<void, DriverError> wait_acknowledged(const Device& device,
                                                                 std::string_view step) {
  if (auto waited = device.wait_mark(registers::kMarkRegister, 0, kMarkTimeout); !waited) {
    return std::unexpected(wait_failure(step, waited.error()));
  }
  return {};
}

// Hands over what the transport holds (mark 1, or the final mark) and waits for the device
// to acknowledge it.
[[nodiscard]] std::expected<void, DriverError> hand_over(const Device& device, std::uint32_t mark,
                                                         std::string_view step) {
  KIV_TRY(device.set_mark(mark));
  return wait_acknowledged(device, step);
}

// Writes `image` word by word to the autoloader's data register, reading the control
// register back after every 32nd word.
[[nodiscard]] std::expected<void, DriverError> upload_words(const Device& device,
                                                            std::span<const std::uint8_t> image) {
  // Counts whole words only; a tail shorter than four bytes would not be sent.
  const std::size_t words = image.size() / 4;
  for (std::size_t index = 0; index < words; ++index) {
    KIV_TRY(device.write_config(registers::kAutoloaderData, load_le32(image.data() + index * 4)));
    // True at index 31, 63 and so on, so 40 words cause one read-back. The value read is dropped;
    // only a failed read matters.
    if (index % kWordsPerReadBack == kWordsPerReadBack - 1) {
      KIV_TRY(device.read_config(registers::kAutoloaderControl));
    }
  }
  return {};
}

// Looks at every segment because their order is not assumed. A tile without segments gives no
// address, which load rejects.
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
  return Loader(device, KIV_TRY(read_bootloader_image(bootloader_elf)));
}

// Uploads the image once, then starts the autoloader twice with different zones and counts. The
// tile count must be at least 1, since the second start encodes it minus one; load checks this
// before calling.
std::expected<void, DriverError> Loader::install_bootloader(std::size_t tile_count) const {
  const Device& device = *device_;
  log::debug(kTarget, "installing secondary bootloader", log::field("tile_count", tile_count),
             log::field("bootloader_bytes", bootloader_.size()));

  device.trace_operation("install bootloader");
  KIV_TRY(device.write_config(registers::kAutoloaderControl, 0));
  const std::size_t words = bootloader_.size() / 4;
  RegisterTrace* trace = device.register_trace();
  if (trace != nullptr) trace->begin_bulk_write(registers::kAutoloaderData, bootloader_);
  // The result is kept instead of returned at once, so that the bulk write is also ended after a
  // failed upload. Otherwise a trace at bulk detail would go on leaving out writes to the data
  // register.
  const auto uploaded = upload_words(device, bootloader_);
  if (trace != nullptr) trace->end_bulk_write();
  KIV_TRY(uploaded);

  const auto kib = static_cast<std::uint32_t>(bootloader_.size() / kBootloaderGranuleBytes);
  // Only the low six bits of the last word's index fit the field: 2048 words give index 2047
  // (0x7FF) and a load pointer of 0x3F.
  const auto load_pointer =
      static_cast<std::uint32_t>(words - 1) & registers::kAutoloaderLoadPointerMask;
  KIV_TRY(device.write_config(
      registers::kAutoloaderZone,
      registers::kAutoloaderFirstZone | (kib << registers::kAutoloaderFirstZoneSizeShift)));
  // With a load pointer of 0x3F this is 0x100000 | 0x100 | 0x3F = 0x10013F.
  const std::uint32_t first_start =
      (registers::kAutoloaderFirstCount << registers::kAutoloaderCountShift) |
      registers::kAutoloaderStart | load_pointer;
  KIV_TRY(device.write_config(registers::kAutoloaderControl, first_start));
  // Both starts go through the same zone and control registers, so the first must have finished
  // before they are rewritten.
  KIV_TRY(device.wait_autoloader(kAutoloaderTimeout));

  KIV_TRY(device.write_config(registers::kAutoloaderZone, registers::kAutoloaderSecondZone | kib));
  // For 64 tiles and a load pointer of 0x3F: 63 shifted left by 9 is 0x7E00, which makes 0x7F3F.
  const std::uint32_t second_start =
      ((static_cast<std::uint32_t>(tile_count) - 1) << registers::kAutoloaderCountShift) |
      registers::kAutoloaderStart | load_pointer;
  KIV_TRY(device.write_config(registers::kAutoloaderControl, second_start));
  return device.wait_autoloader(kAutoloaderTimeout);
}

// Checks the application and its tile count before touching the device. Tile images are checked
// only as their batch is built, so a bad tile, like a cancellation, can end the load after earlier
// batches were delivered.
std::expected<void, DriverError> Loader::load(const package::Application& app,
                                              std::uint32_t final_mark,
                                              const LoadProgress& progress) const {
  const Device& device = *device_;
  KIV_TRY(app.validate());
  const std::size_t tile_count = app.tiles.size();
  log::info(kTarget, "loading application", log::field("tile_count", tile_count),
            log::field("final_mark", final_mark));
  // Zero tiles pass the remainder test, but 0 - 1 wraps to the largest size_t and fails the second
  // one.
  if (tile_count % kTilesPerBatch != 0 || tile_count - 1 > package::kLargestTileCount - 1) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }

  KIV_TRY(install_bootloader(tile_count));
  device.trace_operation("load");
  KIV_TRY(device.write_config(registers::kStreamingConfig, registers::kStreamingConfigValue));

  // Released in reverse order on every way out: guard, then attachment, then transport.
  HostBuffer transport = KIV_TRY(HostBuffer::create(kTransportBytes));
  const BufferAttachment attachment =
      KIV_TRY(BufferAttachment::create(device, kTransportIndex, transport));
  const ExchangeBufferGuard guard = KIV_TRY(ExchangeBufferGuard::create(device));
  KIV_TRY(guard.restore_primary());

  TransportWriter writer(transport.bytes_mut());
  std::vector<ImagePiece> pieces;  // working space of one tile, reused for every tile
  RegisterTrace* trace = device.register_trace();
  for (std::size_t first = 0, batch = 0; first < tile_count; first += kTilesPerBatch, ++batch) {
    if (trace != nullptr) trace->set_operation(fmt::format("load batch {}", batch));
    // The same buffer serves every batch. Refilling it is allowed here because the previous
    // hand-over returned only after the device's acknowledgement.
    writer.begin_batch();
    for (std::size_t slot = 0; slot < kTilesPerBatch; ++slot) {
      const package::TileImage& tile = app.tiles[first + slot];
      const std::uint32_t physical = tile.physical_tile;
      const std::optional<std::uint32_t> base = lowest_address(tile);
      // An empty optional differs from any address, so this also turns away a tile without
      // segments, and *base is valid below.
      if (base != kImageBaseAddress) {
        const std::string begins = base ? fmt::format("Some({})", *base) : std::string("None");
        return std::unexpected(DriverError::invalid(
            fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", physical,
                        begins, kImageBaseAddress)));
      }
      const std::size_t described_bytes = describe_tile_image(tile, *base, pieces);
      log::trace(kTileImageTarget, "reconstructing tile image",
                 log::field("physical_tile", physical), log::field("load_base", log::Hex{*base}),
                 log::field("image_bytes", described_bytes));
      // Short images are raised to the minimum size, and both the frame count and the writer use
      // the raised value.
      const std::size_t image_bytes = std::max(described_bytes, kMinimumImageBytes);
      const std::size_t frames = frame_count(image_bytes);
      if (frames > kMaximumTileFrames) {
        return std::unexpected(DriverError::invalid(fmt::format(
            "tile {} application image needs {} frames, but the secondary loader accepts at "
            "most {}; image ends beyond 0x{:x}",
            physical, frames, kMaximumTileFrames,
            kImageBaseAddress + kMaximumTileFrames * kFramePayloadBytes)));
      }
      KIV_TRY(writer.add_tile(physical, pieces, image_bytes));
    }
    const std::size_t transport_bytes = writer.finish_batch();
    // Keeps the writes to the buffer ahead of the mark that tells the device to read it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (trace != nullptr) trace->record_transport(transport.bytes().first(transport_bytes));
    log::debug(kTarget, "submitting application tile batch", log::field("batch", batch),
               log::field("first_tile", first), log::field("transport_bytes", transport_bytes));
    KIV_TRY(hand_over(device, kHandOverMark, fmt::format("bootloader batch {}", batch)));
    const std::size_t loaded = first + kTilesPerBatch;
    // Called once the batch is acknowledged, the last one included: returning false there still
    // stops the load before the sentinel. An empty callback is skipped.
    if (progress && !progress(loaded, tile_count)) {
      return std::unexpected(DriverError::cancelled(
          fmt::format("load application after {} of {} tiles", loaded, tile_count)));
    }
  }

  device.trace_operation("execute sentinel");
  writer.write_sentinel();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The sentinel uses the same mark value as the batches, so the register must be clear before it
  // is set again.
  KIV_TRY(wait_acknowledged(device, "before execute sentinel"));
  if (trace != nullptr) trace->record_transport(transport.bytes());
  KIV_TRY(hand_over(device, kHandOverMark, "execute sentinel"));
  device.trace_operation("final mark");
  // A final mark of 0 stands for the number of batches, so four batches give mark 4. This is never
  // zero, as at least one batch is required.
  const std::uint32_t mark =
      final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / kTilesPerBatch);
  KIV_TRY(hand_over(device, mark, "application initial sync"));
  device.trace_operation("restore windows");
  // Called explicitly so that a failed restore reaches the caller as an error.
  KIV_TRY(guard.restore_all());
  log::info(kTarget, "application loaded and initial synchronization completed",
            log::field("tile_count", tile_count));
  return {};
}

}  // namespace kiv::driver
