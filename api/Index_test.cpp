// The public API against the index service (same results, same counts, same
// file bytes), against brute force and the shipped ground truth, across
// thread counts, and on bad input.
#include <gtest/gtest.h>
#include <simdex/simdex.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <thread>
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

// Every sample row holds 45 doubles; row r of base_ or queries_ starts at offset r * kDim. Build,
// Vector and the brute-force distances all rely on this width.
constexpr int kDim = 45;

// The fixture's state is static, so it is set up once for the whole suite. Every test shares one
// temporary directory, the component registrations and the sample data.
class ApiTest : public ::testing::Test {
 public:
  // Order matters here. A fresh temporary directory is made first, and SIMDEX_REGISTRY is pointed
  // at a file inside it. Then every module's registration entry is called, and only after that can
  // CoCreateInstance and class names resolve. The sample data is loaded last and checked against
  // its expected sizes.
  static void SetUpTestSuite() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // ending in exactly those six characters.
    char tmpl[] = "/tmp/simdex-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("SIMDEX_REGISTRY", (dir_ + "/registry.txt").c_str(), 1);
    // The setenv call just above uses overwrite flag 1, so any SIMDEX_REGISTRY value already in
    // the environment is replaced before any module is registered.
    for (const char* module :
         {SIMDEX_SIMDEXDLL_MODULE, SIMDEX_VECTORA_MODULE, SIMDEX_VECTORB_MODULE,
          SIMDEX_VECTOR_FAMILY_MODULE, SIMDEX_STRING_MODULE, SIMDEX_BITS_MODULE}) {
      SharedLibrary lib;
      ASSERT_TRUE(SharedLibrary::Open(module, &lib).ok()) << module;
      // A missing export gives a null fn. The && short-circuits, so the assertion fails without
      // calling through null, and the message names the module.
      auto fn = reinterpret_cast<DllRegisterServerFn>(lib.Symbol("DllRegisterServer"));
      ASSERT_TRUE(fn && fn() == S_OK) << module;
    }
    base_ = ReadDoubles(SampleDataDir() + "/hist45-small.bin", kDim);
    queries_ = ReadDoubles(SampleDataDir() + "/hist45-small_query.bin", kDim);
    // 5000 base rows and 50 queries of 45 values each. Later tests index up to row 4999 and query
    // 49 without further checks.
    ASSERT_EQ(base_.size(), 5000u * kDim);
    ASSERT_EQ(queries_.size(), 50u * kDim);
  }
  static void TearDownTestSuite() {
    // This overload of remove_all takes an error_code, so a failed cleanup is ignored instead of
    // throwing out of teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The counter is shared by every test in the process, so each call yields a new path: index-1,
  // index-2 and so on. The directory is only named here. Index::Create or create_directories makes
  // it.
  static std::string NewDirectory() {
    static int n = 0;
    return dir_ + "/index-" + std::to_string(++n);
  }

  // A VectorA index of rows under their row numbers.
  static std::unique_ptr<Index> Build(const std::vector<double>& rows, std::string* dir = nullptr,
                                      double maxDistance = 1.415) {
    // Build uses EXPECT_ and not ASSERT_, because gtest's fatal assertions can only be used in
    // functions returning void. Rows are added without identifiers.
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

  // Vector makes a VectorA component object from kDim doubles, because the service's Insert and
  // search calls take objects rather than rows.
  static ComPtr<IMTobject> Vector(const double* values) {
    ComPtr<IMTobject> o;
    EXPECT_EQ(
        CoCreateInstance(CLSID_VectorAObject, nullptr, CLSCTX_SERVER, IID_IMTobject, o.PutVoid()),
        S_OK);
    // The buffer holds 45 × 8 = 360 bytes; EncodeDouble writes value i at byte offset 8 * i.
    unsigned char bytes[kDim * 8];
    for (int i = 0; i < kDim; ++i) EncodeDouble(bytes + 8 * i, values[i]);
    EXPECT_EQ(o->initialize(bytes), S_OK);
    return o;
  }

  // Bytes returns the whole file as one string, so two index files can be compared byte for byte
  // with a single EXPECT_EQ.
  static std::string Bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::string dir_;
  // base_ and queries_ are only read after SetUpTestSuite. Tests copy slices out of them rather
  // than change them.
  static std::vector<double> base_;
  static std::vector<double> queries_;
};

std::string ApiTest::dir_;
std::vector<double> ApiTest::base_;
std::vector<double> ApiTest::queries_;

// One hit as read back from ISimdex. The service counts costs per search, not per hit, so costs
// stays empty in every ServiceHit.
struct ServiceHit {
  std::int64_t id;
  double distance;
  Costs costs;
};

// A call the API must refuse: its result, the code and a part of the message.
struct Refusal {
  const char* name;
  // result holds a call that has already run. The calls in a Refusal array are made while the
  // array is built, in the order written, before ExpectRefused looks at any of them.
  Result result;
  ErrorCode code;
  const char* says;
};

// Each case checks both the error code and that the message contains says as a substring. EXPECT_
// is used, so every failing case is reported, with its name and full result, not just the first.
void ExpectRefused(std::span<const Refusal> refusals) {
  for (const Refusal& c : refusals) {
    EXPECT_EQ(c.result.code(), c.code) << c.name << ": " << c.result.ToString();
    EXPECT_NE(c.result.message().find(c.says), std::string::npos)
        << c.name << ": " << c.result.ToString();
  }
}

// One search through ISimdex, as a component client runs it.
std::vector<ServiceHit> ServiceSearch(ISimdex* s, IMTobject* q, bool nearest, double arg,
                                      Costs* costs) {
  // The counters are reset first, so the three counters read afterwards hold only this search.
  // They are read before the results are walked, so nothing next() does is in these numbers.
  EXPECT_EQ(s->resetCounters(), S_OK);
  // For a nearest-neighbour search, arg is k and is truncated to int; for a range search it is the
  // radius.
  EXPECT_EQ(nearest ? s->NNSearch(q, static_cast<int>(arg)) : s->RangeSearch(q, arg), S_OK);
  int d = 0, r = 0, w = 0;
  EXPECT_EQ(s->getComputedDistances(&d), S_OK);
  EXPECT_EQ(s->getIOReads(&r), S_OK);
  EXPECT_EQ(s->getIOwrites(&w), S_OK);
  *costs = Costs{d, r, w};
  std::vector<ServiceHit> hits;
  std::int32_t more = 0;
  // The loop ends on the first non-S_OK return or when more comes back zero. Hits keep the
  // service's order.
  while (s->next(&more) == S_OK && more) {
    std::uint32_t id = 0;
    double dist = 0;
    EXPECT_EQ(s->getObjectId(&id), S_OK);
    EXPECT_EQ(s->getObjectDistance(&dist), S_OK);
    // The service's uint32 id is widened to int64 so it compares directly with the API's
    // identifiers.
    hits.push_back({id, dist, {}});
  }
  return hits;
}

TEST_F(ApiTest, AgreesWithTheServiceOnTheSamples) {
  // The same rows through the service, one Insert each.
  std::string serviceDir = NewDirectory();
  // The service is handed an existing directory. Its path goes in as the null-terminated bytes of
  // the std::string.
  fs::create_directories(serviceDir);
  ComPtr<ISimdex> service;
  ASSERT_EQ(CoCreateInstance(CLSID_Simdex, nullptr, CLSCTX_SERVER, IID_ISimdex, service.PutVoid()),
            S_OK);
  ASSERT_EQ(service->Create(reinterpret_cast<unsigned char*>(serviceDir.data()), 1.415,
                            CLSID_VectorAObject),
            S_OK);
  // The counters are reset once before all 5000 inserts, so d, r and w sum the whole load. That
  // total is compared with the cost of Build's single batched Add.
  ASSERT_EQ(service->resetCounters(), S_OK);
  for (int i = 0; i < 5000; ++i) {
    // Ids are row numbers, matching Build's default identifiers. Each temporary ComPtr lives until
    // the end of its full expression, so it outlives the Insert call.
    ASSERT_EQ(service->Insert(static_cast<std::uint32_t>(i), Vector(&base_[i * kDim]).get()), S_OK);
  }
  int d = 0, r = 0, w = 0;
  ASSERT_EQ(service->getComputedDistances(&d), S_OK);
  ASSERT_EQ(service->getIOReads(&r), S_OK);
  ASSERT_EQ(service->getIOwrites(&w), S_OK);

  std::string apiDir;
  std::unique_ptr<Index> index = Build(base_, &apiDir);
  EXPECT_EQ(index->last_costs(), (Costs{d, r, w}));
  // Loading the rows one insert at a time through the service, or as one batch through the API,
  // must produce identical index files.
  EXPECT_EQ(Bytes(apiDir + "/index.M3"), Bytes(serviceDir + "/index.M3"));

  struct Case {
    const char* name;
    bool nearest;
    double arg;  // k or radius
    int method;
    std::optional<double> threshold;
  };
  // There are two exact cases, method 0 with no threshold, and three approximate ones. One
  // threshold is negative, and it is passed through unchanged to both sides.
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
    // When there is no threshold, t is 0 but the count passed is 0, so the service receives no
    // threshold at all.
    double t = c.threshold.value_or(0);
    ASSERT_EQ(service->setApproximationThresholds(&t, c.threshold ? 1 : 0), S_OK);
    SearchOptions o;
    o.method = c.method;
    o.threshold = c.threshold;
    // The API runs the batch on 2 threads, yet each query's costs and hits must still equal a lone
    // service search.
    o.threads = 2;
    KnnResults knn;
    RangeResults range;
    if (c.nearest) {
      ASSERT_TRUE(index->Knn(queries_, static_cast<int>(c.arg), o, &knn).ok());
    } else {
      ASSERT_TRUE(index->Range(queries_, c.arg, o, &range).ok());
    }
    // total sums the service's per-query costs. It is compared with last_costs after the loop, so
    // a batch's last_costs is the sum over its queries.
    Costs total;
    for (int q = 0; q < 50; ++q) {
      Costs cost;
      auto hits =
          ServiceSearch(service.get(), Vector(&queries_[q * kDim]).get(), c.nearest, c.arg, &cost);
      total += cost;
      if (c.nearest) {
        ASSERT_EQ(knn.costs[q], cost) << "query " << q;
        // KnnResults rows have a fixed width of k = 10, with query q at slots q*10 to q*10+9.
        // Slots past the service's hit count must hold id -1, and their distances are not checked.
        // Example: with 7 hits, slots 7, 8 and 9 are -1.
        for (std::size_t j = 0; j < 10; ++j) {
          ASSERT_EQ(knn.ids[q * 10 + j], j < hits.size() ? hits[j].id : -1);
          if (j < hits.size()) {
            ASSERT_EQ(knn.distances[q * 10 + j], hits[j].distance);
          }
        }
      } else {
        ASSERT_EQ(range.costs[q], cost) << "query " << q;
        // lims holds prefix offsets, one per query plus one, so query q's hits are ids[lims[q]] up
        // to ids[lims[q+1]]. Example: if lims[3] is 12 and lims[4] is 15, query 3 has hits at 12,
        // 13 and 14, in the service's order.
        ASSERT_EQ(range.lims[q + 1] - range.lims[q], hits.size());
        for (std::size_t j = 0; j < hits.size(); ++j) {
          ASSERT_EQ(range.ids[range.lims[q] + j], hits[j].id);
          ASSERT_EQ(range.distances[range.lims[q] + j], hits[j].distance);
        }
      }
    }
    // After each case, last_costs must equal the summed service costs for that whole batch.
    EXPECT_EQ(index->last_costs(), total);
  }
}

