/*
 * Cuts a tile image into fixed-size frames that each carry their own index, so the result can be
 * sent as one contiguous block.
 */
#include "framing.hpp"

#include <algorithm>
#include <cstring>

#include "little_endian.hpp"

namespace kiv::driver {

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(
    std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  const std::size_t frames = frame_count(image.size());
  std::vector<std::uint8_t> framed(frames * kFrameBytes, 0);
  for (std::size_t index = 0; index < frames; ++index) {
    std::uint8_t* frame = framed.data() + index * kFrameBytes;
    store_le32(frame, static_cast<std::uint32_t>(index));
    store_le32(frame + 4, physical_tile);
    store_le32(frame + 8, index + 1 == frames ? kLastFrameFlag : 0);
    const std::size_t source = index * kFramePayloadBytes;
    // A 1000-byte image in two frames copies 992 bytes, then 1000 - 992 = 8. The rest of the last
    // payload, like the fourth header word, keeps the zeros the vector was filled with.
    const std::size_t size = std::min(kFramePayloadBytes, image.size() - source);
    std::memcpy(frame + kFrameHeaderBytes, image.data() + source, size);
    std::memset(frame + kFrameBytes - kFrameTrailerBytes, 0xFF, kFrameTrailerBytes);
  }
  return framed;
}

}  // namespace kiv::driver
