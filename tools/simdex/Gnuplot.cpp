/*
 * Builds a gnuplot script in memory and runs the gnuplot program on it, publishing the image only
 * when gnuplot succeeded. A Gnuplot collects inline data blocks through Data and script lines
 * through Command. Script joins the terminal setup, the output line, every data block and then
 * every command. Render finds gnuplot on PATH and writes the script to a temporary file. It then
 * spawns gnuplot with its stdout and stderr sent to a second temporary file, and renames the image
 * from a hidden temporary beside the output into place. TempFile removes each temporary on every
 * return path unless Release is called after the rename.
 */
#include "tools/simdex/Gnuplot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

// Declared here for posix_spawn, so that gnuplot inherits this process's environment, PATH and
// locale included.
extern char** environ;

namespace simdex::cli {
namespace {

namespace fs = std::filesystem;

// Sizes outside this range are typing mistakes rather than wishes: gnuplot
// would draw nothing legible below it and allocate hundreds of megabytes
// above it.
constexpr int kMinPixels = 100;
constexpr int kMaxPixels = 10000;
// gnuplot's messages can run long (it echoes the script line); the first
// lines say what went wrong.
constexpr std::size_t kMaxMessageLines = 6;

// A file made by mkstemp, removed with the object unless kept.
class TempFile {
 public:
  // mkstemp replaces the trailing XXXXXX of the pattern in place and creates the file. On failure
  // path_ is cleared, so ok() is false and the destructor unlinks nothing.
  explicit TempFile(std::string pattern) : path_(std::move(pattern)) {
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) path_.clear();
  }
  // The descriptor closes before the name goes. After Release only the close happens, so a renamed
  // file is left alone.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Loops because write may take fewer bytes than asked. EINTR retries the same chunk, and a zero
  // or negative count is a failure.
  bool Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Renamed elsewhere: nothing to remove any more.
  void Release() { path_.clear(); }

 private:
  std::string path_;
  int fd_ = -1;
};

// Reads the whole file as bytes. An unreadable file yields an empty string, which Messages turns
// into no message at all.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first lines of gnuplot's messages on one line each, blank ones dropped.
std::string Messages(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::string out;
  std::size_t lines = 0;
  // Only kept lines are counted, so blank lines do not use up the six allowed. Reading stops once
  // six non-blank lines are collected.
  while (std::getline(in, line) && lines < kMaxMessageLines) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!out.empty()) out += '\n';
    out += line;
    ++lines;
  }
  return out;
}

// Requires a regular file that this user may execute. A directory or an unexecutable file named
// gnuplot on PATH is skipped and the search goes on.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Twelve significant digits, e.g. 0.1 prints as "0.1" and 1e20 as "1e+20". NaN and infinities
// become "NaN", which gnuplot treats as a missing value.
std::string Number(double v) {
  if (!std::isfinite(v)) return "NaN";
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", v);
  return text;
}

}  // namespace

// The extension is lowercased before comparing, so "plots/A.PNG" gives ".PNG", then ".png", then
// kPng. A name without a dot is reported as "(no extension)".
Status Gnuplot::FormatOf(const std::string& output, Format* format) {
  std::string ext = fs::path(output).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".png") {
    *format = Format::kPng;
  } else if (ext == ".svg") {
    *format = Format::kSvg;
  } else {
    return Status::InvalidArgument("cannot draw " + output + ": unknown image type " +
                                   (ext.empty() ? std::string("(no extension)") : "'" + ext + "'") +
                                   ", use .png or .svg");
  }
  return Status::OK();
}

Status Gnuplot::ParseSize(const std::string& text, int* width, int* height) {
  int w = 0;
  int h = 0;
  char x = 0;
  char rest = 0;
  // The trailing %c catches extra text. "800x600" converts 3 items and passes, "800x600px"
  // converts 4 and is refused, and "800*600" fails the separator test. Both sides must lie within
  // 100..10000.
  if (std::sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &rest) != 3 || (x != 'x' && x != 'X') ||
      w < kMinPixels || w > kMaxPixels || h < kMinPixels || h > kMaxPixels) {
    return Status::InvalidArgument("bad size '" + text + "': want WIDTHxHEIGHT in pixels, each " +
                                   std::to_string(kMinPixels) + " to " +
                                   std::to_string(kMaxPixels));
  }
  *width = w;
  *height = h;
  return Status::OK();
}

