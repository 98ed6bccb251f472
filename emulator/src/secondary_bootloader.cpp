/*
 * Plays the device's side of loading tiles: a mark from the host makes it look at the transport
 * buffer, check what it finds and answer. Batches are counted and their tiles stored until a
 * sentinel announces the end, and the mark after that sets the application running. install starts
 * a load from scratch, so it comes before the marks. Broken rules are gathered in violations_.
 * mutex_ guards the phase, the batch count and the stored results, and is not held while host
 * memory is read.
 */
#include "secondary_bootloader.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "device_registers.hpp"
#include "host_memory.hpp"
#include "transport_reader.hpp"

namespace kiv::emulator {
namespace {

// FNV-1a, 64 bits: what the host's register trace says of each batch it hands over.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3;
  }
  return hash;
}

}  // namespace

void SecondaryBootloader::install(std::size_t tiles) {
  std::lock_guard lock(mutex_);
  tiles_ = tiles;
  phase_ = Phase::streaming;
  batches_ = 0;
  tile_memory_.clear();
  transport_batches_.clear();
}

SecondaryBootloader::Phase SecondaryBootloader::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

// phase() takes mutex_ itself, so this must not be called with the lock held.
bool SecondaryBootloader::awaits_marks() const {
  const Phase current = phase();
  return current == Phase::streaming || current == Phase::awaiting_final_mark;
}

void SecondaryBootloader::on_mark(std::uint32_t mark) {
  Phase phase;
  std::size_t batch;
  {
    std::lock_guard lock(mutex_);
    phase = phase_;
    batch = batches_;
  }
  const std::string when = phase == Phase::awaiting_final_mark
                               ? std::string("final mark")
                               : fmt::format("mark 1 after {} batches", batch);
  violations_.add(check_streaming_registers(
      [this](std::uint32_t offset) { return window_.load(offset); }, when));
  if (phase == Phase::awaiting_final_mark) {
    // Returns before phase_ changes, so application_running() stays false after a stall here.
    if (options_.stall_at_final_mark) return;
    {
      std::lock_guard lock(mutex_);
      // Set before acknowledge(), so that application_running() is already true once the answer is
      // out.
      phase_ = Phase::running;
    }
    acknowledge();
    return;
  }
  if (mark != 1) {
    violations_.add(fmt::format("mark {} while the secondary bootloader awaits a batch", mark));
    return;
  }
  on_batch_or_sentinel();
}

void SecondaryBootloader::on_batch_or_sentinel() {
  const std::optional<Attachment> transport = driver_.attachment(0);
  std::size_t batch;
  std::size_t tiles;
  {
    std::lock_guard lock(mutex_);
    batch = batches_;
    tiles = tiles_;
  }
  const std::size_t expected_batches = tiles / kTilesPerBatch;
  if (!transport) {
    violations_.add(fmt::format("batch {}: mark 1 with no transport attached as buffer 0", batch));
    return;
  }
  const std::string when = fmt::format("batch {}", batch);
  // The first 8 bytes serve to tell a sentinel from a batch. If they cannot be read, the mark goes
  // unanswered.
  if (!read_transport(*transport, 8, when)) return;
  if (announces_sentinel(transport_)) {
    // The sentinel was recognised from the first bytes alone; this searches the whole transport
    // for a byte other than 0xFF.
    if (!options_.acknowledge_without_reading &&
        find_in_transport(*transport, 0, transport->size, 0xFF, "execute sentinel")) {
      violations_.add("execute sentinel: transport is not all 0xFF");
    }
    if (batch != expected_batches) {
      violations_.add(
          fmt::format("execute sentinel after {} of {} batches", batch, expected_batches));
    }
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::awaiting_final_mark;
    }
    // The phase has moved on even when the answer is withheld, so the next mark is taken as the
    // final one.
    if (!options_.stall_at_sentinel) acknowledge();
    return;
  }
  if (batch >= expected_batches) {
    violations_.add(
        fmt::format("batch {} beyond the {} tiles the autoloader started", batch, tiles));
  }
  if (!options_.acknowledge_without_reading) read_and_check_batch(*transport, batch, when);
  {
    std::lock_guard lock(mutex_);
    ++batches_;
  }
  // batch is the index before the increment, so 0 withholds the answer to the first batch, which
  // still counts as received. An unset option equals no batch.
  if (options_.stall_after_batch == batch) return;
  acknowledge();
}

