// The public API against the index service (same results, same counts, same
// file bytes), against brute force and the shipped ground truth, across
// thread counts, and on bad input.
#include <gtest/gtest.h>
#include <simdex/simdex.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "SimdexDLL/ISimdex.h"
#include "examples/vector/VectorIds.h"
#include "platform/Activation.h"
#include "platform/Coding.h"
#include "platform/ComPtr.h"
#include "platform/Module.h"
#include "platform/SharedLibrary.h"
#include "tests/support/DataSets.h"

namespace simdex {
namespace {

namespace fs = std::filesystem;
using testing::ReadDoubles;
using testing::SampleDataDir;

constexpr int kDim = 45;

class ApiTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/simdex-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("SIMDEX_REGISTRY", (dir_ + "/registry.txt").c_str(), 1);
    for (const char* module :
         {SIMDEX_SIMDEXDLL_MODULE, SIMDEX_VECTORA_MODULE, SIMDEX_VECTORB_MODULE}) {
      SharedLibrary lib;
      ASSERT_TRUE(SharedLibrary::Open(module, &lib).ok()) << module;
      auto fn = reinterpret_cast<DllRegisterServerFn>(lib.Symbol("DllRegisterServer"));
      ASSERT_TRUE(fn && fn() == S_OK) << module;
    }
    base_ = ReadDoubles(SampleDataDir() + "/hist45-small.bin", kDim);
    queries_ = ReadDoubles(SampleDataDir() + "/hist45-small_query.bin", kDim);
    ASSERT_EQ(base_.size(), 5000u * kDim);
    ASSERT_EQ(queries_.size(), 50u * kDim);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string NewDirectory() {
    static int n = 0;
    return dir_ + "/index-" + std::to_string(++n);
  }

  // A VectorA index of rows under their row numbers.
  static std::unique_ptr<Index> Build(const std::vector<double>& rows, std::string* dir = nullptr,
                                      double maxDistance = 1.415) {
    std::string d = NewDirectory();
    std::unique_ptr<Index> index;
    CreateOptions o;
    o.object_class = "VectorA";
    o.max_distance = maxDistance;
    EXPECT_TRUE(Index::Create(d, o, &index).ok());
    EXPECT_TRUE(index->Add(rows).ok());
    if (dir) *dir = d;
    return index;
  }

  static ComPtr<IMTobject> Vector(const double* values) {
    ComPtr<IMTobject> o;
    EXPECT_EQ(
        CoCreateInstance(CLSID_VectorAObject, nullptr, CLSCTX_SERVER, IID_IMTobject, o.PutVoid()),
        S_OK);
    unsigned char bytes[kDim * 8];
    for (int i = 0; i < kDim; ++i) EncodeDouble(bytes + 8 * i, values[i]);
    EXPECT_EQ(o->initialize(bytes), S_OK);
    return o;
  }

  static std::string Bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::string dir_;
  static std::vector<double> base_;
  static std::vector<double> queries_;
};

std::string ApiTest::dir_;
std::vector<double> ApiTest::base_;
std::vector<double> ApiTest::queries_;

struct ServiceHit {
  std::int64_t id;
  double distance;
  Costs costs;
};

// One search through ISimdex, as a component client runs it.
std::vector<ServiceHit> ServiceSearch(ISimdex* s, IMTobject* q, bool nearest, double arg,
                                      Costs* costs) {
  EXPECT_EQ(s->resetCounters(), S_OK);
  EXPECT_EQ(nearest ? s->NNSearch(q, static_cast<int>(arg)) : s->RangeSearch(q, arg), S_OK);
  int d = 0, r = 0, w = 0;
  EXPECT_EQ(s->getComputedDistances(&d), S_OK);
  EXPECT_EQ(s->getIOReads(&r), S_OK);
  EXPECT_EQ(s->getIOwrites(&w), S_OK);
  *costs = Costs{d, r, w};
  std::vector<ServiceHit> hits;
  std::int32_t more = 0;
  while (s->next(&more) == S_OK && more) {
    std::uint32_t id = 0;
    double dist = 0;
    EXPECT_EQ(s->getObjectId(&id), S_OK);
    EXPECT_EQ(s->getObjectDistance(&dist), S_OK);
    hits.push_back({id, dist, {}});
  }
  return hits;
}

TEST_F(ApiTest, AgreesWithTheServiceOnTheSamples) {
  // The same rows through the service, one Insert each.
  std::string serviceDir = NewDirectory();
  fs::create_directories(serviceDir);
  ComPtr<ISimdex> service;
  ASSERT_EQ(CoCreateInstance(CLSID_Simdex, nullptr, CLSCTX_SERVER, IID_ISimdex, service.PutVoid()),
            S_OK);
  ASSERT_EQ(service->Create(reinterpret_cast<unsigned char*>(serviceDir.data()), 1.415,
                            CLSID_VectorAObject),
            S_OK);
  ASSERT_EQ(service->resetCounters(), S_OK);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(service->Insert(static_cast<std::uint32_t>(i), Vector(&base_[i * kDim]).get()), S_OK);
  }
  int d = 0, r = 0, w = 0;
  ASSERT_EQ(service->getComputedDistances(&d), S_OK);
  ASSERT_EQ(service->getIOReads(&r), S_OK);
  ASSERT_EQ(service->getIOwrites(&w), S_OK);

