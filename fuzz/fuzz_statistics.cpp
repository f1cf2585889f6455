// The statistics files of an index directory from any bytes: a sampled
// function (Density.dat, Distribution.dat, T.dat), the distance model made
// of three of them, and the records of TreeStats.dat. None may crash, read
// outside its input or allocate without bound; a function that loads saves.
#include <cstdlib>
#include <sstream>
#include <string>

#include "Proximity/distanceModel.h"
#include "Proximity/simpleSampledFunction.h"
#include "m_trees/MetricTree.h"
#include "platform/MemoryFileSystem.h"
#include "platform/WholeFile.h"

using namespace simdex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(text);
    simpleSampledFunction f;
    if (f.load(in)) {
      std::ostringstream out;
      if (!f.save(out)) std::abort();
      f.evaluate(f.getMinXRange());
      f.evaluate(f.getMaxXRange());
    }
  }
  {
    // One text as all three files: they agree on their range, so the
    // model's own checks are reached.
    std::istringstream a(text);
    std::istringstream b(text);
    std::istringstream c(text);
    distanceModel model(a, b, c);
    if (model.isInitialised() && !(model.getMaxXRange() > model.getMinXRange())) std::abort();
  }
  {
    auto fs = std::make_shared<MemoryFileSystem>();
    if (!WholeFile::Replace(*fs, MetricTree::FileIn("d", MetricTree::kTreeStatsFile), text, false)
             .ok()) {
      std::abort();
    }
    const MetricTree::TreeStatsRecords records = MetricTree::ReadTreeStats(*fs, "d");
    if (records.levels.size() != records.radii.size() ||
        records.levels.size() != records.entries.size() || records.objects < 0) {
      std::abort();
    }
  }
  return 0;
}
