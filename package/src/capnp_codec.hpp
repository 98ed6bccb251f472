// The package message at the Cap'n Proto level: reader options and the writer of the schema's
// root struct. Only targets that link kiv_package_schema include this header.
#pragma once

#include <cstdint>

#include <capnp/message.h>

#include "kiv/package/application.capnp.h"
#include "kiv/package/application.hpp"

namespace kiv::package {

// Options for decoding a package message of `message_words` words: nesting limit 64, and a
// traversal limit proportional to the message's size, so that a large package reads while a
// small crafted one (many pointers to one blob, huge lists of empty structs) fails at once.
capnp::ReaderOptions capnp_reader_options(std::uint64_t message_words);

// Fills `root` with the required header and every field of `application`.
void write_application(const Application& application, schema::Application::Builder root);

}  // namespace kiv::package
