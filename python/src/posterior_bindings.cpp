// The posterior's diagnostics for Python: split R-hat and bulk ESS of (chain, draw) arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>

#include "engine/convergence.hpp"

namespace py = pybind11;

namespace quillmoss::python {
namespace {

using input_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

engine::chain_values chains_of(const input_array& draws) {
  if (draws.ndim() != 2) throw py::value_error("draws: expected an array over (chain, draw)");
  const auto chains = static_cast<std::size_t>(draws.shape(0));
  const auto count = static_cast<std::size_t>(draws.shape(1));
  return {std::span<const double>(draws.data(), chains * count), chains, count};
}

}  // namespace

void add_posterior_bindings(py::module_& module) {
  module.def("split_rhat", [](const input_array& draws) { return engine::split_rhat(chains_of(draws)); },
             py::arg("draws"),
             "Rank-normalised split R-hat of an array over (chain, draw); NaN with fewer than 4 "
             "draws per chain.");
  module.def("bulk_ess", [](const input_array& draws) { return engine::bulk_ess(chains_of(draws)); },
             py::arg("draws"),
             "Bulk effective sample size of an array over (chain, draw), rank-normalised over "
             "split chains.");
}

}  // namespace quillmoss::python
