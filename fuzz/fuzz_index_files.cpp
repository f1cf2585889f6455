// An index in memory (120 vectors, height 2) with one of its
// files damaged by the input: bytes of the page file overwritten (with or
// without its checksum file), or the whole journal or checksum file
// replaced. Opening (which rolls back a journal it finds), the checker, a
// search and an insertion must answer, Corruption where they must, and
// never crash or read outside a buffer.
//
// Input: a mode byte, a 4-byte little-endian offset into the page file (for
// the page-file modes), then the bytes.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "examples/vector/VectorIds.h"
#include "fuzz/FuzzSupport.h"
#include "m_trees/MetricTree.h"
#include "m_trees/ObjectPredicate.h"
#include "m_trees/TreeChecker.h"
#include "platform/Coding.h"
#include "platform/MemoryFileSystem.h"

using namespace simdex;

namespace {

constexpr int kDim = 45;

std::unique_ptr<MTentry> Row(std::uint32_t i) {
  std::vector<std::byte> record(kDim * 8 + 4);
  auto* p = reinterpret_cast<unsigned char*>(record.data());
  for (int d = 0; d < kDim; ++d) {
    EncodeDouble(p + 8 * d, ((i * 2654435761u + d * 40503u) % 1000) / 1000.0 / kDim);
  }
  EncodeFixed32(p + 8 * kDim, i);
  std::unique_ptr<MTobjectHandle> h;
  if (!MTobjectHandle::FromRecord(record, &h).ok()) std::abort();
  return std::make_unique<MTentry>(
      std::make_unique<MTball>(std::move(h), 0.0, 0.0, -MTobjectHandle::MaxDistance()),
      static_cast<std::int32_t>(i));
}

struct Base {
  std::string dir;
  std::shared_ptr<MemoryFileSystem> fs;
};

const Base& TheBase() {
  static const Base base = [] {
    fuzz::RegisterVectorModule();
    Base b;
    std::string pattern = (std::filesystem::temp_directory_path() / "simdex-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    b.dir = pattern;
    b.fs = std::make_shared<MemoryFileSystem>();
    MetricTree tree;
    tree.SetFileSystem(b.fs);
    if (!tree.Create(b.dir, 1.0, CLSID_VectorAObject).ok()) std::abort();
    for (std::uint32_t i = 0; i < 120; ++i) {
      if (!tree.Insert(*Row(i)).ok()) std::abort();
    }
    return b;
  }();
  return base;
}

void Overwrite(MemoryFileSystem& fs, const std::string& name, std::uint64_t offset,
               std::span<const std::byte> bytes) {
  std::unique_ptr<File> file;
  if (!fs.Open(name, FileMode::kReadWrite, &file).ok()) return;
  std::uint64_t size = 0;
  if (!file->Size(&size).ok() || size == 0) return;
  Status ignored = file->WriteAt(offset % size, bytes);
  (void)ignored;
}

void Replace(MemoryFileSystem& fs, const std::string& name, std::span<const std::byte> bytes) {
  if (fs.Exists(name)) {
    Status ignored = fs.Remove(name);
    (void)ignored;
  }
  std::unique_ptr<File> file;
  if (!fs.Open(name, FileMode::kCreateExclusive, &file).ok()) std::abort();
  Status ignored = file->WriteAt(0, bytes);
  (void)ignored;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheBase();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const Base& base = TheBase();
  std::shared_ptr<MemoryFileSystem> fs = base.fs->Copy();
  const std::string index = MetricTree::FileIn(base.dir, MetricTree::kIndexFile);
  const std::span<const std::byte> bytes = fuzz::Bytes(data + 5, size - 5);
  const std::uint64_t offset = DecodeFixed32(data + 1);
  switch (data[0] % 4) {
    case 0:
      Overwrite(*fs, index, offset, bytes);
      break;
    case 1:  // an index from before checksums: nothing catches the damage early
      Overwrite(*fs, index, offset, bytes);
      if (fs->Exists(index + ".crc") && !fs->Remove(index + ".crc").ok()) std::abort();
      break;
    case 2:
      Replace(*fs, index + ".journal", bytes);
      break;
    default:
      Replace(*fs, index + ".crc", bytes);
      break;
  }

  MetricTree tree;
  tree.SetFileSystem(fs);
  tree.SetStatisticsOptional(true);
  if (!tree.Open(base.dir, CLSID_VectorAObject).ok()) return 0;
  const std::vector<std::string> problems = TreeChecker::Check(tree);
  {
    const std::unique_ptr<MTentry> target = Row(7);
    NearestQuery query(3, std::make_unique<ObjectPredicate>(target->Ball().Object()));
    GiSTlist<std::unique_ptr<MTentry>> results;
    Status ignored = tree.SearchNearest(query, &results);
    (void)ignored;
  }
  // Insertions into whatever opened: refused or done, never a crash; into
  // an index the checker passed they must keep it sound.
  for (std::uint32_t i = 1000; i < 1003; ++i) {
    if (!tree.Insert(*Row(i)).ok()) return 0;
  }
  if (problems.empty() && !TreeChecker::Check(tree).empty()) std::abort();
  return 0;
}
