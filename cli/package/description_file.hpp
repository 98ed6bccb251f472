// The JSON text of a package description file, as `kiv package build` reads it.
#pragma once

#include <string>

#include "kiv/package/description.hpp"

namespace kiv::cli {

// The JSON value in the file at `path`, parsed as it is read: text that cannot be JSON is refused
// at its first wrong byte, and the text is never held whole. Refuses, naming the file and ending
// the program, text that is not one JSON value ("kiv: PATH: not valid JSON: ..."), longer than
// package::kMaxDescriptionBytes, or nested deeper than any description is.
package::Json read_description(const std::string& path);

}  // namespace kiv::cli