// Exact 10-NN finds the shipped ground truth. The samples hold duplicates,
// so neighbours are judged by their distances, which are exact on these
// data (see data/README.md); every distance is that of the row returned.
TEST_F(ApiTest, ExactSearchesMatchBruteForceAndTheGroundTruth) {
  std::unique_ptr<Index> index = Build(base_);
  KnnResults knn;
  // The search runs with default SearchOptions, and the test holds it to the exact ground truth.
  ASSERT_TRUE(index->Knn(queries_, 10, {}, &knn).ok());
  const std::vector<double> truth =
      testing::ReadRawDoubles(SampleDataDir() + "/hist45-small_gt10_dist.bin");
  // 50 queries × 10 neighbours = 500 ground-truth distances, stored query by query like
  // knn.distances.
  ASSERT_EQ(truth.size(), 500u);
  EXPECT_EQ(knn.distances, truth);
  // The distance lambda adds squared differences in element order and takes the square root. Its
  // results are compared exactly, with no tolerance.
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
  // The range is inclusive: want takes rows with distance <= 0.25, so a row exactly on the radius
  // must be returned.
  ASSERT_TRUE(index->Range(queries_, 0.25, {}, &range).ok());
  for (std::size_t q = 0; q < 50; ++q) {
    std::vector<std::int64_t> got(range.ids.begin() + static_cast<long>(range.lims[q]),
                                  range.ids.begin() + static_cast<long>(range.lims[q + 1]));
    std::vector<std::int64_t> want;
    for (std::int64_t id = 0; id < 5000; ++id) {
      if (distance(q, id) <= 0.25) want.push_back(id);
    }
    // Only got is sorted, because the index's hit order is not relied on; want is already
    // ascending since ids are scanned upwards.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "query " << q;
  }
}

