// Where the engine stands: one program, one run, every figure next to the
// baselines it is judged by (the machine is shared and noisy, so only ratios
// measured in the same run mean anything).
//
//   build/bench/engine_bench [--set NAME]... [--queries Q] [--threads T] [--dir DIR]
//
// Sets (default: all but the 10^6-row one):
//   clustered45     10^5 clustered 45-d vectors (10 clusters, sigma 0.1)
//   clustered45-1m  10^6 of the same
//   clustered144    10^5 clustered 144-d vectors
//   uniform45       10^5 vectors uniform in [0,1]^45
//   hist45 hist144  the shipped real colour-histogram samples (5000 rows)
//
// Per set: build rate (rows/s, against hnswlib's build of the same rows);
// exact 10-NN and a range search (radius: the mean true 10th distance) in
// microseconds per query, distances and page reads per query; approximate
// methods 2 (t 0.3) and 4 (t -3e-4), with recall@10; and in the same run
//   scan      an in-memory scan of all rows with the same distance kernel
//             (batch form) and a top-10 selection
//   dist      the query's distance count times one kernel call (single form),
//             and times the scan's cost per distance (batch form)
//   kdtree    FLANN's single kd-tree, exact search (when libflann-dev is there)
//   hnsw      hnswlib (M 16, ef 64; when libhnswlib-dev is there)
// and, over the same queries, 2 threads against 1 (each thread its own
// reader of the index). Allocations are counted by a replaced global
// operator new: allocations per exact query, and per stored entry the
// query looked at.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "examples/vector/VectorIds.h"
#include "gist/PageFile.h"
#include "m_trees/MetricTree.h"
#include "m_trees/NearestQuery.h"
#include "m_trees/ObjectPredicate.h"
#include "m_trees/RangeQuery.h"
#include "platform/Coding.h"
#include "platform/DistanceKernels.h"
#include "platform/ModuleEntryPoints.h"
#include "platform/SharedLibrary.h"
#include "tests/support/DataSets.h"

#ifdef SIMDEX_BENCH_FLANN
#include <flann/flann.hpp>
#endif
#ifdef SIMDEX_BENCH_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

// Counted by bench/CountingAllocator.cpp: every operator new of the process.
long long AllocationCount();

namespace {

using simdex::GiSTlist;
using simdex::MetricTree;
using simdex::MTentry;
using simdex::MTobjectHandle;
using simdex::Status;
using Clock = std::chrono::steady_clock;

constexpr int kK = 10;

void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.ToString().c_str());
    std::exit(1);
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of this process: on a shared machine, the time spent waiting
// for a core is not the engine's.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct DataSet {
  std::string name;
  int dim = 0;
  GUID objectClass{};
  std::vector<double> rows;     // count x dim
  std::vector<double> queries;  // q x dim
  int Count() const { return static_cast<int>(rows.size() / dim); }
  int Queries() const { return static_cast<int>(queries.size() / dim); }
};

std::vector<unsigned char> Form(const double* v, int dim) {
  std::vector<unsigned char> b(8 * static_cast<std::size_t>(dim));
  for (int i = 0; i < dim; ++i) simdex::EncodeDouble(b.data() + 8 * i, v[i]);
  return b;
}

std::unique_ptr<MTobjectHandle> Handle(const double* v, int dim, std::uint32_t oid) {
  std::vector<std::byte> record(8 * static_cast<std::size_t>(dim) + 4);
  auto* p = reinterpret_cast<unsigned char*>(record.data());
  for (int i = 0; i < dim; ++i) simdex::EncodeDouble(p + 8 * i, v[i]);
  simdex::EncodeFixed32(p + 8 * dim, oid);
  std::unique_ptr<MTobjectHandle> h;
  Check(MTobjectHandle::FromRecord(record, &h), "handle");
  return h;
}

// The kernel the plug-in hands the engine for this dimension.
double Kernel(const unsigned char* a, const unsigned char* b, int dim) {
  return simdex::EuclideanDistanceF64(a, b, dim);
}

struct Answer {
  std::vector<std::uint32_t> ids;
  std::vector<double> dists;
};

