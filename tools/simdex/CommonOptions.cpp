/*
 * Builds the options that the subcommands share, and the CLI11 validators that check them. Each
 * validator returns an empty string to accept a value, or a one-line message to reject it.
 * OutputStream wraps either standard output or a file opened for writing; Close flushes it and
 * reports a write error once. AddVocabularyToMain sets the main parser's name, its version flag
 * and its failure message. FinishHelpCommand adds `help`, whose callback looks up the named
 * subcommand among the main parser's subcommands when it runs.
 */
#include "tools/simdex/CommonOptions.h"

#include <charconv>
#include <iostream>
#include <limits>
#include <utility>

namespace simdex::cli {
namespace {

const std::vector<std::string> kVectorFormats = {"fvecs", "bvecs", "npy", "csv", "bin"};

std::string Join(const std::vector<std::string>& words, const std::string& last) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The last separator is `last`, the others ", ": Join({"a","b","c"}, "or") gives "a, b or c",
    // one word gives itself, and no words give "".
    if (i > 0) text += i + 1 == words.size() ? " " + last + " " : ", ";
    text += words[i];
  }
  return text;
}

// One of `allowed`, named in the message when it is not.
CLI::Validator OneOf(const std::vector<std::string>& allowed) {
  // The list is built once and captured, so each check reuses it in its message.
  const std::string list = Join(allowed, "or");
  return CLI::Validator(
      [allowed, list](std::string& input) -> std::string {
        for (const std::string& a : allowed) {
          if (input == a) return std::string();
        }
        // The comparison is exact and case-sensitive, so "CSV" is rejected when "csv" is allowed.
        return "'" + input + "' is not one of " + list;
      },
      "{" + Join(allowed, "|") + "}");
}

}  // namespace

// Only these four exact strings are accepted; for anything else *format is left unchanged.
Status ParseOutputFormat(const std::string& text, OutputFormat* format) {
  if (text == "table") {
    *format = OutputFormat::kTable;
  } else if (text == "csv") {
    *format = OutputFormat::kCsv;
  } else if (text == "json") {
    *format = OutputFormat::kJson;
  } else if (text == "jsonl") {
    *format = OutputFormat::kJsonl;
  } else {
    return Status::InvalidArgument("unknown output format '" + text +
                                   "' (table, csv, json or jsonl)");
  }
  return Status::OK();
}

CLI::Validator IntegerIn(std::int64_t low, std::int64_t high) {
  // A bound at the end of a type's range is no bound a user thinks of.
  const bool unbounded = high >= std::numeric_limits<std::int32_t>::max();
  const std::string bounds = unbounded
                                 ? ">= " + std::to_string(low)
                                 : "from " + std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [low, high, bounds, unbounded](std::string& input) -> std::string {
        std::int64_t value = 0;
        const char* begin = input.data();
        const char* end = begin + input.size();
        // from_chars takes a '-' but not a '+', so one leading '+' is skipped: "+5" is 5, and
        // "++5" still fails.
        if (begin != end && *begin == '+') ++begin;
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        // All of the text must be consumed, so "12abc" is rejected. A number beyond int64 sets ec
        // to result_out_of_range and is rejected too.
        if (begin == end || ec != std::errc() || ptr != end || value < low ||
            (!unbounded && value > high)) {
          return "'" + input + "' is not an integer " + bounds;
        }
        // Reached only when the bound was printed as ">= low" but high is below INT64_MAX. For
        // example, IntegerIn(1, INT64_MAX / 2) rejects 2^62 here and names 4611686018427387903.
        if (value > high) {
          return "'" + input + "' is above the largest value, " + std::to_string(high);
        }
        return std::string();
      },
      bounds);
}

// The default is allowed.front(), so `allowed` must not be empty.
CLI::Option* AddFormatOption(CLI::App* cmd, std::string* format,
                             const std::vector<std::string>& allowed) {
  *format = allowed.front();
  return cmd->add_option("--format", *format, "Output format: " + Join(allowed, "or"))
      ->check(OneOf(allowed))
      ->type_name("FORMAT");
}

CLI::Option* AddOutputOption(CLI::App* cmd, std::string* path, const std::string& what) {
  // default_str("") keeps help from showing a default, and an empty path means standard output to
  // OutputStream::Open.
  return cmd->add_option("-o,--output", *path, what)->type_name("FILE")->default_str("");
}

CLI::Option* AddPlotOption(CLI::App* cmd, std::string* path, const std::string& what) {
  return cmd->add_option("--plot", *path, what + " (.png or .svg)")
      ->type_name("FILE")
      ->default_str("");
}

CLI::Option* AddFirstOption(CLI::App* cmd, std::optional<std::int64_t>* first,
                            const std::string& what) {
  // The optional stays empty unless --first is given; the check admits every positive int64.
  return cmd->add_option("--first", *first, what)
      ->check(IntegerIn(1, std::numeric_limits<std::int64_t>::max()))
      ->type_name("N")
      ->default_str("");
}

