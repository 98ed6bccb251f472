// Whatever the kubelet sends, the service answers: requests made at random from the plugin's
// IDs, unknown and hostile ones (empty, huge, binary), repeated ones and any counts and sizes
// either get an answer that keeps the API's promises or a refusal with a text, never a crash.
#include "device_plugin_service.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "fake_device_source.hpp"

namespace kiv::device_plugin {
namespace {

class RandomRequests {
 public:
  std::string id() {
    switch (pick(6)) {
      case 0:
        return "";
      case 1:
        return std::string(pick(10'000), 'x');
      case 2:
        return std::string("\0\xff\n", 3);
      case 3:
        return "0000:ff:00.0";
      default:
        return known_[pick(known_.size())];
    }
  }
  std::int32_t size() {
    const std::int32_t sizes[] = {std::numeric_limits<std::int32_t>::min(), -1, 0, 1, 2, 3, 4,
                                  std::numeric_limits<std::int32_t>::max()};
    return sizes[pick(std::size(sizes))];
  }
  std::size_t pick(std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(random_);
  }

 private:
  std::mt19937_64 random_{20261218};
  const std::vector<std::string> known_ = {"0000:17:00.0", "0000:65:00.0", "0000:b3:00.0"};
};

bool refusal(const grpc::Status& status) {
  return (status.error_code() == grpc::StatusCode::INVALID_ARGUMENT ||
          status.error_code() == grpc::StatusCode::FAILED_PRECONDITION) &&
         !status.error_message().empty() && status.error_message().size() < 1000;
}

// Three devices, the last one unhealthy.
class DevicePluginServiceTest : public ::testing::Test {
 protected:
  DevicePluginServiceTest() {
    source.set_unhealthy("/dev/kiv2", "register window unreadable");
    monitor = HealthMonitor::start(source, std::chrono::hours(1)).value();
    service = std::make_unique<DevicePluginService>(*monitor);
  }

  FakeDeviceSource source{three_devices()};
  std::unique_ptr<HealthMonitor> monitor;
  std::unique_ptr<DevicePluginService> service;
  RandomRequests random;
};

TEST_F(DevicePluginServiceTest, AllocateAnswersOrRefusesAnyRequest) {
  int answered = 0;
  for (int k = 0; k < 2000; ++k) {
    v1beta1::AllocateRequest request;
    for (std::size_t c = random.pick(5); c > 0; --c) {
      auto* container = request.add_container_requests();
      for (std::size_t n = random.pick(5); n > 0; --n) container->add_devices_ids(random.id());
    }
    v1beta1::AllocateResponse response;
    const grpc::Status status = service->Allocate(nullptr, &request, &response);
    if (!status.ok()) {
      EXPECT_TRUE(refusal(status)) << status.error_message();
      continue;
    }
    ++answered;
    ASSERT_EQ(response.container_responses_size(), request.container_requests_size());
    for (int c = 0; c < request.container_requests_size(); ++c) {
      const auto& given = response.container_responses(c);
      EXPECT_EQ(given.devices_size(), request.container_requests(c).devices_ids_size());
      for (const v1beta1::DeviceSpec& device : given.devices()) {
        EXPECT_NE(device.host_path(), "/dev/kiv2");
      }
    }
  }
  EXPECT_GT(answered, 0);
}

TEST_F(DevicePluginServiceTest, PreferredAllocationAnswersOrRefusesAnyRequest) {
  int answered = 0;
  for (int k = 0; k < 2000; ++k) {
    v1beta1::PreferredAllocationRequest request;
    for (std::size_t c = random.pick(5); c > 0; --c) {
      auto* container = request.add_container_requests();
      for (std::size_t n = random.pick(5); n > 0; --n)
        container->add_available_deviceids(random.id());
      for (std::size_t n = random.pick(3); n > 0; --n) {
        container->add_must_include_deviceids(random.id());
      }
      container->set_allocation_size(random.size());
    }
    v1beta1::PreferredAllocationResponse response;
    const grpc::Status status = service->GetPreferredAllocation(nullptr, &request, &response);
    if (!status.ok()) {
      EXPECT_TRUE(refusal(status)) << status.error_message();
      continue;
    }
    ++answered;
    ASSERT_EQ(response.container_responses_size(), request.container_requests_size());
    for (int c = 0; c < request.container_requests_size(); ++c) {
      const auto& asked = request.container_requests(c);
      const auto& chosen = response.container_responses(c).deviceids();
      EXPECT_EQ(chosen.size(), asked.allocation_size());
      const std::set<std::string> unique(chosen.begin(), chosen.end());
      EXPECT_EQ(unique.size(), static_cast<std::size_t>(chosen.size()));
      for (const std::string& id : asked.must_include_deviceids()) EXPECT_TRUE(unique.contains(id));
    }
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace kiv::device_plugin
