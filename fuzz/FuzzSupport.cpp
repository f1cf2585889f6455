/*
 * Fuzz-harness setup: the VectorA module is registered once per process into a fresh temporary
 * registry, and one shared set of tree parameters with a VectorA prototype is built.
 * ActiveVectorParameters makes that set active on every call. Any setup failure prints a message
 * and aborts.
 */
#include "fuzz/FuzzSupport.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "examples/vector/VectorIds.h"
#include "m_trees/MTobjectHandle.h"
#include "m_trees/ScopedActiveParameters.h"
#include "platform/Module.h"
#include "platform/SharedLibrary.h"

namespace simdex::fuzz {
namespace {

// This never returns: it writes the message to stderr, then aborts the process.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fuzz setup: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void RegisterVectorModule() {
  // The lambda initialises a function-local static, so it runs only on the first call, even when
  // callers race.
  static const bool done = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "simdex-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) Die("cannot make a temporary directory");
    ::setenv("SIMDEX_REGISTRY", (pattern + "/registry.txt").c_str(), 1);
    SharedLibrary library;
    Status s = SharedLibrary::Open(SIMDEX_VECTORA_MODULE, &library);
    if (!s.ok()) Die(s.ToString());
    auto entry = reinterpret_cast<DllRegisterServerFn>(library.Symbol("DllRegisterServer"));
    if (entry == nullptr || entry() != S_OK) Die("cannot register " SIMDEX_VECTORA_MODULE);
    return true;
  }();
  (void)done;
}

// Registration comes first; the parameters are built only once, but SetActiveParameters runs on
// every call.
TreeParameters& ActiveVectorParameters() {
  RegisterVectorModule();
  static TreeParameters parameters;
  static const bool made = [] {
    parameters.objectClass = CLSID_VectorAObject;
    parameters.maxDistance = 10.0;
    Status s = MTobjectHandle::CreatePluginObject(
        CLSID_VectorAObject, MTobjectHandle::kClassContext, &parameters.prototype);
    if (!s.ok()) Die(s.ToString());
    return true;
  }();
  (void)made;
  SetActiveParameters(&parameters);
  return parameters;
}

}  // namespace simdex::fuzz
