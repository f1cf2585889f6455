/*
 * Scores one query's k-nearest answer against the true distances by sorting both lists: recall
 * counts returned distances within a small relative margin of the true k-th distance, and relative
 * errors compare the two lists rank by rank. Evaluation::Add is called once per query and sums
 * recall, error terms and costs, and the getters divide those sums by the query count, or by the
 * number of ranks that had an error.
 */
#include "tools/simdex/Evaluation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace simdex::cli {
namespace {

std::vector<double> Sorted(std::span<const double> values) {
  std::vector<double> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  return v;
}

// Number of ranks judged: k clamped to the truth's size, and a negative k gives 0; for example,
// truth {1,2} with k 4 gives 2.
std::size_t Ranks(std::span<const double> truth, int k) {
  return std::min(truth.size(), static_cast<std::size_t>(std::max(k, 0)));
}

}  // namespace

double RecallAtK(std::span<const double> returned, std::span<const double> truth, int k) {
  const std::size_t ranks = Ranks(truth, k);
  // With no ranks to judge, because there is no truth or k is at most 0, the answer counts as
  // perfect.
  if (ranks == 0) return 1.0;
  const double kth = Sorted(truth)[ranks - 1];
  // Truth {1,2,3} with k 3 gives a bound of 3 + 3e-9, so 3*(1+1e-12) is found but 3*(1+1e-6) is
  // not; a k-th distance of 0 admits only exact 0.
  const double bound = kth + kth * kDistanceTolerance;
  const auto within =
      std::count_if(returned.begin(), returned.end(), [bound](double d) { return d <= bound; });
  // Capping at ranks keeps extra close results from pushing recall above 1: four returned 1s
  // against truth {1,2} with k 2 give 2/2.
  return static_cast<double>(std::min<std::size_t>(static_cast<std::size_t>(within), ranks)) /
         static_cast<double>(ranks);
}

ErrorTerms RelativeErrors(std::span<const double> returned, std::span<const double> truth, int k) {
  const std::size_t ranks = Ranks(truth, k);
  const std::vector<double> got = Sorted(returned);
  const std::vector<double> want = Sorted(truth);
  ErrorTerms terms;
  for (std::size_t i = 0; i < ranks && i < got.size(); ++i) {
    // A true distance that is not positive would divide by zero, so that rank has no term.
    if (!(want[i] > 0)) continue;
    terms.sum += (got[i] - want[i]) / want[i];
    ++terms.ranks;
  }
  return terms;
}

void Evaluation::Add(std::span<const double> returned, std::span<const double> truth, int k,
                     const Costs& cost, double seconds) {
  ++queries_;
  recallSum_ += RecallAtK(returned, truth, k);
  const ErrorTerms terms = RelativeErrors(returned, truth, k);
  errors_.sum += terms.sum;
  errors_.ranks += terms.ranks;
  distances_ += static_cast<double>(cost.distances);
  reads_ += static_cast<double>(cost.page_reads);
  seconds_ += seconds;
}

double Evaluation::recall() const {
  return queries_ == 0 ? 1.0 : recallSum_ / static_cast<double>(queries_);
}

double Evaluation::meanRelativeError() const {
  // NaN, not 0, when no rank had a comparable distance, so that a mean error of 0 always means
  // exact ranks.
  if (errors_.ranks == 0) return std::numeric_limits<double>::quiet_NaN();
  return errors_.sum / static_cast<double>(errors_.ranks);
}

double Evaluation::meanDistances() const {
  return queries_ == 0 ? 0.0 : distances_ / static_cast<double>(queries_);
}

double Evaluation::meanReads() const {
  return queries_ == 0 ? 0.0 : reads_ / static_cast<double>(queries_);
}

double Evaluation::secondsPerQuery() const {
  return queries_ == 0 ? 0.0 : seconds_ / static_cast<double>(queries_);
}

}  // namespace simdex::cli
