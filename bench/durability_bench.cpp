// The cost of atomic insertions and page checksums. n clustered objects of 45
// numbers go into a new index on disk in commits of 1000 rows (as the simdex
// command inserts), then 200 exact 10-NN searches run; both are timed for
//   plain   the page file alone (no journal, no checksums): the baseline
//   off     journal and checksums, nothing synced
//   normal  journal and checksums, synced except the emptied journal
//   full    journal and checksums, everything synced (the command's default)
// and printed as rows/s and seconds with their ratio to the baseline.
//   durability_bench [ROWS]
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gist/PageFile.h"
#include "m_trees/MetricTree.h"
#include "m_trees/NearestQuery.h"
#include "m_trees/ObjectPredicate.h"
#include "platform/Coding.h"
#include "platform/Module.h"
#include "platform/PosixFile.h"
#include "platform/SharedLibrary.h"
#include "tests/support/DataSets.h"

namespace simdex {
namespace {

constexpr int kDim = 45;
constexpr int kQueries = 200;
constexpr int kBatch = 1000;
constexpr GUID kVectorA = GuidLiteral("{EA421A0D-DE21-4151-8AB6-64682A72994E}");

// The tree on the bare page file.
class PlainTree : public MetricTree {
 public:
  std::unique_ptr<PageStore> MakeStore() override {
    return std::make_unique<PageFile>(PosixFile::Opener());
  }
};

std::unique_ptr<MTobjectHandle> Handle(const double* v, std::uint32_t oid) {
  std::vector<std::byte> record(kDim * 8 + 4);
  auto* p = reinterpret_cast<unsigned char*>(record.data());
  for (int i = 0; i < kDim; ++i) EncodeDouble(p + 8 * i, v[i]);
  EncodeFixed32(p + 8 * kDim, oid);
  std::unique_ptr<MTobjectHandle> h;
  if (!MTobjectHandle::FromRecord(record, &h).ok()) std::abort();
  return h;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Result {
  double rowsPerSecond;
  double searchSeconds;
};

bool Run(MetricTree& tree, const std::string& dir, const std::vector<double>& data, int n,
         Result* result) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  if (!tree.Create(dir, std::sqrt(double(kDim)), kVectorA).ok()) return false;
  std::vector<std::unique_ptr<MTentry>> entries;
  for (int i = 0; i < n; ++i) {
    entries.push_back(std::make_unique<MTentry>(
        std::make_unique<MTball>(Handle(&data[std::size_t(i) * kDim], i), 0.0, 0.0,
                                 -MTobjectHandle::MaxDistance()),
        i));
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (i % kBatch == 0 && !tree.BeginBatch().ok()) return false;
    if (!tree.Insert(*entries[i]).ok()) return false;
    if ((i + 1) % kBatch == 0 || i + 1 == n) {
      if (!tree.CommitBatch().ok()) return false;
    }
  }
  result->rowsPerSecond = n / Since(start);
  start = std::chrono::steady_clock::now();
  for (int q = 0; q < kQueries; ++q) {
    auto query = Handle(&data[std::size_t(n + q) * kDim], 0);
    NearestQuery nearest(10, std::make_unique<ObjectPredicate>(*query));
    GiSTlist<std::unique_ptr<MTentry>> found;
    if (!tree.SearchNearest(nearest, &found).ok()) return false;
  }
  result->searchSeconds = Since(start);
  return true;
}

bool RegisterModules(const std::string& dir) {
  ::setenv("SIMDEX_REGISTRY", (dir + "/registry.txt").c_str(), 1);
  for (const char* path : {SIMDEX_VECTORA_MODULE, SIMDEX_VECTORB_MODULE}) {
    SharedLibrary lib;
    if (!SharedLibrary::Open(path, &lib).ok()) return false;
    auto fn = reinterpret_cast<DllRegisterServerFn>(lib.Symbol("DllRegisterServer"));
    if (!fn || FAILED(fn())) return false;
  }
  return true;
}

}  // namespace
}  // namespace simdex

int main(int argc, char** argv) {
  using namespace simdex;
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  char tmpl[] = "/tmp/simdex-durability-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir || !RegisterModules(dir)) {
    std::fprintf(stderr, "durability_bench: cannot register the vector modules\n");
    return 1;
  }
  const std::vector<double> data = testing::ClusteredVectors(n + kQueries, kDim);
  const std::string index = std::string(dir) + "/index";
  Result plain{};
  {
    PlainTree tree;
    if (!Run(tree, index, data, n, &plain)) return 1;
  }
  std::printf("%-7s %10s %8s %12s %8s\n", "mode", "rows/s", "ratio", "10-NN s", "ratio");
  std::printf("%-7s %10.0f %8.3f %12.4f %8.3f\n", "plain", plain.rowsPerSecond, 1.0,
              plain.searchSeconds, 1.0);
  const struct {
    const char* name;
    SyncMode sync;
  } modes[] = {{"off", SyncMode::kOff}, {"normal", SyncMode::kNormal}, {"full", SyncMode::kFull}};
  for (const auto& mode : modes) {
    MetricTree tree;
    tree.SetSyncMode(mode.sync);
    Result r{};
    if (!Run(tree, index, data, n, &r)) return 1;
    std::printf("%-7s %10.0f %8.3f %12.4f %8.3f\n", mode.name, r.rowsPerSecond,
                r.rowsPerSecond / plain.rowsPerSecond, r.searchSeconds,
                r.searchSeconds / plain.searchSeconds);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
