#include "transport_writer.hpp"

#include <algorithm>
#include <cstring>

#include "framing.hpp"
#include "little_endian.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv::driver {
namespace {

#if defined(__SSE2__)
// Writes one whole frame whose payload is 992 contiguous bytes with streaming stores: the
// transport is far larger than the caches, and streaming stores skip reading each line in
// before overwriting it. Every 16-byte part of a frame is aligned when the frame is.
void stream_frame(std::uint8_t* frame, std::uint32_t index, std::uint32_t physical_tile,
                  std::uint32_t flags, const std::uint8_t* payload) {
  auto* out = reinterpret_cast<__m128i*>(frame);
  _mm_stream_si128(out, _mm_set_epi32(0, static_cast<int>(flags), static_cast<int>(physical_tile),
                                      static_cast<int>(index)));
  for (std::size_t part = 0; part < kFramePayloadBytes / 16; ++part) {
    _mm_stream_si128(out + 1 + part,
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload + part * 16)));
  }
  _mm_stream_si128(out + kFrameBytes / 16 - 1, _mm_set1_epi8(static_cast<char>(0xFF)));
}
#endif

}  // namespace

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
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The common case: an aligned frame whose payload lies inside one piece.
    const std::size_t start_offset = index * kFramePayloadBytes;
    while (piece != pieces.end() && piece->offset + piece->bytes.size() <= start_offset) ++piece;
    if (reinterpret_cast<std::uintptr_t>(frame) % 16 == 0 && piece != pieces.end() &&
        piece->offset <= start_offset &&
        piece->offset + piece->bytes.size() >= start_offset + kFramePayloadBytes) {
      stream_frame(frame, static_cast<std::uint32_t>(index), physical_tile,
                   index + 1 == frames ? kLastFrameFlag : 0,
                   piece->bytes.data() + (start_offset - piece->offset));
      continue;
    }
#endif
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
#if defined(__SSE2__)
  // Streaming stores are weakly ordered: complete them before anything later is written.
  _mm_sfence();
#endif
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