TEST_F(ApiTest, BatchesGiveTheSameAnswerOnAnyNumberOfThreads) {
  std::unique_ptr<Index> index = Build(base_);
  // The statistics pass runs first, because approximate methods with a threshold can need it. The
  // refusal test shows method 1 fails with kFailedPrecondition without it.
  ASSERT_TRUE(index->Statistics({}, nullptr).ok());
  for (int method : {0, 1, 3}) {
    SCOPED_TRACE(method);
    SearchOptions one;
    one.method = method;
    // Method 0 runs exact with no threshold; methods 1 and 3 use threshold 0.01.
    one.threshold = method == 0 ? std::optional<double>() : 0.01;
    one.threads = 1;
    KnnResults a;
    ASSERT_TRUE(index->Knn(queries_, 7, one, &a).ok());
    RangeResults ra;
    ASSERT_TRUE(index->Range(queries_, 0.3, one, &ra).ok());
    // 64 threads is more than the 50 queries. Ids, distances, lims and per-query costs must match
    // the single-threaded run bit for bit.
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
  // The first two queries become new rows with ids 7000 and 7001, added to the same open index
  // that was searched above. Each must then be its own nearest neighbour at distance 0.
  std::vector<double> extra(queries_.begin(), queries_.begin() + 2 * kDim);
  const std::uint32_t ids[] = {7000, 7001};
  ASSERT_TRUE(index->Add(extra, ids).ok());
  KnnResults c;
  ASSERT_TRUE(index->Knn(extra, 1, two, &c).ok());
  EXPECT_EQ(c.ids, (std::vector<std::int64_t>{7000, 7001}));
  EXPECT_EQ(c.distances, (std::vector<double>{0, 0}));

  // Progress comes on the calling thread up to the whole batch; false stops it.
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    SearchOptions heard;
    heard.threads = threads;
    const std::thread::id caller = std::this_thread::get_id();
    std::size_t last = 0;
    bool elsewhere = false;
    // The callback records whether any call arrived off the calling thread. It also checks that
    // total is always the batch size of 50 and that done never decreases.
    heard.progress = [&](std::size_t done, std::size_t total) {
      elsewhere |= std::this_thread::get_id() != caller;
      EXPECT_EQ(total, 50u);
      EXPECT_GE(done, last);
      last = done;
      return true;
    };
    KnnResults all;
    ASSERT_TRUE(index->Knn(queries_, 3, heard, &all).ok());
    // The last report covers the whole batch, whether the work ran on 1 thread or 3.
    EXPECT_EQ(last, 50u);
    EXPECT_FALSE(elsewhere);
    SearchOptions stop = heard;
    // Returning false on the first report makes Knn return kCancelled. What is left in all
    // afterwards is not checked.
    stop.progress = [](std::size_t, std::size_t) { return false; };
    const Result stopped = index->Knn(queries_, 3, stop, &all);
    EXPECT_EQ(stopped.code(), ErrorCode::kCancelled) << stopped.ToString();
  }
}

TEST_F(ApiTest, OpenInfoCheckAndDefaultIdentifiers) {
  std::string dir;
  std::vector<double> head(base_.begin(), base_.begin() + 1000 * kDim);
  // Resetting the unique_ptr destroys the built index before Open reads the directory back from
  // disk.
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
  // Rows 1000 to 1009 are added without ids. The first query, row 1000 itself, must come back with
  // id 1000, so default numbering continues from the count already stored.
  ASSERT_TRUE(index->Add(tail).ok());
  KnnResults knn;
  ASSERT_TRUE(index->Knn(std::span<const double>(tail).subspan(0, kDim), 1, {}, &knn).ok());
  EXPECT_EQ(knn.ids[0], 1000);

  IndexInfo info;
  ASSERT_TRUE(index->Info(&info).ok());
  EXPECT_EQ(info.entries, 1010);
  EXPECT_EQ(info.dim, 45);
  EXPECT_DOUBLE_EQ(info.max_distance, 1.415);
  // No statistics pass has run on this index, so the flag stays false.
  EXPECT_FALSE(info.statistics_measured);
  EXPECT_EQ(info.height, static_cast<int>(info.levels.size()));
  EXPECT_GE(info.height, 2);
  // The last level's entries must equal the index's total, 1010.
  EXPECT_EQ(info.levels.back().entries, 1010);
  // The file must be whole 16384-byte pages, one per node plus the header page. Example: 40 nodes
  // give 41 × 16384 bytes.
  EXPECT_EQ(info.file_size % 16384, 0);
  EXPECT_EQ(info.file_size / 16384, info.nodes + 1);  // and the header page
  // problems is seeded with an entry, so Check must clear it rather than append to it.
  std::vector<std::string> problems = {"stale"};
  ASSERT_TRUE(index->Check(&problems).ok());
  EXPECT_TRUE(problems.empty());
}

