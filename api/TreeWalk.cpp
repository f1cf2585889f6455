/*
 * Loads the root, sizes one Level record per tree level and visits every node depth-first, summing
 * nodes, entries, packed bytes and covering radii per level. Slot 0 of levels_ holds the root and
 * the last slot holds level 0. seen_ collects each page reached, so a page pointed at twice ends
 * the walk. WalkTree runs the walk and then restores the tree's cost counters, so the walk's page
 * loads do not count as query costs.
 */
#include "api/TreeWalk.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "gist/PageFile.h"
#include "m_trees/MetricTree.h"

namespace simdex::api {
namespace {

// radii counts the covering radii stored in parent entries for the nodes of this level, so the
// root's record keeps zero radii.
struct Level {
  std::int64_t nodes = 0;
  std::int64_t entries = 0;
  std::int64_t bytesUsed = 0;
  std::int64_t radii = 0;
  double minRadius = 0;
  double maxRadius = 0;
  double sumRadius = 0;
};

class Walk {
 public:
  explicit Walk(MetricTree& tree) : tree_(tree) {}

  Status Run(IndexInfo* info) {
    std::unique_ptr<MTnode> root;
    SIMDEX_RETURN_IF_ERROR(tree_.LoadRoot(&root));
    rootLevel_ = root->Level();
    // Levels come from a page: a damaged root must not make us allocate.
    if (rootLevel_ < 0 || rootLevel_ >= NodePath::kMaxLength) {
      return Status::Corruption("the root has level " + std::to_string(rootLevel_));
    }
    // One slot per level, from rootLevel_ down to 0.
    levels_.assign(static_cast<std::size_t>(rootLevel_ + 1), Level());
    // Marking the root first means a child pointer back to the root is reported as referenced
    // twice.
    seen_.insert(NodePath::kRootPage);
    SIMDEX_RETURN_IF_ERROR(Visit(*root));
    info->height = rootLevel_ + 1;
    info->nodes = 0;
    info->entries = 0;
    info->levels.clear();
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      const Level& l = levels_[i];
      LevelInfo out;
      // Slot i maps back to level rootLevel_ - i. Fill is bytes used over the pages held: with
      // page size P, two nodes packing P bytes in all give 0.5.
      out.level = rootLevel_ - static_cast<int>(i);
      out.nodes = l.nodes;
      out.entries = l.entries;
      out.fill = l.nodes > 0 ? static_cast<double>(l.bytesUsed) /
                                   (static_cast<double>(l.nodes) * PageFile::kPageSize)
                             : 0.0;
      out.radii = l.radii;
      out.min_radius = l.minRadius;
      out.max_radius = l.maxRadius;
      out.mean_radius = l.radii > 0 ? l.sumRadius / static_cast<double>(l.radii) : 0.0;
      info->nodes += l.nodes;
      // Only level 0's entries count as the tree's objects.
      if (out.level == 0) info->entries = l.entries;
      info->levels.push_back(out);
    }
    return Status::OK();
  }

 private:
  Status Visit(const MTnode& node) {
    Level& level = levels_[static_cast<std::size_t>(rootLevel_ - node.Level())];
    ++level.nodes;
    level.entries += node.NumEntries();
    level.bytesUsed += node.PackedSize();
    if (node.IsLeaf()) return Status::OK();
    // A parent entry's cover radius describes its child, so the radius goes to the level below.
    Level& below = levels_[static_cast<std::size_t>(rootLevel_ - node.Level() + 1)];
    for (int i = 0; i < node.NumEntries(); ++i) {
      const std::int32_t page = node.Entry(i).Pointer();
      if (!seen_.insert(page).second) {
        return Status::Corruption("page " + std::to_string(page) +
                                  " is referenced twice: check the index");
      }
      std::unique_ptr<MTnode> child;
      SIMDEX_RETURN_IF_ERROR(tree_.LoadChild(node, i, &child));
      const double r = node.Entry(i).Ball().coverRadius;
      // The first radius seeds both min and max; later radii only narrow them.
      below.minRadius = below.radii == 0 ? r : std::min(below.minRadius, r);
      below.maxRadius = below.radii == 0 ? r : std::max(below.maxRadius, r);
      below.sumRadius += r;
      ++below.radii;
      SIMDEX_RETURN_IF_ERROR(Visit(*child));
    }
    return Status::OK();
  }

  MetricTree& tree_;
  int rootLevel_ = 0;
  std::vector<Level> levels_;
  std::set<std::int32_t> seen_;
};

}  // namespace

// The counters are restored whether the walk succeeds or fails.
Status WalkTree(MetricTree& tree, IndexInfo* info) {
  CostCounters& counters = tree.parameters();
  const CostCounters before = counters;
  Status s = Walk(tree).Run(info);
  counters = before;
  return s;
}

}  // namespace simdex::api
