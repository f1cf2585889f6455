// simdex: build, search, measure and check similarity indexes from the
// command line. `simdex --help` and `simdex help COMMAND` list the options.
#include <simdex/simdex.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tools/simdex/CommandContext.h"
#include "tools/simdex/CommonOptions.h"

int main(int argc, char** argv) {
  simdex::cli::CommandContext ctx;
  CLI::App app{"simdex: disk-based similarity search in metric spaces"};
  app.require_subcommand(1);
  app.option_defaults()->always_capture_default();
  // Before the subcommands: they copy the error format.
  simdex::cli::AddVocabularyToMain(app, SIMDEX_VERSION);
  // Global options may also follow the subcommand.
  app.fallthrough();
  // Exported as soon as it is parsed: subcommand callbacks run after every
  // option and load classes through the registry.
  app.add_option_function<std::string>(
         "--registry",
         [&ctx](const std::string& file) {
           ctx.registry = file;
           ::setenv("SIMDEX_REGISTRY", file.c_str(), 1);
         },
         "Registry file of the component classes (default: $SIMDEX_REGISTRY, "
         "else ~/.local/share/simdex/registry.txt)")
      ->type_name("FILE");
  app.add_flag("-q,--quiet", ctx.quiet, "No progress output");
  // Applied as soon as parsed, so the index opens with them.
  app.add_option_function<std::string>(
         "--wait",
         [](const std::string& text) {
           simdex::SetLockWait(text.empty() ? -1.0 : std::stod(text));
         },
         "Wait up to SECONDS (without a value: as long as it takes) for an index that another "
         "process is writing, instead of failing at once")
      ->expected(0, 1)
      ->type_name("[SECONDS]")
      ->check(CLI::NonNegativeNumber | CLI::IsMember({""}));
  app.add_option_function<std::string>(
         "--sync",
         [](const std::string& mode) {
           simdex::SetSync(mode == "off"      ? simdex::Sync::kOff
                           : mode == "normal" ? simdex::Sync::kNormal
                                              : simdex::Sync::kFull);
         },
         "What a write pushes to disk: full (default; every reported row survives a power loss), "
         "normal (the last commit may be undone by a power loss, never half) or off (safe "
         "only against the process dying)")
      ->type_name("MODE")
      ->check(CLI::IsMember({"full", "normal", "off"}));
  simdex::SetSync(simdex::Sync::kFull);

  simdex::cli::AddRegisterCommands(app, ctx);
  simdex::cli::AddIndexCommands(app, ctx);
  simdex::cli::AddSearchCommands(app, ctx);
  simdex::cli::AddDataCommands(app, ctx);
  simdex::cli::AddEvalCommand(app, ctx);
  simdex::cli::AddPlotCommand(app, ctx);
  simdex::cli::FinishHelpCommand(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here: the commands report failures as
    // statuses.
    std::fprintf(stderr, "simdex: %s\n", e.what());
    return 1;
  }
  return ctx.exitCode;
}