TEST_F(ApiTest, StatisticsReportProgressAndCanBeStopped) {
  std::vector<double> head(base_.begin(), base_.begin() + 500 * kDim);
  std::string dir;
  std::unique_ptr<Index> index = Build(head, &dir);
  // Density.dat is captured before the cancelled pass, and must be byte-identical after it, so a
  // stopped statistics pass writes nothing to that file.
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
                        // While report.samples is still 0, the comparison holds for any total.
                        // Once samples is set, total must match it.
                        EXPECT_EQ(total, static_cast<std::size_t>(
                                             report.samples == 0 ? total : report.samples));
                        return true;
                      },
                      &report)
                  .ok());
  // The final report equals the sample count, and the pass costs exactly samples² distance
  // computations. Example: 100 samples cost 10000 distances.
  EXPECT_EQ(static_cast<std::int64_t>(last), report.samples);
  EXPECT_GT(report.samples, 0);
  EXPECT_EQ(report.costs.distances, report.samples * report.samples);
  IndexInfo info;
  ASSERT_TRUE(index->Info(&info).ok());
  EXPECT_TRUE(info.statistics_measured);
}

TEST_F(ApiTest, CreateFromAMetricAndEstimateTheMaximumDistance) {
  // Two missing directory levels below a new path must be created by Create.
  std::string dir = NewDirectory() + "/made/below";  // made when missing
  CreateOptions o;
  // A metric is given instead of a class. l2 on 45 float64 values must resolve to VectorA.
  o.metric = {"l2", 45, DType::kFloat64};
  std::unique_ptr<Index> index;
  ASSERT_TRUE(Index::Create(dir, o, &index).ok());
  EXPECT_EQ(index->class_name(), "VectorA");
  // The double samples are narrowed to float here, so the brute-force maximum below is computed
  // from the float values, widened back to double.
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
  // The estimate must be no smaller than the true largest pairwise distance among the 300 rows,
  // and at most 2.01 times it. Example: far = 0.8 allows 0.8 to 1.608.
  EXPECT_GE(info.max_distance, far);
  EXPECT_LE(info.max_distance, 2.01 * far);
  EXPECT_EQ(info.entries, 300);
}

