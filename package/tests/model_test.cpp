/*
 * Checks the package model in memory, without reading or writing a package. Default-constructed
 * values are compared with their expected defaults, and a default application must fail
 * validation. A copied host exchange must stay intact after its source is changed and destroyed.
 * Errors are formatted in two ways: the display form is a readable sentence, and the debug form
 * names the error kind and its payload.
 */
#include <gtest/gtest.h>

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "kiv/package/application.hpp"
#include "sample_application.hpp"

namespace kiv::package {
namespace {

TEST(ApplicationModel, DefaultHasCompilerVersionAndNoTilesAndFailsValidation) {
  const Application application;
  EXPECT_EQ(application.compiler_version, "0.1.0");
  EXPECT_TRUE(application.tiles.empty());
  EXPECT_EQ(application.host_exchange, HostExchange{});
  // An application without tiles can be built but not validated, so code that starts from the
  // default must add a tile first.
  const auto valid = application.validate();
  ASSERT_FALSE(valid);
  EXPECT_EQ(fmt::format("{:?}", valid.error()), R"(Invalid("application has no tiles"))");
  EXPECT_EQ(fmt::format("{}", valid.error()), "invalid package: application has no tiles");
}

TEST(ApplicationModel, HostExchangeDefaults) {
  const HostExchange exchange;
  EXPECT_EQ(exchange.startup_mark, 0u);
  EXPECT_EQ(exchange.command_page, 0u);
  EXPECT_EQ(exchange.command_offset, 0u);
  EXPECT_TRUE(exchange.pages.empty() && exchange.attach_order.empty() && exchange.calls.empty());
}

TEST(ApplicationModel, HostExchangeCopyOutlivesItsApplication) {
  // Held by pointer so that it can be destroyed before the comparison. Renaming a call first also
  // exposes a copy that still shares the call list.
  auto application = std::make_unique<Application>(test::sample_application());
  const HostExchange expected = test::sample_application().host_exchange;
  HostExchange copy = application->host_exchange;
  application->host_exchange.calls[0].name = "changed";
  application.reset();
  EXPECT_EQ(copy, expected);
}

TEST(PackageErrorText, DisplayAndDebugForms) {
  struct Case {
    PackageError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {PackageError::invalid("incompatible package header"),
       "invalid package: incompatible package header", R"(Invalid("incompatible package header"))"},
      {CapnpError{"bad pointer"}, "Cap'n Proto error: bad pointer", R"(Capnp("bad pointer"))"},
      {Utf8Error{3}, "invalid UTF-8 text: invalid UTF-8 sequence after 3 valid bytes",
       "Utf8(Utf8Error { valid_up_to: 3 })"},
      {SchemaEnumError{9}, "unknown schema enum value: 9 is not an enumerant of the schema",
       "SchemaEnum(9)"},
  };
  // The same error goes through both format specifiers; a new error kind needs a row with both
  // texts.
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
  // Only the display form is checked here; the text after the prefix is the system's message for
  // the error code.
  const PackageError io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(fmt::format("{}", io), "I/O error: No such file or directory");
}

}  // namespace
}  // namespace kiv::package
