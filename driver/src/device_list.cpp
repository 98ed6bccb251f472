/*
 * Finds the device nodes on this host, narrows them to those the environment makes visible, and
 * tells which process holds each one. list_devices runs the whole path: device_folder picks the
 * directory, host_devices scans and sorts it, visible_devices applies the visibility list, and
 * device_holder searches the kernel's lock table for each device left. first_visible_device takes
 * the first result as the default node. Nothing is cached, so each call sees the directory,
 * environment and locks as they are at that moment.
 */
#include "kiv/driver/device_list.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "kiv/base/read_file.hpp"
#include "kiv/base/try.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::driver {
namespace {

// Where the kernel driver shows each device: /sys/class/kiv/kivN/dev ("MAJOR:MINOR") and the
// link /sys/class/kiv/kivN/device to its PCI function.
constexpr const char* kSysfsClass = "/sys/class/kiv";
// A sysfs attribute is at most a page; the kernel's lock table is one line per lock.
constexpr std::uint64_t kAttributeBytes = 4096;
// 16 MiB, as the lock table covers the whole system and can far outgrow a single attribute.
constexpr std::uint64_t kLockTableBytes = std::uint64_t{16} << 20;
constexpr const char* kLockTable = "/proc/locks";

template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The entire text must be a number in range: "4x", an empty text and an overflowing value all
  // give nullopt. Leading zeros are accepted, which is why node_number refuses them itself.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// N of a node named kivN, N decimal without leading zeros.
std::optional<unsigned> node_number(std::string_view name) {
  if (!name.starts_with("kiv")) return std::nullopt;
  name.remove_prefix(3);
  // "kiv0" gives 0, but "kiv07" is refused, so no two names stand for the same number. A bare
  // "kiv" fails in parse_number, which rejects empty text.
  if (name.size() > 1 && name.front() == '0') return std::nullopt;
  return parse_number<unsigned>(name);
}

// Trailing white space is stripped because these files end in a newline, which would spoil exact
// comparisons such as the one in pci_address.
std::optional<std::string> read_attribute(const std::filesystem::path& path) {
  auto bytes = base::read_file(path, kAttributeBytes);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The PCI address sysfs gives the character device `status` of kivN, when sysfs knows kivN by
// the same device number.
std::optional<std::string> pci_address(unsigned number, const struct stat& status) {
  // Regular files standing in for devices have no device number to look up, so they have no PCI
  // address.
  if (!S_ISCHR(status.st_mode)) return std::nullopt;
  const std::filesystem::path device =
      std::filesystem::path(kSysfsClass) / fmt::format("kiv{}", number);
  const std::optional<std::string> numbers = read_attribute(device / "dev");
  // An attribute that could not be read is an empty optional, which compares unequal to any string
  // and so ends here too.
  if (numbers != fmt::format("{}:{}", major(status.st_rdev), minor(status.st_rdev))) {
    return std::nullopt;
  }
  std::error_code error;
  // Only the link's own text is needed: its last component is the name of the PCI function, such
  // as "0000:3b:00.0".
  const std::filesystem::path function = std::filesystem::read_symlink(device / "device", error);
  if (error || function.filename().empty()) return std::nullopt;
  return function.filename().string();
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// Whether `entry` of the visibility list names `device`.
bool names(std::string_view entry, const HostDevice& device) {
  // Paths are compared as text, without resolving links or dots, so an entry must spell the node
  // just as host_devices built it.
  if (entry.starts_with('/')) return entry == device.node;
  if (const auto number = parse_number<unsigned>(entry)) return *number == device.number;
  if (!device.pci_address) return false;
  const std::string address = lower(*device.pci_address);
  const std::string wanted = lower(entry);
  // Without its domain, an address is in domain 0000.
  return wanted == address || "0000:" + wanted == address;
}

std::unexpected<DriverError> visibility_error(std::string text) {
  return std::unexpected(
      DriverError::invalid(fmt::format("{}: {}", kVisibleDevicesVariable, std::move(text))));
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The command name of process `pid`, empty when it cannot be read.
std::string program_of(pid_t pid) {
  return read_attribute(fmt::format("/proc/{}/comm", pid)).value_or("");
}

// The pid of an exclusive flock lock on the file (`device`, `inode`) in one line of the kernel's
// lock table: "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF". Waiters ("1: -> FLOCK ...") and
// other locks are not holds.
std::optional<pid_t> flock_holder(const std::string& line, dev_t device, ino_t inode) {
  std::istringstream fields(line);
  std::string number, type, mode, access, pid, file;
  if (!(fields >> number >> type >> mode >> access >> pid >> file)) return std::nullopt;
  // In a waiter's line the second field is "->", so this test drops waiters as well as other kinds
  // of lock.
  if (type != "FLOCK" || access != "WRITE") return std::nullopt;
  const auto first = file.find(':');
  const auto second = file.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  // The table prints major and minor in hexadecimal but the inode in decimal: "08:01:1234" is
  // major 8, minor 1, inode 1234.
  const auto major_number = parse_number<unsigned>(std::string_view(file).substr(0, first), 16);
  const auto minor_number =
      parse_number<unsigned>(std::string_view(file).substr(first + 1, second - first - 1), 16);
  const auto inode_number = parse_number<std::uint64_t>(std::string_view(file).substr(second + 1));
  // A field that failed to parse is an empty optional and counts as a mismatch.
  if (major_number != major(device) || minor_number != minor(device) || inode_number != inode) {
    return std::nullopt;
  }
  // A holder in a pid namespace this process cannot see shows as 0 or -1.
  return parse_number<pid_t>(pid).value_or(0);
}

// KIV_DEVICE_DIR, else /dev.
std::expected<std::string, DriverError> device_folder() {
  const char* folder = std::getenv(kDeviceDirVariable);
  if (folder == nullptr) return kDefaultDeviceDir;
  // Set but empty is an error rather than a fallback to the default folder, unlike an unset
  // variable.
  if (*folder == '\0') {
    return std::unexpected(DriverError::invalid(fmt::format(
        "{} is empty: set it to the folder of the device nodes, or unset it", kDeviceDirVariable)));
  }
  return folder;
}

// An unset variable gives nullopt, and a set but empty one gives an empty view; visible_devices
// treats the two in opposite ways. The view points into the environment, so it must not outlive a
// change to that variable.
std::optional<std::string_view> visibility() {
  const char* visible = std::getenv(kVisibleDevicesVariable);
  if (visible == nullptr) return std::nullopt;
  return visible;
}

}  // namespace

std::expected<std::vector<HostDevice>, DriverError> host_devices(std::string_view folder) {
  const std::string path(folder);
  DIR* listing = ::opendir(path.c_str());
  if (listing == nullptr) return std::unexpected(io_error("list KIV devices"));
  std::vector<HostDevice> devices;
  while (const dirent* entry = ::readdir(listing)) {
    // Other entries of the folder are skipped by name alone, before any stat call.
    const std::optional<unsigned> number = node_number(entry->d_name);
    if (!number) continue;
    const std::string node = (std::filesystem::path(path) / entry->d_name).string();
    struct stat status {};
    // A node a driver serves is a character device; the emulator's stand-ins are files.
    if (::stat(node.c_str(), &status) != 0 ||
        !(S_ISCHR(status.st_mode) || S_ISREG(status.st_mode))) {
      continue;
    }
    devices.push_back({*number, node, pci_address(*number, status)});
  }
  ::closedir(listing);
  // readdir gives entries in no fixed order. Sorting by number makes the lowest-numbered device
  // the default when no visibility list is set, and puts kiv10 after kiv2.
  std::sort(devices.begin(), devices.end(),
            [](const HostDevice& a, const HostDevice& b) { return a.number < b.number; });
  return devices;
}

std::expected<std::vector<HostDevice>, DriverError> visible_devices(
    std::span<const HostDevice> host, std::optional<std::string_view> visible) {
  // No list means every device is visible, while a blank list, handled below, means none is.
  if (!visible) return std::vector<HostDevice>(host.begin(), host.end());
  std::vector<HostDevice> devices;
  if (trimmed(*visible).empty()) return devices;
  std::string_view rest = *visible;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trimmed(rest.substr(0, comma));
    // Since the list as a whole is not blank, an empty entry comes from a stray comma: "0," leaves
    // an empty rest after the comma and fails here.
    if (entry.empty()) return visibility_error(fmt::format("empty entry in \"{}\"", *visible));
    const auto found = std::find_if(host.begin(), host.end(),
                                    [&](const HostDevice& device) { return names(entry, device); });
    if (found == host.end()) {
      return visibility_error(fmt::format("no device is {}", base::lossy_utf8(entry)));
    }
    // Catches one device named in two ways, such as by number and by path, which comparing the
    // entries' text would miss.
    if (std::find(devices.begin(), devices.end(), *found) != devices.end()) {
      return visibility_error(
          fmt::format("{} names {} a second time", base::lossy_utf8(entry), found->node));
    }
    // The result follows the order of the list, not of the host: "2,0" puts kiv2 first and so
    // makes it the default.
    devices.push_back(*found);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return devices;
}

std::optional<std::string> device_pci_address(std::string_view node) {
  const std::filesystem::path path(node);
  // Only the last path component is parsed, so the node may lie in any folder but must be named
  // kivN.
  const std::optional<unsigned> number = node_number(path.filename().string());
  struct stat status {};
  if (!number || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return pci_address(*number, status);
}

std::optional<DeviceHolder> device_holder(std::string_view node) {
  struct stat status {};
  if (::stat(std::string(node).c_str(), &status) != 0) return std::nullopt;
  auto table = base::read_file(kLockTable, kLockTableBytes);
  if (!table) return std::nullopt;
  std::istringstream lines(std::string(table->begin(), table->end()));
  for (std::string line; std::getline(lines, line);) {
    // The lock table identifies the locked file by its file system's device and its inode, hence
    // st_dev here and not the st_rdev that pci_address compares.
    if (const auto pid = flock_holder(line, status.st_dev, status.st_ino)) {
      // A pid of 0 or -1 still reports the node as held, but there is no process whose name could
      // be read.
      return DeviceHolder{*pid, *pid > 0 ? program_of(*pid) : std::string()};
    }
  }
  return std::nullopt;
}

std::expected<std::vector<ListedDevice>, DriverError> list_devices() {
  const std::string folder = KIV_TRY(device_folder());
  const std::vector<HostDevice> host = KIV_TRY(host_devices(folder));
  const std::vector<HostDevice> visible = KIV_TRY(visible_devices(host, visibility()));
  std::vector<ListedDevice> listed;
  for (const HostDevice& device : visible) {
    // The size before the insertion serves as the device's position among the visible ones: with
    // "2,0", kiv2 gets 0 and kiv0 gets 1.
    listed.push_back({listed.size(), device.node, device.pci_address, device_holder(device.node)});
  }
  return listed;
}

std::expected<std::string, DriverError> first_visible_device() {
  const std::vector<ListedDevice> listed = KIV_TRY(list_devices());
  if (!listed.empty()) return listed.front().node;
  // A list that is not blank yields at least one device or an error, so an empty result with the
  // variable set means that the variable is blank.
  if (visibility()) {
    return std::unexpected(DriverError::invalid(
        fmt::format("no KIV device is visible: {} is empty", kVisibleDevicesVariable)));
  }
  // Without any device the first node's open says what is missing, the way it always did.
  return (std::filesystem::path(KIV_TRY(device_folder())) / "kiv0").string();
}

}  // namespace kiv::driver
