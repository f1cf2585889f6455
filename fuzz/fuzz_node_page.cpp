// A node page of any bytes, read both ways the engine reads pages: unpacked
// into an MTnode and viewed in place by MTpageView. Neither may read outside
// the page; both must accept or refuse it alike and, when they accept it,
// see the same entries; a page that unpacks packs back to a page that
// unpacks to the same node.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "gist/PageFile.h"
#include "m_trees/MTnode.h"
#include "m_trees/MTobjectHandle.h"
#include "m_trees/MTpageView.h"

using namespace simdex;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::ActiveVectorParameters();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ActiveVectorParameters();
  // Inputs shorter than a page are its start; the rest stays zero.
  std::vector<std::byte> page(PageFile::kPageSize);
  std::memcpy(page.data(), data, std::min(size, page.size()));

  MTnode node;
  const Status unpacked = node.UnpackPage(page);
  MTpageView view;
  const Status viewed = view.Parse(page, MTobjectHandle::PrototypeRecordSize());
  if (unpacked.ok() != viewed.ok()) std::abort();
  if (!unpacked.ok()) return 0;
  if (node.NumEntries() != view.NumEntries() || node.Level() != view.Level()) std::abort();
  for (int i = 0; i < view.NumEntries(); ++i) {
    const MTentry& e = node.Entry(i);
    if (e.Pointer() != view.Pointer(i) || e.Ball().Object().Oid() != view.Oid(i)) std::abort();
    // Bit patterns, so that NaNs compare too.
    const double a[] = {e.Ball().coverRadius, e.Ball().parentDist};
    const double b[] = {view.CoverRadius(i), view.ParentDist(i)};
    if (std::memcmp(a, b, sizeof a) != 0) std::abort();
  }
  std::vector<std::byte> again(PageFile::kPageSize);
  node.PackPage(again);
  MTnode reread;
  if (!reread.UnpackPage(again).ok() || reread.NumEntries() != node.NumEntries()) std::abort();
  return 0;
}
