/*
 * Opens an index directory through the public simdex::Index API, first checking in order that the
 * directory exists, that its class file does not mark the index as still pending when no class is
 * given, and that the page file exists, so each gap gets a message that names the command which
 * fills it. The same file formats an index's object shape and builds the warning for a distance
 * met above the maximum distance.
 */
#include "tools/simdex/IndexOpen.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/simdex/ApiStatus.h"

namespace simdex::cli {

namespace fs = std::filesystem;

Status OpenIndex(const std::string& dir, const std::string& objectClass,
                 std::unique_ptr<simdex::Index>* index) {
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing; such a path then counts as no
  // directory.
  if (!fs::is_directory(dir, ec)) return Status::NotFound("no directory " + dir);
  const std::string classFile = (fs::path(dir) / kClassFileName).string();
  if (objectClass.empty()) {
    std::ifstream in(classFile);
    if (!in) {
      return Status::NotFound(dir + " does not say which object class its index holds (no " +
                              kClassFileName + "): pass --class NAME");
    }
    std::string first;
    std::getline(in, first);
    // Only the first line matters here: "pending" marks a directory that create made but whose
    // index waits for the first insert. When --class is given, the class file is not read at all.
    if (first == "pending") {
      return Status::FailedPrecondition(
          "the index in " + dir + " is not made yet: its first `simdex insert " + dir +
          " FILE` makes it (dimension and maximum distance from FILE)");
    }
  }
  if (!fs::exists(fs::path(dir) / kIndexFileName, ec)) {
    return Status::NotFound("no index in " + dir + " (" + kIndexFileName +
                            " is missing): make one with `simdex create`");
  }
  OpenOptions options;
  options.object_class = objectClass;
  // FromResult turns the API's result into this tool's Status.
  return FromResult(simdex::Index::Open(dir, options, index));
}

std::string ShapeOf(ObjectKind kind, int dim) {
  switch (kind) {
    case ObjectKind::kString:
      return "UTF-8 strings of at most " + std::to_string(dim) + " bytes";
    case ObjectKind::kBits:
      return "codes of " + std::to_string(dim) + " bits";
    case ObjectKind::kVector:
      break;
  }
  return std::to_string(dim) + " dimensions";
}

std::string DistanceWarning(double largest, double bound) {
  // Written as !(largest > bound), so a NaN on either side also gives no warning.
  if (!(largest > bound)) return "";
  char text[512];
  std::snprintf(text, sizeof text,
                "warning: a distance of %.6g was met, above the index's maximum distance %.6g; "
                "the distance distribution (statistics, approximate search) counts it at %.6g. "
                "Fix: recreate the index with a larger --max-distance (at least %.6g)",
                largest, bound, bound, largest);
  return text;
}

}  // namespace simdex::cli
