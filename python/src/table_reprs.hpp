// The repr() of the package's table views: the record's name and its content in short,
// "HostPage(index=0, size=4096)", with addresses in hex and lists by their length.
#pragma once

#include <string>

#include "kiv/package/application.hpp"

namespace kiv::python {

std::string short_repr(const package::Segment& segment);
std::string short_repr(const package::TileImage& tile);
std::string short_repr(const package::RegionSlice& slice);
std::string short_repr(const package::Binding& binding);
std::string short_repr(const package::HostPage& page);
std::string short_repr(const package::HostSlice& slice);
std::string short_repr(const package::HostCall& call);
std::string short_repr(const package::HostExchange& exchange);
std::string short_repr(const package::EntryPoint& entry);
std::string short_repr(const package::DeviceConfigWrite& write);
std::string short_repr(const package::Application& application);

}  // namespace kiv::python
