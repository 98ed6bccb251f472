// Builds configuration image bytes: "KIVCFG1\0", a record count, then (offset, value)
// records, all little-endian 32-bit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kiv::testing {

class ConfigurationImageBuilder {
 public:
  // Appends a register-write record.
  ConfigurationImageBuilder& record(std::uint32_t offset, std::uint32_t value);
  // Writes `count` into the header instead of the number of records (for broken images).
  ConfigurationImageBuilder& announce(std::uint32_t count);

  std::vector<std::uint8_t> build() const;

 private:
  struct Record {
    std::uint32_t offset;
    std::uint32_t value;
  };
  std::vector<Record> records_;
  std::optional<std::uint32_t> announced_;
};

}  // namespace kiv::testing
