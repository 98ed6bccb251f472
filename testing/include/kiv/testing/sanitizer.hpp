// Whether this build runs under AddressSanitizer or ThreadSanitizer. Both reserve terabytes of
// address space for their shadow memory, so tests that set an address-space limit skip there.
// g++ names the sanitizers with __SANITIZE_*__, clang only through __has_feature.
#pragma once

namespace kiv::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace kiv::testing
