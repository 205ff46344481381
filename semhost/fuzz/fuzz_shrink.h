// Shrinking a case of `semhost fuzz` that found something: the candidates
// smaller or plainer than a case, in a fixed order, so that a shrink that
// stops (a candidate crashed) resumes where it stopped. Whoever shrinks
// tries them in order and starts again from the first that still finds
// the same thing.
#pragma once

#include <cstddef>

#include "fuzz_case.h"

namespace semhost {

// Candidate `index` of `best`: first `best` without a stretch of steps
// (halves, quarters, ... single steps), then with its instances numbered
// from 0 in the order they appear, then with one value of one step made
// plainer (buffers apart, the usual MXCSR, start, element, clock and seed
// 0). False when there are no more.
bool shrink_candidate(const Case& best, size_t index, Case* candidate);

}  // namespace semhost
