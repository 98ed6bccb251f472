// Registering with the kubelet: a Register call on its Registration service (kubelet.sock)
// naming the API version, the plugin's socket, the resource and the plugin's options.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace kiv::device_plugin {

inline constexpr const char* kApiVersion = "v1beta1";

struct Registration {
  std::filesystem::path kubelet_socket;
  std::string endpoint;  // the plugin's socket, a file name in the kubelet's folder
  std::string resource_name;
};

struct RegistrationError {
  // The kubelet answered and said no (an unsupported version, a resource name another plugin
  // holds); otherwise it could not be reached and a later attempt may succeed.
  bool refused = false;
  std::string text;
};

[[nodiscard]] std::expected<void, RegistrationError> register_with_kubelet(
    const Registration& registration, std::chrono::milliseconds timeout);

}  // namespace kiv::device_plugin