TEST_F(ApiTest, ClassesAreNamedDescribedAndMeasured) {
  // The family's class for a metric, even where ClassForMetric keeps an
  // older class; a dimension the family does not serve gives the reason.
  const struct {
    MetricSpec spec;
    ErrorCode code;
    // On success, found is the exact class name; on failure, it is a fragment the message must
    // contain.
    const char* found;  // class, or a piece of the message
    double bound;
  } kFamily[] = {
      {{"l2", 45, DType::kFloat64}, ErrorCode::kOk, "Simdex.Vector.L2.F64.45", 0},
      {{"Angular", 3, DType::kFloat32}, ErrorCode::kOk, "Simdex.Vector.Angular.F32.3", 1},
      {{"edit", 0}, ErrorCode::kOk, "Simdex.String.Edit.64", 64},
      {{"hamming", 256}, ErrorCode::kOk, "Simdex.Bits.Hamming.256", 256},
      {{"l1", 0}, ErrorCode::kInvalidArgument, "dimension 0 is outside", 0},
      {{"hamming", 12}, ErrorCode::kInvalidArgument, "12", 0},
      {{"edit", 5000}, ErrorCode::kInvalidArgument, "5000", 0},
      {{"cosine", 3}, ErrorCode::kNotSupported, "unknown metric 'cosine'", 0},
  };
  for (const auto& c : kFamily) {
    SCOPED_TRACE(c.spec.metric + " " + std::to_string(c.spec.dim));
    std::string name;
    // bound starts at -1, so a call that succeeds without writing it fails the equality check.
    double bound = -1;
    const Result r = FamilyClassForMetric(c.spec, &name, &bound);
    EXPECT_EQ(r.code(), c.code) << r.ToString();
    if (r.ok()) {
      EXPECT_EQ(name, c.found);
      EXPECT_EQ(bound, c.bound);
    } else {
      EXPECT_NE(r.message().find(c.found), std::string::npos) << r.message();
      // Error messages must not contain the text "metric edit".
      EXPECT_EQ(r.message().find("metric edit"), std::string::npos) << "no prefix of its own";
    }
  }

  const struct {
    const char* name;
    ObjectKind kind;
    DType dtype;
    int dim;
    double bound;
  } kClasses[] = {
      {"VectorA", ObjectKind::kVector, DType::kFloat64, 45, 0},
      {"Simdex.Vector.Angular.F32.5", ObjectKind::kVector, DType::kFloat32, 5, 1},
      {"Simdex.Vector.L1.F64.7", ObjectKind::kVector, DType::kFloat64, 7, 0},
      {"Simdex.String.Edit.8", ObjectKind::kString, DType::kFloat64, 8, 8},
      {"Simdex.Bits.Hamming.64", ObjectKind::kBits, DType::kFloat64, 64, 64},
  };
  for (const auto& c : kClasses) {
    SCOPED_TRACE(c.name);
    ClassInfo info;
    ASSERT_TRUE(DescribeClass(c.name, &info).ok());
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.dim, c.dim);
    if (c.kind == ObjectKind::kVector) {
      // dtype is compared only for vector classes. For strings and bits, the table's kFloat64 is
      // never checked.
      EXPECT_EQ(info.dtype, c.dtype);
    }
    EXPECT_EQ(info.bound, c.bound);
    // Only the first character of class_id is checked, which must be an opening brace.
    EXPECT_EQ(info.class_id.front(), '{');
  }
  ClassInfo none;
  EXPECT_EQ(DescribeClass("NoSuchClass.Object", &none).code(), ErrorCode::kNotFound);

  // Distances between rows as the index measures them, against brute force.
  std::vector<double> rows(base_.begin(), base_.begin() + 20 * kDim);
  // The pairs include a row with itself (7, 7), which must give 0, and row 19, the last of the 20
  // rows.
  std::vector<std::pair<std::size_t, std::size_t>> pairs = {{0, 1}, {5, 19}, {7, 7}, {19, 0}};
  for (const char* name : {"VectorA", "Simdex.Vector.L1.F64.45"}) {
    SCOPED_TRACE(name);
    // Any name other than VectorA is the L1 class here, so the brute force sums absolute
    // differences without a square root.
    const bool l1 = std::string(name) != "VectorA";
    std::vector<double> got;
    ASSERT_TRUE(MeasureDistances(name, rows, pairs, &got).ok());
    ASSERT_EQ(got.size(), pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      double sum = 0;
      for (int c = 0; c < kDim; ++c) {
        const double x = rows[pairs[p].first * kDim + c] - rows[pairs[p].second * kDim + c];
        sum += l1 ? std::fabs(x) : x * x;
      }
      // EXPECT_DOUBLE_EQ allows a few units in the last place, unlike the exact equality used for
      // search results elsewhere.
      EXPECT_DOUBLE_EQ(got[p], l1 ? sum : std::sqrt(sum)) << p;
    }
  }
  std::vector<double> got;
  // Row 20 is one past the last of the 20 rows, so the pair must be refused.
  const std::pair<std::size_t, std::size_t> past[] = {{0, 20}};
  EXPECT_EQ(MeasureDistances("VectorA", rows, past, &got).code(), ErrorCode::kInvalidArgument);
  // The string class is given numeric rows, which must be refused. The ragged case below has 899
  // doubles, which is not a whole number of 45-value rows.
  EXPECT_EQ(MeasureDistances("Simdex.String.Edit.8", rows, pairs, &got).code(),
            ErrorCode::kInvalidArgument);
  std::vector<double> ragged(rows.begin(), rows.end() - 1);
  EXPECT_EQ(MeasureDistances("VectorA", ragged, pairs, &got).code(), ErrorCode::kInvalidArgument);

  // InvalidUtf8At returns npos when every byte is valid; otherwise it returns a byte offset,
  // expected to be 3 for the second string.
  EXPECT_EQ(InvalidUtf8At("r\xc3\xa9sum\xc3\xa9"), std::string::npos);
  EXPECT_EQ(InvalidUtf8At("caf\xe9"), 3u);
}

TEST_F(ApiTest, TheLargestDistanceMetAboveTheMaximumIsKept) {
  // Enough rows for leaves below the root, where distances are measured.
  std::unique_ptr<Index> index = Build(base_, nullptr, 0.01);
  // A maximum of 0.01 is far below real distances among the samples. largest_distance must then
  // report a measured value above that maximum, while the 1.415 index stays within its maximum.
  EXPECT_EQ(index->max_distance(), 0.01);
  EXPECT_GT(index->largest_distance(), 0.01);
  std::unique_ptr<Index> wide = Build(base_);
  EXPECT_EQ(wide->max_distance(), 1.415);
  EXPECT_GT(wide->largest_distance(), 0);
  EXPECT_LE(wide->largest_distance(), 1.415);
  wide->Close();
  // After Close, largest_distance reads 0.
  EXPECT_EQ(wide->largest_distance(), 0);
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
  noClass.metric = {"l2", 100000, DType::kFloat32};
  CreateOptions unregistered;
  unregistered.object_class = "NoSuch.Class";

  // Every call runs here, in the order written, while the array is built. "existing" targets dir,
  // which already holds the 200-row index. "no index" opens the suite directory, which exists but
  // has no index.M3.
  const Refusal cases[] = {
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
       "dimension 100000 is outside"},
      {"unregistered", Index::Create(NewDirectory(), unregistered, &other), ErrorCode::kNotFound,
       "no class 'NoSuch.Class'"},
  };
  ExpectRefused(cases);
  // Nothing of the refused rows went in.
  std::int64_t count = 0;
  ASSERT_TRUE(index->Count(&count).ok());
  // The count is still 200, so every refused Add above left the index unchanged.
  EXPECT_EQ(count, 200);

  index->Close();
  EXPECT_TRUE(index->closed());
  // A closed index refuses both searches and adds with kFailedPrecondition, and the search message
  // mentions "closed".
  Result closed = index->Knn(q, 1, {}, &knn);
  EXPECT_EQ(closed.code(), ErrorCode::kFailedPrecondition);
  EXPECT_NE(closed.message().find("closed"), std::string::npos);
  EXPECT_EQ(index->Add(q).code(), ErrorCode::kFailedPrecondition);
  // overwrite replaces it with an empty index.
  vectorA.overwrite = true;
  // With overwrite set, Create on the same directory succeeds and leaves an empty index. The old
  // Index object was already closed above.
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
    // The callback returns false once done reaches 100, so Add stops after the first 100 of the
    // 400 rows.
    return done < 100;
  };
  Result r = index->Add(rows, {}, add);
  EXPECT_EQ(r.code(), ErrorCode::kCancelled);
  // The rows added before the stop stay in: the message states the progress reached, and Count
  // returns exactly 100.
  EXPECT_NE(r.message().find("100 of 400"), std::string::npos) << r.ToString();
  EXPECT_EQ(seen.back(), 100u);
  std::int64_t count = 0;
  ASSERT_TRUE(index->Count(&count).ok());
  EXPECT_EQ(count, 100);
}

