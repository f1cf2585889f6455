/*
 * Checks an open metric tree against its structural invariants and turns each broken one into a
 * readable line; Repair rebuilds the parts that can be derived again. Walk loads the root and
 * descends depth-first through every child pointer. It keeps the stack of routing entries above
 * the current node, so each leaf object is tested against every covering radius over it, and it
 * records each page it reaches. Examine runs the walk first, then hands those pages to the
 * free-list check and, only when the walk found nothing, compares the leaf count with the
 * statistics. Check and Repair both save the tree's cost counters and put them back, so checking
 * never shows up as query cost.
 */
#include "m_trees/TreeChecker.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include "gist/ChecksummedFile.h"
#include "gist/PageFile.h"
#include "platform/Coding.h"

namespace simdex {
namespace {

// Stored distances were computed by the same plug-in on the same values, but
// not always in the same direction or from the same copy.
bool Near(double a, double b) {
  // The tolerance is relative above magnitude 1 and absolute below it: for a = 1000 and b =
  // 1000.0000005 the limit is 1e-9 * 1000 = 1e-6, so they are near; for 0 and 1e-300 the limit is
  // 1e-9, so they are near too.
  return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

std::string Number(double v) {
  std::ostringstream text;
  // 17 significant digits print every double distinctly, so two values reported as different never
  // print the same.
  text.precision(17);
  text << v;
  return text.str();
}

// A single depth-first pass over the tree. It collects problem lines up to
// TreeChecker::kMaxProblems, counts the rest, and remembers every page reached so the free-list
// check can run afterwards.
class Walk {
 public:
  Walk(MetricTree& tree, std::int64_t filePages) : tree_(tree), filePages_(filePages) {}

  // If the root cannot be loaded, the failure is the only finding and nothing else is walked. The
  // root's page goes into seen_ first, so a child pointer back to it counts as a second reference.
  void Run() {
    std::unique_ptr<MTnode> root;
    Status s = tree_.LoadRoot(&root);
    if (!s.ok()) return Problem("page 1: " + s.ToString());
    seen_.insert(NodePath::kRootPage);
    rootLevel_ = root->Level();
    for (int i = 0; i < root->NumEntries(); ++i) {
      // Written as a negated comparison so that a NaN parentDist is reported along with any value
      // of 0 or more.
      if (!(root->Entry(i).Ball().parentDist < 0)) {
        Problem(Where(*root, i) + ": the root's entry has a measured parentDist " +
                Number(root->Entry(i).Ball().parentDist));
      }
    }
    // With no routing entry, the root is spared the distance checks that every lower node gets.
    Visit(*root, nullptr);
  }

  // Every page the walk reached, the root included. It is complete only after Run.
  const std::set<std::int32_t>& Seen() const { return seen_; }
  // Leaf entries met (the objects the tree holds).
  std::int64_t Objects() const { return objects_; }
  // Problems found so far.
  std::int64_t Found() const { return static_cast<std::int64_t>(problems_.size()) + more_; }

  // Moves the list out, so call it once at the end. With 130 problems, 100 lines are kept and the
  // last one says "... and 30 more problems".
  std::vector<std::string> Problems() {
    if (more_ > 0) problems_.push_back("... and " + std::to_string(more_) + " more problems");
    return std::move(problems_);
  }

  // Problems beyond the cap are only counted, so Found stays exact while the list stays short.
  void Problem(std::string text) {
    if (static_cast<int>(problems_.size()) < TreeChecker::kMaxProblems) {
      problems_.push_back(std::move(text));
    } else {
      ++more_;
    }
  }

 private:
  static std::string Where(const MTnode& node, int i) {
    return "page " + std::to_string(node.Path().LastPage()) + " (level " +
           std::to_string(node.Level()) + ") entry " + std::to_string(i);
  }

  // routing is the parent's entry for node, none for the root.
  void Visit(MTnode& node, const MTentry* routing) {
    // The level must fall by one per step down. Under a root of level 2, a node at depth 1 must
    // have level 1 and a leaf at depth 2 level 0. A node that breaks this is reported and its
    // entries and children are left unexamined.
    const int depth = node.Path().Length() - 1;
    if (node.Level() != rootLevel_ - depth) {
      Problem("page " + std::to_string(node.Path().LastPage()) + " has level " +
              std::to_string(node.Level()) + " at depth " + std::to_string(depth) +
              " under a root of level " + std::to_string(rootLevel_));
      return;
    }
    // Only the root may be empty, as it is in a tree without objects.
    if (routing != nullptr && node.NumEntries() == 0) {
      Problem("page " + std::to_string(node.Path().LastPage()) + " is an empty non-root node");
    }
    // Set when some entry both stores and measures exactly 0 to the routing object, which is the
    // copy of the routing object itself.
    bool hasRoutingEntry = false;
    for (int i = 0; i < node.NumEntries(); ++i) {
      const MTentry& e = node.Entry(i);
      const MTball& ball = e.Ball();
      // The negated comparison also reports a NaN on either side.
      if (i > 0 && !(node.Entry(i - 1).Ball().parentDist <= ball.parentDist)) {
        Problem(Where(node, i) + ": parentDist " + Number(ball.parentDist) + " comes after " +
                Number(node.Entry(i - 1).Ball().parentDist));
      }
      if (ball.childSplit != 0) Problem(Where(node, i) + ": split mark left over");
      if (routing != nullptr) {
        // Each parentDist is measured again from the object of the parent's entry that points
        // here, not taken on trust.
        const double d = routing->Ball().Object().Distance(ball.Object());
        if (!Near(ball.parentDist, d)) {
          Problem(Where(node, i) + ": parentDist " + Number(ball.parentDist) +
                  " but the distance to the routing object is " + Number(d));
        }
        if (ball.parentDist == 0 && d == 0) hasRoutingEntry = true;
      }
      if (node.IsLeaf()) {
        ++objects_;
        // ancestors_ holds every routing entry from the root's entry down to this leaf's parent
        // entry, so each object costs one distance per level above it.
        for (const MTentry* a : ancestors_) {
          const double d = a->Ball().Object().Distance(ball.Object());
          // A distance just over the radius passes when it is within Near's rounding of it.
          if (!(d <= a->Ball().coverRadius || Near(d, a->Ball().coverRadius))) {
            Problem(Where(node, i) + ": object " + std::to_string(ball.Object().Oid()) +
                    " lies at " + Number(d) + " from the routing object " +
                    std::to_string(a->Ball().Object().Oid()) + " of page " +
                    std::to_string(a->Pointer()) + ", outside its covering radius " +
                    Number(a->Ball().coverRadius));
          }
        }
      } else {
        // Negative radii count as invalidated. NaN is caught as well.
        if (!(ball.coverRadius >= 0)) {
          Problem(Where(node, i) + ": covering radius " + Number(ball.coverRadius));
        }
        // The child is walked before the remaining entries of this node, so problems appear in
        // depth-first order.
        VisitChild(node, i);
      }
    }
    // Only nodes below the root need a routing entry. The root has no routing object.
    if (routing != nullptr && !hasRoutingEntry) {
      Problem("page " + std::to_string(node.Path().LastPage()) +
              ": no entry at distance 0 from its routing object " +
              std::to_string(routing->Ball().Object().Oid()));
    }
  }

  void VisitChild(MTnode& node, int i) {
    const MTentry& e = node.Entry(i);
    const std::int32_t page = e.Pointer();
    // Page 0 is the header. In a file of 10 whole pages, child pointers may name only pages 1 to
    // 9.
    if (page < 1 || page >= filePages_) {
      return Problem(Where(node, i) + ": child page " + std::to_string(page) +
                     " lies outside the file of " + std::to_string(filePages_) + " pages");
    }
    // A page reached twice is reported and not walked again, which also keeps a pointer cycle from
    // recursing without end.
    if (!seen_.insert(page).second) {
      return Problem(Where(node, i) + ": child page " + std::to_string(page) +
                     " is referenced a second time");
    }
    NodePath path = node.Path();
    Status s = path.Append(page);
    std::unique_ptr<MTnode> child;
    // A path that cannot take the page is reported the same way as a load failure.
    if (s.ok()) s = tree_.LoadMTnode(path, &child);
    if (!s.ok()) return Problem(Where(node, i) + ": " + s.ToString());
    // The entry stays in ancestors_ only while its subtree is walked. The reference stays valid
    // because node outlives the recursive call.
    ancestors_.push_back(&e);
    Visit(*child, &e);
    ancestors_.pop_back();
  }

  MetricTree& tree_;
  std::int64_t filePages_;
  // The root's level, which fixes the expected level at every depth.
  std::int32_t rootLevel_ = 0;
  std::set<std::int32_t> seen_;
  std::vector<const MTentry*> ancestors_;
  std::vector<std::string> problems_;
  // Problems counted past the cap.
  std::int64_t more_ = 0;
  std::int64_t objects_ = 0;
};

// The header's free list: every page on it inside the file, never the
// header or the root, met once (no loop) and not a node of the tree.
// Reports each problem; true when there was none.
bool CheckFreeList(File& file, std::int64_t filePages, const std::set<std::int32_t>& nodes,
                   const std::function<void(std::string)>& problem) {
  std::vector<std::byte> page(PageFile::kPageSize);
  std::size_t got = 0;
  // A short read of the header counts as a failure, the same as an error status.
  if (!file.ReadAt(0, page, &got).ok() || got != page.size()) {
    problem("page 0: the header cannot be read");
    return false;
  }
  bool sound = true;
  std::set<std::int32_t> free;
  // The header stores the head of the list, and each free page stores the next link at the same
  // offset, so one decode serves both.
  std::int32_t next = DecodeInt32(reinterpret_cast<const unsigned char*>(page.data()) +
                                  PageFile::kFreeListHeadOffset);
  std::string from = "the header";
  // A link of 0 ends the list. An empty list is sound.
  while (next != 0) {
    // A link at or below the root page or past the end stops the walk at once, since the chain
    // beyond it cannot be followed.
    if (next <= NodePath::kRootPage || next >= filePages) {
      problem("free list: " + from + " names page " + std::to_string(next) +
              (next == NodePath::kRootPage ? " (the root)"
               : next < 0                  ? " (not a page)"
                                           : " outside the file"));
      return false;
    }
    // Names already met mean the chain loops. Without this set the while loop would never end.
    if (!free.insert(next).second) {
      problem("free list: " + from + " names page " + std::to_string(next) + " again (a loop)");
      return false;
    }
    // A tree node on the list is reported, and the walk goes on, because the chain itself is still
    // followable.
    if (nodes.count(next) > 0) {
      problem("free list: page " + std::to_string(next) + " is a node of the tree");
      sound = false;
    }
    // The page number is widened before the multiply, so the byte offset does not overflow 32
    // bits.
    if (!file.ReadAt(static_cast<std::uint64_t>(next) * PageFile::kPageSize, page, &got).ok() ||
        got != page.size()) {
      problem("free list: page " + std::to_string(next) + " cannot be read");
      return false;
    }
    // Names the page whose link the next iteration decodes, for the problem text.
    from = "free page " + std::to_string(next);
    next = DecodeInt32(reinterpret_cast<const unsigned char*>(page.data()) +
                       PageFile::kFreeListHeadOffset);
  }
  return sound;
}

// The object count of the last statistics pass (TreeStats.dat) against the
// leaf entries. Insertions since the pass add objects, and nothing removes
// any, so the tree may hold more objects than the file counts, never fewer.
bool CheckObjectCount(MetricTree& tree, std::int64_t objects,
                      const std::function<void(std::string)>& problem) {
  const MetricTree::TreeStatsRecords stats =
      MetricTree::ReadTreeStats(tree.fileSystem(), tree.parameters().directory);
  // Equal or fewer counted objects is fine. With 1000 counted and 600 leaves, the line is
  // reported.
  if (stats.objects <= objects) return true;
  problem(std::string("statistics: ") + MetricTree::kTreeStatsFile + " counts " +
          std::to_string(stats.objects) + " objects but the tree holds " + std::to_string(objects) +
          " (simdex check --repair rebuilds it)");
  return false;
}

// The walk of the tree, and what the free list and the object count say.
struct Findings {
  // Whole pages of the index file, header included.
  std::int64_t filePages = 0;
  bool treeSound = false;
  // The free-list and count checks start as sound, so a check that is skipped does not trigger a
  // repair.
  bool freeListSound = true;
  bool countSound = true;
};

Findings Examine(MetricTree& tree, Walk* walk, File* file, std::int64_t filePages) {
  Findings f;
  f.filePages = filePages;
  walk->Run();
  // Taken before the free-list and count problems join the same list, so treeSound reflects the
  // walk alone.
  f.treeSound = walk->Found() == 0;
  // Routes the other checks' lines into the walk's capped list, so the checker returns one list.
  auto report = [walk](std::string p) { walk->Problem(std::move(p)); };
  if (file) f.freeListSound = CheckFreeList(*file, f.filePages, walk->Seen(), report);
  // A damaged walk may have missed leaves, so the count is compared only when the walk found
  // nothing.
  if (f.treeSound) f.countSound = CheckObjectCount(tree, walk->Objects(), report);
  return f;
}

// The index file through the tree's own file system (which may not be the
// disk), and its length in whole pages.
Status OpenIndexFile(MetricTree& tree, std::unique_ptr<File>* file, std::int64_t* pages) {
  *pages = 0;
  std::uint64_t bytes = 0;
  SIMDEX_RETURN_IF_ERROR(tree.fileSystem().Open(
      MetricTree::FileIn(tree.parameters().directory, MetricTree::kIndexFile), FileMode::kReadWrite,
      file));
  // Integer division drops a trailing partial page from the count.
  SIMDEX_RETURN_IF_ERROR((*file)->Size(&bytes));
  *pages = static_cast<std::int64_t>(bytes / PageFile::kPageSize);
  return Status::OK();
}

// Puts every page of the file that the tree does not reach on the free list
// (lowest first), or, when the tree itself is damaged and so cannot say
// which pages are unused, empties the list: a page left off it is only
// wasted, a page wrongly on it would be handed out again.
Status RebuildFreeList(MetricTree& tree, const Findings& f, const std::set<std::int32_t>& nodes,
                       std::vector<std::string>* report) {
  PageStore* store = tree.Store();
  // The clear and all the frees belong to one batch, committed together or aborted together.
  SIMDEX_RETURN_IF_ERROR(tree.BeginBatch());
  Status s = store->ClearFreeList();
  std::int64_t freed = 0;
  if (f.treeSound) {
    // Pages are freed from the last one down to the page after the root, which leaves the list
    // handing them out lowest first. Page 0 and the root are never freed.
    for (std::int64_t page = f.filePages - 1; s.ok() && page > NodePath::kRootPage; --page) {
      if (nodes.count(static_cast<std::int32_t>(page)) > 0) continue;
      s = store->FreePage(static_cast<std::int32_t>(page));
      ++freed;
    }
  }
  // On any failure the batch is aborted, so the old list is not left half-replaced.
  if (!s.ok()) {
    tree.AbortBatch();
    return s;
  }
  SIMDEX_RETURN_IF_ERROR(tree.CommitBatch());
  // Pages other than the header that the walk did not reach. For 20 pages and 15 nodes this is 4.
  // It is clamped at 0 only in the message.
  const std::int64_t unused = f.filePages - 1 - static_cast<std::int64_t>(nodes.size());
  if (f.treeSound) {
    report->push_back("rebuilt the free list from the " + std::to_string(freed) +
                      " pages the tree does not use");
  } else {
    report->push_back(
        "emptied the free list; the tree is damaged, so the pages it does not "
        "reach (" +
        std::to_string(std::max<std::int64_t>(unused, 0)) + ") stay unused");
  }
  return Status::OK();
}

}  // namespace

std::vector<std::string> TreeChecker::Check(MetricTree& tree) {
  tree.MakeActive();
  if (!tree.IsOpen()) return {"the index is not open"};
  TreeParameters& parameters = tree.parameters();
  // TreeParameters carries the cost counters. The copy is written back at the end, so the pages
  // read here leave pageReads unchanged.
  const CostCounters saved = parameters;
  std::unique_ptr<File> file;
  std::int64_t filePages = 0;
  Status s = OpenIndexFile(tree, &file, &filePages);
  Walk walk(tree, filePages);
  // The walk still runs without the file, but the free-list and checksum checks are skipped.
  if (!s.ok()) {
    walk.Problem("cannot read the size of the index file: " + s.message());
    file.reset();
  }
  // The findings are only needed by Repair. Check uses the lines already in the walk.
  Examine(tree, &walk, file.get(), filePages);
  if (file) {
    // Every page against its checksum, free pages included.
    const std::string name = MetricTree::FileIn(parameters.directory, MetricTree::kIndexFile);
    std::unique_ptr<File> raw;
    if (tree.fileSystem().Open(name, FileMode::kReadWrite, &raw).ok()) {
      // The shared_ptr has a deleter that does nothing, so destroying checked leaves the tree's
      // file system alive.
      ChecksummedFile checked(std::move(raw),
                              std::shared_ptr<FileSystem>(&tree.fileSystem(), [](FileSystem*) {}),
                              name, PageFile::kPageSize);
      std::vector<std::int64_t> bad;
      std::int64_t unchecked = 0;
      // Pages with no checksum yet (unchecked) are not reported here. Repair gives them one.
      Status v = checked.VerifyAll(&bad, &unchecked);
      if (!v.ok()) walk.Problem("cannot verify the checksums: " + v.message());
      for (std::int64_t page : bad) {
        walk.Problem("page " + std::to_string(page) + " does not match its checksum");
      }
    }
  }
  if (!parameters.statisticsProblem.empty()) {
    walk.Problem("statistics: " + parameters.statisticsProblem +
                 " (simdex check --repair rebuilds them)");
  }
  // Put back last, after every step that reads pages.
  static_cast<CostCounters&>(parameters) = saved;
  return walk.Problems();
}

Status TreeChecker::Repair(MetricTree& tree, std::vector<std::string>* report) {
  report->clear();
  tree.MakeActive();
  // The lock is taken before anything is read, so the state examined cannot change under the
  // repair.
  SIMDEX_RETURN_IF_ERROR(tree.Lock(LockMode::kExclusive));
  const MetricTree::LockHold hold(&tree);
  TreeParameters& parameters = tree.parameters();
  const CostCounters saved = parameters;
  const std::string name = MetricTree::FileIn(parameters.directory, MetricTree::kIndexFile);
  std::unique_ptr<File> raw;
  SIMDEX_RETURN_IF_ERROR(tree.fileSystem().Open(name, FileMode::kReadWrite, &raw));
  ChecksummedFile checked(std::move(raw),
                          std::shared_ptr<FileSystem>(&tree.fileSystem(), [](FileSystem*) {}), name,
                          PageFile::kPageSize);
  std::vector<std::int64_t> bad;
  std::int64_t unchecked = 0;
  // Mismatching pages are only remembered here. They fail the call after every other repair has
  // been tried.
  SIMDEX_RETURN_IF_ERROR(checked.VerifyAll(&bad, &unchecked));
  if (unchecked > 0) {
    // Giving unchecked pages their checksums is made durable before the tree is walked.
    SIMDEX_RETURN_IF_ERROR(checked.BumpGeneration());
    SIMDEX_RETURN_IF_ERROR(checked.Sync());
    report->push_back("gave " + std::to_string(unchecked) + " pages their checksums");
  }
  // The tree, the free list and the object count, as the check sees them.
  std::unique_ptr<File> file;
  std::int64_t filePages = 0;
  SIMDEX_RETURN_IF_ERROR(OpenIndexFile(tree, &file, &filePages));
  tree.Store()->Revalidate();
  Walk walk(tree, filePages);
  const Findings f = Examine(tree, &walk, file.get(), filePages);
  // The read handle is closed before the store rewrites pages.
  file.reset();
  if (!f.freeListSound) {
    Status s = RebuildFreeList(tree, f, walk.Seen(), report);
    // The counters are restored before the status is checked, so an early return leaves them right
    // too.
    static_cast<CostCounters&>(parameters) = saved;
    SIMDEX_RETURN_IF_ERROR(s);
  }
  // A failed statistics load or an object count above the leaves' leads to regeneration. The count
  // is only judged when the walk was clean.
  if (!parameters.statisticsProblem.empty() || !f.countSound) {
    Status s = tree.GenerateStatistics();
    static_cast<CostCounters&>(parameters) = saved;
    SIMDEX_RETURN_IF_ERROR(s);
    report->push_back("rebuilt the statistics files from the tree");
  }
  static_cast<CostCounters&>(parameters) = saved;
  // Bad pages turn the whole call into Corruption even when the repairs above succeeded. *report
  // still lists those repairs.
  if (!bad.empty()) {
    std::string pages;
    for (std::int64_t page : bad) pages += (pages.empty() ? "" : ", ") + std::to_string(page);
    return Status::Corruption("cannot repair pages " + pages +
                              ": their bytes do not match their checksums (build the index "
                              "again from its data)");
  }
  return Status::OK();
}

}  // namespace simdex
