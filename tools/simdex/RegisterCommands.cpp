// simdex register / unregister: the modules' own DllRegisterServer and
// DllUnregisterServer, run inside this process.
#include <simdex/simdex.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/simdex/ApiStatus.h"
#include "tools/simdex/CommandContext.h"
#include "tools/simdex/ModuleLocator.h"

namespace simdex::cli {
namespace {

// Prints the resources embedded in each module without loading it. A module that cannot be read is
// reported on stderr and the rest still run; the failures are counted into one error, e.g. "1 of 3
// modules could not be read".
Status RunList(const std::vector<std::string>& modules) {
  int failed = 0;
  for (const std::string& path : modules) {
    Status s = FromResult(PrintModuleResources(path, stdout));
    if (!s.ok()) {
      std::fprintf(stderr, "simdex register: %s\n", s.ToString().c_str());
      ++failed;
    }
  }
  std::fflush(stdout);
  if (failed > 0) {
    return Status::IOError(std::to_string(failed) + " of " + std::to_string(modules.size()) +
                           " modules could not be read");
  }
  return Status::OK();
}

Status Run(const char* command, bool registering, std::vector<std::string> modules) {
  std::string registry;
  // The registry path is resolved before any module, so a failure here stops the command before
  // anything is registered, and the path can be named in each success line.
  SIMDEX_CLI_RETURN_IF_ERROR(FromResult(RegistryPath(&registry)));
  if (modules.empty()) {
    std::string origin;
    // With no modules given, the default set is used, and where it came from is printed first.
    modules = ModuleLocator::DefaultModules(&origin);
    std::printf("modules from %s\n", origin.c_str());
  }
  int failed = 0;
  for (const std::string& path : modules) {
    // The second argument is true when unregistering. Each module is tried even after another
    // failed, and the failures are summed as in RunList.
    Status s = FromResult(RegisterModule(path, !registering));
    if (s.ok()) {
      std::printf("%s '%s' %s '%s'\n", registering ? "registered" : "unregistered", path.c_str(),
                  registering ? "in" : "from", registry.c_str());
    } else {
      std::fprintf(stderr, "simdex %s: %s\n", command, s.message().c_str());
      ++failed;
    }
  }
  std::fflush(stdout);
  if (failed > 0) {
    return Status::IOError(std::to_string(failed) + " of " + std::to_string(modules.size()) +
                           " modules failed");
  }
  return Status::OK();
}

// Adds the register or unregister subcommand. The options are bound to shared_ptr storage that the
// callback captures, because the callback runs after parsing, once AddOne has returned.
void AddOne(CLI::App& app, CommandContext& ctx, bool registering) {
  const char* name = registering ? "register" : "unregister";
  CLI::App* cmd = app.add_subcommand(
      name, registering ? "Register the engine and plug-in modules in the registry"
                        : "Remove the engine and plug-in modules from the registry");
  auto modules = std::make_shared<std::vector<std::string>>();
  cmd->add_option("MODULE", *modules,
                  "Module files (default: SimdexDLL.so, VectorA.so and VectorB.so from "
                  "$SIMDEX_MODULE_DIR, else beside the installed command, else from the build "
                  "tree)");
  auto list = std::make_shared<bool>(false);
  // --list exists only on register, so for unregister *list stays false.
  if (registering) {
    cmd->add_flag("--list", *list,
                  "Only print the resources embedded in each module (registration script, "
                  "type libraries, version, name), without loading or registering it");
  }
  cmd->footer(registering ? "Examples:\n"
                            "  simdex register\n"
                            "  simdex register --list build/examples/vector/VectorA.so\n"
                            "  simdex --registry reg.txt register\n"
                            "  simdex register /opt/simdex/lib/simdex/VectorA.so"
                          : "Examples:\n"
                            "  simdex unregister\n"
                            "  simdex unregister --registry reg.txt ./VectorB.so");
  cmd->callback([&ctx, modules, registering, name, list] {
    // --list neither resolves the registry path nor registers anything, and it takes the default
    // modules without printing their origin.
    if (*list) {
      std::vector<std::string> paths = *modules;
      if (paths.empty()) {
        std::string origin;
        paths = ModuleLocator::DefaultModules(&origin);
      }
      return ctx.Finish(name, RunList(paths));
    }
    ctx.Finish(name, Run(name, registering, *modules));
  });
}

}  // namespace

void AddRegisterCommands(CLI::App& app, CommandContext& ctx) {
  AddOne(app, ctx, true);
  AddOne(app, ctx, false);
}

}  // namespace simdex::cli
