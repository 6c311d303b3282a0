// The ensemble driver against single runs of the engine, whatever the number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ensemble.hpp"
#include "example_inputs.hpp"
#include "run_program.hpp"
#include "same_bits.hpp"
#include "shared/dialogue.hpp"
#include "shared/forcing.hpp"

namespace quillmoss::testing {
namespace {

using engine::ensemble_member;
using engine::generation;
using engine::member_summary;

// A second forcing: the example's year two degrees warmer and a little wetter.
engine::forcing_series warmer(const engine::forcing_series& f) {
  // Works on a copy, so the caller's series stays as it was. The number of days and the input
  // other than temperature and moisture stay the same, so both series can be run over the same
  // spans.
  engine::forcing_series w = f;
  for (engine::day_forcing& day : w.days) {
    day.temperature += 2.0;
    day.moisture *= 1.05;
  }
  return w;
}

// Members that differ in a parameter, a pool and the forcing.
std::vector<ensemble_member> varied_members(const example_inputs& inputs, std::size_t count) {
  std::vector<ensemble_member> members;
  for (std::size_t i = 0; i < count; ++i) {
    // Member i starts as the plain example and is then changed in place, so whatever is not
    // touched below is identical across members.
    ensemble_member m{"m" + std::to_string(i), inputs.parameters, inputs.initial_state, 0};
    // Even members use forcing 0 and odd members forcing 1. A caller must therefore pass two
    // forcings or reset this index, or the odd members point past the end of the list.
    m.forcing = i % 2;
    // The stride of 3 spreads the changes over the parameter list: with 24 parameters, members 0
    // to 6 change positions 5, 8, 11, 14, 17, 20 and 23, and member 7 wraps to 26 % 24 = 2.
    const std::size_t p = (3 * i + 5) % m.parameters.size();
    // The factor runs from 1.00 to 1.30 and is exactly 1 when i is a multiple of 7. The pool
    // factor below is 1 for multiples of 3, so member 0 is the unchanged example, and member 42
    // repeats it apart from the name.
    m.parameters[p] *= 1.0 + 0.05 * static_cast<double>(i % 7);
    m.initial_state[i % 5] *= 1.0 + 0.1 * static_cast<double>(i % 3);
    members.push_back(m);
  }
  return members;
}

// The comparison is by same_bits and has no tolerance, so the two sides must come from the same
// arithmetic in the same order. ASSERT leaves only this function, so the calling test goes on to
// its next check. The size check comes first because the loop indexes both spans by the length of
// got.
void expect_same_bits(std::span<const double> got, std::span<const double> want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    ASSERT_TRUE(same_bits(got[k], want[k])) << what << " [" << k << "]: " << got[k]
                                            << " != " << want[k];
  }
}

// Puts the six budget terms into two arrays so that expect_same_bits can compare them. Both lists
// must keep the same order, and the index in a failure message is the position here: [0] is
// start_stock, [3] is leached and [5] is removed_twice.
void expect_same_budget(const engine::carbon_budget& a, const engine::carbon_budget& b,
                        const std::string& what) {
  expect_same_bits(std::array{a.start_stock, a.end_stock, a.input, a.leached, a.respired,
                              a.removed_twice},
                   std::array{b.start_stock, b.end_stock, b.input, b.leached, b.respired,
                              b.removed_twice},
                   what + " budget");
}

// One member through run() itself: its lines (daily or yearly), end state and budget.
struct single_run {
  // One entry for each call of run()'s output callback, copied out of the span so that it does not
  // depend on the storage behind it.
  std::vector<std::vector<double>> lines;
  std::vector<double> end_state;
  engine::carbon_budget budget;
};

// The reference that the ensemble is held against: one model, one state and one call of run(),
// with no threads or batches. The forcing comes from the argument f and m.forcing is not read, so
// the caller must look up the right series itself.
single_run run_alone(generation g, const ensemble_member& m, const engine::forcing_series& f,
                     engine::run_span span) {
  single_run r;
  engine::with_model(g, [&]<class Model>(std::type_identity<Model>) {
    Model model = Model::from_parameters(m.parameters);
    typename Model::state state{};
    // The copy has no bounds check, so the member must not hold more pools than the model's state.
    std::copy(m.initial_state.begin(), m.initial_state.end(), state.begin());
    r.budget = engine::run(model, state, f, span, [&](std::int64_t, std::span<const double> v) {
      r.lines.emplace_back(v.begin(), v.end());
    });
    // run() advances the state in place, so this must follow it to hold the end state and not the
    // initial pools.
    r.end_state.assign(state.begin(), state.end());
  });
  return r;
}

struct ensemble_case {
  generation model;
  std::int64_t days;
  // Whether a series hook is set. Without one the test checks only the summaries.
  bool series;
  bool annual;
};

// Carries the parameter only; each case builds its own inputs, so the cases share no state.
class EnsembleMatchesSingleRuns : public ::testing::TestWithParam<ensemble_case> {};

// Each member's end state, budget and last-year means are those of its own run() to the bit,
// and so are its series lines; the last complete year is the run's last yearly line.
TEST_P(EnsembleMatchesSingleRuns, EveryMemberToTheBit) {
  const ensemble_case c = GetParam();
  const example_inputs inputs = read_example(c.model);
  const std::vector<engine::forcing_series> forcings{inputs.forcing, warmer(inputs.forcing)};
  // Six members give three on each forcing, with no two alike.
  const std::vector<ensemble_member> members = varied_members(inputs, 6);

  std::vector<engine::member_series> series(members.size());
  engine::ensemble_hooks hooks;
  if (c.series) {
    // Each call writes its own element of a vector sized beforehand, so the hook needs no lock and
    // no reallocation can occur. The series is copied because it arrives by reference.
    hooks.series = [&](std::size_t i, const engine::member_series& s) { series[i] = s; };
  }
  // The 3 is the number of threads, so the six members are shared out among fewer threads than
  // members.
  const std::vector<member_summary> summaries = engine::run_ensemble(
      c.model, members, forcings, {{c.days, c.annual}, 3}, hooks);

  ASSERT_EQ(summaries.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string what = "member " + std::to_string(i);
    const member_summary& s = summaries[i];
    EXPECT_TRUE(s.ok()) << s.failure;
    const ensemble_member& m = members[i];
    // This run is yearly even when the ensemble is daily, because its last line is what
    // last_year_means is compared with. The end state and the budget are expected not to depend on
    // how the lines are averaged. For 800 days the last line covers year 2, days 366 to 730, while
    // the end state is that of day 800.
    const single_run yearly = run_alone(c.model, m, forcings[m.forcing], {c.days, true});
    expect_same_bits(s.end_state, yearly.end_state, what + " end state");
    expect_same_budget(s.budget, yearly.budget, what);
    // Guards back() below, which needs at least one complete year in the run.
    ASSERT_FALSE(yearly.lines.empty());
    expect_same_bits(s.last_year_means, yearly.lines.back(), what + " last-year means");
    if (!c.series) continue;
    // The reference lines must have the same averaging as the series, so the yearly run is reused
    // for an annual case and a second, daily run is made otherwise.
    const single_run alone = c.annual ? yearly : run_alone(c.model, m, forcings[m.forcing], {c.days});
    ASSERT_EQ(series[i].lines, alone.lines.size()) << what;
    for (std::size_t line = 0; line < alone.lines.size(); ++line) {
      for (std::size_t k = 0; k < alone.lines[line].size(); ++k) {
        // The series stores one output after another, each with all its lines, while run_alone
        // stores one line after another. With 800 lines, output 2 on line index 4 lies at 2 * 800
        // + 4 = 1604.
        ASSERT_TRUE(same_bits(series[i].values[k * series[i].lines + line], alone.lines[line][k]))
            << what << " line " << line + 1 << " output " << k;
      }
    }
  }
}

// 1095 and 3650 days end exactly on a year of 365 days, while 800 days end 70 days into the third
// year. The cases thus cover both a run that ends with its last complete year and one that goes on
// beyond it.
INSTANTIATE_TEST_SUITE_P(
    BothModels, EnsembleMatchesSingleRuns,
    ::testing::Values(ensemble_case{generation::gen2, 3650, false, false},
                      ensemble_case{generation::gen2, 800, false, false},
                      ensemble_case{generation::gen2, 1095, true, false},
                      ensemble_case{generation::gen2, 800, true, true},
                      ensemble_case{generation::gen1, 3650, false, false},
                      ensemble_case{generation::gen1, 800, true, false},
                      ensemble_case{generation::gen1, 1095, true, true}),
    [](const auto& test) {
      const ensemble_case& c = test.param;
      // GoogleTest needs unique names. The averaging enters the name only when there is a series,
      // so two cases without a series that differ in annual alone would clash.
      return std::string(engine::describe(c.model).name) + "Days" + std::to_string(c.days) +
             (c.series ? (c.annual ? "YearlySeries" : "DailySeries") : "SummaryOnly");
    });

// With a spin-up, each member starts from the spin-up engine's equilibrium of its own
// parameters and forcing, from the neutral start; the run from there is run()'s own.
TEST(EnsembleSpinup, MembersStartFromTheirOwnEquilibrium) {
  for (const generation g : {generation::gen2, generation::gen1}) {
    const example_inputs inputs = read_example(g);
    const std::vector<engine::forcing_series> forcings{inputs.forcing, warmer(inputs.forcing)};
    const std::vector<ensemble_member> members = varied_members(inputs, 4);
    engine::ensemble_settings settings{{730}, 2};
    // Setting this turns the spin-up on. The settings are the defaults and must match the empty
    // braces passed to engine::spinup below, or the two equilibria would not agree to the bit.
    settings.spinup = engine::spinup_settings{};
    const std::vector<member_summary> summaries =
        engine::run_ensemble(g, members, forcings, settings);
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::string what = std::string(engine::describe(g).name) + " member " + std::to_string(i);
      const engine::forcing_series& f = forcings[members[i].forcing];
      engine::with_model(g, [&]<class Model>(std::type_identity<Model>) {
        // Repeats by hand what the ensemble should do for this member. It starts from
        // neutral_start of the forcing and not from the member's own initial_state, which
        // therefore has no part in the expected result.
        const engine::spinup_result r =
            engine::spinup(g, members[i].parameters,
                           engine::neutral_start<typename Model::state>(f), f, {});
        // Inside the lambda a failed ASSERT returns from the lambda only, so the remaining members
        // are still checked.
        ASSERT_TRUE(r.converged) << what << ": " << r.failure;
        ensemble_member spun = members[i];
        // Only the initial pools are replaced; parameters and forcing stay the member's own, so
        // run_alone continues from the equilibrium.
        spun.initial_state = r.state;
        const single_run alone = run_alone(g, spun, f, {730, true});
        const member_summary& s = summaries[i];
        EXPECT_TRUE(s.ok()) << what << ": " << s.failure;
        expect_same_bits(s.end_state, alone.end_state, what + " end state");
        expect_same_bits(s.last_year_means, alone.lines.back(), what + " last-year means");
        expect_same_budget(s.budget, alone.budget, what);
        // The optional must be known to hold a value before it is dereferenced in the next three
        // checks.
        ASSERT_TRUE(s.spinup.has_value()) << what;
        EXPECT_TRUE(same_bits(s.spinup->max_relative_residual, r.max_relative_residual)) << what;
        EXPECT_TRUE(same_bits(s.spinup->spectral_radius, r.spectral_radius)) << what;
        EXPECT_EQ(s.spinup->verdict, engine::spinup_verdict::stable) << what;
      });
    }
  }
}

