/*
 * Makes application models filled with repeatable data and turns them into package file bytes.
 * Both ways of making package bytes meet in the overload that takes an edit function: it writes
 * the model into a Cap'n Proto message, lets the caller change the root, then serializes it. Plain
 * file helpers move such bytes to and from disk.
 */
#include "kiv/testing/package_builder.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <fstream>
#include <stdexcept>

#include "capnp_codec.hpp"
#include "kiv/testing/package_message.hpp"

namespace kiv::testing {

std::vector<std::uint8_t> pattern_bytes(std::uint32_t seed, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The multiplier is odd, so different seeds always give different starting states, even after
  // wrapping modulo 2^32.
  std::uint32_t state = seed * 0x9E3779B9u + 0x7F4A7C15u;
  for (std::uint8_t& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // Uses the top byte because the low bits of this kind of generator repeat quickly; the lowest
    // one merely alternates between 0 and 1.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

package::Application tiles_application(std::uint32_t address,
                                       std::span<const std::uint32_t> image_sizes) {
  package::Application application;
  application.tiles.reserve(image_sizes.size());
  for (std::uint32_t tile = 0; tile < image_sizes.size(); ++tile) {
    application.tiles.push_back(package::TileImage{
        .physical_tile = tile,
        .segments = {package::Segment{.address = address,
                                      .memory_size = image_sizes[tile],
                                      .data = pattern_bytes(tile, image_sizes[tile])}},
    });
  }
  return application;
}

package::Application tiles_application(std::uint32_t tile_count, std::uint32_t address,
                                       std::uint32_t image_size) {
  const std::vector<std::uint32_t> sizes(tile_count, image_size);
  return tiles_application(address, sizes);
}

std::vector<std::uint8_t> package_bytes(const package::Application& application,
                                        const PackageHeader& header) {
  // The header fields are set as an edit, so they replace whatever the model's writer put in the
  // root.
  return package_bytes(application, [&](package::schema::Application::Builder root) {
    root.setSchemaVersion(header.schema_version);
    if (header.target) {
      root.setTarget(kj::StringPtr(header.target->c_str(), header.target->size()));
    } else {
      // Detaches the pointer so the field is null in the message, which is not the same encoding
      // as a pointer to an empty string.
      root.disownTarget();
    }
    root.setTileMemoryBase(header.tile_memory_base);
    root.setTileMemorySize(header.tile_memory_size);
  });
}

std::vector<std::uint8_t> package_bytes(
    const package::Application& application,
    const std::function<void(package::schema::Application::Builder)>& edit) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<package::schema::Application>();
  package::write_application(application, root);
  // Runs after the model is written, so the edit sees filled-in fields and has the last word on
  // them.
  edit(root);
  return message_bytes(message);
}

std::vector<std::uint8_t> message_bytes(capnp::MessageBuilder& message) {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  // Copies the bytes out, since the view points into an array that is freed on return.
  return {bytes.begin(), bytes.end()};
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state, so this check also reports a path that
  // could not be opened.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream-buffer iterators read raw bytes; formatted extraction would skip whitespace values such
  // as 0x20.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kiv::testing
