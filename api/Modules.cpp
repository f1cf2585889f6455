// The component modules behind the object classes: registering them and
// reading what they embed.
#include <simdex/simdex.h>

#include "api/StatusResult.h"
#include "platform/ModuleRegistration.h"
#include "platform/Registry.h"

namespace simdex {

using api::FromStatus;

Result RegistryPath(std::string* path) { return FromStatus(Registry::DefaultPath(path)); }

Result RegisterModule(const std::string& path, bool unregister) {
  return FromStatus(CallRegistrationEntry(path, !unregister));
}

Result PrintModuleResources(const std::string& path, std::FILE* out) {
  return FromStatus(ListModuleResources(path, out));
}

}  // namespace simdex
