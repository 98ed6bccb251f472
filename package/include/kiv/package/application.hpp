// The in-memory model of an application package: plain owned values that never refer to the
// file or message they were read from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/package/package_error.hpp"

namespace kiv::package {

// Tile memory window every package targets; segments and binding slices lie inside it.
inline constexpr std::uint32_t kTileMemoryStart = 0x4C000;
inline constexpr std::uint32_t kTileMemoryEnd = 0xE8000;

// The largest package message the reader accepts: 2048 tiles with the whole tile memory in
// segment data (1.22 GiB), and room for the tables besides.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{2} << 30;

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t flags = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;
  friend bool operator==(const TileImage&, const TileImage&) = default;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 1;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
  friend bool operator==(const HostCall&, const HostCall&) = default;
};

// Copies of a HostExchange (value semantics) share nothing with their source.
struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;
  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

struct KIV_EXPORT Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  friend bool operator==(const Application&, const Application&) = default;

  // Decodes one package message from `stream`, checks its header, copies every value out
  // and validates the result. The stream is read until the message ends.
  [[nodiscard]] static std::expected<Application, PackageError> read(std::istream& stream);
  // The same for a file; maps it instead of streaming. Results and errors are those of read().
  [[nodiscard]] static std::expected<Application, PackageError> read_file(
      const std::filesystem::path& path);

  // Checks every package rule in order; the first failing rule is the error.
  [[nodiscard]] std::expected<void, PackageError> validate() const;

  // The contiguous memory image of one tile, from its lowest segment address on.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, PackageError> tile_image(
      std::uint32_t physical_tile) const;
};

// Which tile-memory rule a segment of `physical_tile` breaks, in words ("segment at
// 0x1000..0x1010 on tile 3: segments lie in tile memory, 0x4c000..0xe8000"), or nothing when
// it keeps them. validate() reports such a segment as "invalid segment on tile N".
[[nodiscard]] KIV_EXPORT std::optional<std::string> segment_fault(const Segment& segment,
                                                                  std::uint32_t physical_tile);

// The batch-boundary rule for one list of one host call; `kind` is "input" or "output".
[[nodiscard]] KIV_EXPORT std::expected<void, PackageError> validate_host_batch_ends(
    const HostCall& call, std::string_view kind, const std::vector<std::uint32_t>& batch_ends,
    std::size_t slice_count);

}  // namespace kiv::package
