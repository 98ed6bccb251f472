#include "kubelet_registration.hpp"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "device_plugin_service.hpp"
#include "deviceplugin/v1beta1/api.grpc.pb.h"

namespace kiv::device_plugin {

std::expected<void, RegistrationError> register_with_kubelet(const Registration& registration,
                                                             std::chrono::milliseconds timeout) {
  // A fresh channel for every attempt, so that gRPC's own reconnection delays play no part.
  const auto channel =
      grpc::CreateChannel(fmt::format("unix:{}", registration.kubelet_socket.string()),
                          grpc::InsecureChannelCredentials());
  const auto stub = v1beta1::Registration::NewStub(channel);
  v1beta1::RegisterRequest request;
  request.set_version(kApiVersion);
  request.set_endpoint(registration.endpoint);
  request.set_resource_name(registration.resource_name);
  *request.mutable_options() = plugin_options();
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  v1beta1::Empty response;
  const grpc::Status status = stub->Register(&context, request, &response);
  if (status.ok()) return {};
  const bool unreachable = status.error_code() == grpc::StatusCode::UNAVAILABLE ||
                           status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
  return std::unexpected(RegistrationError{!unreachable, status.error_message()});
}

}  // namespace kiv::device_plugin
