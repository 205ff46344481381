// Runs whose samples lie right against memory that cannot be read, as a
// host's page heap or a block at the end of its pages leaves them.
#pragma once

#include <string>

#include "stand_in_host.h"

namespace ringtest {

// Processes runs of every count from 1 to 70 through `host`'s opened ring
// modulator with `inputs` inputs, each pin's run first ending right before
// a no-access page, then beginning right after one (element 0 of the
// buffer, `start` samples earlier, inside it). "" when every run gave the
// oracle's bits; else the first run that did not. A read or write past a
// run faults.
std::string process_runs_against_pages(sehost::StandInHost& host, int inputs);

}  // namespace ringtest