// A forcing longer than the run, entered part-way: the records the run reaches, no others.
TEST(EnsembleForcing, LongerForcingFromALaterDay) {
  const example_inputs inputs = read_example(generation::gen2);
  engine::forcing_series two_years = inputs.forcing;
  const engine::forcing_series second = warmer(inputs.forcing);
  // Year two is appended to year one, giving 730 different records. A run that started at the
  // wrong record or went back to the start after 365 days would read other values.
  two_years.days.insert(two_years.days.end(), second.days.begin(), second.days.end());
  std::vector<ensemble_member> members = varied_members(inputs, 3);
  // Only one series is passed below, so the index 1 that varied_members gives to odd members would
  // be refused.
  for (ensemble_member& m : members) m.forcing = 0;
  // The third value is where the run enters the forcing. 300 + 400 = 700 stays within the 730
  // records, while 500 + 1000 = 1500 goes past their end more than once, so the records have to be
  // used again.
  for (const engine::run_span span : {engine::run_span{400, false, 300},
                                      engine::run_span{1000, false, 500}}) {
    const std::vector<member_summary> summaries =
        engine::run_ensemble(generation::gen2, members, std::span(&two_years, 1), {span, 2});
    for (std::size_t i = 0; i < members.size(); ++i) {
      const single_run alone = run_alone(generation::gen2, members[i], two_years, span);
      expect_same_bits(summaries[i].end_state, alone.end_state, "member " + std::to_string(i));
      expect_same_budget(summaries[i].budget, alone.budget, "member " + std::to_string(i));
    }
  }
}

