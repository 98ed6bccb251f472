// Fuzzes the package description (the JSON `kiv package build` reads): any text gives an
// application or an error, never an abort. An application that validates writes a package
// that reads back as the same application, and its JSON form describes it again.
// Data files are served from memory ("data.bin", 5 bytes); every other name is refused, so
// the target never reads the machine's files.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "kiv/package/application.hpp"
#include "kiv/package/description.hpp"
#include "kiv/package/package_writer.hpp"

namespace {

using namespace kiv::package;

std::expected<std::vector<std::uint8_t>, std::string> data_file(const std::string& name) {
  if (name == "data.bin") return std::vector<std::uint8_t>{1, 2, 3, 4, 5};
  return std::unexpected("no such file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto application = application_from_description(text, data_file);
  if (!application) {
    if (application.error().message.empty()) std::abort();
    return 0;
  }
  if (application_from_json(application_to_json(*application), data_file) != application) {
    std::abort();
  }
  if (!application->validate()) return 0;
  const auto bytes = write_package(*application);
  if (!bytes) return 0;  // a value the encoding cannot hold
  std::istringstream stream(std::string(bytes->begin(), bytes->end()));
  const auto read = Application::read(stream);
  if (!read || *read != *application) std::abort();
  return 0;
}
