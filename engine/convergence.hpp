// Whether chains agree and how many independent draws they are worth: rank-normalised split
// R-hat and bulk effective sample size (Vehtari, Gelman, Simpson, Carpenter, Buerkner 2021).
#pragma once

#include <cstddef>
#include <span>

namespace quillmoss::engine {

// One quantity's draws from several chains of equal length: values[c * draws + i] is chain
// c's draw i.
struct chain_values {
  std::span<const double> values;
  std::size_t chains = 0;
  std::size_t draws = 0;
};

// Split R-hat: each chain cut into halves (the middle draw of an odd length left out), the
// pooled draws replaced by the normal scores of their ranks (ties share their mean rank), and
// the larger of the R-hat of these scores and of the scores of the draws' distances from their
// median. Near 1 when the chains agree; NaN with fewer than 4 draws per chain, or when any
// value is not finite. A quantity that never changes has R-hat 1.
//   four chains of iid normal draws, 1000 each -> about 1.00; one chain shifted by 3 sd -> > 1.1
double split_rhat(const chain_values& chains);

// Bulk effective sample size: the number of independent draws whose mean is as precise as the
// normal scores' (as split_rhat ranks them) over the split chains, from their autocorrelations
// summed by Geyer's initial monotone sequence. NaN as split_rhat is; a constant quantity
// gives the number of draws.
//   4 x 1000 iid draws -> about 4000; an AR(1) chain of coefficient 0.9 -> about N (1-0.9)/(1+0.9)
double bulk_ess(const chain_values& chains);

}  // namespace quillmoss::engine
