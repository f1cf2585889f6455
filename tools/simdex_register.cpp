// simdex-register: the older name of `simdex register` and `simdex
// unregister`, kept for scripts; the same code registers (and it stays light:
// the build runs it to register every module it links).
//
//   simdex-register [--registry FILE] [register] MODULE...
//   simdex-register [--registry FILE] unregister MODULE...
//   simdex-register list MODULE...      (= simdex register --list MODULE...)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Registry.h"
#include "platform/ModuleRegistration.h"

namespace {

constexpr const char* kUsage =
    "usage: simdex-register [--registry FILE] [register|unregister|list] MODULE...\n"
    "  register    load each module and run its DllRegisterServer (the default)\n"
    "  unregister  run its DllUnregisterServer\n"
    "  list        print the resources embedded in each module, without loading it\n"
    "The registry is FILE, else $SIMDEX_REGISTRY, else ~/.local/share/simdex/registry.txt.\n"
    "The same as `simdex register`, `simdex unregister` and `simdex register --list`.\n";

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (i + 1 < argc && std::strcmp(argv[i], "--registry") == 0) {
    ::setenv("SIMDEX_REGISTRY", argv[i + 1], 1);
    i += 2;
  }
  std::string action = "register";
  if (i < argc && (std::strcmp(argv[i], "register") == 0 ||
                   std::strcmp(argv[i], "unregister") == 0 || std::strcmp(argv[i], "list") == 0)) {
    action = argv[i++];
  }
  if (i >= argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string registry;
  (void)simdex::Registry::DefaultPath(&registry);
  bool ok = true;
  for (; i < argc; ++i) {
    const std::string path = argv[i];
    const simdex::Status s = action == "list"
                                 ? simdex::ListModuleResources(path, stdout)
                                 : simdex::CallRegistrationEntry(path, action == "register");
    if (!s.ok()) {
      std::fprintf(stderr, "simdex-register: %s\n", s.message().c_str());
      ok = false;
    } else if (action != "list") {
      std::printf("%s '%s' %s '%s'\n", action == "register" ? "registered" : "unregistered",
                  path.c_str(), action == "register" ? "in" : "from", registry.c_str());
    }
  }
  return ok ? 0 : 1;
}