bool SecondaryBootloader::read_transport(const Attachment& transport, std::size_t bytes,
                                         const std::string& when) {
  // The buffer is cut to the bytes asked for or to the whole transport, whichever is less. Each
  // call overwrites what the one before it read.
  transport_.resize(std::min<std::size_t>(bytes, transport.size));
  if (read_host_memory(transport.address, transport_)) return true;
  violations_.add(fmt::format("{}: transport at 0x{:x} cannot be read", when, transport.address));
  return false;
}

// Reads a batch's directory and frames, and checks that the bytes after them are zero: in
// the whole transport for the first batch (all zero when the buffer was made), afterwards as
// far as any earlier batch reached (what the host must have zeroed again). Reading all 42 MB
// for every batch would cost more than the host's whole load.
void SecondaryBootloader::read_and_check_batch(const Attachment& transport, std::size_t batch,
                                               const std::string& when) {
  // Reads twice: first the directory, to learn where the last frame ends, then everything up to
  // that point.
  if (!read_transport(transport, kFrameAreaStart, when)) return;
  const std::size_t extent = directory_extent(transport_, transport.size);
  // If batch 0 ends at 5 MB and batch 1 at 3 MB, batch 1 is checked from 3 to 5 MB, where bytes of
  // batch 0 could remain.
  const std::size_t checked = batch == 0 ? transport.size : std::max(extent, high_water_);
  // Batch 0 assigns where later batches take the maximum, so an extent from before install does
  // not carry over.
  high_water_ = batch == 0 ? extent : std::max(high_water_, extent);
  if (!read_transport(transport, extent, when)) return;
  Batch read = read_batch(transport_, batch);
  if (read.tiles.size() == kTilesPerBatch) {
    if (auto offset = find_in_transport(transport, extent, checked, 0, when)) {
      read.violations.push_back(
          fmt::format("batch {}: byte 0x{:x} after the last frame is not 0", batch, *offset));
    }
  }
  violations_.add(std::move(read.violations));
  std::lock_guard lock(mutex_);
  // The size and hash cover the directory and frames up to the extent, not the zeros after them.
  transport_batches_.push_back(TransportBatch{transport_.size(), fnv1a64(transport_)});
  for (LoadedTile& tile : read.tiles) {
    // emplace does not replace an existing entry, so a tile loaded twice keeps its first memory.
    if (!tile_memory_.emplace(tile.physical_tile, std::move(tile.memory)).second) {
      violations_.add(
          fmt::format("batch {}: tile {} loaded a second time", batch, tile.physical_tile));
    }
  }
}

// Offset of the first transport byte in [begin, end) that is not `fill`, read piece by piece
// into a small buffer that stays in cache.
std::optional<std::size_t> SecondaryBootloader::find_in_transport(const Attachment& transport,
                                                                  std::size_t begin,
                                                                  std::size_t end,
                                                                  std::uint8_t fill,
                                                                  const std::string& when) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  piece_.resize(kPiece);
  for (std::size_t offset = begin; offset < end; offset += kPiece) {
    // The last piece may be shorter than kPiece, so the read never goes past end.
    const std::span<std::uint8_t> piece(piece_.data(), std::min(kPiece, end - offset));
    if (!read_host_memory(transport.address + offset, piece)) {
      violations_.add(
          fmt::format("{}: transport at 0x{:x} cannot be read", when, transport.address));
      // Also the result when every byte matched; the violation just added is what tells an
      // unreadable transport apart.
      return std::nullopt;
    }
    if (auto found = first_not(piece, fill)) return offset + *found;
  }
  return std::nullopt;
}

std::vector<TransportBatch> SecondaryBootloader::transport_batches() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, since the vector can change once it is released.
  return transport_batches_;
}

std::size_t SecondaryBootloader::batches_received() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

bool SecondaryBootloader::application_running() const {
  return phase() == Phase::running;
}

std::vector<std::uint8_t> SecondaryBootloader::tile_memory(std::uint32_t physical_tile) const {
  std::lock_guard lock(mutex_);
  auto it = tile_memory_.find(physical_tile);
  // An empty result means that the tile has not been loaded since the last install.
  return it == tile_memory_.end() ? std::vector<std::uint8_t>() : it->second;
}

}  // namespace kiv::emulator
