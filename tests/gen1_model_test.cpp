// First-generation model: constants block, saturation check and daily carbon step, one day at a time.
#include <gtest/gtest.h>
#include <math.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gen1/carbon_step.hpp"
#include "gen1/global_block.hpp"
#include "gen1_reference.hpp"
#include "same_bits.hpp"

namespace quillmoss {
namespace {

using namespace gen1;

namespace reference = testing::gen1_reference;
using reference::fluxes;
using reference::forcing_day;
using reference::moisture_modifier;
using reference::pools;
using reference::sorption_affinity_value;
using reference::sorption_capacity_value;
using reference::step_result;
using reference::temperature_modifier;
using reference::widened;

// Parameter values 1 to 25 of a loam with moderate rates.
std::array<double, 25> loam_values() {
  // Element i holds value i + 1, so a test that changes values[11] changes value 12, here 0.6.
  // Value 1 (clay fraction 0.25) also scales value 24: the aggregate capacity in the block becomes
  // 5000 x (0.1351 + 0.25 x 0.0265 x 100), about 3988, not 5000.
  return {0.25,   0.45,  1.3,   6.5,   0.5,   0.35,   0.0015, 0.25,  1000.0,
          0.5,    100.0, 0.6,   -0.012, 15.0, 5.0,    150.0,  0.0,   0.0,
          0.02,   2.0,   200.0, 1.0,   1000.0, 5000.0, 0.001};
}

// Holds the outputs of one fill: the block itself, plus the two soil values that are returned
// outside it in single precision. Each test loads its own copy because decomp writes into the
// block.
struct loaded_block {
  global_block global{};
  float clay_fraction = 0.0f;
  float saturated_water_content = 0.0f;
};

// The members start at zero and are then filled through references, so two loads from equal values
// can be compared byte by byte.
loaded_block load(const std::array<double, 25>& values) {
  loaded_block b;
  fill_global_block(values, b.global, b.clay_fraction, b.saturated_water_content);
  return b;
}

// The block is taken by non-const reference because the step stores its sorption parameters in it.
// The caller's start pools stay unchanged and can be used again to work out expected values.
step_result run_decomp(global_block& global, const forcing_day& f, float clay_fraction,
                       const pools& start) {
  step_result r{};
  // decomp updates the pools in place, so it works on this copy; after the call r.end holds the
  // state at the end of the day.
  r.end = start;
  fluxes& x = r.flux;
  // Fluxes start as garbage: the step must write every one of them.
  x = {1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300};
  decomp(global, f.st, f.sw, f.npp, clay_fraction, r.end.lmwc, r.end.pom, r.end.mb,
         r.end.mineral, r.end.soilagg, x.f_lm_leaching, x.f_mi_lm_des, x.f_lm_mi_sor,
         x.f_lm_mb_uptake, x.f_po_lm_dep, x.f_mb_mi_sor, x.f_po_so_agg, x.f_mi_so_agg,
         x.f_so_po_break, x.f_so_mi_break, x.f_mb_atm);
  // Read these only after the call: the step overwrites both fields, so earlier values would be
  // those of the fill or of a previous day.
  r.sorption_affinity = global.sorption_affinity;
  r.sorption_capacity = global.sorption_capacity;
  return r;
}

// Compares five pools, eleven fluxes and the two sorption fields by bit pattern. A tolerance would
// hide a changed order of operations, and a plain == would reject the case where mineral is NaN
// and both sides carry the same NaN.
void expect_same_step(const step_result& expected, const step_result& actual) {
  EXPECT_SAME_BITS(expected.end.lmwc, actual.end.lmwc);
  EXPECT_SAME_BITS(expected.end.pom, actual.end.pom);
  EXPECT_SAME_BITS(expected.end.mb, actual.end.mb);
  EXPECT_SAME_BITS(expected.end.mineral, actual.end.mineral);
  EXPECT_SAME_BITS(expected.end.soilagg, actual.end.soilagg);
  EXPECT_SAME_BITS(expected.flux.f_lm_leaching, actual.flux.f_lm_leaching);
  EXPECT_SAME_BITS(expected.flux.f_mi_lm_des, actual.flux.f_mi_lm_des);
  EXPECT_SAME_BITS(expected.flux.f_lm_mi_sor, actual.flux.f_lm_mi_sor);
  EXPECT_SAME_BITS(expected.flux.f_lm_mb_uptake, actual.flux.f_lm_mb_uptake);
  EXPECT_SAME_BITS(expected.flux.f_po_lm_dep, actual.flux.f_po_lm_dep);
  EXPECT_SAME_BITS(expected.flux.f_mb_mi_sor, actual.flux.f_mb_mi_sor);
  EXPECT_SAME_BITS(expected.flux.f_po_so_agg, actual.flux.f_po_so_agg);
  EXPECT_SAME_BITS(expected.flux.f_mi_so_agg, actual.flux.f_mi_so_agg);
  EXPECT_SAME_BITS(expected.flux.f_so_po_break, actual.flux.f_so_po_break);
  EXPECT_SAME_BITS(expected.flux.f_so_mi_break, actual.flux.f_so_mi_break);
  EXPECT_SAME_BITS(expected.flux.f_mb_atm, actual.flux.f_mb_atm);
  EXPECT_SAME_BITS(expected.sorption_affinity, actual.sorption_affinity);
  EXPECT_SAME_BITS(expected.sorption_capacity, actual.sorption_capacity);
}

// The nineteen block fields in block order.
constexpr std::array<double global_block::*, 19> block_fields = {
    &global_block::lmwc_leach_rate,          &global_block::sorption_affinity,
    &global_block::sorption_capacity,        &global_block::uptake_max_rate,
    &global_block::uptake_mb_half_sat,       &global_block::growth_efficiency_base,
    &global_block::growth_efficiency_slope,  &global_block::growth_efficiency_ref_temp,
    &global_block::pom_to_lmwc_max_rate,     &global_block::pom_to_lmwc_half_sat,
    &global_block::spare_constant_1,         &global_block::spare_constant_2,
    &global_block::mb_turnover_rate,         &global_block::pom_to_soilagg_max_rate,
    &global_block::pom_to_soilagg_half_sat,  &global_block::mineral_to_soilagg_max_rate,
    &global_block::mineral_to_soilagg_half_sat, &global_block::soilagg_capacity,
    &global_block::soilagg_breakdown_rate};

// The whole-run tests build their constants with the reference fill: it must be this one.
void expect_reference_fill(const std::array<double, 25>& values, const loaded_block& b) {
  const reference::constants expected = reference::filled_constants(values);
  for (std::size_t k = 0; k < block_fields.size(); ++k) {
    // The member pointers let one loop visit both blocks field by field. k counts from 0, so the
    // message adds 1 to give the position in the block.
    EXPECT_SAME_BITS(expected.global.*block_fields[k], b.global.*block_fields[k])
        << "field " << k + 1;
  }
  // The two soil values are floats, so their bits are compared as 32-bit integers.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(expected.clay_fraction),
            std::bit_cast<std::uint32_t>(b.clay_fraction));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(expected.saturated_water_content),
            std::bit_cast<std::uint32_t>(b.saturated_water_content));
}

