#pragma once
// Which module files `simdex register` and `simdex unregister` use when the
// user names none: the engine, the two fixed vector plug-ins and the vector family,
//   1. in $SIMDEX_MODULE_DIR when that is set and not empty (only there);
//   2. else in the installed layout beside the command (the module directory
//      relative to the directory of the running executable), when the engine
//      module is there;
//   3. else where this build tree made them.
#include <string>
#include <vector>

namespace simdex::cli {

class ModuleLocator {
 public:
  // File names of the modules in a module directory: the first three always,
  // the plug-in families when they are there (a directory prepared for an
  // older command has none).
  static constexpr const char* kModuleNames[] = {"SimdexDLL.so", "VectorA.so", "VectorB.so"};
  static constexpr const char* kOptionalModuleNames[] = {"SimdexVector.so", "SimdexString.so",
                                                         "SimdexBits.so"};

  // The module paths (which need not exist) and, in *origin, where
  // they come from, for the user.
  static std::vector<std::string> DefaultModules(std::string* origin);
};

}  // namespace simdex::cli