CLI::Option* AddVectorFormatOption(CLI::App* cmd, std::string* format, const std::string& name,
                                   const std::string& what) {
  return cmd
      ->add_option(name, *format,
                   what +
                       " when its extension does not tell: fvecs, bvecs, npy, csv or bin "
                       "(raw little-endian float64)")
      ->check(OneOf(kVectorFormats))
      ->type_name("FORMAT")
      ->default_str("");
}

char DelimiterOf(const std::string& text) {
  if (text.empty()) return 0;
  // "\\t" is the two characters backslash and t, as typed in a shell; a real tab arrives as "\t".
  // "space" or " " give ' ', which the CSV reader splits at runs of blanks.
  if (text == "tab" || text == "\\t" || text == "\t") return '\t';
  if (text == "space" || text == " ") return ' ';
  return text[0];
}

CLI::Option* AddDelimiterOption(CLI::App* cmd, std::string* delimiter) {
  return cmd
      ->add_option("--delimiter", *delimiter,
                   "CSV: the field separator, one character or tab or space (blanks); default: "
                   "the first of tab, ';', '|', ',' that the first line holds, else blanks "
                   "between numbers, else ','")
      ->check(CLI::Validator(
          [](std::string& input) -> std::string {
            // The names pass whole; a literal tab or space is one character and passes the checks
            // below.
            if (input == "tab" || input == "\\t" || input == "space") return std::string();
            if (input.size() != 1) return "'" + input + "' is not one character, tab or space";
            const char c = input[0];
            // These characters can be part of a number, are stripped by the reader's trimming, or
            // end a line, so splitting at them would cut numbers apart or never happen.
            if (c == '"' || c == '\n' || c == '\r' || c == '.' || c == '-' || c == '+' ||
                (c >= '0' && c <= '9') || c == 'e' || c == 'E') {
              return "'" + input + "' cannot separate numbers";
            }
            return std::string();
          },
          ""))
      ->type_name("CHAR")
      ->default_str("");
}

Status OutputStream::Open(const std::string& path, std::unique_ptr<OutputStream>* out) {
  // With "-" or no path, the stream is named "standard output" in the Close error.
  if (path.empty() || path == "-") {
    out->reset(new OutputStream("standard output", stdout));
    return Status::OK();
  }
  // "w" truncates an existing file; on failure, *out is left as it was.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Status::IOError("cannot write " + path);
  out->reset(new OutputStream(path, f));
  return Status::OK();
}

OutputStream::~OutputStream() {
  // Closes a file that Close did not close, and ignores any error; standard output is never closed
  // here.
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
}

Status OutputStream::Close() {
  if (file_ == nullptr) return Status::OK();
  // Put ignores fwrite's result, so fflush and ferror are where errors from earlier buffered
  // writes show up.
  bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
  // fclose is evaluated first, so the file is closed even when the flush already failed.
  if (file_ != stdout) failed = std::fclose(file_) != 0 || failed;
  // With file_ null, a second Close returns OK and the destructor leaves the file alone.
  file_ = nullptr;
  if (failed) return Status::IOError("cannot write " + path_);
  return Status::OK();
}

void AddVocabularyToMain(CLI::App& app, const std::string& version) {
  // Usage lines say "simdex", not the path it was started by.
  app.name("simdex");
  app.set_version_flag("--version", "simdex " + version, "Print the version and exit");
  // One line per usage error, naming the subcommand and where its help is.
  app.failure_message([](const CLI::App* main, const CLI::Error& e) {
    std::string command;
    // The loop keeps the name of the last subcommand the parser reports as selected; it stays
    // empty when none was given.
    for (const CLI::App* sub : main->get_subcommands()) command = sub->get_name();
    // For no command or for help itself, the hint is a plain `simdex help`; an error in knn ends
    // "(see `simdex help knn`)".
    const std::string help = command.empty() || command == "help" ? "" : " " + command;
    return std::string("simdex") + (command.empty() ? "" : " " + command) + ": " + e.what() +
           " (see `simdex help" + help + "`)\n";
  });
}

void FinishHelpCommand(CLI::App& app) {
  CLI::App* help = app.add_subcommand("help", "Show the options of a command: simdex help COMMAND");
  // The option writes into *name during parsing and the callback reads it later, so both share one
  // heap string that lives as long as either of them.
  auto name = std::make_shared<std::string>();
  help->add_option("COMMAND", *name, "A subcommand")->default_str("");
  // app is captured by reference, so the main parser must outlive the parse that runs this
  // callback.
  help->callback([&app, help, name] {
    // The formatter directly: App::help would describe the help command,
    // the one selected.
    if (name->empty()) {
      std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return;
    }
    // An empty filter lists every registered subcommand, selected or not; help skips itself, so
    // "simdex help help" ends in the error below.
    for (CLI::App* sub : app.get_subcommands({})) {
      if (sub != help && sub->get_name() == *name) {
        std::cout << sub->get_formatter()->make_help(sub, app.get_name() + " " + sub->get_name(),
                                                     CLI::AppFormatMode::Normal);
        return;
      }
    }
    // Thrown as a CLI11 error, so it is reported the same way as the parser's own usage errors.
    throw CLI::ValidationError("no command '" + *name + "'", CLI::ExitCodes::ValidationError);
  });
}

}  // namespace simdex::cli