// ---- constants block ----

TEST(FillGlobalBlock, MapsValuesSevenToTwentyFiveOntoFieldsOneToNineteen) {
  std::array<double, 25> values{};
  // Value n is 1000 + n, so a swapped or shifted field shows its source in the failure message.
  // Field k must receive values[k + 5], which is value k + 6: field 1 gets 1007 and field 19 gets
  // 1025.
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = 1000.0 + static_cast<double>(k + 1);
  values[0] = 0.0;  // clay fraction 0: the clay factor is the bare 0.1351
  const loaded_block b = load(values);
  for (std::size_t k = 1; k <= 19; ++k) {
    // Field 18 is soilagg_capacity, the one field that is not a plain copy: it is multiplied by
    // the clay factor and checked separately below.
    if (k == 18) continue;
    EXPECT_SAME_BITS(values[k + 5], b.global.*block_fields[k - 1]) << "field " << k;
  }
  // Value 24 is 1024, a power of two, so the product only shifts the exponent and shows the exact
  // digits of 0.1351f after widening to double.
  EXPECT_SAME_BITS(1024.0 * 0.13510000705718994, b.global.soilagg_capacity);
  EXPECT_SAME_BITS(widened(0.1351f), 0.13510000705718994);
  EXPECT_EQ(b.clay_fraction, 0.0f);
  EXPECT_EQ(b.saturated_water_content, 1005.0f);
  expect_reference_fill(values, b);
}

