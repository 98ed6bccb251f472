// The standard Cap'n Proto stream framing (segment table, then the segments), decoded from a
// stream into one word-aligned buffer, or located inside bytes already in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <istream>
#include <span>
#include <vector>

#include <capnp/common.h>
#include <kj/common.h>

#include "kiv/base/memory_mapping.hpp"
#include "kiv/package/package_error.hpp"

namespace kiv::package {

// Private anonymous memory that grows without copying (mremap), so that a stream is read in
// one pass into one buffer whose size follows the bytes actually received.
class AnonymousBuffer {
 public:
  // Grows the buffer to `size` bytes, keeping its contents. False when memory runs out.
  [[nodiscard]] bool grow(std::size_t size);
  std::byte* data() const { return mapping_.data(); }
  std::size_t size() const { return mapping_.size(); }

 private:
  base::MemoryMapping mapping_;
};

// One message's segments, pointing into `storage` (stream form) or into caller-owned bytes.
struct FramedMessage {
  AnonymousBuffer storage;
  std::vector<kj::ArrayPtr<const capnp::word>> segments;
  std::uint64_t words = 0;
};

// Reads exactly one message from `stream`; nothing after it is consumed. A message larger than
// kMaxPackageBytes is refused as soon as its segment table is read.
[[nodiscard]] std::expected<FramedMessage, PackageError> read_framed(std::istream& stream);

// Locates the message at the start of `bytes` (which must be 8-byte aligned); bytes after it
// are ignored. Fails exactly as read_framed does for the same bytes.
[[nodiscard]] std::expected<FramedMessage, PackageError> frame_bytes(
    std::span<const std::byte> bytes);

}  // namespace kiv::package
