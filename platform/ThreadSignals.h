#pragma once

#include <csignal>

namespace corvantis {

// The signals meant for the program as a whole (a stop request, a child's end, a user's signal): every signal but
// the faults a thread's own instruction raises, which must reach that thread. The threads the layers start block
// them, so that they reach the thread that waits for them (the programs' main threads wait with sigwait).
sigset_t ProgramSignals();

} // namespace corvantis
