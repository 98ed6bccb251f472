/*
 * Lays a session's host pages out in one buffer, hands them to the device and takes them back.
 * create() computes the layout and makes its checks before it asks for memory; attach() then gives
 * the device one page at a time and records each success in attached_. That list is what
 * detach_all() undoes. The flags detach_refused_ and held_by_device_ decide in release() whether
 * the memory may be given back, so moves have to carry them along.
 */
#include "host_page_arena.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/try.hpp"
#include "registers.hpp"

namespace kiv::driver {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "page sizes and offsets are kept in machine words");

std::expected<HostPageLayout, DriverError> HostPageArena::layout(
    std::span<const package::HostPage> pages) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // The rounding below masks with alignment - 1, which works for powers of two alone: 4096 & 4095
  // is 0, while 4097 & 4096 is not.
  if (page_size <= 0 || (page_size & (page_size - 1)) != 0) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto alignment = static_cast<std::size_t>(page_size);
  constexpr std::size_t kLargest = std::numeric_limits<std::size_t>::max();
  const DriverError too_large = DriverError::invalid("host page arena is too large");

  HostPageLayout layout;
  for (const package::HostPage& page : pages) {
    if (layout.size > kLargest - (alignment - 1)) return std::unexpected(too_large);
    // With 4096-byte alignment, pages of 100 and 5000 bytes land at offsets 0 and 4096 and leave
    // the size at 9096; a third would start at 12288. The check above keeps this addition from
    // wrapping round to a low offset.
    const std::size_t offset = (layout.size + alignment - 1) & ~(alignment - 1);
    layout.pages.insert_or_assign(page.index, HostPageRange{offset, page.size});
    if (page.size > kLargest - offset) return std::unexpected(too_large);
    layout.size = offset + page.size;
  }
  return layout;
}

std::expected<void, DriverError> HostPageArena::check_fits(std::size_t size) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot tell; the memory check is then skipped, not failed.
  if (pages > 0 && page_size > 0) {
    const auto memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    if (size > memory) {
      return std::unexpected(DriverError::invalid(fmt::format(
          "host page arena of {} bytes is larger than the {} bytes of memory this machine has",
          size, memory)));
    }
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host page arena of {} bytes is larger than the process's address space "
                    "limit of {} bytes",
                    size, static_cast<std::uint64_t>(limit.rlim_cur))));
  }
  return {};
}

std::expected<HostPageArena, DriverError> HostPageArena::create(
    const Device& device, std::span<const package::HostPage> pages,
    std::span<const std::uint32_t> attach_order) {
  HostPageLayout layout = KIV_TRY(HostPageArena::layout(pages));
  // A page the device cannot be given is refused before the arena is mapped and filled.
  for (const std::uint32_t index : attach_order) {
    // An index without a page is passed over here; attach() reports it.
    if (const auto found = layout.pages.find(index); found != layout.pages.end()) {
      KIV_TRY(check_attachable_size(found->second.size));
    }
  }
  // The arena is filled at once, pages outside the attach order too.
  KIV_TRY(check_fits(layout.size));
  HostBuffer storage = KIV_TRY(HostBuffer::create(std::max<std::size_t>(layout.size, 1)));
  return HostPageArena(device, std::move(storage), std::move(layout.pages));
}

// std::exchange leaves the source with no attachments and both flags down, so its destructor
// detaches nothing and does not follow the null device_.
HostPageArena::HostPageArena(HostPageArena&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      storage_(std::move(other.storage_)),
      pages_(std::exchange(other.pages_, {})),
      attached_(std::exchange(other.attached_, {})),
      detach_refused_(std::exchange(other.detach_refused_, false)),
      held_by_device_(std::exchange(other.held_by_device_, false)) {}

HostPageArena& HostPageArena::operator=(HostPageArena&& other) noexcept {
  if (this != &other) {
    // Has to run while device_, attached_ and the flags still describe the old arena, or its pages
    // could no longer be detached.
    release();
    device_ = std::exchange(other.device_, nullptr);
    storage_ = std::move(other.storage_);
    pages_ = std::exchange(other.pages_, {});
    attached_ = std::exchange(other.attached_, {});
    detach_refused_ = std::exchange(other.detach_refused_, false);
    held_by_device_ = std::exchange(other.held_by_device_, false);
  }
  return *this;
}

// The pages are detached before the members, the arena among them, are released.
HostPageArena::~HostPageArena() {
  release();
}

std::expected<void, DriverError> HostPageArena::attach(std::span<const std::uint32_t> order) {
  KIV_TRY(device_->detach_all_buffers());
  // The kernel let every buffer go, earlier attachments of this arena among them.
  attached_.clear();
  for (const std::uint32_t index : order) {
    const auto found = pages_.find(index);
    if (found == pages_.end()) {
      return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", index)));
    }
    KIV_TRY(device_->write_config(registers::kStreamingConfig, registers::kStreamingConfigValue));
    const HostPageRange& page = found->second;
    if (auto attached =
            device_->attach_buffer(index, storage_.bytes().data() + page.offset, page.size);
        !attached) {
      detach_all();
      return attached;
    }
    // Recorded only after success, so an attach() that stops early leaves fewer entries than the
    // attach order has, which HostSession takes as not attached.
    attached_.push_back(index);
  }
  return {};
}

void HostPageArena::detach_all() noexcept {
  while (!attached_.empty()) {
    // Taken off the list before the request, so a refused index is tried once and the loop still
    // ends.
    const std::uint32_t index = attached_.back();
    attached_.pop_back();
    if (!device_->detach(index)) detach_refused_ = true;
  }
}

void HostPageArena::release() noexcept {
  if (held_by_device_) {
    // Detached, the pages would be handed back while the device may still write into them.
    storage_.abandon();
    attached_.clear();
    return;
  }
  detach_all();
  // The device may still reach pages it could not be detached from: never hand them back.
  if (detach_refused_) storage_.abandon();
}

}  // namespace kiv::driver