// Exact top-k by a scan of the contiguous forms, batch kernel, ties to the
// smaller row.
Answer Scan(const std::vector<unsigned char>& forms, int count, int dim, const unsigned char* q,
            std::vector<double>* scratch) {
  scratch->resize(static_cast<std::size_t>(count));
  simdex::EuclideanDistanceF64Batch(q, forms.data(), 8 * static_cast<std::size_t>(dim),
                                    static_cast<std::size_t>(count), dim, scratch->data());
  std::vector<std::pair<double, std::uint32_t>> best;
  best.reserve(kK + 1);
  for (int i = 0; i < count; ++i) {
    const double d = (*scratch)[i];
    if (best.size() == kK && !(d < best.back().first)) continue;
    auto at = std::upper_bound(best.begin(), best.end(), std::make_pair(d, static_cast<std::uint32_t>(i)));
    best.insert(at, {d, static_cast<std::uint32_t>(i)});
    if (best.size() > kK) best.pop_back();
  }
  Answer a;
  for (auto& [d, i] : best) {
    a.ids.push_back(i);
    a.dists.push_back(d);
  }
  return a;
}

struct QueryCost {
  double seconds = 0;
  double distances = 0;
  double reads = 0;
  double physical = 0;
  double allocations = 0;
  double recall = 0;
};

// Recall@k judged by distance: answers within the true k-th distance.
double Recall(const std::vector<double>& got, const std::vector<double>& truth) {
  if (truth.empty()) return 1;
  const double kth = truth.back() * (1 + 1e-9);
  int hits = 0;
  for (double d : got) hits += d <= kth ? 1 : 0;
  return double(std::min<int>(hits, static_cast<int>(truth.size()))) / truth.size();
}

struct Searcher {
  MetricTree tree;
  void Open(const std::string& dir, const GUID& cls) { Check(tree.Open(dir, cls), "open"); }
};

// Runs fn over queries [from, to) on one tree; costs summed into *cost.
QueryCost RunQueries(MetricTree& tree, const DataSet& set, int from, int to,
                     const std::function<void(MetricTree&, const double*, std::vector<double>*)>& fn,
                     const std::vector<Answer>* truth) {
  QueryCost cost;
  auto& p = tree.parameters();
  std::vector<double> dists;
  for (int q = from; q < to; ++q) {
    p.computedDistances = 0;
    p.pageReads = 0;
    p.physicalReads = 0;
    const long long a0 = AllocationCount();
    const auto t0 = Clock::now();
    fn(tree, &set.queries[static_cast<std::size_t>(q) * set.dim], &dists);
    cost.seconds += Seconds(Clock::now() - t0);
    cost.allocations += double(AllocationCount() - a0);
    cost.distances += p.computedDistances;
    cost.reads += p.pageReads;
    cost.physical += double(p.physicalReads);
    if (truth) cost.recall += Recall(dists, (*truth)[q].dists);
  }
  const double n = to - from;
  cost.seconds /= n;
  cost.distances /= n;
  cost.reads /= n;
  cost.physical /= n;
  cost.allocations /= n;
  cost.recall /= n;
  return cost;
}

void Knn(MetricTree& tree, const double* q, int dim, std::vector<double>* dists) {
  auto h = Handle(q, dim, 0);
  simdex::NearestQuery query(kK, std::make_unique<simdex::ObjectPredicate>(*h));
  GiSTlist<std::unique_ptr<MTentry>> list;
  Check(tree.SearchNearest(query, &list), "knn");
  dists->clear();
  while (!list.IsEmpty()) dists->push_back(list.PopFront()->Ball().coverRadius);
}

void Range(MetricTree& tree, const double* q, int dim, double r, std::vector<double>* dists) {
  auto h = Handle(q, dim, 0);
  simdex::RangeQuery query(0, std::make_unique<simdex::ObjectPredicate>(*h), r);
  GiSTlist<std::unique_ptr<MTentry>> list;
  Check(tree.SearchRange(query, &list), "range");
  dists->clear();
  while (!list.IsEmpty()) dists->push_back(list.PopFront()->Ball().coverRadius);
}

void Row(const char* what, double value, const char* unit, const char* note = "") {
  std::printf("  %-44s %12.4g %-10s %s\n", what, value, unit, note);
}

