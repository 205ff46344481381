// The cases of `semhost fuzz`, drawn at random: sequences of everything a
// host may do within the contract (host_habits.h), in every order it
// allows. A case depends on its seed and the modules' shapes alone.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz_case.h"

namespace semhost {

// The seed of case `number` of a run with `seed`.
uint32_t case_seed(uint32_t seed, uint64_t number);

Case generate_case(uint32_t seed, const std::vector<ModuleShape>& shapes);

}  // namespace semhost
