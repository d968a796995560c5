/*
 * Moves the calling thread's capability sets between 64-bit masks and the kernel's capget/capset
 * form of two 32-bit halves per set, and builds the masks the supervisor and engine keep.
 * LimitCapabilities narrows the bounding set first, then writes permitted, effective and
 * inheritable, then rebuilds the ambient set and sets no_new_privs. The ambient raises come after
 * capset because each needs its bit already permitted and inheritable. LimitOwnCapabilities and
 * BecomeUser turn its errno and step name into a Status.
 */
#include "platform/Capabilities.h"

#include <cerrno>
#include <grp.h>
#include <linux/capability.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace corvantis {

namespace {

// The calling thread's three sets, as capget and capset take them (two 32-bit halves each).
struct ThreadCapabilities {
    CapabilityMask effective = 0;
    CapabilityMask permitted = 0;
    CapabilityMask inheritable = 0;
};

int readOwn(ThreadCapabilities& out) noexcept
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return errno;
    // A capability numbered 33 sits at bit 1 of data[1]; join puts it back at bit 33 by shifting
    // the high word left by 32.
    auto join = [](uint32_t low, uint32_t high) { return CapabilityMask { low } | (CapabilityMask { high } << 32); };
    out.effective = join(data[0].effective, data[1].effective);
    out.permitted = join(data[0].permitted, data[1].permitted);
    out.inheritable = join(data[0].inheritable, data[1].inheritable);
    return 0;
}

int writeOwn(const ThreadCapabilities& in) noexcept
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    for (int half = 0; half < 2; ++half) {
        const int shift = 32 * half;
        data[half].effective = static_cast<uint32_t>(in.effective >> shift);
        data[half].permitted = static_cast<uint32_t>(in.permitted >> shift);
        data[half].inheritable = static_cast<uint32_t>(in.inheritable >> shift);
    }
    return ::syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

} // namespace

CapabilityMask EngineCapabilities()
{
    // The union of the running and lookup sets, plus the three the engine needs to set up its own
    // account.
    return EngineRunningCapabilities() | OwnerLookupCapabilities() | CapabilityBit(CAP_SETUID)
        | CapabilityBit(CAP_SETGID) | CapabilityBit(CAP_CHOWN);
}

CapabilityMask EngineRunningCapabilities()
{
    return CapabilityBit(CAP_NET_ADMIN) | CapabilityBit(CAP_NET_BIND_SERVICE);
}

CapabilityMask OwnerLookupCapabilities()
{
    return CapabilityBit(CAP_DAC_READ_SEARCH) | CapabilityBit(CAP_SYS_PTRACE);
}

CapabilityMask SupervisorCapabilities()
{
    return EngineCapabilities() | SupervisorEffectiveCapabilities();
}

CapabilityMask SupervisorEffectiveCapabilities()
{
    return CapabilityBit(CAP_SETPCAP) | CapabilityBit(CAP_DAC_OVERRIDE) | CapabilityBit(CAP_KILL);
}

int LimitCapabilities(
    CapabilityMask keep, CapabilityMask effective, CapabilityMask inheritable, const char** failedStep) noexcept
{
    const char* ignored = nullptr;
    // step refers to the caller's pointer, or to a local when none is given, so each assignment
    // below records the call now running.
    const char*& step = failedStep ? *failedStep : ignored;
    step = "capget";
    ThreadCapabilities now;
    if (const int err = readOwn(now))
        return err;
    // The kernel answers EINVAL past its last capability.
    step = "PR_CAPBSET_DROP";
    CapabilityMask bounding = 0;
    // Without CAP_SETPCAP nothing leaves the bounding set, so every present capability is counted
    // in bounding.
    const bool mayDrop = (now.effective & CapabilityBit(CAP_SETPCAP)) != 0;
    for (int capability = 0; capability < 64; ++capability) {
        const int present = ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
        // A negative answer ends the scan at the kernel's last capability; 0 means the capability
        // is not in the bounding set.
        if (present < 0)
            break;
        if (present == 0)
            continue;
        if ((keep & CapabilityBit(capability)) != 0 || !mayDrop) {
            bounding |= CapabilityBit(capability);
            continue;
        }
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return errno;
    }
    ThreadCapabilities wanted;
    wanted.permitted = now.permitted & keep;
    wanted.effective = wanted.permitted & effective;
    // Masking with bounding keeps the inheritable bits, and so the ambient raises below, to
    // capabilities still in the bounding set.
    wanted.inheritable = wanted.permitted & inheritable & bounding;
    step = "capset";
    if (const int err = writeOwn(wanted))
        return err;
    step = "PR_CAP_AMBIENT";
    // Clearing first leaves nothing ambient outside wanted.inheritable, whatever the thread had
    // before.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        return errno;
    for (int capability = 0; capability < 64; ++capability)
        if ((wanted.inheritable & CapabilityBit(capability)) != 0
            && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0)
            return errno;
    step = "PR_SET_NO_NEW_PRIVS";
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return errno;
    return 0;
}

bool HasEffectiveCapability(int capability) noexcept
{
    ThreadCapabilities now;
    // A failed capget counts as not having the capability.
    return readOwn(now) == 0 && (now.effective & CapabilityBit(capability)) != 0;
}

Status LimitOwnCapabilities(CapabilityMask keep, CapabilityMask effective)
{
    const char* step = "";
    // Inheritable is 0, so no capability passes to programs this thread runs, and the ambient set
    // ends empty.
    const int err = LimitCapabilities(keep, effective, 0, &step);
    if (err == 0)
        return {};
    return Status::error(
        err, std::string("Cannot drop capabilities (") + step + "): " + std::generic_category().message(err));
}

Status BecomeUser(uid_t uid, gid_t gid, CapabilityMask keep)
{
    // The permitted set survives the change of user only with keep-caps; the effective one is set again below.
    const char* step = "PR_SET_KEEPCAPS";
    int err = 0;
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        err = errno;
    // Groups and gid change first: once setresuid leaves uid 0 the effective set is cleared, and
    // CAP_SETGID with it.
    if (err == 0 && ::setgroups(0, nullptr) != 0) {
        err = errno;
        step = "setgroups";
    }
    if (err == 0 && ::setresgid(gid, gid, gid) != 0) {
        err = errno;
        step = "setresgid";
    }
    if (err == 0 && ::setresuid(uid, uid, uid) != 0) {
        err = errno;
        step = "setresuid";
    }
    ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    if (err != 0)
        return Status::error(err,
            "Cannot become uid " + std::to_string(uid) + " (" + step + "): " + std::generic_category().message(err));
    return LimitOwnCapabilities(keep, keep);
}

} // namespace corvantis