void RunSet(const DataSet& set, const std::string& root, int threads) {
  const int n = set.Count();
  const int nq = set.Queries();
  const int dim = set.dim;
  std::printf("\n== %s: %d rows, %d dimensions, %d queries, kernel %s\n", set.name.c_str(), n, dim,
              nq, simdex::EuclideanBatchPath());
  const std::string dir = root + "/" + set.name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // Contiguous forms for the scan and the kernel baseline.
  std::vector<unsigned char> forms(8 * static_cast<std::size_t>(dim) * n);
  for (int i = 0; i < n; ++i) {
    auto f = Form(&set.rows[static_cast<std::size_t>(i) * dim], dim);
    std::memcpy(forms.data() + f.size() * i, f.data(), f.size());
  }
  std::vector<std::vector<unsigned char>> qforms;
  for (int q = 0; q < nq; ++q) qforms.push_back(Form(&set.queries[static_cast<std::size_t>(q) * dim], dim));

  // Truth and the scan baseline.
  std::vector<Answer> truth(nq);
  std::vector<double> scratch;
  auto t0 = Clock::now();
  for (int q = 0; q < nq; ++q) truth[q] = Scan(forms, n, dim, qforms[q].data(), &scratch);
  const double scanSeconds = Seconds(Clock::now() - t0) / nq;
  double meanKth = 0;
  for (auto& a : truth) meanKth += a.dists.back();
  meanKth /= nq;

  // One kernel call, single form, over rotating pairs.
  double sink = 0;
  const int calls = 200000;
  t0 = Clock::now();
  for (int c = 0; c < calls; ++c) {
    sink += Kernel(qforms[c % nq].data(), forms.data() + 8 * static_cast<std::size_t>(dim) * (c % n), dim);
  }
  const double kernelSeconds = Seconds(Clock::now() - t0) / calls;

  // Build.
  double buildRate = 0, buildCpuRate = 0;
  {
    MetricTree tree;
    Check(tree.Create(dir, std::sqrt(double(dim)) * 1.0001, set.objectClass), "create");
    t0 = Clock::now();
    const double c0 = CpuSeconds();
    // As the command inserts: one committed change per 1000 rows.
    Check(tree.BeginBatch(), "batch");
    for (int i = 0; i < n; ++i) {
      auto h = Handle(&set.rows[static_cast<std::size_t>(i) * dim], dim, static_cast<std::uint32_t>(i));
      MTentry entry(std::make_unique<simdex::MTball>(std::move(h), 0, 0, -tree.parameters().maxDistance),
                    i);
      Check(tree.Insert(entry), "insert");
      if ((i + 1) % 1000 == 0 && i + 1 < n) {
        Check(tree.CommitBatch(), "commit");
        Check(tree.BeginBatch(), "batch");
      }
    }
    Check(tree.CommitBatch(), "commit");
    buildRate = n / Seconds(Clock::now() - t0);
    buildCpuRate = n / (CpuSeconds() - c0);
    Check(tree.GenerateStatistics(), "stats");
  }

  Searcher s;
  s.Open(dir, set.objectClass);
  auto knn = [dim](MetricTree& t, const double* q, std::vector<double>* d) { Knn(t, q, dim, d); };
  // Warm the cache once, then measure.
  RunQueries(s.tree, set, 0, nq, knn, nullptr);
  const QueryCost exact = RunQueries(s.tree, set, 0, nq, knn, &truth);
  auto range = [dim, meanKth](MetricTree& t, const double* q, std::vector<double>* d) {
    Range(t, q, dim, meanKth, d);
  };
  const QueryCost rangeCost = RunQueries(s.tree, set, 0, nq, range, nullptr);
  s.tree.SetApproximationMethod(2);
  s.tree.SetApproximationThresholds({0.3});
  const QueryCost m2 = RunQueries(s.tree, set, 0, nq, knn, &truth);
  s.tree.SetApproximationMethod(4);
  s.tree.SetApproximationThresholds({-3e-4});
  const QueryCost m4 = RunQueries(s.tree, set, 0, nq, knn, &truth);
  s.tree.SetApproximationMethod(0);
  s.tree.SetApproximationThresholds({});

  // Threads: each its own reader, the queries split in contiguous slices.
  double oneThread = 0, manyThreads = 0;
  {
    t0 = Clock::now();
    RunQueries(s.tree, set, 0, nq, knn, nullptr);
    oneThread = Seconds(Clock::now() - t0);
    std::vector<std::unique_ptr<Searcher>> readers;
    for (int t = 0; t < threads; ++t) {
      readers.push_back(std::make_unique<Searcher>());
      readers.back()->Open(dir, set.objectClass);
    }
    t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        readers[t]->tree.MakeActive();
        RunQueries(readers[t]->tree, set, nq * t / threads, nq * (t + 1) / threads, knn, nullptr);
      });
    }
    for (auto& th : pool) th.join();
    manyThreads = Seconds(Clock::now() - t0);
    s.tree.MakeActive();
  }

  // Peers.
  double kdSeconds = 0, kdBuild = 0;