  std::string apiDir;
  std::unique_ptr<Index> index = Build(base_, &apiDir);
  EXPECT_EQ(index->last_costs(), (Costs{d, r, w}));
  EXPECT_EQ(Bytes(apiDir + "/index.M3"), Bytes(serviceDir + "/index.M3"));

  struct Case {
    const char* name;
    bool nearest;
    double arg;  // k or radius
    int method;
    std::optional<double> threshold;
  };
  const Case cases[] = {
      {"exact 10-NN", true, 10, 0, {}},
      {"exact range 0.2", false, 0.2, 0, {}},
      {"10-NN method 2, 0.3", true, 10, 2, 0.3},
      {"10-NN method 4, -0.001", true, 10, 4, -0.001},
      {"range 0.3 method 2, 1", false, 0.3, 2, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(service->setApproximationMethod(c.method), S_OK);
    double t = c.threshold.value_or(0);
    ASSERT_EQ(service->setApproximationThresholds(&t, c.threshold ? 1 : 0), S_OK);
    SearchOptions o;
    o.method = c.method;
    o.threshold = c.threshold;
    o.threads = 2;
    KnnResults knn;
    RangeResults range;
    if (c.nearest) {
      ASSERT_TRUE(index->Knn(queries_, static_cast<int>(c.arg), o, &knn).ok());
    } else {
      ASSERT_TRUE(index->Range(queries_, c.arg, o, &range).ok());
    }
    Costs total;
    for (int q = 0; q < 50; ++q) {
      Costs cost;
      auto hits =
          ServiceSearch(service.get(), Vector(&queries_[q * kDim]).get(), c.nearest, c.arg, &cost);
      total += cost;
      if (c.nearest) {
        ASSERT_EQ(knn.costs[q], cost) << "query " << q;
        for (std::size_t j = 0; j < 10; ++j) {
          ASSERT_EQ(knn.ids[q * 10 + j], j < hits.size() ? hits[j].id : -1);
          if (j < hits.size()) {
            ASSERT_EQ(knn.distances[q * 10 + j], hits[j].distance);
          }
        }
      } else {
        ASSERT_EQ(range.costs[q], cost) << "query " << q;
        ASSERT_EQ(range.lims[q + 1] - range.lims[q], hits.size());
        for (std::size_t j = 0; j < hits.size(); ++j) {
          ASSERT_EQ(range.ids[range.lims[q] + j], hits[j].id);
          ASSERT_EQ(range.distances[range.lims[q] + j], hits[j].distance);
        }
      }
    }
    EXPECT_EQ(index->last_costs(), total);
  }
}

// Exact 10-NN finds the shipped ground truth. The samples hold duplicates,
// so neighbours are judged by their distances, which are exact on these
// data (see data/README.md); every distance is that of the row returned.
TEST_F(ApiTest, ExactSearchesMatchBruteForceAndTheGroundTruth) {
  std::unique_ptr<Index> index = Build(base_);
  KnnResults knn;
  ASSERT_TRUE(index->Knn(queries_, 10, {}, &knn).ok());
  const std::vector<double> truth =
      testing::ReadRawDoubles(SampleDataDir() + "/hist45-small_gt10_dist.bin");
  ASSERT_EQ(truth.size(), 500u);
  EXPECT_EQ(knn.distances, truth);
  auto distance = [&](std::size_t q, std::int64_t id) {
    double s = 0;
    for (int i = 0; i < kDim; ++i) {
      const double x = queries_[q * kDim + i] - base_[static_cast<std::size_t>(id) * kDim + i];
      s += x * x;
    }
    return std::sqrt(s);
  };
  for (std::size_t q = 0; q < 50; ++q) {
    for (std::size_t j = 0; j < 10; ++j) {
      EXPECT_EQ(knn.distances[q * 10 + j], distance(q, knn.ids[q * 10 + j]));
    }
  }
  // Range: exactly the rows within the radius.
  RangeResults range;
  ASSERT_TRUE(index->Range(queries_, 0.25, {}, &range).ok());
  for (std::size_t q = 0; q < 50; ++q) {
    std::vector<std::int64_t> got(range.ids.begin() + static_cast<long>(range.lims[q]),
                                  range.ids.begin() + static_cast<long>(range.lims[q + 1]));
    std::vector<std::int64_t> want;
    for (std::int64_t id = 0; id < 5000; ++id) {
      if (distance(q, id) <= 0.25) want.push_back(id);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "query " << q;
  }
}

TEST_F(ApiTest, BatchesGiveTheSameAnswerOnAnyNumberOfThreads) {
  std::unique_ptr<Index> index = Build(base_);
  ASSERT_TRUE(index->Statistics({}, nullptr).ok());
  for (int method : {0, 1, 3}) {
    SCOPED_TRACE(method);
    SearchOptions one;
    one.method = method;
    one.threshold = method == 0 ? std::optional<double>() : 0.01;
    one.threads = 1;
    KnnResults a;
    ASSERT_TRUE(index->Knn(queries_, 7, one, &a).ok());
    RangeResults ra;
    ASSERT_TRUE(index->Range(queries_, 0.3, one, &ra).ok());
    for (int threads : {2, 3, 64}) {
      SearchOptions many = one;
      many.threads = threads;
      KnnResults b;
      ASSERT_TRUE(index->Knn(queries_, 7, many, &b).ok());
      EXPECT_EQ(a.ids, b.ids);
      EXPECT_EQ(a.distances, b.distances);
      EXPECT_EQ(a.costs, b.costs);
      RangeResults rb;
      ASSERT_TRUE(index->Range(queries_, 0.3, many, &rb).ok());
      EXPECT_EQ(ra.lims, rb.lims);
      EXPECT_EQ(ra.ids, rb.ids);
      EXPECT_EQ(ra.distances, rb.distances);
      EXPECT_EQ(ra.costs, rb.costs);
    }
  }
  // Readers see what was added after they were opened.
  SearchOptions two;
  two.threads = 2;
  std::vector<double> extra(queries_.begin(), queries_.begin() + 2 * kDim);
  const std::uint32_t ids[] = {7000, 7001};
  ASSERT_TRUE(index->Add(extra, ids).ok());
  KnnResults c;
  ASSERT_TRUE(index->Knn(extra, 1, two, &c).ok());
  EXPECT_EQ(c.ids, (std::vector<std::int64_t>{7000, 7001}));
  EXPECT_EQ(c.distances, (std::vector<double>{0, 0}));
}

TEST_F(ApiTest, OpenInfoCheckAndDefaultIdentifiers) {
  std::string dir;
  std::vector<double> head(base_.begin(), base_.begin() + 1000 * kDim);
  Build(head, &dir).reset();
  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Open(dir, &index).ok());
  EXPECT_EQ(index->dim(), 45);
  EXPECT_EQ(index->class_name(), "VectorA");
  std::int64_t count = 0;
  ASSERT_TRUE(index->Count(&count).ok());
  EXPECT_EQ(count, 1000);
  // Rows added without identifiers continue the numbering.
  std::vector<double> tail(base_.begin() + 1000 * kDim, base_.begin() + 1010 * kDim);
  ASSERT_TRUE(index->Add(tail).ok());
  KnnResults knn;
  ASSERT_TRUE(index->Knn(std::span<const double>(tail).subspan(0, kDim), 1, {}, &knn).ok());
  EXPECT_EQ(knn.ids[0], 1000);

  IndexInfo info;
  ASSERT_TRUE(index->Info(&info).ok());
  EXPECT_EQ(info.entries, 1010);
  EXPECT_EQ(info.dim, 45);
  EXPECT_DOUBLE_EQ(info.max_distance, 1.415);
  EXPECT_FALSE(info.statistics_measured);
  EXPECT_EQ(info.height, static_cast<int>(info.levels.size()));
  EXPECT_GE(info.height, 2);
  EXPECT_EQ(info.levels.back().entries, 1010);
  EXPECT_EQ(info.file_size % 16384, 0);
  EXPECT_EQ(info.file_size / 16384, info.nodes + 1);  // and the header page
  std::vector<std::string> problems = {"stale"};
  ASSERT_TRUE(index->Check(&problems).ok());
  EXPECT_TRUE(problems.empty());
}

TEST_F(ApiTest, StatisticsReportProgressAndCanBeStopped) {
  std::vector<double> head(base_.begin(), base_.begin() + 500 * kDim);
  std::string dir;
  std::unique_ptr<Index> index = Build(head, &dir);
  const std::string before = Bytes(dir + "/Density.dat");
  std::size_t calls = 0;
  Result r = index->Statistics(
      [&](std::size_t done, std::size_t total) {
        ++calls;
        EXPECT_EQ(done, calls);
        return done < total / 2;
      },
      nullptr);
  EXPECT_EQ(r.code(), ErrorCode::kCancelled) << r.ToString();
  EXPECT_EQ(Bytes(dir + "/Density.dat"), before);

  std::size_t last = 0;
  StatisticsReport report;
  ASSERT_TRUE(index
                  ->Statistics(
                      [&](std::size_t done, std::size_t total) {
                        last = done;
                        EXPECT_EQ(total, static_cast<std::size_t>(
                                             report.samples == 0 ? total : report.samples));
                        return true;
                      },
                      &report)
                  .ok());
  EXPECT_EQ(static_cast<std::int64_t>(last), report.samples);
  EXPECT_GT(report.samples, 0);
  EXPECT_EQ(report.costs.distances, report.samples * report.samples);
  IndexInfo info;
  ASSERT_TRUE(index->Info(&info).ok());
  EXPECT_TRUE(info.statistics_measured);
}

TEST_F(ApiTest, CreateFromAMetricAndEstimateTheMaximumDistance) {
  std::string dir = NewDirectory() + "/made/below";  // made when missing
  CreateOptions o;
  o.metric = {"l2", 45, DType::kFloat64};
  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Create(dir, o, &index).ok());
  EXPECT_EQ(index->class_name(), "VectorA");
  std::vector<float> rows(base_.begin(), base_.begin() + 300 * kDim);
  ASSERT_TRUE(index->Add(rows).ok());
  IndexInfo info;
  ASSERT_TRUE(index->Info(&info).ok());
  double far = 0;
  for (int i = 0; i < 300; ++i) {
    for (int j = 0; j < i; ++j) {
      double s = 0;
      for (int c = 0; c < kDim; ++c) {
        const double x = double(rows[i * kDim + c]) - double(rows[j * kDim + c]);
        s += x * x;
      }
      far = std::max(far, std::sqrt(s));
    }
  }
  EXPECT_GE(info.max_distance, far);
  EXPECT_LE(info.max_distance, 2.01 * far);
  EXPECT_EQ(info.entries, 300);
}

