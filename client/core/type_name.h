#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace orvane {

// Readable name of a type without its namespaces ("MeshChanged", "Lobby").
std::string short_type_name(const std::type_info& type);

// "{type}: {message}" of an exception, "unknown exception" for one that is not std::exception.
std::string describe_exception(const std::exception_ptr& error);

}  // namespace orvane