// The summaries and the series are the same, bit for bit, on one thread and on eight.
TEST(EnsembleThreads, OneAndEightThreadsAgree) {
  for (const generation g : {generation::gen2, generation::gen1}) {
    const example_inputs inputs = read_example(g);
    const std::vector<engine::forcing_series> forcings{inputs.forcing, warmer(inputs.forcing)};
    const std::vector<ensemble_member> members = varied_members(inputs, 40);
    std::vector<std::vector<engine::member_series>> series(2);
    std::vector<std::vector<member_summary>> summaries;
    for (const unsigned threads : {1u, 8u}) {
      // summaries grows only after a run, so its size is 0 in the first pass and 1 in the second,
      // which picks the matching slot. The outer vector already has both elements, so the
      // reference stays valid.
      std::vector<engine::member_series>& kept = series[summaries.size()];
      // The slots must exist before the run, because the hook assigns by index, possibly from
      // several threads.
      kept.resize(members.size());
      engine::ensemble_hooks hooks;
      hooks.series = [&](std::size_t i, const engine::member_series& s) { kept[i] = s; };
      summaries.push_back(engine::run_ensemble(g, members, forcings, {{730}, threads}, hooks));
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::string what = std::string(engine::describe(g).name) + " member " + std::to_string(i);
      expect_same_bits(summaries[0][i].end_state, summaries[1][i].end_state, what);
      expect_same_bits(summaries[0][i].last_year_means, summaries[1][i].last_year_means, what);
      expect_same_budget(summaries[0][i].budget, summaries[1][i].budget, what);
      expect_same_bits(series[0][i].values, series[1][i].values, what + " series");
    }
  }
}

