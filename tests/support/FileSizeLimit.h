#pragma once

#include <csignal>
#include <sys/resource.h>

namespace corvantis::test {

// The process's file-size limit lowered to `bytes` for the life of the object (as a full disk would stop a
// write part-way), and put back afterwards. A write beyond the limit fails with EFBIG instead of raising
// SIGXFSZ meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_signal = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        const rlimit lowered { bytes, m_old.rlim_max };
        m_set = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_signal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return m_set; }

private:
    rlimit m_old {};
    sighandler_t m_signal = SIG_DFL;
    bool m_set = false;
};

} // namespace corvantis::test
