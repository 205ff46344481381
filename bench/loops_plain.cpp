// The per-sample loop as the module flags build it, with the vectorizer off.
#include "ring_loop.inc"

const ringbench::LoopTable& ringbench::plain_loops() { return kLoops; }
