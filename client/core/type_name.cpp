/*
 * Produces readable type and exception names using the ABI demangler. The demangler's buffer is
 * freed with std::free. The raw mangled name is used when demangling fails.
 */
#include "client/core/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace orvane {

std::string short_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  // Drop namespaces but keep template arguments intact.
  const auto template_start = name.find('<');
  // The search starts at the first '<', so "::" inside template arguments is kept. Example:
  // "orvane::Box<std::string>" becomes "Box<std::string>". Without a '<', the search covers the
  // whole name.
  const auto last_scope = name.rfind("::", template_start);
  if (last_scope != std::string::npos) {
    name.erase(0, last_scope + 2);
  }
  return name;
}

std::string describe_exception(const std::exception_ptr& error) {
  try {
    // Rethrowing recovers the dynamic type; unlike short_type_name, the namespaces are kept.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    const std::string type = (status == 0 && demangled) ? demangled.get() : typeid(e).name();
    return type + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace orvane