TEST(FillGlobalBlock, SoilValuesAndClayFactorAreSinglePrecision) {
  // The default clay fraction 0.25 is exact in single precision and would not reveal a missing
  // conversion; 0.3 and 0.45 are rounded when narrowed.
  std::array<double, 25> values = loam_values();
  values[0] = 0.3;   // not a single-precision number
  values[4] = 0.45;
  values[23] = 5000.0;
  const loaded_block b = load(values);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(b.clay_fraction),
            std::bit_cast<std::uint32_t>(static_cast<float>(0.3)));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(b.saturated_water_content),
            std::bit_cast<std::uint32_t>(static_cast<float>(0.45)));
  // Each intermediate is stored in a float so that it is rounded at each step, in this order. The
  // factor comes to about 0.9301 and is widened only for the last product, giving a capacity near
  // 4650.5. Merging the steps or working in double can change the last bits.
  const float clay = static_cast<float>(0.3);
  const float product = clay * 0.0265f;
  const float percent = product * 100.0f;
  const float factor = 0.1351f + percent;
  EXPECT_SAME_BITS(5000.0 * widened(factor), b.global.soilagg_capacity);
  // The double-precision factor would give a different capacity.
  EXPECT_NE(5000.0 * (0.1351 + 0.3 * 0.0265 * 100.0), b.global.soilagg_capacity);
  expect_reference_fill(values, b);
}

TEST(FillGlobalBlock, ValuesTwoThreeFourAndSixTakePartInNothing) {
  const loaded_block base = load(loam_values());
  // These zero-based indexes are values 2, 3, 4 and 6. Each is changed alone, starting again from
  // the loam values, so a failure points to one value.
  for (const std::size_t index : {1u, 2u, 3u, 5u}) {
    std::array<double, 25> values = loam_values();
    values[index] = -777.0;
    const loaded_block changed = load(values);
    // Comparing the raw bytes covers the whole block, including the two spare constants, without
    // listing fields.
    EXPECT_EQ(std::memcmp(&base.global, &changed.global, sizeof(global_block)), 0)
        << "value " << index + 1;
    EXPECT_EQ(base.clay_fraction, changed.clay_fraction);
    EXPECT_EQ(base.saturated_water_content, changed.saturated_water_content);
  }
}

// ---- saturation check ----

TEST(Soilpsi, WarnsOnlyWhenMoistureIsStrictlyAboveSaturation) {
  struct warning_case {
    double moisture;
    double saturation;
    bool warns;
  };
  // Both inputs are narrowed to float before the comparison. Floats just above 0.5 are about 6e-8
  // apart, so an excess of 1e-10 vanishes and gives equality, while 1e-7 survives and warns.
  // Comparisons with NaN are false, so neither NaN row warns.
  const warning_case cases[] = {
      {0.6, 0.5, true},
      {0.5, 0.5, false},
      {0.4, 0.5, false},
      {0.5000000001, 0.5, false},  // the same single-precision number
      {0.5000001, 0.5, true},      // the next single-precision numbers up
      {NAN, 0.5, false},
      {0.5, NAN, false},
  };
  for (const warning_case& c : cases) {
    char* text = nullptr;
    std::size_t size = 0;
    // The warning is captured in memory through the console's output stream, so the exact text,
    // with its leading space and newline, can be checked.
    std::FILE* out = ::open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    console con{.input = source_from_text(""), .out = out, .err = stderr};
    const float moisture = static_cast<float>(c.moisture);
    const float saturation = static_cast<float>(c.saturation);
    soilpsi(con, moisture, saturation);
    // Closing the stream flushes it and sets text and size to their final values, so it must come
    // before the string is built. The buffer outlives the stream and is released with free.
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), c.warns ? " vwcsat is less than vwc\n" : "")
        << c.moisture << " against " << c.saturation;
    std::free(text);
  }
}

// ---- daily carbon step ----

