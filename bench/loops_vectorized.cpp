// The per-sample loop at -O3: whatever the compiler's vectorizer makes of it.
#include "ring_loop.inc"

const ringbench::LoopTable& ringbench::vectorized_loops() { return kLoops; }
