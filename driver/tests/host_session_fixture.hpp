// Host session tests: an opened emulated device and sessions created over it.
#pragma once

#include <stdexcept>
#include <utility>

#include "emulated_device_fixture.hpp"
#include "host_session_steps.hpp"
#include "kiv/driver/host_session.hpp"

namespace kiv::driver::testing {

// The steps `session` is made of, one by one.
inline HostSessionSteps steps(HostSession& session) {
  return HostSessionSteps(session);
}

class HostSessionTest : public OpenDeviceTest {
 protected:
  // A session over the device; a refusal fails the test.
  HostSession create(package::HostExchange protocol) {
    auto session = HostSession::create(device(), std::move(protocol));
    if (!session) throw std::runtime_error(session.error().debug());
    return std::move(*session);
  }
};

}  // namespace kiv::driver::testing
