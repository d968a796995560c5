#include "platform/ThreadSignals.h"

#include <initializer_list>

namespace corvantis {

sigset_t ProgramSignals()
{
    sigset_t set;
    ::sigfillset(&set);
    for (int sig : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS })
        ::sigdelset(&set, sig);
    return set;
}

} // namespace corvantis