// The temperature modifier seen through leaching with rate 1 and lmwc 1: f_lm_leaching = tm.
double observed_temperature_modifier(double forc_st) {
  std::array<double, 25> values = loam_values();
  // Value 7 is the leaching rate. With rate and lmwc both 1 the product leaves the modifier
  // unscaled; the moisture of 0.3 passed below does not enter this flux.
  values[6] = 1.0;
  loaded_block b = load(values);
  const step_result r = run_decomp(b.global, {forc_st, 0.3, 1.0}, b.clay_fraction,
                                   {1.0, 300.0, 40.0, 1500.0, 800.0});
  return r.flux.f_lm_leaching;
}

TEST(TemperatureModifier, TakesItsQuotedValues) {
  const double at_reference = observed_temperature_modifier(15.4);
  // Dividing in double and then rounding, or dividing in float, gives the same bits at this point,
  // so both forms are accepted as the quoted value.
  EXPECT_SAME_BITS(widened(static_cast<float>(11.75 / 20.805462)), at_reference);
  EXPECT_SAME_BITS(widened(11.75f / 20.805462f), at_reference);

  // At 30 degrees the modifier is 1 only up to rounding, so the allowed distance is one
  // single-precision step above 1, about 1.2e-7.
  const double at_thirty = observed_temperature_modifier(30.0);
  EXPECT_LE(std::fabs(at_thirty - 1.0), widened(std::nextafter(1.0f, 2.0f)) - 1.0) << testing::digits_and_hex(at_thirty);

  // The sign changes between -14.9 and -14.7 degrees. Below that the modifier is negative and not
  // clamped, so fluxes multiplied by it can reverse.
  EXPECT_GT(observed_temperature_modifier(-14.7), 0.0);
  EXPECT_LT(observed_temperature_modifier(-14.9), 0.0);
  // Extreme temperatures show where the curve levels off: near 1.28 when hot and -0.149 when cold.
  // The modifier is therefore not confined to the range 0 to 1.
  EXPECT_NEAR(observed_temperature_modifier(1e6), 1.28, 0.005);
  EXPECT_NEAR(observed_temperature_modifier(-1e6), -0.149, 0.005);
  for (const double st : {-40.0, -14.9, 0.0, 8.25, 15.4, 22.0, 30.0, 45.0}) {
    EXPECT_SAME_BITS(temperature_modifier(st), observed_temperature_modifier(st)) << st;
  }
}

TEST(MoistureModifier, IsOneThirtyFirstOnDrySoil) {
  loaded_block b = load(loam_values());
  const pools start{1.0, 300.0, 40.0, 1500.0, 800.0};
  const step_result r = run_decomp(b.global, {20.0, 0.0, 1.0}, b.clay_fraction, start);
  EXPECT_EQ(moisture_modifier(0.0), static_cast<float>(1.0 / 31.0));
  const double tm = temperature_modifier(20.0);
  // With the loam values this is 5 x 300 / (150 + 300), about 3.33 before the modifiers, far below
  // the cap of 0.9 x 300 = 270, so the uncapped formula is what gets tested.
  const double rate = (b.global.pom_to_lmwc_max_rate * start.pom) /
                      (b.global.pom_to_lmwc_half_sat + start.pom);
  // The grouping matters: rate times tm is formed first and the widened moisture modifier is
  // applied last. Another order can round differently and fail the bit comparison.
  EXPECT_SAME_BITS(widened(static_cast<float>(1.0 / 31.0)) * (rate * tm), r.flux.f_po_lm_dep);
}

// One row of the table below: a day, the starting pools and a function that edits the parameter
// values before the block is filled.
struct step_case {
  const char* name;
  forcing_day forcing;
  pools start;
  void (*adjust)(std::array<double, 25>&);
};

void keep(std::array<double, 25>&) {}
// Raises the maximum rates of both pom outflows, to lmwc and to soilagg, so that with a small pom
// pool each flux runs into its cap.
void fast_pom_outflows(std::array<double, 25>& v) {
  v[14] = 1e4;
  v[19] = 1e4;
}
// Sets growth_efficiency_base to 1.4. An efficiency of one or more makes the respiration share
// zero or negative, and the step then uses zero.
void efficient_growth(std::array<double, 25>& v) { v[11] = 1.4; }
void zero_clay(std::array<double, 25>& v) { v[0] = 0.0; }

