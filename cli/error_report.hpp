// How the program reports the error that ends it, on standard error: "kiv: <text>", or with
// --log-format json one line shaped like the log's JSON lines, so that a reader of the log
// parses the end too.
#pragma once

#include <string_view>

#include "log_session.hpp"

namespace kiv::cli {

// Reports `text` (with its "\nkiv: hint: ..." lines) and, when given, `usage`, a line telling
// where help is. In JSON: {"fields":{"hint":..},"level":"error","message":..,"target":"kiv",
// "timestamp":..}, the hints and the usage line in "hint".
void report_error(const LogOptions& options, std::string_view text, std::string_view usage = {});

}  // namespace kiv::cli
