#pragma once
// The option vocabulary of the simdex command: an option means the same thing,
// takes the same type and is checked the same way in every subcommand that
// has it. A subcommand adds the ones it needs through these helpers.
//
//   --format table|csv|json|jsonl   what is printed (each command offers a
//                                   subset; table is for people)
//   -o, --output FILE               where it is printed (default: standard
//                                   output)
//   --plot FILE                     draw a plot into FILE (.png or .svg)
//   --first N                       only the first N queries (N >= 1)
//   --input-format F                format of the vector file read
//   --query-format F                format of the query file read
//   --delimiter C                   CSV input: the field separator (default:
//                                   detected from the first line)
// Bad values are usage errors (exit status 2) with a one-line message that
// names the option and its bounds.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/simdex/Status.h"

namespace simdex::cli {

enum class OutputFormat { kTable, kCsv, kJson, kJsonl };

// "table", "csv", "json" or "jsonl".
Status ParseOutputFormat(const std::string& text, OutputFormat* format);

// --format, restricted to `allowed` (a subset of table, csv, json, jsonl);
// the first one allowed is the default.
CLI::Option* AddFormatOption(CLI::App* cmd, std::string* format,
                             const std::vector<std::string>& allowed);
// -o/--output FILE: what the command prints goes to FILE.
CLI::Option* AddOutputOption(CLI::App* cmd, std::string* path,
                             const std::string& what =
                                 "Write the output to FILE instead of "
                                 "standard output");
// --plot FILE (.png or .svg).
CLI::Option* AddPlotOption(CLI::App* cmd, std::string* path, const std::string& what);
// --first N, N >= 1.
CLI::Option* AddFirstOption(CLI::App* cmd, std::optional<std::int64_t>* first,
                            const std::string& what = "Only the first N queries");
// --input-format (or another name, such as --query-format): fvecs, bvecs,
// npy, csv or bin; empty: from the file's extension.
CLI::Option* AddVectorFormatOption(CLI::App* cmd, std::string* format,
                                   const std::string& name = "--input-format",
                                   const std::string& what = "Format of the vector file");
// --delimiter C: one character, or tab / space (runs of blanks).
CLI::Option* AddDelimiterOption(CLI::App* cmd, std::string* delimiter);
// The character --delimiter names: 0 for "detect" (empty text), ' ' for
// blanks.
char DelimiterOf(const std::string& text);

// An integer from low to high, in words ("an integer >= 1" when high is the
// largest of its type), never a bound printed as a 300-digit number.
CLI::Validator IntegerIn(std::int64_t low, std::int64_t high);

// Standard output, or the file of --output; Close reports a failed write.
class OutputStream {
 public:
  // path empty: standard output.
  static Status Open(const std::string& path, std::unique_ptr<OutputStream>* out);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  std::FILE* get() const { return file_; }
  void Put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), file_); }
  // Flushes (and closes a file): IOError naming the file when writing failed.
  Status Close();

 private:
  OutputStream(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  std::string path_;
  std::FILE* file_;
};

// Sets the one-line usage-error format ("simdex COMMAND: message (see
// `simdex help COMMAND`)"), `--version` and `simdex help [COMMAND]`. Call on
// the main parser before the subcommands are added; finish with
// FinishHelpCommand after they are.
void AddVocabularyToMain(CLI::App& app, const std::string& version);
void FinishHelpCommand(CLI::App& app);

}  // namespace simdex::cli
