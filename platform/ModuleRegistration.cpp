/*
 * Calls a component module's registration entry points and prints the resources embedded in a
 * module file. CallRegistrationEntry loads the library, looks up the chosen entry by name and
 * turns a failing HRESULT into an IOError that carries its code. ListModuleResources reads the
 * resources through ModuleResources and prints them, without loading the module.
 */
#include "platform/ModuleRegistration.h"

#include "platform/Module.h"
#include "platform/ModuleResources.h"
#include "platform/SharedLibrary.h"

namespace simdex {

Status CallRegistrationEntry(const std::string& path, bool registering) {
  const char* entry = registering ? "DllRegisterServer" : "DllUnregisterServer";
  SharedLibrary module;
  SIMDEX_RETURN_IF_ERROR(SharedLibrary::Open(path, &module));
  auto fn = reinterpret_cast<DllRegisterServerFn>(module.Symbol(entry));
  // A module without the entry is reported as InvalidArgument, so callers can tell a wrong file
  // from a failed registration.
  if (fn == nullptr) {
    return Status::InvalidArgument("'" + path + "' has no " + entry +
                                   ": it is not a component module");
  }
  const HRESULT hr = fn();
  if (FAILED(hr)) {
    char code[16];
    // The cast to unsigned makes a negative HRESULT print as eight hex digits; "0x", eight digits
    // and the terminator fit in the 16 chars.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return Status::IOError(std::string(entry) + " of '" + path + "' failed with status " + code);
  }
  return Status::OK();
}

Status ListModuleResources(const std::string& path, std::FILE* out) {
  ModuleResources resources;
  SIMDEX_RETURN_IF_ERROR(ModuleResources::ReadFromFile(path, &resources));
  std::fprintf(out, "%s\n", path.c_str());
  if (resources.entries().empty()) std::fprintf(out, "  (no resources)\n");
  for (const auto& r : resources.entries()) {
    std::fprintf(out, "  %s %u:\n", r.type.c_str(), r.id);
    std::size_t start = 0;
    // Each line of the data is printed indented on its own line. A final newline adds no empty
    // line, so "a\nb\n" prints two lines, and empty data prints none.
    while (start < r.data.size()) {
      auto end = r.data.find('\n', start);
      if (end == std::string::npos) end = r.data.size();
      std::fprintf(out, "    %.*s\n", static_cast<int>(end - start), r.data.data() + start);
      start = end + 1;
    }
  }
  return Status::OK();
}

}  // namespace simdex