TEST_F(ApiTest, BadInputIsRefusedWithAMessage) {
  std::string dir;
  std::vector<double> head(base_.begin(), base_.begin() + 200 * kDim);
  std::unique_ptr<Index> index = Build(head, &dir);
  std::vector<double> nan(kDim, 0.1);
  nan[3] = std::nan("");
  std::vector<double> shortRow(kDim - 1, 0.1);
  const std::vector<double> q(queries_.begin(), queries_.begin() + kDim);
  const std::uint32_t twoIds[] = {1, 2};
  SearchOptions badMethod;
  badMethod.method = 5;
  SearchOptions needsStats;
  needsStats.method = 1;
  needsStats.threshold = 0.01;
  KnnResults knn;
  RangeResults range;
  std::unique_ptr<Index> other;
  CreateOptions vectorA;
  vectorA.object_class = "VectorA";
  CreateOptions unknownMetric;
  unknownMetric.metric = {"cosine", 45, DType::kFloat64};
  CreateOptions noClass;
  noClass.metric = {"l2", 128, DType::kFloat32};
  CreateOptions unregistered;
  unregistered.object_class = "NoSuch.Class";

  struct Case {
    const char* name;
    Result result;
    ErrorCode code;
    const char* says;
  };
  const Case cases[] = {
      {"NaN row", index->Add(nan), ErrorCode::kInvalidArgument, "NaN"},
      {"short row", index->Add(shortRow), ErrorCode::kInvalidArgument, "whole rows of 45"},
      {"NaN with ids", index->Add(nan, twoIds), ErrorCode::kInvalidArgument, "NaN"},
      {"ids count", index->Add(q, twoIds), ErrorCode::kInvalidArgument, "2 identifiers for 1"},
      {"k 0", index->Knn(q, 0, {}, &knn), ErrorCode::kInvalidArgument, "k = 0"},
      {"NaN query", index->Knn(nan, 1, {}, &knn), ErrorCode::kInvalidArgument, "NaN"},
      {"wrong query", index->Range(shortRow, 1, {}, &range), ErrorCode::kInvalidArgument,
       "whole rows"},
      {"radius", index->Range(q, -1, {}, &range), ErrorCode::kInvalidArgument, "radius"},
      {"method", index->Knn(q, 1, badMethod, &knn), ErrorCode::kInvalidArgument, "0 (exact) to 4"},
      {"stats", index->Knn(q, 1, needsStats, &knn), ErrorCode::kFailedPrecondition,
       "statistics pass"},
      {"existing", Index::Create(dir, vectorA, &other), ErrorCode::kAlreadyExists,
       "already holds an index"},
      {"missing", Index::Open(dir + "-none", &other), ErrorCode::kNotFound, "no directory"},
      {"no index", Index::Open(dir_, &other), ErrorCode::kNotFound, "index.M3 is missing"},
      {"metric", Index::Create(NewDirectory(), unknownMetric, &other), ErrorCode::kInvalidArgument,
       "unknown metric 'cosine'"},
      {"no class", Index::Create(NewDirectory(), noClass, &other), ErrorCode::kNotSupported,
       "128 float32"},
      {"unregistered", Index::Create(NewDirectory(), unregistered, &other), ErrorCode::kNotFound,
       "no class 'NoSuch.Class'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.code(), c.code) << c.name << ": " << c.result.ToString();
    EXPECT_NE(c.result.message().find(c.says), std::string::npos)
        << c.name << ": " << c.result.ToString();
  }
  // Nothing of the refused rows went in.
  std::int64_t count = 0;
  ASSERT_TRUE(index->Count(&count).ok());
  EXPECT_EQ(count, 200);

  index->Close();
  EXPECT_TRUE(index->closed());
  Result closed = index->Knn(q, 1, {}, &knn);
  EXPECT_EQ(closed.code(), ErrorCode::kFailedPrecondition);
  EXPECT_NE(closed.message().find("closed"), std::string::npos);
  EXPECT_EQ(index->Add(q).code(), ErrorCode::kFailedPrecondition);
  // overwrite replaces it with an empty index.
  vectorA.overwrite = true;
  ASSERT_TRUE(Index::Create(dir, vectorA, &other).ok());
  ASSERT_TRUE(other->Count(&count).ok());
  EXPECT_EQ(count, 0);
}

TEST_F(ApiTest, AddReportsProgressAndStopsWhenAsked) {
  std::string dir = NewDirectory();
  CreateOptions o;
  o.object_class = "VectorA";
  o.max_distance = 1.415;
  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Create(dir, o, &index).ok());
  std::vector<double> rows(base_.begin(), base_.begin() + 400 * kDim);
  AddOptions add;
  std::vector<std::size_t> seen;
  add.progress = [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, 400u);
    seen.push_back(done);
    return done < 100;
  };
  Result r = index->Add(rows, {}, add);
  EXPECT_EQ(r.code(), ErrorCode::kCancelled);
  EXPECT_NE(r.message().find("100 of 400"), std::string::npos) << r.ToString();
  EXPECT_EQ(seen.back(), 100u);
  std::int64_t count = 0;
  ASSERT_TRUE(index->Count(&count).ok());
  EXPECT_EQ(count, 100);
}

}  // namespace
}  // namespace simdex
