// Lets Cap'n Proto 0.9 headers compile in C++20 and later under clang: blob.h compares
// `const char*` with kj::StringPtr, which the rewritten comparisons of C++20 make ambiguous.
// Included (by the kiv_capnp target's force-include) before any Cap'n Proto header.
#pragma once

#include <kj/string.h>

namespace kj {
inline bool operator==(const char* a, const StringPtr& b) {
  return b.operator==(StringPtr(a));
}
}  // namespace kj
