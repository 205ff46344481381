#include "fuzz_shrink.h"

namespace semhost {
namespace {

// The plainer values a step can take, one at a time: which number of the
// step becomes which value (number -1: the placements become all apart).
struct Plainer {
  int number;
  int64_t value;
};

std::vector<Plainer> plainer_values(const Step& step) {
  switch (step.action) {
    case Action::create: return {{1, 0}};
    case Action::process: return {{-1, 0}, {2, 0}, {0, 0}, {3, 0}};
    case Action::state: case Action::midi: return {{2, 0}, {3, 0}};
    default: return {};
  }
}

bool already_plain(const Step& step, const Plainer& plainer) {
  if (plainer.number < 0) {
    for (const sehost::Placement& p : step.placements)
      if (!(p == sehost::Placement())) return false;
    return true;
  }
  return step.number(size_t(plainer.number)) == plainer.value;
}

// The same case with its instances numbered in the order they first
// appear (instance 0 first).
Case numbered_in_order(const Case& steps) {
  int slot_of[kSlots] = {-1, -1, -1, -1};
  int next = 0;
  Case renumbered = steps;
  for (Step& step : renumbered) {
    if (slot_of[step.slot] < 0) slot_of[step.slot] = next++;
    step.slot = slot_of[step.slot];
  }
  return renumbered;
}

}  // namespace

bool shrink_candidate(const Case& best, size_t index, Case* candidate) {
  const size_t steps = best.size();
  // Stretches to leave out: sizes steps/2, steps/4, ... 1, at every
  // multiple of the size.
  for (size_t size = steps / 2 > 0 ? steps / 2 : 1; steps > 1; size /= 2) {
    const size_t stretches = (steps + size - 1) / size;
    if (index < stretches) {
      const size_t begin = index * size;
      candidate->assign(best.begin(), best.begin() + long(begin));
      candidate->insert(candidate->end(), best.begin() + long(std::min(begin + size, steps)), best.end());
      return true;
    }
    index -= stretches;
    if (size == 1) break;
  }
  const Case renumbered = numbered_in_order(best);
  if (!(renumbered == best) && index-- == 0) {
    *candidate = renumbered;
    return true;
  }
  for (size_t s = 0; s < steps; ++s) {
    for (const Plainer& plainer : plainer_values(best[s])) {
      if (already_plain(best[s], plainer)) continue;
      if (index-- > 0) continue;
      *candidate = best;
      Step& step = (*candidate)[s];
      if (plainer.number < 0) step.placements.clear();
      else step.numbers[size_t(plainer.number)] = plainer.value;
      return true;
    }
  }
  return false;
}

}  // namespace semhost
