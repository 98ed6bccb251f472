/*
 * Builds a configuration image as bytes: an eight-byte mark, a record count, then each record's
 * offset and value in the order added, numbers little-endian.
 */
#include "kiv/testing/configuration_image.hpp"

namespace kiv::testing {
namespace {

void append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

ConfigurationImageBuilder& ConfigurationImageBuilder::record(std::uint32_t offset,
                                                             std::uint32_t value) {
  records_.push_back({offset, value});
  return *this;
}

ConfigurationImageBuilder& ConfigurationImageBuilder::announce(std::uint32_t count) {
  announced_ = count;
  return *this;
}

std::vector<std::uint8_t> ConfigurationImageBuilder::build() const {
  std::vector<std::uint8_t> bytes{'K', 'I', 'V', 'C', 'F', 'G', '1', 0};
  // An announced count replaces the real one and leaves the records alone: announcing 5 after
  // adding two records still gives 8 + 4 + 16 = 28 bytes.
  append_u32(bytes, announced_.value_or(static_cast<std::uint32_t>(records_.size())));
  for (const Record& record : records_) {
    append_u32(bytes, record.offset);
    append_u32(bytes, record.value);
  }
  return bytes;
}

}  // namespace kiv::testing
