// The descriptions of the two generations, by name.
#include "engine/model.hpp"

#include "gen1/model.hpp"
#include "gen2/model.hpp"

namespace quillmoss::engine {

// Maps the two model generations to their static descriptions, and exact lower-case names to the
// enum value that selects one.
const model_description& describe(generation model) {
  return model == generation::gen2 ? gen2::model::description() : gen1::model::description();
}

bool generation_from_name(std::string_view name, generation& model) {
  if (name == "gen2") {
    model = generation::gen2;
  } else if (name == "gen1") {
    model = generation::gen1;
  } else {
    // An unknown name leaves `model` as the caller set it.
    return false;
  }
  return true;
}

}  // namespace quillmoss::engine
