// Early return for std::expected: KIV_TRY(expr) evaluates `expr`, returns its error from the
// enclosing function when it holds one, and otherwise yields its value (nothing for
// std::expected<void, E>). The error converts into the enclosing function's error type, so a
// PackageError passes up through a function returning DriverError.
//
//   auto image = KIV_TRY(read_image(path));
//   KIV_TRY(device.write_config(offset, value));
//
// Built on the statement-expression extension that g++ and clang share.
#pragma once

#include <expected>
#include <utility>

#define KIV_TRY(...)                                                                  \
  __extension__({                                                                     \
    auto&& kiv_try_result_ = (__VA_ARGS__);                                           \
    if (!kiv_try_result_) return std::unexpected(std::move(kiv_try_result_).error()); \
    std::move(kiv_try_result_).value();                                               \
  })
