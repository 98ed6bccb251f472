// Calls into the caller's memory allocate nothing once the call has been used: the test
// thread's allocations are counted by replacing the global operator new in this program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "host_session_fixture.hpp"
#include "kiv/driver/host_session.hpp"
#include "kiv/testing/device_responder.hpp"

namespace {
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace kiv::driver {
namespace {

using testing::outcome;

// "echo" over pages 0 (command word) and 1: 4096 input bytes in, 4096 output bytes out, in
// two phases, in an ordinary and a streaming form (the output reusing the input's storage).
package::HostExchange echo_protocol() {
  package::HostExchange protocol;
  protocol.startup_mark = 1;
  protocol.pages = {{0, 64}, {1, 8192}};
  protocol.attach_order = {0, 1};
  protocol.command_page = 0;
  package::HostCall echo;
  echo.name = "echo";
  echo.command = 3;
  echo.phases = 2;
  echo.inputs = {{1, 0, 0, 4096}};
  echo.outputs = {{1, 4096, 0, 4096}};
  package::HostCall stream = echo;
  stream.name = "stream";
  stream.phases = 4;
  stream.outputs = {{1, 0, 0, 4096}};
  protocol.calls = {echo, stream};
  return protocol;
}

using HostSessionAllocationTest = testing::HostSessionTest;

TEST_F(HostSessionAllocationTest, RepeatedCallsIntoTheSameMemoryAllocateNothing) {
  HostSession session = create(echo_protocol());
  const kiv::testing::DeviceResponder responder(emulated_);
  ASSERT_EQ(outcome(session.start()), "ok");
  const std::vector<std::uint8_t> input(4096, 7);
  std::vector<std::uint8_t> output(4096);
  for (const char* name : {"echo", "stream"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(outcome(session.invoke_into(name, input, output)), "ok");  // plans the call
    const std::size_t before = allocations;
    for (int k = 0; k < 10; ++k) {
      ASSERT_TRUE(session.invoke_into(name, input, output).has_value());
    }
    EXPECT_EQ(allocations - before, 0u);
  }
}

}  // namespace
}  // namespace kiv::driver