Status Gnuplot::Locate(std::string* program) {
  const char* env = std::getenv("PATH");
  // The search path of execvp when PATH is unset.
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  // Walks the colon-separated entries of PATH in order and takes the first hit. An empty entry
  // means the current directory, so PATH "/usr/bin:" tries /usr/bin/gnuplot, then ./gnuplot.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/gnuplot";
    if (IsExecutableFile(candidate)) {
      *program = candidate;
      return Status::OK();
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Status::NotFound(kNotFound);
}

// For example "it's" becomes 'it''s'. A newline inside a label becomes a space, so the string
// stays on one script line.
std::string Gnuplot::Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Single-quoted gnuplot strings know one escape: a doubled quote. A line
    // end would end the command.
    if (c == '\'') {
      out += "''";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "'";
}

Gnuplot::Gnuplot(std::string output, Format format, int width, int height)
    : output_(std::move(output)), format_(format), width_(width), height_(height) {}

// Lines are kept in call order. Script always places them after every data block, so a plot
// command may name a block defined by a later Data call.
void Gnuplot::Command(const std::string& line) { commands_ += line + "\n"; }

// Writes a here-document block. For example name "d" with rows {{1, 2.5}} gives "$d << EOD", "1
// 2.5", "EOD". Rows of different lengths are written as they are.
void Gnuplot::Data(const std::string& name, const std::vector<std::vector<double>>& rows) {
  data_ += "$" + name + " << EOD\n";
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) data_ += ' ';
      data_ += Number(row[i]);
    }
    data_ += '\n';
  }
  data_ += "EOD\n";
}

// outputFile is the path put into "set output". Render passes the temporary image path, never
// output_, so gnuplot writes only the temporary.
std::string Gnuplot::Script(const std::string& outputFile) const {
  const std::string size = "size " + std::to_string(width_) + "," + std::to_string(height_);
  std::string script;
  // Labels hold paths and names: no enhanced-text markup (an underscore would
  // become a subscript).
  if (format_ == Format::kPng) {
    // The cairo terminal draws anti-aliased; the plain one exists in every
    // build with PNG support.
    script += "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n  set terminal pngcairo " + size +
              " noenhanced\n} else {\n  set terminal png " + size + " noenhanced\n}\n";
  } else {
    script += "set terminal svg " + size + " noenhanced background rgb 'white'\n";
  }
  script += "set output " + Quote(outputFile) + "\n";
  script += data_;
  script += commands_;
  // Closing the output makes gnuplot finish the image file before it exits, so Render's size check
  // sees the whole file.
  script += "unset output\n";
  return script;
}

// Steps in order: locate gnuplot, make the temporaries, spawn, wait, check exit status and image
// size, set permissions, rename. An early return leaves every temporary removed by its TempFile.
Status Gnuplot::Render() const {
  std::string program;
  SIMDEX_CLI_RETURN_IF_ERROR(Locate(&program));

  // The image is drawn beside its final place so that the rename is atomic.
  fs::path out(output_);
  std::string dir = out.parent_path().string();
  if (dir.empty()) dir = ".";
  // A hidden name in the output's own directory keeps the temporary on the same file system, so
  // the final rename replaces any old image in one step.
  TempFile image(dir + "/." + out.filename().string() + ".XXXXXX");
  if (!image.ok()) {
    return Status::IOError("cannot write " + output_ + ": " + std::strerror(errno));
  }
  // The script and the messages are never published, so they go to the system temporary directory
  // rather than beside the output.
  const std::string tmp = fs::temp_directory_path().string();
  TempFile script(tmp + "/simdex-plot-XXXXXX");
  TempFile messages(tmp + "/simdex-plot-XXXXXX");
  if (!script.ok() || !messages.ok() || !script.Write(Script(image.path()))) {
    return Status::IOError(std::string("cannot write a temporary gnuplot script: ") +
                           std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null so gnuplot cannot wait on the terminal. stdout and stderr both
  // append to the messages file, so the two streams add to it rather than overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, messages.path().c_str(), O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_addopen(&actions, 2, messages.path().c_str(), O_WRONLY | O_APPEND, 0);
  std::string scriptPath = script.path();
  // argv wants non-const char*, so writable copies of the strings supply the buffers.
  char* argv[] = {program.data(), scriptPath.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence strerror(spawned) below.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return Status::IOError("cannot run " + program + ": " + std::strerror(spawned));
  }
  int status = 0;
  // Retries when a signal interrupts the wait. Any other error gives up on the child.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Status::IOError("lost the gnuplot process");
  }
  const std::string said = Messages(Slurp(messages.path()));
  std::error_code ec;
  const auto size = fs::file_size(image.path(), ec);
  // Fails on a signal death, a nonzero exit, a missing image or an empty one. The temporary image
  // is then removed by its destructor, and an older output file stays untouched.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ec || size == 0) {
    return Status::IOError("gnuplot could not draw " + output_ +
                           (said.empty() ? std::string() : ":\n" + said));
  }
  // mkstemp made the file private; an image gets the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(image.path().c_str(), 0666 & ~mask);
  // If the rename fails, the temporary image is still owned by its TempFile and is removed on
  // return.
  fs::rename(image.path(), output_, ec);
  if (ec) return Status::IOError("cannot write " + output_ + ": " + ec.message());
  // After the rename the temporary path names nothing. Clearing it stops the destructor from
  // unlinking that path.
  image.Release();
  return Status::OK();
}

}  // namespace simdex::cli
