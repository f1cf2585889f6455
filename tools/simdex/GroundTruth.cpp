/*
 * Loads ground-truth neighbours from an identifier file, then a distance file, checking each
 * against the other. Load parses records of one count followed by that many identifiers into ids_,
 * summing the identifiers. It then requires the distance file to hold exactly eight bytes per
 * identifier and reads them back in the same row shape into distances_. Everything is built in a
 * local object and moved into *out only after both files pass, so a failure leaves *out unchanged.
 */
#include "tools/simdex/GroundTruth.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tools/simdex/Bytes.h"

namespace simdex::cli {
namespace {

namespace fs = std::filesystem;

// A missing path or a non-regular file is NotFound, and a size that cannot be read is IOError. The
// file is then read whole in one call.
Status ReadFile(const std::string& path, std::vector<unsigned char>* bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Status::NotFound(path + ": no such file");
  const auto size = fs::file_size(path, ec);
  if (ec) return Status::IOError(path + ": " + ec.message());
  std::ifstream in(path, std::ios::binary);
  bytes->resize(static_cast<std::size_t>(size));
  if (!in || !in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size))) {
    return Status::IOError(path + ": cannot read");
  }
  return Status::OK();
}

std::string Row(const std::string& file, std::size_t row) {
  return file + ": row " + std::to_string(row) + ": ";
}

}  // namespace

// For example "data/q_gt.ivecs" gives "data/q_gt_dist.bin"; only the last extension is dropped.
std::string GroundTruth::DistanceFileFor(const std::string& idsFile) {
  fs::path p(idsFile);
  return (p.parent_path() / (p.stem().string() + "_dist.bin")).string();
}

Status GroundTruth::Load(const std::string& idsFile, const std::string& distancesFile,
                         GroundTruth* out) {
  std::vector<unsigned char> bytes;
  SIMDEX_CLI_RETURN_IF_ERROR(ReadFile(idsFile, &bytes));
  GroundTruth t;
  std::size_t at = 0;
  std::size_t total = 0;
  while (at < bytes.size()) {
    const std::size_t row = t.ids_.size();
    // Fewer than four bytes left cannot hold a count, so a partial trailing record is reported as
    // truncated.
    if (bytes.size() - at < 4) return Status::Corruption(Row(idsFile, row) + "truncated record");
    const std::int32_t k = DecodeInt32(&bytes[at]);
    at += 4;
    if (k < 0) return Status::Corruption(Row(idsFile, row) + "negative count " + std::to_string(k));
    // Dividing the remaining bytes by 4 avoids computing k * 4. With 10 bytes left and k = 3, 10 /
    // 4 = 2 < 3, so the record is truncated.
    if ((bytes.size() - at) / 4 < static_cast<std::size_t>(k)) {
      return Status::Corruption(Row(idsFile, row) + "truncated record (" + std::to_string(k) +
                                " identifiers announced)");
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(static_cast<std::size_t>(k));
    for (std::int32_t i = 0; i < k; ++i, at += 4) {
      const std::int32_t id = DecodeInt32(&bytes[at]);
      if (id < 0) {
        return Status::Corruption(Row(idsFile, row) + "negative identifier " + std::to_string(id));
      }
      ids.push_back(static_cast<std::uint32_t>(id));
    }
    total += ids.size();
    t.ids_.push_back(std::move(ids));
  }

  // Reuses the same buffer; ReadFile resizes it to the distance file's size.
  SIMDEX_CLI_RETURN_IF_ERROR(ReadFile(distancesFile, &bytes));
  // For example, 2 queries of 100 neighbours give total 200, so the file must be exactly 1600
  // bytes.
  if (bytes.size() != total * 8) {
    return Status::Corruption(distancesFile + ": holds " + std::to_string(bytes.size()) +
                              " bytes, but the " + std::to_string(total) + " neighbours of " +
                              idsFile + " need " + std::to_string(total * 8) +
                              " (one float64 each)");
  }
  at = 0;
  for (std::size_t row = 0; row < t.ids_.size(); ++row) {
    std::vector<double> distances;
    distances.reserve(t.ids_[row].size());
    for (std::size_t i = 0; i < t.ids_[row].size(); ++i, at += 8) {
      const double d = DecodeDouble(&bytes[at]);
      // !(d >= 0) is also true for NaN, and isfinite rejects infinities. The message numbers the
      // distance from 0 within its row.
      if (!(d >= 0) || !std::isfinite(d)) {
        return Status::Corruption(Row(distancesFile, row) + "distance " + std::to_string(i) +
                                  " is not a finite non-negative number");
      }
      distances.push_back(d);
    }
    t.distances_.push_back(std::move(distances));
  }
  *out = std::move(t);
  return Status::OK();
}

}  // namespace simdex::cli
