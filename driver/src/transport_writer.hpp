// Writes batches of framed tiles straight from the tiles' segments into the transport, in
// one pass and without building the tile images: each batch ends up byte for byte as the
// transport format describes (directory, frames back to back from 0x1000, zeros after).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kiv/driver/driver_error.hpp"
#include "kiv/package/application.hpp"

namespace kiv::driver {

// A run of bytes at `offset` in a tile image; bytes no piece covers are zero.
struct ImagePiece {
  std::size_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

// Describes the image of `tile` from tile address `base` on, as tile_image builds it, into
// `pieces` (cleared first; one piece per segment with data, sorted by offset) and returns the
// image length. `tile` must be validated and `base` its lowest segment address, so that no
// two pieces overlap and all of them lie inside the image.
std::size_t describe_tile_image(const package::TileImage& tile, std::uint32_t base,
                                std::vector<ImagePiece>& pieces);

// Writes the frames of the image of `image_bytes` bytes made of `pieces` to `out`, which
// holds exactly frame_count(image_bytes) frames; the bytes equal frame_tile's.
void write_frames(std::uint32_t physical_tile, std::span<const ImagePiece> pieces,
                  std::size_t image_bytes, std::span<std::uint8_t> out);

// Fills the transport batch after batch. It writes every byte a batch owns once and zeroes
// only what an earlier batch left behind, so the transport must be zero-filled at the start.
class TransportWriter {
 public:
  explicit TransportWriter(std::span<std::uint8_t> transport);

  // Starts the next batch at slot 0, frames from 0x1000 on.
  void begin_batch();
  // Frames one tile into the next slot and writes its directory entry; fails with
  // "tile batch exceeds transport" when the frames would not fit.
  [[nodiscard]] std::expected<void, DriverError> add_tile(std::uint32_t physical_tile,
                                                          std::span<const ImagePiece> pieces,
                                                          std::size_t image_bytes);
  // Zeroes the directory entries of unused slots and whatever earlier batches wrote past
  // this batch's end; returns the batch's used length.
  std::size_t finish_batch();
  // Sets every byte to 0xFF: the execute sentinel, which ends the transfer.
  void write_sentinel();

 private:
  std::span<std::uint8_t> transport_;
  std::size_t slots_ = 0;
  std::size_t cursor_ = 0;
  std::size_t written_end_ = 0;  // end of the bytes earlier batches wrote from 0x1000 on
};

}  // namespace kiv::driver
