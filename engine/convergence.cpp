// Split R-hat and bulk effective sample size over rank-normalised split chains.
#include "engine/convergence.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <boost/math/distributions/normal.hpp>

namespace quillmoss::engine {
namespace {

// Chains cut in halves, as one block of 2 * chains rows of `draws` values.
struct split_chains {
  std::vector<double> values;
  std::size_t chains = 0;
  std::size_t draws = 0;
  double at(std::size_t c, std::size_t i) const { return values[c * draws + i]; }
};

// Four draws are the least that leave two in each half, which the division by n - 1 and the
// autocorrelation at lag 1 need. A NaN must not get through, as it would break the ordering of the
// sort in rank_normalise.
bool usable(const chain_values& x) {
  if (x.chains == 0 || x.draws < 4 || x.values.size() != x.chains * x.draws) return false;
  return std::all_of(x.values.begin(), x.values.end(), [](double v) { return std::isfinite(v); });
}

// Halving lets a chain that drifts show up as two halves that disagree. An odd count loses its
// middle draw: of 5 draws, 0 and 1 form one half, 3 and 4 the other.
split_chains split(const chain_values& x) {
  split_chains s;
  s.chains = 2 * x.chains;
  s.draws = x.draws / 2;
  s.values.reserve(s.chains * s.draws);
  for (std::size_t c = 0; c < x.chains; ++c) {
    const double* chain = &x.values[c * x.draws];
    s.values.insert(s.values.end(), chain, chain + s.draws);
    s.values.insert(s.values.end(), chain + (x.draws - s.draws), chain + x.draws);
  }
  return s;
}

// Each value replaced by the normal score of its rank among all of them, (r - 3/8) / (S + 1/4).
void rank_normalise(std::vector<double>& values) {
  const std::size_t n = values.size();
  // Positions are sorted and not the values, so each score can go back to the place its value had;
  // the chains' order in time must survive for ess_of.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> scores(n);
  const boost::math::normal standard;
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (last + 1 < n && values[order[last + 1]] == values[order[first]]) ++last;
    // Tied values share the mean of their ranks, counted from 1: in {1, 2, 2, 5} the two 2s have
    // first 1 and last 2, so both get rank 2.5.
    const double rank = 0.5 * static_cast<double>(first + last) + 1.0;
    const double score =
        boost::math::quantile(standard, (rank - 0.375) / (static_cast<double>(n) + 0.25));
    for (std::size_t k = first; k <= last; ++k) scores[order[k]] = score;
    first = last + 1;
  }
  values = std::move(scores);
}

double mean_of(const double* x, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += x[i];
  return sum / static_cast<double>(n);
}

// Compares the pooled variance with the mean variance inside the chains. With n 4, a variance
// within of 1 and a variance of the means of 0.5, it gives sqrt(0.75 + 0.5), about 1.12.
double rhat_of(const split_chains& s) {
  const double n = static_cast<double>(s.draws);
  std::vector<double> means(s.chains);
  double within = 0.0;
  for (std::size_t c = 0; c < s.chains; ++c) {
    const double* chain = &s.values[c * s.draws];
    means[c] = mean_of(chain, s.draws);
    double squares = 0.0;
    for (std::size_t i = 0; i < s.draws; ++i) squares += (chain[i] - means[c]) * (chain[i] - means[c]);
    within += squares / (n - 1.0);
  }
  within /= static_cast<double>(s.chains);
  const double grand = mean_of(means.data(), s.chains);
  double between_over_n = 0.0;
  for (const double m : means) between_over_n += (m - grand) * (m - grand);
  // Splitting leaves at least two chains, so the divisor is never zero.
  between_over_n /= static_cast<double>(s.chains - 1);
  // Chains that never move would divide by zero: they agree perfectly when their means are equal,
  // and otherwise not at all.
  if (within == 0.0) return between_over_n == 0.0 ? 1.0 : INFINITY;
  return std::sqrt(((n - 1.0) / n * within + between_over_n) / within);
}

double ess_of(const split_chains& s) {
  const std::size_t n = s.draws;
  const double nd = static_cast<double>(n);
  const double total = static_cast<double>(s.chains * n);
  std::vector<double> means(s.chains);
  for (std::size_t c = 0; c < s.chains; ++c) means[c] = mean_of(&s.values[c * n], n);
  // The chains' mean autocovariance at lag t, each normalised by n.
  const auto autocovariance = [&](std::size_t t) {
    double sum = 0.0;
    for (std::size_t c = 0; c < s.chains; ++c) {
      const double* x = &s.values[c * n];
      double a = 0.0;
      for (std::size_t i = 0; i + t < n; ++i) a += (x[i] - means[c]) * (x[i + t] - means[c]);
      sum += a / nd;
    }
    return sum / static_cast<double>(s.chains);
  };
  // autocovariance divides by n; this factor turns lag 0 into the usual sample variance over n -
  // 1.
  const double within = autocovariance(0) * nd / (nd - 1.0);
  double spread = 0.0;
  if (s.chains > 1) {
    const double grand = mean_of(means.data(), s.chains);
    for (const double m : means) spread += (m - grand) * (m - grand);
    spread /= static_cast<double>(s.chains - 1);
  }
  const double var_plus = within * (nd - 1.0) / nd + spread;
  // Values that are all equal have no variance to divide by, and every draw is then counted as
  // effective.
  if (!(var_plus > 0.0)) return total;
  const auto rho = [&](std::size_t t) { return 1.0 - (within - autocovariance(t)) / var_plus; };

  // Geyer's initial positive sequence: sums of pairs of autocorrelations while positive.
  std::vector<double> rho_t(n, 0.0);
  rho_t[0] = 1.0;
  double even = 1.0;
  double odd = rho(1);
  rho_t[1] = odd;
  std::size_t t = 1;
  // t is the odd lag of the pair looked at last. The bound keeps t + 2 a valid lag, and a pair
  // with a negative sum ends the search without being stored.
  while (t + 3 < n && even + odd > 0.0) {
    even = rho(t + 1);
    odd = rho(t + 2);
    if (even + odd >= 0.0) {
      rho_t[t + 1] = even;
      rho_t[t + 2] = odd;
    }
    t += 2;
  }
  // The last lag kept; -1 when even the first pair was not positive.
  const std::ptrdiff_t max_t = static_cast<std::ptrdiff_t>(t) - 2;
  const std::size_t after = static_cast<std::size_t>(max_t + 1);
  // The even lag of the pair that ended the search still counts once if positive, while the lags
  // before it count twice.
  if (even > 0.0) rho_t[after] = even;
  // ... made monotone, so that noise in the tail does not add.
  for (std::ptrdiff_t u = 1; u <= max_t - 2; u += 2) {
    const std::size_t k = static_cast<std::size_t>(u);
    // A pair may not exceed the one before it: after a pair summing to 0.4, a pair summing to 0.5
    // becomes 0.2 and 0.2.
    if (rho_t[k + 1] + rho_t[k + 2] > rho_t[k - 1] + rho_t[k]) {
      rho_t[k + 1] = (rho_t[k - 1] + rho_t[k]) / 2.0;
      rho_t[k + 2] = rho_t[k + 1];
    }
  }
  double sum = 0.0;
  for (std::size_t u = 0; u < after; ++u) sum += rho_t[u];
  // With autocorrelations 1, 0.5, 0.2, -0.3 the second pair sums to -0.1, so after is 2 and tau is
  // -1 + 2 * 1.5 + 0.2 = 2.2; 1000 draws are then worth about 455.
  double tau = -1.0 + 2.0 * sum + rho_t[after];
  // Alternating chains can bring tau to zero or below. The floor keeps the result at no more than
  // total * log10(total), 3000 for 1000 draws.
  tau = std::max(tau, 1.0 / std::log10(total));
  return total / tau;
}

split_chains normalised_split(const chain_values& x) {
  split_chains s = split(x);
  rank_normalise(s.values);
  return s;
}

}  // namespace

