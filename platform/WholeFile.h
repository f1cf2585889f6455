#pragma once
// Small files read or written whole through a FileSystem: the statistics and
// class files beside an index. Replacing goes through a temporary file
// renamed over the old one, so a reader, a crash or a failed write meets the
// old file or the new one, never a mix of the two.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/FileSystem.h"

namespace simdex {

class WholeFile {
 public:
  // Files larger than this are not read (Corruption): they cannot be ours.
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 30;

  // *text receives the whole of name. NotFound when it is missing.
  [[nodiscard]] static Status Read(FileSystem& fs, const std::string& name, std::string* text);

  // Writes contents to name + ".tmp" (replacing a leftover one), syncs it when
  // sync is set (so that the renamed file survives a power loss too), and
  // renames it to name. On failure name is left as it was and the temporary
  // file is removed when the file system still lets us.
  [[nodiscard]] static Status Replace(FileSystem& fs, const std::string& name,
                                      std::string_view contents, bool sync);

  // The temporary name Replace writes first.
  static std::string TemporaryName(const std::string& name) { return name + ".tmp"; }
};

}  // namespace simdex
