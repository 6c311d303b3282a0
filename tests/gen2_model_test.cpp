// Second-generation model: parameter record, sorption values, water scalars and the daily step.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "gen2/soiltype.hpp"
#include "gen2_reference.hpp"
#include "same_bits.hpp"

namespace quillmoss {
namespace {

using namespace gen2;

// Holds the library's record fill, sorption values, water scalars and daily step to the results of
// an independently written reference, mostly by comparing both with EXPECT_SAME. The case tables
// share one pattern: a fresh loam record is built, each case changes a few inputs, both
// implementations run on the same values, and an optional or per-case check asserts the property
// the case is named for. Sentinels such as NaN, -7.0 and 777.0 are planted beforehand so that a
// skipped write or a stray read shows up in the result. Two further tests stand apart from the
// tables: one pins the rounding of the squared microbial pool, the other runs five years and
// checks that carbon is conserved.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using testing::gen2_reference::day_input;
using testing::gen2_reference::day_result;
using testing::gen2_reference::file_order_fields;
using testing::gen2_reference::libm_exp;
using testing::gen2_reference::libm_pow;
using testing::gen2_reference::water_scalars;
namespace reference = testing::gen2_reference;

#define EXPECT_SAME(actual, expected) EXPECT_SAME_BITS(actual, expected)

// A plausible soil, in parameter-file order.
const std::vector<double> loam_parameters = {
    0.6,   0.5,    50.0,   2.0e8,  57000.0, 0.002, 0.004, 0.001, 0.5,  0.186, 0.216, 10.0,
    1.7e7, 47000.0, 0.0001, 0.0005, 0.5,    0.012, 15.0,  1.0,   0.5,  0.5,   0.3,   0.4};

// The record is zeroed before the fill, and the fill does not write the reserved slot, so that
// slot is 0 here until a test plants NaN in it.
Soil_type filled_soil(const std::vector<double>& parameters) {
  Soil_type soil{};
  fill_soil_record(parameters, soil);
  return soil;
}

// ---------------------------------------------------------------------------------------------
// Parameter record and the day's sorption values

TEST(SoilRecord, FillTakesValuesByPositionAndSetsTheFixedConstants) {
  std::vector<double> parameters;
  // Gives 100.25, 100.5 and so on up to 106.0: all distinct and exact in binary, so two swapped
  // positions cannot go unnoticed and no rounding blurs the comparison.
  for (int k = 1; k <= 24; ++k) parameters.push_back(100.0 + 0.25 * k);
  Soil_type soil;
  // Every field the fill must write starts as NaN, so a field it misses cannot match its expected
  // number.
  for (double Soil_type::*field : file_order_fields) soil.*field = nan;
  soil.qmax_factor_1 = soil.qmax_factor_2 = soil.qmax_factor_3 = soil.soil_ph =
      soil.gas_constant = nan;
  // An arbitrary recognisable value: the fill has to leave this slot alone, which is checked below
  // by finding the same value again.
  soil.reserved_slot = -123.25;

  fill_soil_record(parameters, soil);

  for (std::size_t k = 0; k < file_order_fields.size(); ++k) {
    EXPECT_SAME(soil.*file_order_fields[k], parameters[k]) << "field " << k + 1;
  }
  // 0.86 rounded to single precision and widened, not the double nearest to 0.86.
  EXPECT_SAME(soil.qmax_factor_1, static_cast<double>(0.86f));
  EXPECT_SAME(soil.qmax_factor_1, 0.86000001430511474609375);
  EXPECT_NE(soil.qmax_factor_1, 0.86);
  EXPECT_SAME(soil.qmax_factor_2, 80.0);
  EXPECT_SAME(soil.reserved_slot, -123.25);
  EXPECT_SAME(soil.qmax_factor_3, 1000.0);
  EXPECT_SAME(soil.soil_ph, 7.0);
  EXPECT_SAME(soil.gas_constant, 8.31446);

  // The whole-run tests build their record with the reference fill: it must be this one.
  const Soil_type expected = reference::filled_record(parameters);
  // The reserved slot is left out of this comparison because the two fills differ there on
  // purpose: the reference puts NaN in it, while the library's fill keeps what was there.
  for (double Soil_type::*field : file_order_fields) EXPECT_SAME(soil.*field, expected.*field);
  for (double Soil_type::*field : {&Soil_type::qmax_factor_1, &Soil_type::qmax_factor_2,
                                   &Soil_type::qmax_factor_3, &Soil_type::soil_ph,
                                   &Soil_type::gas_constant}) {
    EXPECT_SAME(soil.*field, expected.*field);
  }
}

// Capacity is the product of three fixed constants, so none of the 24 file values may influence
// it. Loam, all zeros and all -3.5 must therefore give the same number. The widened 0.86f makes it
// 68800.00114440918; a double 0.86 would give 68800 and shift every flux that divides by the
// capacity.
TEST(SoilRecord, CapacityCarriesTheSinglePrecisionFactorForEverySoil) {
  for (const std::vector<double>& parameters :
       {loam_parameters, std::vector<double>(24, 0.0), std::vector<double>(24, -3.5)}) {
    Soil_type soil = filled_soil(parameters);
    soil.reserved_slot = nan;  // nothing reads the reserved slot
    const double qmax = daily_param_qmax(soil);
    EXPECT_SAME(qmax, 68800.00114440918);
    EXPECT_NE(qmax, 68800.0);
    const double widened = static_cast<double>(0.86f);
    // The order of the factors matters for the last bit: the single-precision factor times 1000
    // comes first, then times 80, as in the reference.
    EXPECT_SAME(qmax, widened * 1000.0 * 80.0);
    EXPECT_SAME(qmax, reference::sorption_capacity(soil));
  }
}

// Affinity is exp(-(pH * slope) - offset) * desorption rate with pH fixed at 7. For the typical
// soil the exponent is -(7 * 0.186) - 0.216 = -1.518, the exponential about 0.219 and the affinity
// about 0.11.
TEST(SoilRecord, AffinityFollowsSlopeOffsetAndDesorptionRate) {
  struct affinity_case {
    const char* name;
    double slope, offset, desorption_rate;
    double expected;
  };
  // The last two rows leave the range of a double: -(7 * 10) - 1000 = -1070 is too small for even
  // a subnormal result and gives 0, while -(7 * -200) = 1400 gives infinity, which the rate of 0.5
  // leaves infinite.
  const affinity_case cases[] = {
      {"no slope and no offset give the desorption rate", 0.0, 0.0, 0.37, 0.37},
      {"zero desorption rate gives zero", 0.186, 0.216, 0.0, 0.0},
      {"typical soil", 0.186, 0.216, 0.5, libm_exp(-(7.0 * 0.186) - 0.216) * 0.5},
      {"offset alone", 0.0, 1.5, 2.0, libm_exp(-(7.0 * 0.0) - 1.5) * 2.0},
      {"exponent far below zero underflows to zero", 10.0, 1000.0, 0.5, 0.0},
      {"exponent far above zero overflows", -200.0, 0.0, 0.5, inf},
  };
  for (const affinity_case& c : cases) {
    SCOPED_TRACE(c.name);
    Soil_type soil = filled_soil(loam_parameters);
    soil.affinity_ph_slope = c.slope;
    soil.affinity_offset = c.offset;
    soil.desorption_rate = c.desorption_rate;
    soil.reserved_slot = nan;
    EXPECT_SAME(daily_kaff_lm(soil), c.expected);
    EXPECT_SAME(daily_kaff_lm(soil), reference::sorption_affinity(soil));
  }
}

// ---------------------------------------------------------------------------------------------
// Water scalars

TEST(WaterScalars, MoistureCasesGiveTheirScalars) {
  struct water_case {
    const char* name;
    double a, b, s, floor_share, w;
    std::function<void(const water_scalars&)> check;
  };
  // The constant factor is exp(b * -a). Most rows use a = 1 and b = 0.5, which gives about 0.607,
  // and the checks that need it capture it by value.
  const double factor = libm_exp(0.5 * (-1.0));
  // Numbers in a row are a, b, saturation, floor share and moisture. With w the moisture and s the
  // saturation, wd is (w / s)^0.5 and wb is factor * (((s - w) / s)^0.5 * (1 - floor) + floor) *
  // wd. The last two rows have empty checks and rely on the comparison with the reference alone.
  const water_case cases[] = {
      {"dry soil", 1.0, 0.5, 0.5, 0.3, 0.0,
       [](const water_scalars& r) {
         EXPECT_SAME(r.wd, 0.0);
         EXPECT_SAME(r.wb, 0.0);
       }},
      {"saturated soil", 1.0, 0.5, 0.5, 0.3, 0.5,
       [factor](const water_scalars& r) {
         EXPECT_SAME(r.wd, 1.0);
         // At saturation no air is left, so the air term shrinks to the floor share 0.3, and wd is
         // exactly 1.
         EXPECT_SAME(r.wb, factor * 0.3);
       }},
      {"floor share 1 drops the air term", 1.0, 0.5, 0.5, 1.0, 0.2,
       [factor](const water_scalars& r) { EXPECT_SAME(r.wb, factor * r.wd); }},
      {"first exponent factor 0 makes the constant factor 1", 0.0, 0.5, 0.5, 0.3, 0.2,
       [](const water_scalars& r) {
         EXPECT_SAME(r.wb, (libm_pow((0.5 - 0.2) / 0.5, 0.5) * (1.0 - 0.3) + 0.3) * r.wd);
       }},
      {"second exponent factor 0 makes the constant factor 1", 2.0, 0.0, 0.5, 1.0, 0.45,
       [](const water_scalars& r) { EXPECT_SAME(r.wb, r.wd); }},
      {"moisture above saturation", 1.0, 0.5, 0.5, 0.3, 0.51,
       [](const water_scalars& r) {
         // Moisture is not clamped: 0.51 / 0.5 = 1.02 gives wd just above 1, while the air share
         // of -0.02 raised to 0.5 is NaN and takes wb with it.
         EXPECT_TRUE(std::isfinite(r.wd));
         EXPECT_GT(r.wd, 1.0);
         EXPECT_TRUE(std::isnan(r.wb));
       }},
      {"negative zero moisture gives positive zero", 1.0, 0.5, 0.5, 0.3, -0.0,
       [](const water_scalars& r) {
         // pow(-0.0, 0.5) is +0.0, whereas sqrt(-0.0) is -0.0, so replacing the power by a square
         // root would change the sign here.
         EXPECT_SAME(r.wd, 0.0);
         EXPECT_FALSE(std::signbit(r.wd));
         EXPECT_FALSE(std::signbit(r.wb));
       }},
      {"negative moisture", 1.0, 0.5, 0.5, 0.3, -0.01,
       [](const water_scalars& r) {
         EXPECT_TRUE(std::isnan(r.wd));
         EXPECT_TRUE(std::isnan(r.wb));
       }},
      {"zero saturation", 1.0, 0.5, 0.0, 0.3, 0.2,
       [](const water_scalars& r) {
         // Division by zero gives w / s = infinity and an air share of minus infinity. pow turns
         // both into plus infinity for the exponent 0.5; a square root would make the second one
         // NaN.
         EXPECT_FALSE(std::isfinite(r.wd));
         EXPECT_FALSE(std::isfinite(r.wb));
       }},
      {"moist soil", 1.0, 0.5, 0.5, 0.3, 0.3367, [](const water_scalars&) {}},
      {"other soil", 0.7, 2.3, 0.42, 0.15, 0.12345, [](const water_scalars&) {}},
  };
  for (const water_case& c : cases) {
    SCOPED_TRACE(c.name);
    Soil_type soil = filled_soil(loam_parameters);
    soil.wb_exponent_a = c.a;
    soil.wb_exponent_b = c.b;
    soil.saturation_moisture = c.s;
    soil.wb_floor_share = c.floor_share;
    soil.reserved_slot = nan;
    const double w = c.w;
    // Neither scalar should come out as -7 in these cases, so an output that soilwater failed to
    // write would be noticed.
    water_scalars result{-7.0, -7.0};
    soilwater(soil, w, result.wd, result.wb);
    const water_scalars expected = reference::water(soil, c.w);
    EXPECT_SAME(result.wd, expected.wd);
    EXPECT_SAME(result.wb, expected.wb);
    c.check(result);
  }
}

// ---------------------------------------------------------------------------------------------
// Daily carbon step

constexpr std::array<std::pair<const char*, double day_result::*>, 17> result_fields = {{
    {"vmax_pl", &day_result::vmax_pl},       {"vmax_lb", &day_result::vmax_lb},
    {"lmwc", &day_result::lmwc},             {"pom", &day_result::pom},
    {"mic", &day_result::mic},               {"maom", &day_result::maom},
    {"agg", &day_result::agg},               {"f_ag_break", &day_result::f_ag_break},
    {"f_po_ag", &day_result::f_po_ag},       {"f_ma_ag", &day_result::f_ma_ag},
    {"f_po_lm", &day_result::f_po_lm},       {"f_lm_leach", &day_result::f_lm_leach},
    {"f_lm_ma", &day_result::f_lm_ma},       {"f_lm_mb", &day_result::f_lm_mb},
    {"f_mb_turn", &day_result::f_mb_turn},   {"f_ma_lm", &day_result::f_ma_lm},
    {"f_mb_atm", &day_result::f_mb_atm},
}};

// The part of result_fields that moves carbon. The two maximum rates and the five pools are left
// out, because they can be non-zero on a day when nothing moves. A new flux has to be entered in
// both tables to be covered by the checks.
constexpr std::array<double day_result::*, 10> flux_fields = {
    &day_result::f_ag_break, &day_result::f_po_ag,   &day_result::f_ma_ag,
    &day_result::f_po_lm,    &day_result::f_lm_leach, &day_result::f_lm_ma,
    &day_result::f_lm_mb,    &day_result::f_mb_turn, &day_result::f_ma_lm,
    &day_result::f_mb_atm};

// Runs decomp on copies; every output starts at a non-zero value so that a flux left unwritten
// cannot pass for a guarded 0.
day_result run_decomp(const Soil_type& soil, const day_input& in) {
  day_result r;
  for (const auto& field : result_fields) r.*field.second = 777.0;
  // The pools are both input and output of decomp, so their start values replace the 777 filler.
  r.lmwc = in.lmwc;
  r.pom = in.pom;
  r.mic = in.mic;
  r.maom = in.maom;
  r.agg = in.agg;
  // The outputs are all doubles passed by position, so two swapped arguments would still compile;
  // the order here has to follow the declaration of decomp.
  decomp(soil, in.forc_st, in.forc_npp, in.scalar_wd, in.scalar_wb, in.kaff_lm, in.param_qmax,
         r.vmax_pl, r.vmax_lb, r.lmwc, r.pom, r.mic, r.maom, r.agg, r.f_ag_break, r.f_po_ag,
         r.f_ma_ag, r.f_po_lm, r.f_lm_leach, r.f_lm_ma, r.f_lm_mb, r.f_mb_turn, r.f_ma_lm,
         r.f_mb_atm);
  return r;
}

// setup changes the default soil and day before the run, and check looks at the library's result
// afterwards. A null check means that only the comparison with the reference applies; setup is
// called unconditionally and must be set.
struct decomp_case {
  const char* name;
  std::function<void(Soil_type&, day_input&)> setup;
  std::function<void(const Soil_type&, const day_input&, const day_result&)> check;
};

// Works in both directions: each listed flux must differ from zero and each unlisted flux must be
// zero. NaN also differs from zero, so a listed flux that became NaN passes here. Rates and pools
// are ignored.
void expect_only_fluxes_nonzero(const day_result& r,
                                std::initializer_list<double day_result::*> nonzero) {
  for (const auto& [name, field] : result_fields) {
    bool is_flux = false;
    for (double day_result::*flux : flux_fields) is_flux = is_flux || flux == field;
    if (!is_flux) continue;
    bool may_move = false;
    for (double day_result::*allowed : nonzero) may_move = may_move || allowed == field;
    if (may_move) {
      EXPECT_NE(r.*field, 0.0) << name;
    } else {
      EXPECT_SAME(r.*field, 0.0) << name;
    }
  }
}

TEST(DailyStep, MatchesTheIndependentStepToTheBit) {
  const decomp_case cases[] = {
      {"typical day", [](Soil_type&, day_input&) {},
       [](const Soil_type&, const day_input&, const day_result& r) {
         expect_only_fluxes_nonzero(
             r, {&day_result::f_ag_break, &day_result::f_po_ag, &day_result::f_ma_ag,
                 &day_result::f_po_lm, &day_result::f_lm_leach, &day_result::f_lm_ma,
                 &day_result::f_lm_mb, &day_result::f_mb_turn, &day_result::f_ma_lm,
                 &day_result::f_mb_atm});
       }},
      {"warm wet day", [](Soil_type&, day_input& in) {
         in.forc_st = 31.5;
         in.scalar_wd = 1.0;
         in.scalar_wb = 0.18;
       }, nullptr},
      {"frozen day", [](Soil_type&, day_input& in) { in.forc_st = -12.25; }, nullptr},
      {"dry day moves only desorption and turnover",
       [](Soil_type&, day_input& in) {
         // Both scalars multiply every flux except desorption and turnover. Those two still run:
         // 1500 * 0.5 / 68800 is about 0.011 and 40^2 * 0.0001 is 0.16. Respiration is a share of
         // uptake and stops with it.
         in.scalar_wd = 0.0;
         in.scalar_wb = 0.0;
       },
       [](const Soil_type&, const day_input&, const day_result& r) {
         expect_only_fluxes_nonzero(r, {&day_result::f_ma_lm, &day_result::f_mb_turn});
       }},
      {"soil at the efficiency reference temperature",
       [](Soil_type& soil, day_input& in) { in.forc_st = soil.efficiency_ref_temp; },
       [](const Soil_type& soil, const day_input&, const day_result& r) {
         // The temperature term vanishes at the reference temperature, so efficiency is the plain
         // 0.5 and half of the uptake is respired.
         EXPECT_SAME(r.f_mb_atm, (1.0 - soil.efficiency_at_ref_temp) * r.f_lm_mb);
       }},
      {"all pools zero and no input",
       [](Soil_type&, day_input& in) {
         in.lmwc = in.pom = in.mic = in.maom = in.agg = 0.0;
         in.forc_npp = 0.0;
       },
       [](const Soil_type&, const day_input&, const day_result& r) {
         expect_only_fluxes_nonzero(r, {});
         for (double pool : {r.lmwc, r.pom, r.mic, r.maom, r.agg}) EXPECT_SAME(pool, 0.0);
         // The maximum rates depend on temperature and parameters, not on the pools, so they stay
         // positive in an empty soil.
         EXPECT_GT(r.vmax_pl, 0.0);
         EXPECT_GT(r.vmax_lb, 0.0);
       }},
      {"all pools zero with input",
       [](Soil_type&, day_input& in) {
         in.lmwc = in.pom = in.mic = in.maom = in.agg = 0.0;
         in.forc_npp = 0.75;
       },
       [](const Soil_type& soil, const day_input& in, const day_result& r) {
         // Fluxes are computed from the pools at the start of the day, so input arriving today
         // moves nothing until tomorrow. The 0.75 is merely split: 0.6 of it, 0.45, goes to pom
         // and the remaining 0.3 to lmwc.
         expect_only_fluxes_nonzero(r, {});
         EXPECT_SAME(r.pom, soil.input_to_pom_fraction * in.forc_npp);
         EXPECT_SAME(r.lmwc, (1.0 - soil.input_to_pom_fraction) * in.forc_npp);
         for (double pool : {r.mic, r.maom, r.agg}) EXPECT_SAME(pool, 0.0);
       }},
      {"microbes at zero stop every microbial flux",
       [](Soil_type&, day_input& in) { in.mic = 0.0; },
       [](const Soil_type&, const day_input&, const day_result& r) {
         // f_po_lm is missing from this list as well as uptake, turnover and respiration, because
         // the decay of pom also requires microbes.
         expect_only_fluxes_nonzero(
             r, {&day_result::f_ag_break, &day_result::f_po_ag, &day_result::f_ma_ag,
                 &day_result::f_lm_leach, &day_result::f_lm_ma, &day_result::f_ma_lm});
         EXPECT_SAME(r.mic, 0.0);
       }},
      {"all pools negative move nothing",
       [](Soil_type&, day_input& in) {
         in.lmwc = -1.0;
         in.pom = -2.0;
         in.mic = -3.0;
         in.maom = -4.0;
         in.agg = -5.0;
         in.forc_npp = 0.0;
       },
       [](const Soil_type&, const day_input& in, const day_result& r) {
         // The guards ask for a pool greater than zero, not merely different from zero, so
         // negative pools give zero fluxes and pass through the day unchanged.
         expect_only_fluxes_nonzero(r, {});
         EXPECT_SAME(r.lmwc, in.lmwc);
         EXPECT_SAME(r.pom, in.pom);
         EXPECT_SAME(r.mic, in.mic);
         EXPECT_SAME(r.maom, in.maom);
         EXPECT_SAME(r.agg, in.agg);
       }},
      {"no sorption without mineral-associated carbon",
       [](Soil_type&, day_input& in) { in.maom = 0.0; },
       [](const Soil_type&, const day_input&, const day_result& r) {
         // Sorption needs carbon in both lmwc and maom, so an empty maom pool cannot start filling
         // through f_lm_ma. It gains only 0.4 of the turnover and half of the aggregate breakdown,
         // about 0.87 in all.
         EXPECT_SAME(r.f_lm_ma, 0.0);
         EXPECT_SAME(r.f_ma_lm, 0.0);
         EXPECT_SAME(r.f_ma_ag, 0.0);
         EXPECT_GT(r.maom, 0.0);  // fed by turnover and aggregate breakdown
       }},
      {"NaN uptake scalar spreads to uptake, respiration, lmwc and mic only",
       [](Soil_type&, day_input& in) { in.scalar_wb = nan; },
       [](const Soil_type&, const day_input&, const day_result& r) {
         // Respiration is computed from uptake, and these two fluxes enter only the lmwc and mic
         // updates, which is why the NaN stops there.
         EXPECT_TRUE(std::isnan(r.f_lm_mb));
         EXPECT_TRUE(std::isnan(r.f_mb_atm));
         EXPECT_TRUE(std::isnan(r.lmwc));
         EXPECT_TRUE(std::isnan(r.mic));
         for (double value : {r.pom, r.maom, r.agg, r.f_ag_break, r.f_po_ag, r.f_ma_ag,
                              r.f_po_lm, r.f_lm_leach, r.f_lm_ma, r.f_mb_turn, r.f_ma_lm}) {
           EXPECT_TRUE(std::isfinite(value));
         }
       }},
      {"NaN pool fails its guards and stays NaN",
       [](Soil_type&, day_input& in) { in.pom = nan; },
       [](const Soil_type&, const day_input&, const day_result& r) {
         // NaN > 0 is false, so both fluxes out of pom take the guarded 0 and the other pools stay
         // finite. A guard turned round into an early exit on pom <= 0 would let the NaN through.
         EXPECT_SAME(r.f_po_lm, 0.0);
         EXPECT_SAME(r.f_po_ag, 0.0);
         EXPECT_TRUE(std::isnan(r.pom));
         for (double pool : {r.lmwc, r.mic, r.maom, r.agg}) EXPECT_TRUE(std::isfinite(pool));
       }},
      {"guards see the start value of an overdrawn pool",
       [](Soil_type& soil, day_input&) { soil.lmwc_leaching_rate = 3.0; },
       [](const Soil_type&, const day_input&, const day_result& r) {
         // Leaching takes 0.81 * 3 * 10 = 24.3 from a pool of 10. The other fluxes still see the
         // start value 10, so they run as usual and the pool ends below zero; nothing clamps it.
         EXPECT_LT(r.lmwc, 0.0);
         EXPECT_GT(r.f_lm_ma, 0.0);
         EXPECT_GT(r.f_lm_mb, 0.0);
         EXPECT_GT(r.f_mb_atm, 0.0);
       }},
      {"mineral-associated carbon above capacity desorbs through sorption",
       [](Soil_type&, day_input& in) { in.maom = 90000.0; },
       [](const Soil_type&, const day_input&, const day_result& r) { EXPECT_LT(r.f_lm_ma, 0.0); }},
      {"efficiency above one makes respiration negative",
       [](Soil_type& soil, day_input&) { soil.efficiency_at_ref_temp = 1.4; },
       [](const Soil_type&, const day_input&, const day_result& r) { EXPECT_LT(r.f_mb_atm, 0.0); }},
      {"absolute zero stops both maximum rates",
       [](Soil_type&, day_input& in) { in.forc_st = -273.15; },
       [](const Soil_type&, const day_input&, const day_result& r) {
         // The temperature in kelvin is exactly 0, so the activation energy is divided by zero,
         // the exponent becomes minus infinity and the exponential 0. Both rates vanish without
         // any special case.
         EXPECT_SAME(r.vmax_pl, 0.0);
         EXPECT_SAME(r.vmax_lb, 0.0);
         EXPECT_SAME(r.f_po_lm, 0.0);
         EXPECT_SAME(r.f_lm_mb, 0.0);
       }},
  };
  for (const decomp_case& c : cases) {
    SCOPED_TRACE(c.name);
    Soil_type soil = filled_soil(loam_parameters);
    // In field order: temperature, input, the two water scalars, two placeholders for the sorption
    // values set next, then lmwc, pom, mic, maom and agg.
    day_input in{14.2, 0.31, 0.81, 0.52, 0.0, 0.0, 10.0, 300.0, 40.0, 1500.0, 500.0};
    in.kaff_lm = daily_kaff_lm(soil);
    in.param_qmax = daily_param_qmax(soil);
    // setup runs after the sorption values are derived, so a case may override them, but one that
    // changes a parameter behind them must derive them again itself.
    c.setup(soil, in);
    soil.reserved_slot = nan;  // nothing reads the reserved slot
    const day_result actual = run_decomp(soil, in);
    // Both steps get the identical soil and day, including whatever setup changed, so a difference
    // can come only from the arithmetic.
    const day_result expected = reference::daily_step(soil, in);
    for (const auto& [name, field] : result_fields) {
      EXPECT_SAME(actual.*field, expected.*field) << name;
    }
    if (c.check) c.check(soil, in, actual);
  }
}

// ---------------------------------------------------------------------------------------------
// Carbon balance over a run

// Each day the five pools gain the input and lose only leaching and respiration: every other
// flux moves carbon between pools, whatever share it sends where.
// Regression: the compiler turns pow(mic, 2) into mic * mic unless the exponent is hidden from
// it, and this library's pow rounds such squares differently about once in a thousand. This mic
// is one of those squares.
TEST(DailyStep, TurnoverSquaresMicrobesWithTheLibraryPowerFunction) {
  // About 117.5, written in hexadecimal so that every bit of the value is fixed.
  const double mic = 0x1.d6008d6ec117ap+6;
  // Where the library's pow agrees with the plain product for this value, the test could not tell
  // the two apart.
  if (libm_pow(mic, 2.0) == mic * mic) GTEST_SKIP() << "this library's pow squares exactly";
  Soil_type soil = filled_soil(loam_parameters);
  // With a rate of 1 the turnover flux is the square itself, with no later multiplication to hide
  // or add a rounding difference.
  soil.mic_turnover_rate = 1.0;
  const day_input in{15.0, 0.0, 0.5, 0.2, daily_kaff_lm(soil), daily_param_qmax(soil),
                     8.0, 300.0, mic, 1500.0, 500.0};
  EXPECT_SAME(run_decomp(soil, in).f_mb_turn, libm_pow(mic, 2.0));
}

TEST(DailyStep, EveryDayBalancesInputAgainstLeachingAndRespiration) {
  const Soil_type soil = filled_soil(loam_parameters);
  // Declared outside the loop because only the pools carry over from one day to the next.
  double lmwc = 10.0, pom = 300.0, mic = 40.0, maom = 1500.0, agg = 500.0;
  constexpr int days = 5 * 365;
  const double eps = std::numeric_limits<double>::epsilon();
  for (int d = 1; d <= days; ++d) {
    // One cycle per year, with phase zero on day 111. Temperature runs from about -4 to 22 and
    // input stays positive. Moisture stays between 0.13 and 0.43, below the saturation of 0.5,
    // beyond which the uptake scalar would become NaN.
    const double phase = 2.0 * std::numbers::pi * ((d - 1) % 365 - 110) / 365.0;
    const double forc_st = 9.0 + 13.0 * std::sin(phase);
    const double forc_sw = 0.28 + 0.15 * std::cos(phase);
    const double forc_npp = 0.35 + 0.3 * std::sin(phase);

    double scalar_wd = 0, scalar_wb = 0, vmax_pl = 0, vmax_lb = 0;
    double f_ag_break = 0, f_po_ag = 0, f_ma_ag = 0, f_po_lm = 0, f_lm_leach = 0, f_lm_ma = 0,
           f_lm_mb = 0, f_mb_turn = 0, f_ma_lm = 0, f_mb_atm = 0;
    const double kaff_lm = daily_kaff_lm(soil);
    const double param_qmax = daily_param_qmax(soil);
    soilwater(soil, forc_sw, scalar_wd, scalar_wb);
    // decomp updates the pools in place, so the total has to be taken before the call.
    const double before = lmwc + pom + mic + maom + agg;
    decomp(soil, forc_st, forc_npp, scalar_wd, scalar_wb, kaff_lm, param_qmax, vmax_pl,
           vmax_lb, lmwc, pom, mic, maom, agg, f_ag_break, f_po_ag, f_ma_ag, f_po_lm,
           f_lm_leach, f_lm_ma, f_lm_mb, f_mb_turn, f_ma_lm, f_mb_atm);
    const double after = lmwc + pom + mic + maom + agg;

    // A step that moved nothing could still balance, so uptake and aggregate breakdown must be
    // active each day.
    ASSERT_GT(f_lm_mb, 0.0) << "day " << d;
    ASSERT_GT(f_ag_break, 0.0) << "day " << d;
    // The tolerance grows with the size of the numbers added up, since that is what sets the
    // rounding error. With pools summing to about 2350 on the first day it is roughly 7e-11.
    // f_lm_ma enters by absolute value because it turns negative when maom exceeds the capacity.
    const double magnitude = before + after + std::abs(f_lm_ma) + f_po_lm + f_lm_mb +
                             f_mb_turn + f_ma_lm + f_ag_break + f_po_ag + f_ma_ag + forc_npp;
    EXPECT_NEAR(after - before, forc_npp - f_lm_leach - f_mb_atm, 64.0 * eps * magnitude)
        << "day " << d;
  }
  for (double pool : {lmwc, pom, mic, maom, agg}) EXPECT_GT(pool, 0.0);
}

}  // namespace
}  // namespace quillmoss
