// Fuzzes the labelled parameter and pool readers: any bytes give finite values or one error line.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/inputs.hpp"

namespace {

// Holds both readers to one contract, for each generation's model in turn: a refusal is a single
// line opening with the file label, and a success has exactly `count` finite values, the size of
// that model's parameter or pool list.
void check(const quillmoss::engine::loaded<std::vector<double>>& values, std::size_t count) {
  if (!values) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (values.error.rfind("p.toml:", 0) != 0) std::abort();
    if (values.error.find('\n') != std::string::npos) std::abort();
    return;
  }
  if (values.value->size() != count) std::abort();
  for (const double v : *values.value) {
    if (!std::isfinite(v)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoss::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const generation g : {generation::gen2, generation::gen1}) {
    const model_description& model = describe(g);
    check(parse_parameters_toml(model, text, "p.toml"), model.parameters.size());
    check(parse_initial_state_toml(model, text, "p.toml"), model.pools.size());
  }
  return 0;
}