#ifdef SIMDEX_BENCH_FLANN
  {
    flann::Matrix<double> data(const_cast<double*>(set.rows.data()), n, dim);
    flann::Index<flann::L2<double>> index(data, flann::KDTreeSingleIndexParams(10));
    t0 = Clock::now();
    index.buildIndex();
    kdBuild = Seconds(Clock::now() - t0);
    std::vector<int> idx(kK);
    std::vector<double> dd(kK);
    flann::Matrix<int> I(idx.data(), 1, kK);
    flann::Matrix<double> D(dd.data(), 1, kK);
    t0 = Clock::now();
    for (int q = 0; q < nq; ++q) {
      flann::Matrix<double> query(const_cast<double*>(&set.queries[static_cast<std::size_t>(q) * dim]), 1, dim);
      index.knnSearch(query, I, D, kK, flann::SearchParams(flann::FLANN_CHECKS_UNLIMITED));
    }
    kdSeconds = Seconds(Clock::now() - t0) / nq;
  }
#endif
  double hnswSeconds = 0, hnswRate = 0, hnswCpuRate = 0, hnswRecall = 0;
#ifdef SIMDEX_BENCH_HNSWLIB
  {
    hnswlib::L2Space space(dim);
    std::vector<float> rowsF(set.rows.begin(), set.rows.end());
    std::vector<float> queriesF(set.queries.begin(), set.queries.end());
    hnswlib::HierarchicalNSW<float> index(&space, n, 16, 200);
    t0 = Clock::now();
    const double c0 = CpuSeconds();
    for (int i = 0; i < n; ++i) index.addPoint(&rowsF[static_cast<std::size_t>(i) * dim], i);
    hnswRate = n / Seconds(Clock::now() - t0);
    hnswCpuRate = n / (CpuSeconds() - c0);
    index.setEf(64);
    t0 = Clock::now();
    std::vector<std::vector<double>> got(nq);
    for (int q = 0; q < nq; ++q) {
      auto top = index.searchKnn(&queriesF[static_cast<std::size_t>(q) * dim], kK);
      while (!top.empty()) {
        got[q].push_back(std::sqrt(double(top.top().first)));
        top.pop();
      }
    }
    hnswSeconds = Seconds(Clock::now() - t0) / nq;
    for (int q = 0; q < nq; ++q) hnswRecall += Recall(got[q], truth[q].dists);
    hnswRecall /= nq;
  }
#endif

  const double distOnly = exact.distances * kernelSeconds;
  std::printf("  build: %.0f rows/s (%.0f per processor second)", buildRate, buildCpuRate);
  if (hnswRate > 0) {
    std::printf(" = %.2fx hnswlib's build rate (%.2fx in processor time)", buildRate / hnswRate,
                buildCpuRate / hnswCpuRate);
  }
  if (kdBuild > 0) std::printf("; kd-tree build %.3f s", kdBuild);
  std::printf("\n");
  Row("exact 10-NN distances per query", exact.distances, "", "");
  Row("  share of a scan", exact.distances / n, "");
  Row("  page reads per query", exact.reads, "", "");
  Row("  physical page reads per query", exact.physical, "", "(cache warm)");
  Row("  allocations per query", exact.allocations, "", "");
  Row("  allocations per entry measured", exact.allocations / std::max(1.0, exact.distances), "", "");
  Row("  recall@10", exact.recall, "");
  Row("  time / its distances alone", exact.seconds / distOnly, "x", "target <= 2");
  // The stricter measure: the same count at the scan's cost per distance
  // (batch kernel over contiguous rows, the cheapest a distance gets here).
  Row("  time / its distances at the scan's rate", exact.seconds / (exact.distances * scanSeconds / n),
      "x", "");
  Row("  scan time / exact 10-NN time", scanSeconds / exact.seconds, "x", "target >= 10");
  if (kdSeconds > 0) Row("  exact 10-NN time / kd-tree time", exact.seconds / kdSeconds, "x", "target <= 3");
  if (hnswSeconds > 0) Row("  exact 10-NN time / hnsw time", exact.seconds / hnswSeconds, "x", "");
  if (hnswSeconds > 0) Row("  hnsw recall@10", hnswRecall, "");
  Row("range (r = mean 10th distance) distances", rangeCost.distances, "");
  Row("  time / its distances alone", rangeCost.seconds / (rangeCost.distances * kernelSeconds), "x");
  Row("  scan time / range time", scanSeconds / rangeCost.seconds, "x");
  Row("method 2 (t 0.3): distances / exact's", m2.distances / exact.distances, "", "");
  Row("  time / exact's", m2.seconds / exact.seconds, "x");
  Row("  recall@10", m2.recall, "");
  Row("method 4 (t -3e-4): distances / exact's", m4.distances / exact.distances, "");
  Row("  time / exact's", m4.seconds / exact.seconds, "x");
  Row("  recall@10", m4.recall, "");
  char note[64];
  std::snprintf(note, sizeof note, "%d threads", threads);
  Row("exact 10-NN: 1 thread time / N threads time", oneThread / manyThreads, "x", note);
  std::printf("  (absolute, for orientation only: exact 10-NN %.1f us, scan %.1f us, kernel %.1f ns)\n",
              exact.seconds * 1e6, scanSeconds * 1e6, kernelSeconds * 1e9);
  if (sink == 42) std::printf(" ");
}

