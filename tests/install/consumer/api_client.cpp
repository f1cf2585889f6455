// api_client DIR: builds an index of VectorA objects in DIR through the
// public API alone, stores three rows and checks that a batch of 1-NN
// searches answers the nearest of each. The classes come from the registry
// ($SIMDEX_REGISTRY).
#include <simdex/simdex.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

void Check(const simdex::Result& r, const char* what) {
  if (r.ok()) return;
  std::fprintf(stderr, "api_client: %s: %s\n", what, r.ToString().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: api_client DIR\n");
    return 2;
  }
  simdex::CreateOptions options;
  options.metric = {"l2", 45, simdex::DType::kFloat64};
  options.max_distance = 100;
  std::unique_ptr<simdex::Index> index;
  Check(simdex::Index::Create(argv[1], options, &index), "create");
  std::vector<double> rows;
  for (double value : {0.0, 1.0, 5.0}) rows.insert(rows.end(), 45, value);
  const std::uint32_t ids[] = {10, 11, 15};
  Check(index->Add(rows, ids), "add");
  std::vector<double> queries;
  for (double value : {0.9, 4.0}) queries.insert(queries.end(), 45, value);
  simdex::KnnResults knn;
  simdex::SearchOptions search;
  search.threads = 2;
  Check(index->Knn(queries, 1, search, &knn), "knn");
  if (knn.ids != std::vector<std::int64_t>{11, 15}) {
    std::fprintf(stderr, "api_client: wrong neighbours %lld, %lld\n",
                 static_cast<long long>(knn.ids[0]), static_cast<long long>(knn.ids[1]));
    return 1;
  }
  std::printf("api: nearest 11 and 15, %lld distances\n",
              static_cast<long long>(index->last_costs().distances));
  return 0;
}
