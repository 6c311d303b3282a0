// The engine's run against the console programs' own files, and the carbon budget it keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/run.hpp"
#include "example_inputs.hpp"
#include "run_program.hpp"
#include "same_bits.hpp"
#include "shared/dialogue.hpp"
#include "shared/forcing.hpp"

namespace quillmoss::testing {
namespace {

using engine::generation;

struct program_case {
  generation model;
  std::int32_t days;
  bool annual;
};

class EngineMatchesProgram : public ::testing::TestWithParam<program_case> {};

TEST_P(EngineMatchesProgram, EveryValueToTheBit) {
  const program_case c = GetParam();
  const engine::model_description& d = engine::describe(c.model);
  const std::string folder = source_dir + "/examples/" + std::string(d.program) + "/";
  scratch_dir dir;
  const program_result run = run_program(
      c.model == generation::gen2 ? quillmoss2_path : quillmoss1_path, dir,
      std::to_string(c.days) + "\n" + folder + "parameters.txt\n1\n" + (c.annual ? "1" : "0") +
          "\nout.txt\n" + folder + "initial_state.txt\n" + source_dir +
          "/examples/forcing_year.txt\n");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<output_line> expected = parse_output(dir.read("out.txt"));

  const example_inputs inputs = read_example(c.model);
  std::vector<output_line> got;
  engine::with_model(c.model, [&]<class Model>(std::type_identity<Model>) {
    Model model = Model::from_parameters(inputs.parameters);
    typename Model::state state = initial_state<Model>(inputs);
    engine::run(model, state, inputs.forcing, {c.days, c.annual},
                [&](std::int64_t number, std::span<const double> values) {
                  got.push_back({static_cast<long>(number), {values.begin(), values.end()}});
                });
  });

  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].number, expected[i].number);
    std::vector<double> want = expected[i].values;
    if (c.model == generation::gen2 && c.annual) want.erase(want.begin() + 9);  // the empty column
    const std::size_t shared = std::min(want.size(), got[i].values.size());
    // The program's file holds the pools first and, for gen2, every day output; gen1's file
    // holds the pools only.
    ASSERT_EQ(shared, c.model == generation::gen2 ? std::size_t{21} : std::size_t{5});
    for (std::size_t k = 0; k < shared; ++k) {
      ASSERT_TRUE(same_bits(got[i].values[k], want[k]))
          << "line " << got[i].number << " column " << d.day_outputs[k].name << ": "
          << got[i].values[k] << " != " << want[k];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ShippedExamples, EngineMatchesProgram,
    ::testing::Values(program_case{generation::gen2, 800, false},
                      program_case{generation::gen2, 1100, true},
                      program_case{generation::gen1, 800, false},
                      program_case{generation::gen1, 1100, true}),
    [](const auto& test) {
      return std::string(engine::describe(test.param.model).name) +
             (test.param.annual ? "Annual" : "Daily") + std::to_string(test.param.days);
    });

// The pools change by what came in less what left; gen1's pool update removes the respiration
// share a second time, which the budget names instead of hiding.
TEST(CarbonBudget, TenYearsBalanceToRounding) {
  for (const generation g : {generation::gen2, generation::gen1}) {
    const example_inputs inputs = read_example(g);
    engine::with_model(g, [&]<class Model>(std::type_identity<Model>) {
      Model model = Model::from_parameters(inputs.parameters);
      typename Model::state state = initial_state<Model>(inputs);
      const engine::carbon_budget b =
          engine::run(model, state, inputs.forcing, {3650, false}, [](auto, auto) {});
      const double scale = b.start_stock + b.input;
      EXPECT_LT(std::abs(b.imbalance()), 1e-12 * scale) << engine::describe(g).name;
      EXPECT_GT(b.input, 4000.0);
      if (g == generation::gen1) {
        EXPECT_GT(b.removed_twice, 0.0);
        // Without the second removal the books would not close.
        EXPECT_GT(std::abs(b.imbalance() - b.removed_twice), 1e3 * std::abs(b.imbalance()));
      } else {
        EXPECT_EQ(b.removed_twice, 0.0);
      }
    });
  }
}

}  // namespace
}  // namespace quillmoss::testing

namespace quillmoss::testing {
namespace {

// gen2's prepared step gives the plain step's bits on every day, also on forcing records that
// it was not prepared for (a run longer or elsewhere in the forcing than the one prepared).
TEST(PreparedModel, EveryRunMatchesThePlainStepToTheBit) {
  const example_inputs inputs = read_example(generation::gen2);
  const gen2::model plain_model = gen2::model::from_parameters(inputs.parameters);
  const struct {
    engine::run_span prepared_for, run;
  } cases[] = {{{800}, {800}}, {{10}, {800}}, {{30, false, 100}, {400, true, 50}}};
  for (const auto& c : cases) {
    std::vector<double> want, got;
    gen2::model plain = plain_model;
    auto fast = engine::prepared(plain_model, inputs.forcing, c.prepared_for);
    gen2::model::state a = initial_state<gen2::model>(inputs), b = a;
    engine::run(plain, a, inputs.forcing, c.run, [&](std::int64_t, std::span<const double> v) {
      want.insert(want.end(), v.begin(), v.end());
    });
    engine::run(fast, b, inputs.forcing, c.run, [&](std::int64_t, std::span<const double> v) {
      got.insert(got.end(), v.begin(), v.end());
    });
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) ASSERT_TRUE(same_bits(got[k], want[k])) << k;
  }
}

}  // namespace
}  // namespace quillmoss::testing