DataSet Clustered(const char* name, int count, int dim, int queries, const GUID& cls) {
  DataSet s;
  s.name = name;
  s.dim = dim;
  s.objectClass = cls;
  std::vector<double> all = simdex::testing::ClusteredVectors(count + queries, dim);
  s.rows.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count) * dim);
  s.queries.assign(all.begin() + static_cast<std::ptrdiff_t>(count) * dim, all.end());
  return s;
}

DataSet Uniform(const char* name, int count, int dim, int queries, const GUID& cls) {
  DataSet s;
  s.name = name;
  s.dim = dim;
  s.objectClass = cls;
  s.rows = simdex::testing::UniformVectors(count, dim, 7);
  s.queries = simdex::testing::UniformVectors(queries, dim, 8);
  return s;
}

DataSet Histograms(const char* name, int dim, const GUID& cls) {
  DataSet s;
  s.name = name;
  s.dim = dim;
  s.objectClass = cls;
  const std::string base = simdex::testing::SampleDataDir() + "/" + name + "-small";
  s.rows = simdex::testing::ReadDoubles(base + ".bin", dim);
  s.queries = simdex::testing::ReadDoubles(base + "_query.bin", dim);
  if (s.rows.empty() || s.queries.empty()) {
    std::fprintf(stderr, "cannot read %s.bin\n", base.c_str());
    std::exit(1);
  }
  return s;
}

void RegisterModules(const std::string& root) {
  ::setenv("SIMDEX_REGISTRY", (root + "/registry.txt").c_str(), 1);
  for (const char* path : {SIMDEX_VECTORA_MODULE, SIMDEX_VECTORB_MODULE}) {
    simdex::SharedLibrary lib;
    Check(simdex::SharedLibrary::Open(path, &lib), "module");
    auto fn = reinterpret_cast<simdex::DllRegisterServerFn>(lib.Symbol("DllRegisterServer"));
    if (!fn || fn() != S_OK) {
      std::fprintf(stderr, "cannot register %s\n", path);
      std::exit(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sets;
  int queries = 200;
  int threads = 2;
  std::string root = std::filesystem::temp_directory_path().string() + "/simdex-engine-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--set" && i + 1 < argc) {
      sets.push_back(argv[++i]);
    } else if (a == "--queries" && i + 1 < argc) {
      queries = std::atoi(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      root = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: engine_bench [--set clustered45|clustered45-1m|clustered144|uniform45|"
                   "hist45|hist144]... [--queries Q] [--threads T] [--dir DIR]\n");
      return 2;
    }
  }
  if (sets.empty()) sets = {"clustered45", "clustered144", "uniform45", "hist45", "hist144"};
  if (queries < 1 || threads < 1) return 2;
  std::filesystem::create_directories(root);
  RegisterModules(root);
  for (const std::string& name : sets) {
    if (name == "clustered45") {
      RunSet(Clustered("clustered45", 100000, 45, queries, CLSID_VectorAObject), root, threads);
    } else if (name == "clustered45-1m") {
      RunSet(Clustered("clustered45-1m", 1000000, 45, queries, CLSID_VectorAObject), root, threads);
    } else if (name == "clustered144") {
      RunSet(Clustered("clustered144", 100000, 144, queries, CLSID_VectorBObject), root, threads);
    } else if (name == "uniform45") {
      RunSet(Uniform("uniform45", 100000, 45, queries, CLSID_VectorAObject), root, threads);
    } else if (name == "hist45") {
      RunSet(Histograms("hist45", 45, CLSID_VectorAObject), root, threads);
    } else if (name == "hist144") {
      RunSet(Histograms("hist144", 144, CLSID_VectorBObject), root, threads);
    } else {
      std::fprintf(stderr, "unknown set %s\n", name.c_str());
      return 2;
    }
  }
  std::filesystem::remove_all(root);
  return 0;
}
