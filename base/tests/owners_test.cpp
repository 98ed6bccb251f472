/*
 * Checks when the two owners free what they hold by asking the kernel, after moves and at the end
 * of each scope, whether the descriptor is still open or the page still mapped.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "kiv/base/file_descriptor.hpp"
#include "kiv/base/memory_mapping.hpp"

namespace kiv::base {
namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails for a closed
// descriptor.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Whether the page at `address` is mapped (mincore fails with ENOMEM for unmapped memory).
bool is_mapped(void* address) {
  // mincore writes one byte per page, so a length of 1 needs a single byte here.
  unsigned char resident = 0;
  return ::mincore(address, 1, &resident) == 0 || errno != ENOMEM;
}

// mmap reports failure as MAP_FAILED, which is not null, so it is turned into null for the tests'
// ASSERT_NE.
void* map_page() {
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
}

TEST(FileDescriptor, ClosesOnceWhenTheLastOwnerGoes) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    FileDescriptor first(fd);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), fd);
    // Starts empty so that the next line exercises move assignment rather than construction.
    FileDescriptor third;
    third = std::move(second);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(MemoryMapping, UnmapsOnceUnlessReleased) {
  void* page = map_page();
  ASSERT_NE(page, nullptr);
  {
    MemoryMapping first(page, 4096);
    MemoryMapping second(std::move(first));
    EXPECT_EQ(first.data(), nullptr);
    EXPECT_EQ(second.size(), 4096u);
    EXPECT_TRUE(is_mapped(page));
  }
  EXPECT_FALSE(is_mapped(page));

  void* kept = map_page();
  ASSERT_NE(kept, nullptr);
  {
    MemoryMapping mapping(kept, 4096);
    mapping.release();
  }
  // The owner is gone but the page remains, so the test has to unmap it itself.
  EXPECT_TRUE(is_mapped(kept));
  ::munmap(kept, 4096);
}

}  // namespace
}  // namespace kiv::base