TEST(Decomp, MatchesTheFormulasBitForBit) {
  // After three ordinary days, each row aims at a limit: empty, negative or overfull pools, capped
  // flows, NaN, or zero clay. Pools are listed as lmwc, pom, mb, mineral, soilagg, and forcings as
  // st, sw, npp.
  const step_case cases[] = {
      {"mild day", {12.3, 0.27, 3.1}, {10.0, 300.0, 40.0, 1500.0, 800.0}, keep},
      {"warm wet day", {28.0, 0.45, 5.5}, {55.5, 120.0, 80.0, 200.0, 100.0}, keep},
      {"frozen day", {-20.0, 0.1, 0.5}, {10.0, 300.0, 40.0, 1500.0, 800.0}, keep},
      {"no lmwc", {12.3, 0.27, 3.1}, {0.0, 300.0, 40.0, 1500.0, 800.0}, keep},
      {"negative pom and mineral", {12.3, 0.27, 3.1}, {10.0, -5.0, 40.0, -3.0, 800.0}, keep},
      {"deep mineral deficit", {12.3, 0.27, 3.1}, {10.0, 300.0, 40.0, -1e8, 800.0}, keep},
      {"mineral above capacity", {12.3, 0.27, 3.1}, {10.0, 300.0, 40.0, 1e7, 800.0}, keep},
      {"negative mb", {12.3, 0.27, 3.1}, {10.0, 300.0, -2.0, 1500.0, 800.0}, keep},
      {"no soilagg", {12.3, 0.27, 3.1}, {10.0, 300.0, 40.0, 1500.0, 0.0}, keep},
      {"soilagg above capacity", {12.3, 0.27, 3.1}, {10.0, 300.0, 40.0, 1500.0, 1e5}, keep},
      {"pom outflows capped jointly", {20.0, 0.3, 2.0}, {10.0, 1.0, 40.0, 1500.0, 10.0},
       fast_pom_outflows},
      {"growth efficiency above one", {12.3, 0.27, 3.1}, {10.0, 300.0, 40.0, 1500.0, 800.0},
       efficient_growth},
      {"mineral not a number", {12.3, 0.27, 3.1}, {10.0, 300.0, 40.0, NAN, 800.0}, keep},
      {"zero clay", {12.3, 0.27, 3.1}, {10.0, 300.0, 40.0, 1500.0, 800.0}, zero_clay},
  };
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<double, 25> values = loam_values();
    c.adjust(values);
    loaded_block b = load(values);
    // The expected side uses the reference fill as well as the reference step, so no constant from
    // the tested block reaches it.
    const reference::constants independent = reference::filled_constants(values);
    const step_result expected = reference::reference_step(
        independent.global, c.forcing, independent.clay_fraction, c.start);
    const step_result actual = run_decomp(b.global, c.forcing, b.clay_fraction, c.start);
    expect_same_step(expected, actual);
  }
}

TEST(Decomp, RewritesSorptionFieldsOnEveryCall) {
  loaded_block b = load(loam_values());
  const forcing_day day{12.3, 0.27, 3.1};
  const pools start{10.0, 300.0, 40.0, 1500.0, 800.0};
  // Different wrong values are planted before each call. If the step read either field before
  // writing it, the two results would differ, and the NaN would spread into the fluxes.
  b.global.sorption_affinity = 123.0;
  b.global.sorption_capacity = -4.0;
  const step_result first = run_decomp(b.global, day, b.clay_fraction, start);
  b.global.sorption_affinity = NAN;
  b.global.sorption_capacity = 1e-9;
  const step_result second = run_decomp(b.global, day, b.clay_fraction, start);
  expect_same_step(first, second);
  EXPECT_SAME_BITS(sorption_affinity_value(), second.sorption_affinity);
  EXPECT_SAME_BITS(sorption_capacity_value(b.clay_fraction), second.sorption_capacity);
}

