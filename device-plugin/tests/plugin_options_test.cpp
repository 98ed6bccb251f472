// Which resource names the plugin takes (those the kubelet takes for an extended resource), and
// the socket named after one.
#include "plugin_options.hpp"

#include <gtest/gtest.h>

namespace kiv::device_plugin {
namespace {

// A domain of `size` characters, in labels of at most 63.
std::string domain_of(std::size_t size) {
  std::string domain;
  while (domain.size() < size) {
    if (!domain.empty()) domain += '.';
    domain += std::string(std::min<std::size_t>(63, size - domain.size()), 'd');
  }
  return domain;
}

TEST(ResourceName, TakesDomainPrefixedNames) {
  for (const std::string& name : {std::string(kDefaultResourceName), std::string("kiv/accelerator"),
                                  std::string("accel.example.com/KIV_card-2.x"), std::string("a/b"),
                                  domain_of(253) + "/c", "x/" + std::string(63, 'n')}) {
    EXPECT_TRUE(check_resource_name(name).has_value()) << name;
  }
}

TEST(ResourceName, RefusesWhatTheKubeletWouldRefuse) {
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"accelerator", "resource name \"accelerator\" has no domain: write DOMAIN/NAME, such as " +
                          std::string(kDefaultResourceName)},
      {"", "resource name \"\" has no domain: write DOMAIN/NAME, such as " +
               std::string(kDefaultResourceName)},
      {"Kiv.dev/card",
       "resource name \"Kiv.dev/card\": \"Kiv.dev\" is not a DNS subdomain (lower-case letters, "
       "digits, '-' and '.', at most 253 characters)"},
      {"kiv..dev/card",
       "resource name \"kiv..dev/card\": \"kiv..dev\" is not a DNS subdomain (lower-case "
       "letters, digits, '-' and '.', at most 253 characters)"},
      {"-kiv/card",
       "resource name \"-kiv/card\": \"-kiv\" is not a DNS subdomain (lower-case letters, "
       "digits, '-' and '.', at most 253 characters)"},
      {"/card",
       "resource name \"/card\": \"\" is not a DNS subdomain (lower-case letters, digits, '-' "
       "and '.', at most 253 characters)"},
      {domain_of(254) + "/c", "resource name \"" + domain_of(254) + "/c\": \"" + domain_of(254) +
                                  "\" is not a DNS subdomain (lower-case letters, digits, '-' "
                                  "and '.', at most 253 characters)"},
      {std::string(64, 'd') + "/c", "resource name \"" + std::string(64, 'd') + "/c\": \"" +
                                        std::string(64, 'd') +
                                        "\" is not a DNS subdomain (lower-case letters, digits, "
                                        "'-' and '.', at most 253 characters)"},
      {"kubernetes.io/card",
       "resource name \"kubernetes.io/card\": the domain kubernetes.io "
       "belongs to Kubernetes"},
      {"node.kubernetes.io/card",
       "resource name \"node.kubernetes.io/card\": the domain "
       "node.kubernetes.io belongs to Kubernetes"},
      {"kiv.dev/",
       "resource name \"kiv.dev/\": \"\" is not a name (letters, digits, '-', '_' "
       "and '.', a letter or digit at either end, at most 63 characters)"},
      {"kiv.dev/a/b",
       "resource name \"kiv.dev/a/b\": \"a/b\" is not a name (letters, digits, "
       "'-', '_' and '.', a letter or digit at either end, at most 63 "
       "characters)"},
      {"kiv.dev/card-",
       "resource name \"kiv.dev/card-\": \"card-\" is not a name (letters, "
       "digits, '-', '_' and '.', a letter or digit at either end, at most 63 "
       "characters)"},
      {"kiv.dev/" + std::string(64, 'n'),
       "resource name \"kiv.dev/" + std::string(64, 'n') + "\": \"" + std::string(64, 'n') +
           "\" is not a name (letters, digits, '-', '_' and '.', a letter or digit at either "
           "end, at most 63 characters)"},
      {"kiv.dev/card\n",
       "resource name \"kiv.dev/card\\n\": \"card\\n\" is not a name (letters, "
       "digits, '-', '_' and '.', a letter or digit at either end, at most 63 "
       "characters)"},
  };
  for (const auto& c : cases) {
    const auto checked = check_resource_name(c.name);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), c.text);
  }
}

TEST(SocketName, IsTheResourceNameWithoutItsSlash) {
  EXPECT_EQ(socket_name("kiv.dev/accelerator"), "kiv.dev_accelerator.sock");
}

}  // namespace
}  // namespace kiv::device_plugin
