// Ctrl-C during a long piece of work: while an Interruption is alive, the
// first Ctrl-C (SIGINT, and SIGTERM, natively; the console's Ctrl-C and
// Ctrl-Break events on Windows) only raises a flag that the work polls
// between blocks, so that it can stop cleanly, remove what it had begun to
// write, and say so. The earlier handlers come back when it goes.
//
// One at a time per process; the flag is set from a signal handler or,
// on Windows, from the console's own thread.
#pragma once

namespace semhost {

class Interruption {
 public:
  Interruption();
  ~Interruption();
  bool requested() const;

 private:
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;
};

// The exit status of a program stopped by Ctrl-C, as shells report it.
constexpr int kInterruptedStatus = 130;

}  // namespace semhost