// A member whose numbers turn non-finite fails with the first output and day that did; the
// members beside it are those of an ensemble without it.
TEST(EnsembleFailures, FailingMemberNamesTheDayAndTheOthersGoOn) {
  const example_inputs inputs = read_example(generation::gen2);
  const std::vector<engine::forcing_series> forcings{inputs.forcing};
  // All three are equal on purpose: once member 1 is spoiled, members 0 and 2 must still give one
  // and the same result.
  std::vector<ensemble_member> members(3, {"", inputs.parameters, inputs.initial_state, 0});
  // Saturation below the first day's moisture (0.3668): scalar_wb is NaN and so are the
  // uptake and the two pools it moves.
  const std::size_t saturation =
      engine::index_of(engine::describe(generation::gen2).parameters, "saturation_moisture");
  members[1].parameters[saturation] = 0.3;
  const std::vector<member_summary> with = engine::run_ensemble(generation::gen2, members, forcings, {{730}, 2});
  EXPECT_TRUE(with[0].ok());
  EXPECT_EQ(with[1].failure, "lmwc is not finite on day 1 (NaN)");
  EXPECT_TRUE(with[2].ok());
  // The first member alone on one thread stands for an ensemble without the failure. Since it
  // equals member 2, its end state is what member 2 must show beside the failing one.
  const std::vector<member_summary> without =
      engine::run_ensemble(generation::gen2, std::span(members).first(1), forcings, {{730}, 1});
  expect_same_bits(with[2].end_state, without[0].end_state, "member beside the failure");
}

