#include "plugin_options.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kiv::device_plugin {
namespace {

constexpr std::size_t kLongestName = 63;
constexpr std::size_t kLongestDomain = 253;
constexpr std::size_t kLongestLabel = 63;

bool lower_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool alphanumeric(char c) {
  return lower_alphanumeric(c) || (c >= 'A' && c <= 'Z');
}

// A DNS label: lower-case letters, digits and '-', a letter or digit at either end.
bool dns_label(std::string_view label) {
  return !label.empty() && label.size() <= kLongestLabel && lower_alphanumeric(label.front()) &&
         lower_alphanumeric(label.back()) &&
         std::ranges::all_of(label, [](char c) { return lower_alphanumeric(c) || c == '-'; });
}

bool dns_subdomain(std::string_view domain) {
  if (domain.empty() || domain.size() > kLongestDomain) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    if (!dns_label(domain.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string socket_name(std::string_view resource_name) {
  std::string name(resource_name);
  std::ranges::replace(name, '/', '_');
  return name + ".sock";
}

std::expected<void, std::string> check_resource_name(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(
        fmt::format("resource name {:?} has no domain: write DOMAIN/NAME, such as {}", name,
                    kDefaultResourceName));
  }
  const std::string_view domain = name.substr(0, slash);
  const std::string_view local = name.substr(slash + 1);
  if (!dns_subdomain(domain)) {
    return std::unexpected(fmt::format(
        "resource name {:?}: {:?} is not a DNS subdomain (lower-case letters, digits, '-' and "
        "'.', at most {} characters)",
        name, domain, kLongestDomain));
  }
  if (domain == "kubernetes.io" || domain.ends_with(".kubernetes.io")) {
    return std::unexpected(
        fmt::format("resource name {:?}: the domain {} belongs to Kubernetes", name, domain));
  }
  const bool name_fits = !local.empty() && local.size() <= kLongestName &&
                         alphanumeric(local.front()) && alphanumeric(local.back()) &&
                         std::ranges::all_of(local, [](char c) {
                           return alphanumeric(c) || c == '-' || c == '_' || c == '.';
                         });
  if (!name_fits) {
    return std::unexpected(fmt::format(
        "resource name {:?}: {:?} is not a name (letters, digits, '-', '_' and '.', a letter or "
        "digit at either end, at most {} characters)",
        name, local, kLongestName));
  }
  return {};
}

}  // namespace kiv::device_plugin