// Takes the worse of two values: the plain ranks show chains that differ in location, the
// distances from the median show chains that differ in spread around a common centre.
double split_rhat(const chain_values& chains) {
  if (!usable(chains)) return NAN;
  const split_chains bulk = normalised_split(chains);
  // A copy, because nth_element reorders it and the distances below need the draws in chain order.
  std::vector<double> sorted(chains.values.begin(), chains.values.end());
  const std::size_t n = sorted.size();
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2), sorted.end());
  double median = sorted[n / 2];
  if (n % 2 == 0) {
    // nth_element leaves nothing larger before n / 2, so the largest there is the other middle
    // value: 1, 2, 3, 10 give 3 and 2, median 2.5.
    median = 0.5 * (median + *std::max_element(sorted.begin(),
                                               sorted.begin() + static_cast<std::ptrdiff_t>(n / 2)));
  }
  std::vector<double> distance(chains.values.begin(), chains.values.end());
  for (double& v : distance) v = std::fabs(v - median);
  const split_chains folded = normalised_split({distance, chains.chains, chains.draws});
  return std::max(rhat_of(bulk), rhat_of(folded));
}

double bulk_ess(const chain_values& chains) {
  if (!usable(chains)) return NAN;
  return ess_of(normalised_split(chains));
}

}  // namespace quillmoss::engine