// ---- other object families, bulk loading, optimizing ----

// Levenshtein distance over bytes (the test strings are ASCII, where bytes
// are code points).
double Edit(const std::string& a, const std::string& b) {
  // row holds the previous DP row, and starts as the distance from an empty prefix of a: 0, 1, 2
  // and so on.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diagonal keeps the previous row's value at j-1, before row[j-1] is overwritten; up saves
    // row[j] for the next column.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // This takes the minimum of deletion, insertion and substitution, where the substitution is
      // free when the bytes match. Example: "ab" against "b" ends with row [2, 1], giving distance
      // 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = up;
    }
  }
  return static_cast<double>(row[b.size()]);
}

// Hamming XORs the strings byte by byte and counts the set bits. b must be at least as long as a.
double Hamming(const std::string& a, const std::string& b) {
  int bits = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast goes through unsigned char first, so a byte with its top bit set is not
    // sign-extended into extra counted bits.
    bits += std::popcount(static_cast<unsigned>(static_cast<unsigned char>(a[i] ^ b[i])));
  }
  return bits;
}

// Vector distances as the family defines them: elements widened to double,
// terms added in index order.
double VectorDistance(const std::string& metric, const float* a, const float* b, int dim) {
  double sum = 0;
  for (int i = 0; i < dim; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    // Any metric other than "l2" is summed as absolute differences, which is how the l1 family is
    // checked.
    sum += metric == "l2" ? d * d : std::fabs(d);
  }
  return metric == "l2" ? std::sqrt(sum) : sum;
}

// The k smallest brute-force distances of every query, nearest first.
template <class Distance>
std::vector<double> BruteKnn(std::size_t queries, std::size_t rows, int k, Distance&& distance) {
  // Output is query-major, with k distances per query, ascending. rows must be at least k, because
  // begin() + k is taken unchecked.
  std::vector<double> out;
  for (std::size_t q = 0; q < queries; ++q) {
    std::vector<double> all;
    for (std::size_t r = 0; r < rows; ++r) all.push_back(distance(q, r));
    std::sort(all.begin(), all.end());
    // Only distances are kept, since ties make the identifiers of equal neighbours ambiguous.
    out.insert(out.end(), all.begin(), all.begin() + k);
  }
  return out;
}

// RandomWords is deterministic per seed. Each step of the linear congruential state uses bits 16
// and up. Words are 1 to 12 letters long, drawn from the six letters a to f.
std::vector<std::string> RandomWords(std::size_t n, unsigned seed) {
  std::vector<std::string> words;
  unsigned x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    // unsigned arithmetic wraps modulo 2^32, so this overflow is well defined and repeats the same
    // way on every run.
    x = x * 1103515245u + 12345u;
    std::string w;
    const unsigned length = 1 + (x >> 16) % 12;
    for (unsigned c = 0; c < length; ++c) {
      x = x * 1103515245u + 12345u;
      w.push_back(static_cast<char>('a' + (x >> 16) % 6));
    }
    words.push_back(w);
  }
  return words;
}

// RandomCodes produces codes of exactly bytes bytes each. Each byte is the low byte of state bits
// 16 and up.
std::vector<std::string> RandomCodes(std::size_t n, int bytes, unsigned seed) {
  std::vector<std::string> codes;
  unsigned x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    std::string code;
    for (int b = 0; b < bytes; ++b) {
      x = x * 1103515245u + 12345u;
      code.push_back(static_cast<char>(x >> 16));
    }
    codes.push_back(code);
  }
  return codes;
}

std::vector<float> RandomFloats(std::size_t n, unsigned seed) {
  std::vector<float> v;
  unsigned x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The values run from 0 to 99.999 in steps of about 0.001. They come from a float division, so
    // they are not exact thousandths.
    v.push_back(static_cast<float>((x >> 8) % 100000) / 1000.0f);
  }
  return v;
}