TEST(Decomp, SorptionCapReplacesAnyFluxThatIsNotBelowIt) {
  // One block serves all three calls, which is possible because each call rewrites the sorption
  // fields.
  loaded_block b = load(loam_values());
  const forcing_day day{12.3, 0.27, 3.1};
  // A NaN flux is not below the cap, so it becomes 0.9 x lmwc.
  const step_result nan_mineral =
      run_decomp(b.global, day, b.clay_fraction, {10.0, 300.0, 40.0, NAN, 800.0});
  EXPECT_SAME_BITS(widened(0.9f) * 10.0, nan_mineral.flux.f_lm_mi_sor);
  const step_result deficit =
      run_decomp(b.global, day, b.clay_fraction, {10.0, 300.0, 40.0, -1e8, 800.0});
  EXPECT_SAME_BITS(widened(0.9f) * 10.0, deficit.flux.f_lm_mi_sor);
  // No lower bound: far above equilibrium, sorption runs backwards.
  const step_result surplus =
      run_decomp(b.global, day, b.clay_fraction, {10.0, 300.0, 40.0, 1e7, 800.0});
  // The cap limits the flux only from above, so a negative value passes through unchanged and
  // carbon moves from mineral back to lmwc.
  EXPECT_LT(surplus.flux.f_lm_mi_sor, 0.0);
}

TEST(Decomp, CapsTurnZeroFluxesOfNegativePoolsIntoNineTenthsOfThePool) {
  loaded_block b = load(loam_values());
  const step_result r =
      run_decomp(b.global, {12.3, 0.27, 3.1}, b.clay_fraction, {10.0, -5.0, 40.0, -3.0, 800.0});
  // For pom of -5 the cap is about -4.5. The flux of zero is not below that, so the cap replaces
  // it, and likewise -2.7 for mineral of -3. The joint cap on the two pom outflows leaves both
  // unscaled.
  EXPECT_SAME_BITS(widened(0.9f) * -5.0, r.flux.f_po_lm_dep);
  EXPECT_SAME_BITS(widened(0.9f) * -5.0, r.flux.f_po_so_agg);
  EXPECT_SAME_BITS(widened(0.9f) * -3.0, r.flux.f_mi_so_agg);
}

TEST(Decomp, JointCapScalesBothPomOutflowsBySingleFactor) {
  std::array<double, 25> values = loam_values();
  fast_pom_outflows(values);
  loaded_block b = load(values);
  const forcing_day day{20.0, 0.3, 2.0};
  const step_result r = run_decomp(b.global, day, b.clay_fraction, {10.0, 1.0, 40.0, 1500.0, 10.0});
  // Both outflows first reach their own cap of 0.9 x pom, then share the single factor.
  const double capped = widened(0.9f) * 1.0;
  // With pom 1 each outflow is capped at 0.9, together 1.8. The factor is 1 / 1.8, about 0.556,
  // which brings each down to about 0.5 and their sum to the pool. It is rounded to float, hence
  // the tolerance of 1e-7 below.
  const float scale = static_cast<float>(1.0 / (capped + capped));
  EXPECT_SAME_BITS(widened(scale) * capped, r.flux.f_po_lm_dep);
  EXPECT_SAME_BITS(widened(scale) * capped, r.flux.f_po_so_agg);
  EXPECT_NEAR(r.flux.f_po_lm_dep + r.flux.f_po_so_agg, 1.0, 1e-7);
  // The outflows use up the starting pom of 1, so what remains is two thirds of npp, about 1.33,
  // plus the carbon returned by aggregate breakdown.
  EXPECT_NEAR(r.end.pom, (day.npp + day.npp) / 3.0 + r.flux.f_so_po_break, 1e-7);
}

TEST(Decomp, MicrobialSorptionHasLowerBoundZeroInTheCold) {
  std::array<double, 25> values = loam_values();
  values[12] = 0.0;  // efficiency 0.6 whatever the temperature
  loaded_block b = load(values);
  const step_result r =
      run_decomp(b.global, {-40.0, 0.27, 3.1}, b.clay_fraction, {10.0, 300.0, 40.0, 0.0, 800.0});
  // The checks below depend on a negative modifier, so the test stops here if that does not hold.
  ASSERT_LT(temperature_modifier(-40.0), 0.0);
  EXPECT_LT(r.flux.f_lm_leaching, 0.0);
  EXPECT_LT(r.flux.f_po_lm_dep, 0.0);
  // Mineral is empty and could take up carbon, but the negative turnover would make this flux
  // negative; the lower bound turns it into exactly positive zero.
  EXPECT_SAME_BITS(0.0, r.flux.f_mb_mi_sor);
  // Negative uptake leaves no respiration; the turnover alone makes f_mb_atm negative.
  const double turnover = widened(moisture_modifier(0.27)) *
                          ((b.global.mb_turnover_rate * 40.0) * temperature_modifier(-40.0));
  EXPECT_SAME_BITS(turnover, r.flux.f_mb_atm);
}

