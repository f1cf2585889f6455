#pragma once
// The shape of a metric tree from one walk over every node: height, objects
// and, per level, nodes, entries, page fill and covering radii. A page
// referenced twice or that cannot be loaded ends the walk with Corruption.
// The tree's cost counters are left as they were.
#include <simdex/simdex.h>

#include "platform/Status.h"

namespace simdex {
class MetricTree;
}

namespace simdex::api {

// Fills height, nodes, entries and levels of *info.
Status WalkTree(MetricTree& tree, IndexInfo* info);

}  // namespace simdex::api
