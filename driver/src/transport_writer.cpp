#include "kiv/driver/transport_writer.hpp"

#include <algorithm>
#include <cstring>

#include "kiv/driver/framing.hpp"
#include "little_endian.hpp"

namespace kiv::driver {

std::size_t describe_tile_image(const package::TileImage& tile, std::uint32_t base,
                                std::vector<ImagePiece>& pieces) {
  pieces.clear();
  std::uint32_t length = 0;
  for (const package::Segment& segment : tile.segments) {
    const std::uint32_t offset = segment.address - base;
    length = std::max(length, offset + segment.memory_size);
    if (!segment.data.empty()) pieces.push_back(ImagePiece{offset, segment.data});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const ImagePiece& a, const ImagePiece& b) { return a.offset < b.offset; });
  return length;
}

void write_frames(std::uint32_t physical_tile, std::span<const ImagePiece> pieces,
                  std::size_t image_bytes, std::span<std::uint8_t> out) {
  const std::size_t frames = frame_count(image_bytes);
  auto piece = pieces.begin();
  for (std::size_t index = 0; index < frames; ++index) {
    std::uint8_t* frame = out.data() + index * kFrameBytes;
    store_le32(frame, static_cast<std::uint32_t>(index));
    store_le32(frame + 4, physical_tile);
    store_le32(frame + 8, index + 1 == frames ? kLastFrameFlag : 0);
    store_le32(frame + 12, 0);

    // The payload covers image offsets [start, end): piece bytes where pieces lie, zeros
    // in the gaps and past the image's end.
    std::uint8_t* payload = frame + kFrameHeaderBytes;
    const std::size_t start = index * kFramePayloadBytes;
    const std::size_t end = start + kFramePayloadBytes;
    std::size_t position = start;
    while (position < end) {
      while (piece != pieces.end() && piece->offset + piece->bytes.size() <= position) ++piece;
      if (piece == pieces.end() || piece->offset >= end) {
        std::memset(payload + (position - start), 0, end - position);
        break;
      }
      if (piece->offset > position) {
        std::memset(payload + (position - start), 0, piece->offset - position);
        position = piece->offset;
      }
      const std::size_t stop = std::min(end, piece->offset + piece->bytes.size());
      std::memcpy(payload + (position - start), piece->bytes.data() + (position - piece->offset),
                  stop - position);
      position = stop;
    }
    std::memset(frame + kFrameBytes - kFrameTrailerBytes, 0xFF, kFrameTrailerBytes);
  }
}

TransportWriter::TransportWriter(std::span<std::uint8_t> transport) : transport_(transport) {}

void TransportWriter::begin_batch() {
  slots_ = 0;
  cursor_ = kFrameAreaOffset;
}

std::expected<void, DriverError> TransportWriter::add_tile(std::uint32_t physical_tile,
                                                           std::span<const ImagePiece> pieces,
                                                           std::size_t image_bytes) {
  const std::size_t framed_bytes = frame_count(image_bytes) * kFrameBytes;
  if (cursor_ + framed_bytes > transport_.size()) {
    return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
  }
  std::uint8_t* entry = transport_.data() + slots_ * kDirectoryEntryBytes;
  store_le32(entry, static_cast<std::uint32_t>(cursor_));
  store_le32(entry + 4, static_cast<std::uint32_t>(framed_bytes / kFrameBytes));
  write_frames(physical_tile, pieces, image_bytes, transport_.subspan(cursor_, framed_bytes));
  cursor_ += framed_bytes;
  ++slots_;
  return {};
}

std::size_t TransportWriter::finish_batch() {
  std::memset(transport_.data() + slots_ * kDirectoryEntryBytes, 0,
              (kTilesPerBatch - slots_) * kDirectoryEntryBytes);
  if (written_end_ > cursor_) {
    std::memset(transport_.data() + cursor_, 0, written_end_ - cursor_);
  }
  written_end_ = cursor_;
  return cursor_;
}

void TransportWriter::write_sentinel() {
  std::memset(transport_.data(), 0xFF, transport_.size());
}

}  // namespace kiv::driver
