#include "pci_numa_node.hpp"

#include <charconv>
#include <string>

#include "kiv/base/read_file.hpp"

namespace kiv::device_plugin {
namespace {

// A sysfs attribute says it is a page long, whatever it holds.
constexpr std::uint64_t kAttributeBytes = 4096;

}  // namespace

std::optional<std::int64_t> pci_numa_node(const std::filesystem::path& pci_devices,
                                          std::string_view address) {
  const auto bytes = base::read_file(pci_devices / address / "numa_node", kAttributeBytes);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (text.ends_with('\n')) text.pop_back();
  std::int64_t node = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), node);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || node < 0) {
    return std::nullopt;
  }
  return node;
}

}  // namespace kiv::device_plugin