TEST(Decomp, MicrobialSorptionStopsWhenMineralReachesCapacity) {
  std::array<double, 25> values = loam_values();
  efficient_growth(values);  // no respiration share in f_mb_atm
  loaded_block b = load(values);
  // Starting mineral exactly at the capacity the step will compute leaves no room for sorption, so
  // the whole turnover must appear in f_mb_atm.
  const double capacity = sorption_capacity_value(b.clay_fraction);
  const step_result r =
      run_decomp(b.global, {12.3, 0.27, 3.1}, b.clay_fraction, {10.0, 300.0, 40.0, capacity, 800.0});
  EXPECT_SAME_BITS(0.0, r.flux.f_mb_mi_sor);
  const double turnover = widened(moisture_modifier(0.27)) *
                          ((b.global.mb_turnover_rate * 40.0) * temperature_modifier(12.3));
  EXPECT_SAME_BITS(turnover, r.flux.f_mb_atm);
}

// With no turnover, f_mb_atm is exactly the respiration share of the uptake.
TEST(Decomp, RespirationShareLeavesLmwcAndAgainMb) {
  std::array<double, 25> values = loam_values();
  // Value 19 is the microbial turnover rate. At zero it removes the turnover term and leaves
  // respiration visible on its own.
  values[18] = 0.0;
  loaded_block b = load(values);
  const forcing_day day{18.0, 0.3, 2.5};
  const pools p{30.0, 300.0, 40.0, 1500.0, 800.0};
  const step_result r = run_decomp(b.global, day, b.clay_fraction, p);
  const double respiration = r.flux.f_mb_atm;
  ASSERT_GT(respiration, 0.0);
  // The share is rounded to float inside the step, so narrowing and widening it again must change
  // nothing.
  EXPECT_EQ(widened(static_cast<float>(respiration)), respiration);
  const fluxes& x = r.flux;
  // The nested parentheses repeat the step's order of additions, with a third of npp added last.
  // Floating-point sums depend on order, so regrouping the terms can break the bit comparison.
  EXPECT_SAME_BITS(day.npp / 3.0 + (p.lmwc + (((((x.f_mi_lm_des + x.f_po_lm_dep) -
                                                   x.f_lm_leaching) -
                                                  x.f_lm_mi_sor) -
                                                 x.f_lm_mb_uptake) -
                                                respiration)),
                   r.end.lmwc);
  EXPECT_SAME_BITS(((x.f_lm_mb_uptake - x.f_mb_mi_sor) - x.f_mb_atm) + p.mb, r.end.mb);
  const double change = (r.end.lmwc - p.lmwc) + (r.end.pom - p.pom) + (r.end.mb - p.mb) +
                        (r.end.mineral - p.mineral) + (r.end.soilagg - p.soilagg);
  // Transfers between pools cancel in the sum. What remains is npp coming in, leaching going out,
  // and respiration, which is subtracted once from lmwc and once from mb.
  EXPECT_NEAR(change, day.npp - x.f_lm_leaching - 2.0 * respiration, 1e-9);
}

TEST(Decomp, GrowthEfficiencyOfOneOrMoreLeavesNoRespiration) {
  // 1.0 is the boundary, where the share is exactly zero; 1.7 makes it negative, -0.7 times the
  // uptake, so the clamp to zero is needed.
  for (const double base : {1.0, 1.7}) {
    std::array<double, 25> values = loam_values();
    values[11] = base;
    values[12] = 0.0;  // efficiency independent of temperature
    values[18] = 0.0;  // f_mb_atm then holds only the respiration share
    loaded_block b = load(values);
    const forcing_day day{18.0, 0.3, 2.5};
    const pools p{30.0, 300.0, 40.0, 1500.0, 800.0};
    const step_result r = run_decomp(b.global, day, b.clay_fraction, p);
    const double rate =
        ((b.global.uptake_max_rate * p.lmwc) * temperature_modifier(day.st)) *
        widened(moisture_modifier(day.sw));
    const double gross = (p.lmwc * ((p.mb * rate) / (b.global.uptake_mb_half_sat + p.mb))) /
                         (20.0 + p.lmwc);
    ASSERT_GT(gross, 0.0);
    // With no share to subtract, the reported uptake is the full gross amount.
    EXPECT_SAME_BITS(gross, r.flux.f_lm_mb_uptake) << base;
    EXPECT_SAME_BITS(0.0, r.flux.f_mb_atm) << base;
  }
}