// What run_ensemble refuses before running anything.
TEST(EnsembleFailures, MalformedMembersAreRefused) {
  const example_inputs inputs = read_example(generation::gen1);
  const std::vector<engine::forcing_series> forcings{inputs.forcing};
  const ensemble_member good{"good", inputs.parameters, inputs.initial_state, 0};
  // Pairs a bad member with the exact text expected, so a change of wording in the driver has to
  // be made here too.
  struct refusal {
    ensemble_member member;
    std::string message;
  };
  std::vector<refusal> cases{
      {{"short", std::vector<double>(24, 0.0), inputs.initial_state, 0},
       "ensemble member 1 'short': 24 parameters, the model has 25"},
      {{"pools", inputs.parameters, {1.0, 2.0}, 0},
       "ensemble member 1 'pools': 2 initial pools, the model has 5"},
      {{"far", inputs.parameters, inputs.initial_state, 1},
       "ensemble member 1 'far': forcing 1 of 1"},
  };
  for (const refusal& c : cases) {
    // The bad member comes second, after a good one, which is why the messages speak of member 1:
    // they count from 0. In the same way, "forcing 1 of 1" means index 1 where only index 0
    // exists.
    const std::vector<ensemble_member> members{good, c.member};
    try {
      engine::run_ensemble(generation::gen1, members, forcings, {{365}, 1});
      // Reached only if nothing was thrown, so an accepted member counts as a failure.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // One series that holds no days. The member's index 0 is valid here, so the refusal has to come
  // from the empty series itself.
  const std::vector<engine::forcing_series> empty(1);
  EXPECT_THROW(engine::run_ensemble(generation::gen1, std::span(&good, 1), empty, {{365}, 1}),
               std::invalid_argument);
}

// Progress counts members done, never backwards, and ends at the total.
TEST(EnsembleProgress, CountsUpToTheTotal) {
  const example_inputs inputs = read_example(generation::gen2);
  const std::vector<engine::forcing_series> forcings{inputs.forcing};
  const std::vector<ensemble_member> members(20, {"", inputs.parameters, inputs.initial_state, 0});
  std::vector<std::size_t> calls;
  engine::ensemble_hooks hooks;
  // Appends without a lock, so the test relies on progress calls not overlapping although four
  // threads run the members.
  hooks.progress = [&](std::size_t done) { calls.push_back(done); };
  engine::run_ensemble(generation::gen2, members, forcings, {{365}, 4}, hooks);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), members.size());
  // is_sorted accepts equal neighbours, so a repeated count passes and only a falling one fails.
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
}

// The finished hook hands over leading members once they are final: growing counts ending
// at the total, each summary already the bits of the result's, one call at a time, whether
// the members run in lockstep or one by one (with a series), on one thread or several, and
// with members of two forcings, which finish out of member order.
TEST(EnsembleFinished, HandsOverLeadingMembersOnceFinal) {
  struct finished_case {
    const char* name;
    unsigned threads;
    std::size_t lockstep_width;
    bool series;
  };
  const finished_case cases[] = {{"lockstep, 4 threads", 4, 8, false},
                                 {"lockstep, 1 thread", 1, 8, false},
                                 {"one by one with a series, 3 threads", 3, 0, true}};
  for (const generation g : {generation::gen2, generation::gen1}) {
    const example_inputs inputs = read_example(g);
    const std::vector<engine::forcing_series> forcings{inputs.forcing, warmer(inputs.forcing)};
    // 45 is not a multiple of the width 8, so at least one batch has to be narrower than asked.
    const std::vector<ensemble_member> members = varied_members(inputs, 45);
    for (const finished_case& c : cases) {
      const std::string what = std::string(engine::describe(g).name) + ", " + c.name;
      std::vector<std::size_t> counts;
      // Holds each summary as it was when first handed over. If the driver changed one afterwards,
      // the comparison with the returned summaries would show it.
      std::vector<member_summary> seen(members.size());
      std::size_t copied = 0;
      bool overlapped = false;
      std::atomic<int> inside{0};
      engine::ensemble_hooks hooks;
      // The hook does nothing; its presence is what makes the driver run the members one by one.
      if (c.series) hooks.series = [](std::size_t, const engine::member_series&) {};
      hooks.finished = [&](std::span<const member_summary> finished) {
        // fetch_add returns the value before the addition, so anything but 0 means that another
        // call is still between here and fetch_sub.
        if (inside.fetch_add(1) != 0) overlapped = true;
        counts.push_back(finished.size());
        // Each call receives all the leading members again, so copying resumes where the last call
        // stopped: after counts of 8 and then 16, the second call copies members 8 to 15.
        for (; copied < finished.size(); ++copied) seen[copied] = finished[copied];
        inside.fetch_sub(1);
      };
      engine::ensemble_settings settings{{730}, c.threads};
      settings.lockstep_width = c.lockstep_width;
      const std::vector<member_summary> summaries = engine::run_ensemble(g, members, forcings, settings, hooks);
      EXPECT_FALSE(overlapped) << what;
      ASSERT_FALSE(counts.empty()) << what;
      EXPECT_EQ(counts.back(), members.size()) << what;
      // greater_equal finds the first neighbours where the count did not rise, so the counts must
      // grow strictly: 8, 16, 16 would fail.
      EXPECT_TRUE(std::adjacent_find(counts.begin(), counts.end(), std::greater_equal<>()) == counts.end())
          << what << ": counts do not grow";
      for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string member = what + " member " + std::to_string(i);
        expect_same_bits(seen[i].end_state, summaries[i].end_state, member);
        expect_same_bits(seen[i].last_year_means, summaries[i].last_year_means, member);
        expect_same_budget(seen[i].budget, summaries[i].budget, member);
      }
    }
  }
}

