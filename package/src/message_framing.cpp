#include "message_framing.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/try.hpp"
#include "kiv/package/application.hpp"

namespace kiv::package {
namespace {

// The reader's limit on segments per message (Cap'n Proto's own stream reader uses the same).
constexpr std::uint32_t kMaxSegments = 512;
constexpr std::size_t kWordBytes = sizeof(capnp::word);
// First size of the stream buffer; it doubles as bytes arrive, up to the message's size.
constexpr std::size_t kInitialBufferBytes = std::size_t{1} << 20;

constexpr const char* kTruncatedTable = "message ends inside its segment table";
constexpr const char* kTruncatedSegments = "message ends before the end of its last segment";

PackageError capnp_error(std::string text) {
  return CapnpError{std::move(text)};
}

std::uint32_t load_le32(const std::byte* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;  // the framing is little-endian, as is every host this stack runs on
}

// Bytes of the segment table for a message of `count` segments: the count word, one size per
// segment, padded to a whole word.
std::size_t table_bytes(std::uint32_t count) {
  const std::size_t bytes = 4 * (std::size_t{1} + count);
  return (bytes + kWordBytes - 1) / kWordBytes * kWordBytes;
}

[[nodiscard]] std::expected<std::uint32_t, PackageError> segment_count(
    const std::byte* first_four) {
  const std::uint64_t count = std::uint64_t{load_le32(first_four)} + 1;
  if (count > kMaxSegments) {
    return std::unexpected(capnp_error(
        fmt::format("message has {} segments, more than the limit of {}", count, kMaxSegments)));
  }
  return static_cast<std::uint32_t>(count);
}

// Segment sizes in words from the table (which starts with the count word).
std::vector<std::uint32_t> segment_sizes(const std::byte* table, std::uint32_t count) {
  std::vector<std::uint32_t> sizes(count);
  for (std::uint32_t i = 0; i < count; ++i) sizes[i] = load_le32(table + 4 * (i + 1));
  return sizes;
}

void point_segments(FramedMessage& message, const capnp::word* words,
                    const std::vector<std::uint32_t>& sizes) {
  message.segments.reserve(sizes.size());
  std::uint64_t offset = 0;
  for (const std::uint32_t size : sizes) {
    message.segments.emplace_back(words + offset, size);
    offset += size;
  }
  message.words = offset;
}

std::uint64_t total_words(const std::vector<std::uint32_t>& sizes) {
  std::uint64_t total = 0;
  for (const std::uint32_t size : sizes) total += size;
  return total;
}

// A message larger than any package can be is refused before its segments are read.
[[nodiscard]] std::expected<void, PackageError> check_message_size(std::size_t table,
                                                                   std::uint64_t words) {
  const std::uint64_t bytes = table + words * kWordBytes;
  if (bytes > kMaxPackageBytes) {
    return std::unexpected(capnp_error(
        fmt::format("message of {} bytes is larger than {} bytes, the limit for a package", bytes,
                    kMaxPackageBytes)));
  }
  return {};
}

bool read_exactly(std::istream& stream, std::byte* into, std::size_t size) {
  stream.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(stream.gcount()) == size;
}

}  // namespace

bool AnonymousBuffer::grow(std::size_t size) {
  if (size <= mapping_.size()) return true;
  void* memory =
      mapping_.data() == nullptr
          ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
          : ::mremap(mapping_.data(), mapping_.size(), size, MREMAP_MAYMOVE);
  if (memory == MAP_FAILED) return false;
  // The old mapping now lives on as the new one.
  mapping_.release();
  mapping_ = base::MemoryMapping(memory, size);
  // Large messages fault in far fewer pages with transparent huge pages; where the system
  // does not offer them this advice is ignored.
  (void)::madvise(memory, size, MADV_HUGEPAGE);
  return true;
}

std::expected<FramedMessage, PackageError> read_framed(std::istream& stream) {
  std::byte first[4];
  if (!read_exactly(stream, first, sizeof(first))) {
    return std::unexpected(capnp_error(kTruncatedTable));
  }
  const std::uint32_t count = KIV_TRY(segment_count(first));

  std::vector<std::byte> table(table_bytes(count));
  std::memcpy(table.data(), first, sizeof(first));
  if (!read_exactly(stream, table.data() + sizeof(first), table.size() - sizeof(first))) {
    return std::unexpected(capnp_error(kTruncatedTable));
  }
  const std::vector<std::uint32_t> sizes = segment_sizes(table.data(), count);
  const std::uint64_t words = total_words(sizes);
  KIV_TRY(check_message_size(table.size(), words));
  const std::uint64_t bytes = words * kWordBytes;

  // The buffer grows with the bytes received, so a table that claims more than the stream
  // holds costs no more memory than the stream's real contents.
  FramedMessage message;
  std::uint64_t filled = 0;
  while (filled < bytes) {
    const std::uint64_t capacity =
        std::min<std::uint64_t>(bytes, std::max<std::uint64_t>(kInitialBufferBytes, 2 * filled));
    if (!message.storage.grow(capacity)) {
      return std::unexpected(
          capnp_error(fmt::format("cannot allocate {} bytes for the message", capacity)));
    }
    if (!read_exactly(stream, message.storage.data() + filled, capacity - filled)) {
      return std::unexpected(capnp_error(kTruncatedSegments));
    }
    filled = capacity;
  }
  point_segments(message, reinterpret_cast<const capnp::word*>(message.storage.data()), sizes);
  return message;
}

std::expected<FramedMessage, PackageError> frame_bytes(std::span<const std::byte> bytes) {
  if (bytes.size() < 4) return std::unexpected(capnp_error(kTruncatedTable));
  const std::uint32_t count = KIV_TRY(segment_count(bytes.data()));
  const std::size_t table = table_bytes(count);
  if (bytes.size() < table) return std::unexpected(capnp_error(kTruncatedTable));
  const std::vector<std::uint32_t> sizes = segment_sizes(bytes.data(), count);
  const std::uint64_t words = total_words(sizes);
  KIV_TRY(check_message_size(table, words));
  if (words > (bytes.size() - table) / kWordBytes) {
    return std::unexpected(capnp_error(kTruncatedSegments));
  }
  FramedMessage message;
  point_segments(message, reinterpret_cast<const capnp::word*>(bytes.data() + table), sizes);
  return message;
}

}  // namespace kiv::package
