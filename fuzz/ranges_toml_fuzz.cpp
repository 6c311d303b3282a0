// Fuzzes the sampler's ranges reader: any bytes give known names with finite low < high, or one error line.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/sampling.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmoss;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const engine::model_description& model = engine::describe(engine::generation::gen2);
  const auto ranges = engine::parse_ranges(model, text, "r.toml");
  // A calibration reads every file a sampler takes, alike, and more.
  const auto priors = engine::parse_ranges(model, text, "r.toml", engine::ranges_use::calibration);
  if (ranges && (!priors || priors.value->size() != ranges.value->size())) std::abort();
  if (!priors && priors.error.find('\n') != std::string::npos) std::abort();
  if (!ranges) {
    if (ranges.error.rfind("r.toml", 0) != 0) std::abort();
    if (ranges.error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  for (const engine::named_range& r : *ranges.value) {
    const bool known = engine::index_of(model.parameters, r.name) < model.parameters.size() ||
                       engine::index_of(model.pools, r.name) < model.pools.size();
    if (!known || !std::isfinite(r.low) || !std::isfinite(r.high) || !(r.low < r.high)) std::abort();
    if (r.prior == engine::prior_kind::log_uniform && !(r.low > 0.0)) std::abort();
    if (r.prior == engine::prior_kind::normal) std::abort();   // a sampler has no use for it
  }
  return 0;
}