// Series are handed over in member order however many threads run them, so the caller never
// holds one waiting for its turn (the memory estimate counts none such beyond one a thread).
TEST(EnsembleSeries, HandedOverInMemberOrder) {
  for (const generation g : {generation::gen2, generation::gen1}) {
    const example_inputs inputs = read_example(g);
    const std::vector<engine::forcing_series> forcings{inputs.forcing, warmer(inputs.forcing)};
    const std::vector<ensemble_member> members = varied_members(inputs, 60);
    for (const unsigned threads : {1u, 8u}) {
      std::vector<std::size_t> order;
      engine::ensemble_hooks hooks;
      hooks.series = [&](std::size_t i, const engine::member_series&) { order.push_back(i); };
      engine::run_ensemble(g, members, forcings, {{365}, threads}, hooks);
      ASSERT_EQ(order.size(), members.size()) << threads << " threads";
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Together with the size check this shows more than the order: a member left out or handed
        // over twice would shift the numbers.
        ASSERT_EQ(order[i], i) << threads << " threads";
      }
    }
  }
}

// A batch takes the width asked for while its forcing's record values fit within 512 KiB, and
// down to 16 members (no fewer) beyond.
TEST(EnsembleLockstepWidth, NarrowsForLongForcingsOnly) {
  // The cases fit 32 bytes per member and day: 32 * 512 * 32 is exactly 524288 bytes, or 512 KiB.
  // With 513 days 31 members fit, and with 1095 days only 14 would, so the floor of 16 applies. A
  // request below 16 is kept as it is: 8 stays 8.
  const struct {
    std::size_t requested, forcing_days, width;
  } cases[] = {{32, 365, 32}, {37, 365, 37}, {32, 512, 32}, {32, 513, 31}, {32, 1095, 16},
               {32, 36500, 16}, {8, 36500, 8}, {1, 1, 1}, {64, 100, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(engine::lockstep_width_for(c.requested, c.forcing_days), c.width)
        << c.requested << " members, " << c.forcing_days << " days";
  }
}

// A finished hook that throws is not called again, and the ensemble rethrows what it threw.
TEST(EnsembleFinished, WhatTheHookThrowsIsRethrownAfterTheRun) {
  const example_inputs inputs = read_example(generation::gen2);
  const std::vector<engine::forcing_series> forcings{inputs.forcing};
  // At width 8, forty members need at least five batches, so there are further occasions on which
  // the hook could be called again after it has thrown.
  const std::vector<ensemble_member> members(40, {"", inputs.parameters, inputs.initial_state, 0});
  std::atomic<int> calls{0};
  engine::ensemble_hooks hooks;
  hooks.finished = [&](std::span<const member_summary>) {
    // Counted before the throw, so that calls holds every entry into the hook.
    ++calls;
    throw std::runtime_error("no room for the summary");
  };
  engine::ensemble_settings settings{{365}, 4};
  settings.lockstep_width = 8;
  try {
    engine::run_ensemble(generation::gen2, members, forcings, settings, hooks);
    ADD_FAILURE() << "the hook's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "no room for the summary");
  }
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace quillmoss::testing