TEST(Decomp, NoMicrobialOutflowsWithoutMicrobes) {
  for (const double mb : {0.0, -10.0}) {
    std::array<double, 25> values = loam_values();
    values[11] = 1.5;  // with a negative uptake, a positive respiration share
    values[12] = 0.0;
    loaded_block b = load(values);
    const forcing_day day{18.0, 0.3, 2.5};
    const pools p{30.0, 300.0, mb, 1500.0, 800.0};
    const step_result r = run_decomp(b.global, day, b.clay_fraction, p);
    // Both outflows of mb are zero when mb is not positive, even though the -10 case has a
    // positive respiration share.
    EXPECT_SAME_BITS(0.0, r.flux.f_mb_atm) << mb;
    EXPECT_SAME_BITS(0.0, r.flux.f_mb_mi_sor) << mb;
    // The respiration share of the uptake still leaves lmwc.
    const double rate =
        ((b.global.uptake_max_rate * p.lmwc) * temperature_modifier(day.st)) *
        widened(moisture_modifier(day.sw));
    const double gross = (p.lmwc * ((p.mb * rate) / (b.global.uptake_mb_half_sat + p.mb))) /
                         (20.0 + p.lmwc);
    // For mb of -10 the gross uptake is negative, so -0.5 times it is a positive share, and the
    // net uptake becomes 1.5 times gross. For mb of 0 the share is a zero and changes nothing.
    float share = static_cast<float>((1.0 - 1.5) * gross);
    if (share < 0.0f) share = 0.0f;
    if (mb < 0) {
      EXPECT_GT(share, 0.0f);
    }
    EXPECT_SAME_BITS(gross - widened(share), r.flux.f_lm_mb_uptake) << mb;
    const fluxes& x = r.flux;
    // The share is used here instead of f_mb_atm, which is zero in this test and would leave lmwc
    // too high for the negative pool.
    EXPECT_SAME_BITS(day.npp / 3.0 + (p.lmwc + (((((x.f_mi_lm_des + x.f_po_lm_dep) -
                                                     x.f_lm_leaching) -
                                                    x.f_lm_mi_sor) -
                                                   x.f_lm_mb_uptake) -
                                                  widened(share))),
                     r.end.lmwc)
        << mb;
  }
}

TEST(Decomp, AggregationRunsBackwardsAboveCapacity) {
  loaded_block b = load(loam_values());
  // Half as much again as the capacity, about 5982 with the loam values, so both aggregation
  // fluxes change sign and return carbon to pom and mineral.
  const double over = b.global.soilagg_capacity * 1.5;
  const step_result r =
      run_decomp(b.global, {12.3, 0.27, 3.1}, b.clay_fraction, {10.0, 300.0, 40.0, 1500.0, over});
  EXPECT_LT(r.flux.f_po_so_agg, 0.0);
  EXPECT_LT(r.flux.f_mi_so_agg, 0.0);
  EXPECT_LT(r.end.soilagg, over);
}

TEST(Decomp, BreakdownSplitsIntoEqualSinglePrecisionHalves) {
  loaded_block b = load(loam_values());
  const forcing_day day{12.3, 0.27, 3.1};
  const double soilagg = 812.3456789;
  const step_result r =
      run_decomp(b.global, day, b.clay_fraction, {10.0, 300.0, 40.0, 1500.0, soilagg});
  // The total breakdown is computed in double and rounded to float once, before it is split.
  const float breakdown = static_cast<float>(
      widened(moisture_modifier(day.sw)) *
      ((b.global.soilagg_breakdown_rate * soilagg) * temperature_modifier(day.st)));
  // Written as 1.5 times the breakdown over 3 because both operations round in single precision;
  // multiplying by 0.5f can give a different last bit.
  const float half = (1.5f * breakdown) / 3.0f;
  EXPECT_SAME_BITS(widened(half), r.flux.f_so_po_break);
  EXPECT_SAME_BITS(widened(half), r.flux.f_so_mi_break);
}

}  // namespace
}  // namespace quillmoss
