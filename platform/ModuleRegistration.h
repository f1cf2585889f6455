#pragma once
// What registering a component module means, shared by the library API
// (`simdex register`) and the simdex-register program: calling the module's
// own entry points, and reading its embedded resources without loading it.
#include <cstdio>
#include <string>

#include "platform/Status.h"

namespace simdex {

// Loads the module at path and calls its DllRegisterServer (registering) or
// DllUnregisterServer; the module itself prints the cause of a failure.
Status CallRegistrationEntry(const std::string& path, bool registering);

// Prints the resources embedded in the module at path (registration script,
// type libraries, version, name) to out, without loading it.
Status ListModuleResources(const std::string& path, std::FILE* out);

}  // namespace simdex