// Every family from its metric, filled by insertion or by bulk loading, and
// then optimized: exact k-NN equals brute force (to the last bit), range
// search finds exactly the objects within the radius, the tree is sound.
TEST_F(ApiTest, EveryFamilyMatchesBruteForceInsertedBulkLoadedAndOptimized) {
  // The shapes are 700 rows, 12 queries, 6 neighbours and 9 vector elements. These sizes must be
  // at least k, and give trees with more than one level.
  constexpr std::size_t kRows = 700;
  constexpr std::size_t kQueries = 12;
  constexpr int kK = 6;
  constexpr int kVectorDim = 9;
  const std::vector<float> rows = RandomFloats(kRows * kVectorDim, 7);
  const std::vector<float> queries = RandomFloats(kQueries * kVectorDim, 8);
  // The float rows are widened to double for the l1 float64 family. The widening is exact, so both
  // families measure the same values.
  const std::vector<double> rows64(rows.begin(), rows.end());
  const std::vector<std::string> words = RandomWords(kRows, 9);
  const std::vector<std::string> wordQueries = RandomWords(kQueries, 10);
  // 8 bytes make the 64-bit codes the hamming family requires; the refusal test shows a 7-byte
  // code is rejected.
  const std::vector<std::string> codes = RandomCodes(kRows, 8, 11);
  const std::vector<std::string> codeQueries = RandomCodes(kQueries, 8, 12);

  struct Family {
    MetricSpec metric;
    const char* className;
    ObjectKind kind;
    double radius;
  };
  // Each family pairs a metric with the class name it must resolve to, and a range radius in that
  // metric's units.
  const Family families[] = {
      {{"l2", kVectorDim, DType::kFloat32}, "Simdex.Vector.L2.F32.9", ObjectKind::kVector, 20},
      {{"l1", kVectorDim, DType::kFloat64}, "Simdex.Vector.L1.F64.9", ObjectKind::kVector, 100},
      {{"edit", 16, DType::kFloat64}, "Simdex.String.Edit.16", ObjectKind::kString, 4},
      {{"hamming", 64, DType::kFloat64}, "Simdex.Bits.Hamming.64", ObjectKind::kBits, 26},
  };
  for (const Family& f : families) {
    const std::string metric = f.metric.metric;
    // The distance lambda picks the brute force by metric; the vector case covers both l2 and l1.
    auto distance = [&](std::size_t q, std::size_t r) {
      if (metric == "edit") return Edit(wordQueries[q], words[r]);
      if (metric == "hamming") return Hamming(codeQueries[q], codes[r]);
      return VectorDistance(metric, queries.data() + q * kVectorDim, rows.data() + r * kVectorDim,
                            kVectorDim);
    };
    // expected is computed once per family and reused for the insert and bulk builds, both as
    // built and after Optimize.
    const std::vector<double> expected = BruteKnn(kQueries, kRows, kK, distance);
    for (const bool bulk : {false, true}) {
      SCOPED_TRACE(metric + (bulk ? " bulk" : " insert"));
      std::unique_ptr<Index> index;
      CreateOptions o;
      o.metric = f.metric;
      ASSERT_TRUE(Index::Create(NewDirectory(), o, &index).ok());
      EXPECT_EQ(index->class_name(), f.className);
      EXPECT_EQ(index->kind(), f.kind);
      Result added;
      BulkReport report;
      // objects is the words for edit and the codes otherwise. It is passed to Add or AddBulk only
      // for string and bits kinds.
      const std::span<const std::string> objects = metric == "edit" ? words : codes;
      if (f.kind != ObjectKind::kVector) {
        // Empty identifiers let rows take their row numbers, which is why a returned id indexes
        // objects, words or codes directly.
        added = bulk ? index->AddBulk(objects, {}, {}, &report) : index->Add(objects);
      } else if (f.metric.dtype == DType::kFloat32) {
        added = bulk ? index->AddBulk(std::span<const float>(rows), {}, {}, &report)
                     : index->Add(std::span<const float>(rows));
      } else {
        added = bulk ? index->AddBulk(std::span<const double>(rows64), {}, {}, &report)
                     : index->Add(std::span<const double>(rows64));
      }
      ASSERT_TRUE(added.ok()) << added.ToString();
      if (bulk) {
        EXPECT_EQ(report.objects, static_cast<std::int64_t>(kRows));
        EXPECT_GT(report.height, 1);
        // The bulk report's costs must equal last_costs, and the load must have computed at least
        // one distance.
        EXPECT_EQ(report.costs, index->last_costs());
        EXPECT_GT(report.costs.distances, 0);
      }
      for (const bool optimized : {false, true}) {
        SCOPED_TRACE(optimized ? "optimized" : "as built");
        // Optimize runs on the index already checked as built, so the second pass tests the
        // optimized tree. Its page count must not grow.
        if (optimized) {
          OptimizeSummary summary;
          ASSERT_TRUE(index->Optimize(&summary).ok());
          EXPECT_GE(summary.pages_before, summary.pages_after);
          EXPECT_EQ(summary.costs, index->last_costs());
        }
        std::vector<std::string> problems;
        ASSERT_TRUE(index->Check(&problems).ok());
        // gtest streams the message only when the check fails, so problems.front() is never taken
        // on an empty vector.
        EXPECT_TRUE(problems.empty()) << problems.front();
        std::int64_t count = 0;
        ASSERT_TRUE(index->Count(&count).ok());
        EXPECT_EQ(count, static_cast<std::int64_t>(kRows));

        KnnResults knn;
        RangeResults range;
        const std::span<const std::string> qs = metric == "edit" ? wordQueries : codeQueries;
        Result searched;
        SearchOptions withObjects;
        // with_objects is set only for strings and codes, so their stored objects come back
        // alongside the ids.
        withObjects.with_objects = true;
        if (f.kind != ObjectKind::kVector) {
          searched = index->Knn(qs, kK, withObjects, &knn);
          if (searched.ok()) searched = index->Range(qs, f.radius, withObjects, &range);
        } else {
          searched = index->Knn(std::span<const float>(queries), kK, {}, &knn);
          if (searched.ok()) {
            searched = index->Range(std::span<const float>(queries), f.radius, {}, &range);
          }
        }
        ASSERT_TRUE(searched.ok()) << searched.ToString();
        // The k-NN distances must equal brute force exactly, to the last bit.
        EXPECT_EQ(knn.distances, expected);
        // Strings and codes come back as they were stored.
        if (f.kind != ObjectKind::kVector) {
          ASSERT_EQ(knn.objects.size(), knn.ids.size());
          ASSERT_EQ(range.objects.size(), range.ids.size());
          for (std::size_t i = 0; i < knn.ids.size(); ++i) {
            EXPECT_EQ(knn.objects[i], objects[static_cast<std::size_t>(knn.ids[i])]);
          }
          for (std::size_t i = 0; i < range.ids.size(); ++i) {
            EXPECT_EQ(range.objects[i], objects[static_cast<std::size_t>(range.ids[i])]);
          }
        }
        for (std::size_t q = 0; q < kQueries; ++q) {
          for (int j = 0; j < kK; ++j) {
            const std::size_t slot = q * kK + static_cast<std::size_t>(j);
            // Each returned identifier's own brute-force distance must equal the distance reported
            // in its slot.
            EXPECT_EQ(distance(q, static_cast<std::size_t>(knn.ids[slot])), knn.distances[slot]);
          }
          std::vector<std::int64_t> within;
          for (std::size_t r = 0; r < kRows; ++r) {
            if (distance(q, r) <= f.radius) within.push_back(static_cast<std::int64_t>(r));
          }
          std::vector<std::int64_t> found(range.ids.begin() + range.lims[q],
                                          range.ids.begin() + range.lims[q + 1]);
          // The range hits are sorted before comparing with within, which ascends by construction;
          // the radius test is inclusive.
          std::sort(found.begin(), found.end());
          EXPECT_EQ(found, within) << "query " << q;
        }
      }
    }
  }
}

