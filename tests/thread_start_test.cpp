// Threads that will not start or whose work throws, in the ensemble and the output pipeline.
#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cli/ordered_pipeline.hpp"
#include "engine/cores.hpp"
#include "engine/ensemble.hpp"
#include "example_inputs.hpp"
#include "same_bits.hpp"

namespace quillmoss::testing {
namespace {

// Lets the first `allowed` thread starts through and fails the others as a system out of
// threads does (EAGAIN), until it goes out of scope.
class failing_thread_starts {
 public:
  explicit failing_thread_starts(int allowed) {
    allowed_ = allowed;
    started_ = 0;
    engine::thread_starter = [](std::function<void()> body) {
      if (started_ >= allowed_) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ++started_;
      return std::thread(std::move(body));
    };
  }
  ~failing_thread_starts() { engine::thread_starter = saved_; }
  failing_thread_starts(const failing_thread_starts&) = delete;
  failing_thread_starts& operator=(const failing_thread_starts&) = delete;

  static int started() { return started_; }

 private:
  static inline int allowed_ = 0;
  static inline int started_ = 0;
  std::thread (*saved_)(std::function<void()>) = engine::thread_starter;
};

// Before: the first start that failed ended the process with an uncaught std::system_error.
TEST(ThreadStartFailure, EnsembleRunsEveryMemberOnTheThreadsThatStartAndOnTheCallerWithNone) {
  const example_inputs inputs = read_example(engine::generation::gen2);
  std::vector<engine::ensemble_member> members;
  for (std::size_t i = 0; i < 12; ++i) {
    engine::ensemble_member m{"m" + std::to_string(i), inputs.parameters, inputs.initial_state, 0};
    m.initial_state[i % m.initial_state.size()] *= 1.0 + 0.01 * static_cast<double>(i);
    members.push_back(std::move(m));
  }
  const std::vector<engine::forcing_series> forcings{inputs.forcing};
  const engine::ensemble_settings settings{{730}, 4};
  const std::vector<engine::member_summary> expected =
      engine::run_ensemble(engine::generation::gen2, members, forcings, settings);
  for (const int allowed : {0, 1, 3}) {
    SCOPED_TRACE("threads that start: " + std::to_string(allowed));
    const failing_thread_starts starts(allowed);
    std::size_t progress_calls = 0;
    engine::ensemble_hooks hooks;
    hooks.progress = [&](std::size_t) { ++progress_calls; };
    const std::vector<engine::member_summary> summaries =
        engine::run_ensemble(engine::generation::gen2, members, forcings, settings, hooks);
    EXPECT_EQ(failing_thread_starts::started(), allowed);
    ASSERT_EQ(summaries.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_TRUE(summaries[i].ok()) << summaries[i].failure;
      ASSERT_EQ(summaries[i].end_state.size(), expected[i].end_state.size());
      for (std::size_t k = 0; k < expected[i].end_state.size(); ++k) {
        EXPECT_TRUE(same_bits(summaries[i].end_state[k], expected[i].end_state[k]))
            << "member " << i << " pool " << k;
      }
    }
    EXPECT_GE(progress_calls, 1u);
  }
}

// The output pipeline with fewer workers, with workers but no consumer, and with no thread at
// all: every block consumed in push order, each once.
TEST(ThreadStartFailure, PipelineConsumesEveryBlockInOrderWithTheThreadsThatStart) {
  for (const int allowed : {0, 1, 2, 3}) {   // with 3 workers asked: 4 starts make it whole
    SCOPED_TRACE("threads that start: " + std::to_string(allowed));
    const failing_thread_starts starts(allowed);
    std::vector<int> consumed;
    cli::ordered_pipeline<int, int> pipeline([](int& block) { return block * 10; },
                                             [&](int& product) {
                                               consumed.push_back(product);
                                               return true;
                                             },
                                             3, 4);
    for (int block = 1; block <= 50; ++block) pipeline.push(block);
    EXPECT_TRUE(pipeline.finish());
    std::vector<int> expected;
    for (int block = 1; block <= 50; ++block) expected.push_back(block * 10);
    EXPECT_EQ(consumed, expected);
  }
}

// Before: an allocation that failed on a pipeline thread ended the process (std::terminate).
TEST(PipelineFailure, ExceptionOfATransformOnAThreadIsRethrownByFinishAfterTheBlocksBeforeIt) {
  for (const int allowed : {0, 4}) {   // within push(), and on three workers and the consumer
    SCOPED_TRACE("threads that start: " + std::to_string(allowed));
    const failing_thread_starts starts(allowed);
    std::vector<int> consumed;
    cli::ordered_pipeline<int, int> pipeline(
        [](int& block) {
          if (block == 7) throw std::bad_alloc();
          return block;
        },
        [&](int& product) {
          consumed.push_back(product);
          return true;
        },
        3, 4);
    bool thrown = false;
    try {
      for (int block = 1; block <= 20; ++block) pipeline.push(block);
      pipeline.finish();
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(consumed, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  }
}

}  // namespace
}  // namespace quillmoss::testing
