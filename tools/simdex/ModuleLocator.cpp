/*
 * Picks the module paths for `simdex register` and `unregister` and fills *origin to say where
 * they came from. A non-empty SIMDEX_MODULE_DIR wins outright. Otherwise the installed directory
 * next to the running executable is used, but only if it holds the engine module. Otherwise the
 * compiled-in build-tree paths are returned.
 */
#include "tools/simdex/ModuleLocator.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace simdex::cli {
namespace {

std::vector<std::string> In(const std::filesystem::path& dir) {
  std::vector<std::string> paths;
  // Required names are listed whether or not the files exist, because callers need not find them.
  for (const char* name : ModuleLocator::kModuleNames) paths.push_back((dir / name).string());
  std::error_code ec;
  // Optional names are added only when present; a failing existence check just leaves the name out
  // instead of failing.
  for (const char* name : ModuleLocator::kOptionalModuleNames)
    if (std::filesystem::exists(dir / name, ec)) paths.push_back((dir / name).string());
  return paths;
}

}  // namespace

std::vector<std::string> ModuleLocator::DefaultModules(std::string* origin) {
  const char* env = std::getenv("SIMDEX_MODULE_DIR");
  if (env != nullptr && *env != '\0') {
    *origin = std::string("$SIMDEX_MODULE_DIR (") + env + ")";
    return In(env);
  }
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path installed =
        (exe.parent_path() / SIMDEX_MODULE_DIR_FROM_BIN).lexically_normal();
    // Only the engine module, the first required name, decides whether the installed layout
    // counts.
    if (std::filesystem::is_regular_file(installed / kModuleNames[0], ec)) {
      *origin = installed.string();
      return In(installed);
    }
  }
  *origin = "the build tree";
  return {SIMDEX_BUILD_SIMDEXDLL_MODULE, SIMDEX_BUILD_VECTORA_MODULE,
          SIMDEX_BUILD_VECTORB_MODULE,   SIMDEX_BUILD_VECTOR_FAMILY_MODULE,
          SIMDEX_BUILD_STRING_MODULE,    SIMDEX_BUILD_BITS_MODULE};
}

}  // namespace simdex::cli
