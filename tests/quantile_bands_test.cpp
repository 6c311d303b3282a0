// Quantile bands: quoted values and numpy's convention.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/quantile_bands.hpp"

namespace quillmoss {
namespace {

TEST(QuantileBands, InterpolateBetweenOrderStatisticsAsNumpyDoes) {
  const std::vector<double> sorted = {1, 2, 3, 4, 10};
  struct at {
    double p;
    double expected;   // numpy.quantile([1, 2, 3, 4, 10], p)
  };
  for (const at c : {at{0.0, 1.0}, at{0.05, 1.2}, at{0.5, 3.0}, at{0.9, 7.6}, at{1.0, 10.0}}) {
    EXPECT_DOUBLE_EQ(engine::quantile_of_sorted(sorted, c.p), c.expected) << c.p;
  }
  EXPECT_TRUE(std::isnan(engine::quantile_of_sorted({}, 0.5)));
  EXPECT_EQ(engine::quantile_of_sorted(std::vector{7.0}, 0.3), 7.0);
}

TEST(QuantileBands, TakeEachColumnAcrossTheMembers) {
  // Three members of two columns, in no order.
  const std::vector<double> values = {3, 30, 1, 10, 2, 20};
  const std::vector<double> probabilities = {0.0, 0.5, 1.0};
  EXPECT_EQ(engine::column_quantiles(values, 2, probabilities),
            (std::vector<double>{1, 10, 2, 20, 3, 30}));
}

}  // namespace
}  // namespace quillmoss
