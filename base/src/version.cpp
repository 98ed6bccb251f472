/*
 * Gives callers KIV_VERSION_STRING as a string view, through a function declared noexcept.
 */
#include "kiv/version.hpp"

namespace kiv {

std::string_view version() noexcept {
  return KIV_VERSION_STRING;
}

}  // namespace kiv