TEST_F(ApiTest, ObjectsOfTheWrongKindOrShapeAreRefused) {
  std::unique_ptr<Index> words;
  std::unique_ptr<Index> codes;
  std::unique_ptr<Index> floats;
  CreateOptions o;
  o.metric = {"edit", 4, DType::kFloat64};
  ASSERT_TRUE(Index::Create(NewDirectory(), o, &words).ok());
  o.metric = {"hamming", 64, DType::kFloat64};
  ASSERT_TRUE(Index::Create(NewDirectory(), o, &codes).ok());
  o.metric = {"l2", 2, DType::kFloat32};
  ASSERT_TRUE(Index::Create(NewDirectory(), o, &floats).ok());
  const std::vector<std::string> tooLong = {"abcd", "abcde"};
  const std::vector<std::string> notUtf8 = {"a\xff"};
  const std::vector<std::string> shortCode = {"1234567"};
  // 1e300 is beyond the float32 range, so the 2-value float32 index must refuse this row.
  const std::vector<double> huge = {1, 1e300};
  const std::vector<double> pair = {1, 2};
  const std::vector<std::uint32_t> twoIds = {1, 2};
  CreateOptions longEdit;
  longEdit.metric = {"edit", 2000, DType::kFloat64};
  CreateOptions oddCode;
  oddCode.metric = {"hamming", 60, DType::kFloat64};
  KnnResults knn;
  BulkOptions badFill;
  badFill.fill = 1.5;
  // These calls run in array order while the array is built. The failing Creates at the end take
  // words and codes as outputs, after the earlier calls have already used those indexes.
  const Refusal cases[] = {
      {"too long", words->Add(tooLong), ErrorCode::kInvalidArgument, "row 1: 5 bytes"},
      {"not UTF-8", words->Knn(notUtf8, 1, {}, &knn), ErrorCode::kInvalidArgument, "not UTF-8"},
      {"rows to strings", words->Add(std::span<const double>(pair)), ErrorCode::kInvalidArgument,
       "holds strings"},
      {"short code", codes->Add(shortCode), ErrorCode::kInvalidArgument, "codes of 64 bits take 8"},
      {"strings to vectors", floats->Add(tooLong), ErrorCode::kInvalidArgument,
       "not strings or codes"},
      {"float32 overflow", floats->Add(std::span<const double>(huge)), ErrorCode::kInvalidArgument,
       "does not fit a float32"},
      {"fill", floats->AddBulk(std::span<const double>(pair), {}, badFill),
       ErrorCode::kInvalidArgument, "fill"},
      {"ids", floats->AddBulk(std::span<const double>(pair), twoIds, {}),
       ErrorCode::kInvalidArgument, "2 identifiers for 1 rows"},
      {"bad edit length", Index::Create(NewDirectory(), longEdit, &words),
       ErrorCode::kInvalidArgument, "outside 1 to 1024"},
      {"bad code length", Index::Create(NewDirectory(), oddCode, &codes),
       ErrorCode::kInvalidArgument, "bits per code"},
  };
  ExpectRefused(cases);
  // Bulk loading needs an empty index; nothing refused went in.
  ASSERT_TRUE(floats->Add(std::span<const double>(pair)).ok());
  // floats has just taken one row through Add, so AddBulk is refused with kFailedPrecondition. The
  // count of 1 shows no refused call added anything.
  const Result again = floats->AddBulk(std::span<const double>(pair));
  EXPECT_EQ(again.code(), ErrorCode::kFailedPrecondition) << again.ToString();
  std::int64_t count = 0;
  ASSERT_TRUE(floats->Count(&count).ok());
  EXPECT_EQ(count, 1);
}

TEST_F(ApiTest, RepairRebuildsStatisticsFilesThatDoNotLoad) {
  std::string dir;
  std::unique_ptr<Index> index =
      Build(std::vector<double>(base_.begin(), base_.begin() + 300 * kDim), &dir);
  std::vector<std::string> done;
  // Repair on a sound index must do nothing and report nothing.
  ASSERT_TRUE(index->Repair(&done).ok());
  EXPECT_TRUE(done.empty()) << done.front();
  index->Close();
  // The temporary stream truncates Density.dat, writes the bad text and closes at the end of the
  // statement, before the index is reopened.
  std::ofstream(dir + "/Density.dat") << "garbage\n";
  // The index still opens and searches exactly; Repair rebuilds the files.
  ASSERT_TRUE(Index::Open(dir, &index).ok());
  // The reopened index must still search, with the broken statistics file still in place, before
  // Repair runs.
  KnnResults before;
  ASSERT_TRUE(index->Knn(std::span<const double>(queries_.data(), kDim), 3, {}, &before).ok());
  ASSERT_TRUE(index->Repair(&done).ok());
  // Repair must report exactly one action, about the statistics files, after which Check finds no
  // problems.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("statistics files"), std::string::npos) << done[0];
  std::vector<std::string> problems;
  ASSERT_TRUE(index->Check(&problems).ok());
  EXPECT_TRUE(problems.empty()) << problems.front();
  KnnResults after;
  ASSERT_TRUE(index->Knn(std::span<const double>(queries_.data(), kDim), 3, {}, &after).ok());
  // Search results do not change across the repair: the same ids come back before and after.
  EXPECT_EQ(after.ids, before.ids);
}

}  // namespace
}  // namespace simdex
