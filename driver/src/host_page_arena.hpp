// The host pages of a host-exchange session: laid out in one pinned, zero-filled arena, and
// attached to the device page by page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "host_buffer.hpp"
#include "kiv/driver/device.hpp"
#include "kiv/driver/driver_error.hpp"
#include "kiv/package/application.hpp"

namespace kiv::driver {

// Where one host page lies in the arena.
struct HostPageRange {
  std::size_t offset = 0;  // a multiple of the system page size
  std::size_t size = 0;    // HostPage::size, unchanged
  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};

// Page index to the page's place in the arena.
using HostPageMap = std::map<std::uint32_t, HostPageRange>;

// Where every host page lies, and the arena's length in bytes.
struct HostPageLayout {
  HostPageMap pages;
  std::size_t size = 0;
};

// Owns the arena and the attachments of its pages. Release detaches the attached pages in
// reverse order of attachment, then unmaps the arena. Should any detach of its pages have been
// refused, here or earlier, the device may still write into the arena: it is then never handed
// back but stays mapped for the life of the process (HostBuffer::abandon). So too while the
// device is held to be using the pages (hold_for_device): they stay attached and mapped, for the
// kernel driver to let go of when the device's node is closed. Moving another arena into this
// one releases this one alike.
class HostPageArena {
 public:
  // Lays `pages` out in one zero-filled arena, in their order, each at the first multiple of the
  // system page size after the previous one (the arena is at least 1 byte); a later entry of an
  // index takes space too and replaces the earlier one in the map. A page of `attach_order` the
  // device cannot be given, or an arena that cannot fit (check_fits), is refused before the
  // arena is mapped. Touches no register. The device must outlive the arena.
  // Error kinds: invalid_input (the pages), io (the mapping).
  [[nodiscard]] static std::expected<HostPageArena, DriverError> create(
      const Device& device, std::span<const package::HostPage> pages,
      std::span<const std::uint32_t> attach_order);

  // The layout create() gives `pages`, without mapping anything: each page at the first multiple
  // of the system page size after the previous one. "host page arena is too large" when it does
  // not fit in the address space.
  [[nodiscard]] static std::expected<HostPageLayout, DriverError> layout(
      std::span<const package::HostPage> pages);

  // Whether an arena of `size` bytes, filled whole when it is mapped, can fit: Invalid "host page
  // arena of N bytes is larger than the M bytes of memory this machine has" (or "... than the
  // process's address space limit of M bytes") when it cannot.
  [[nodiscard]] static std::expected<void, DriverError> check_fits(std::size_t size);

  HostPageArena(HostPageArena&& other) noexcept;
  HostPageArena& operator=(HostPageArena&& other) noexcept;
  HostPageArena(const HostPageArena&) = delete;
  HostPageArena& operator=(const HostPageArena&) = delete;
  ~HostPageArena();

  // Detaches every buffer of the device, then attaches the pages in `order`, setting 0x3044 to
  // 0x800 before each. A page missing from the map ("missing host page {index}") or a failed
  // register write leaves the pages before it attached; a refused attachment detaches the pages
  // attached so far. Error kinds: invalid_input (a missing page), io (the requests).
  [[nodiscard]] std::expected<void, DriverError> attach(std::span<const std::uint32_t> order);

  // Whether the device may be using the pages (a call it has not finished): release then
  // leaves them attached and the arena mapped.
  void hold_for_device(bool held) { held_by_device_ = held; }

  const HostPageMap& pages() const { return pages_; }
  std::span<const std::uint8_t> bytes() const { return storage_.bytes(); }
  std::span<std::uint8_t> bytes_mut() { return storage_.bytes_mut(); }
  // The indices attached, in order of attachment.
  const std::vector<std::uint32_t>& attached() const { return attached_; }

 private:
  HostPageArena(const Device& device, HostBuffer storage, HostPageMap pages)
      : device_(&device), storage_(std::move(storage)), pages_(std::move(pages)) {}

  void detach_all() noexcept;
  // Detaches the pages, then lets go of the arena: unmapped, or abandoned after a refused
  // detach; while the device holds them, abandoned with its pages attached.
  void release() noexcept;

  const Device* device_;  // null once moved from
  HostBuffer storage_;
  HostPageMap pages_;
  std::vector<std::uint32_t> attached_;
  bool detach_refused_ = false;
  bool held_by_device_ = false;
};

}  // namespace kiv::driver
