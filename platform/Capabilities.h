#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <sys/types.h>

namespace corvantis {

// The Linux capabilities that the two programs root starts keep (the supervisor, and the engine it starts, which
// then becomes an account of its own), and the calls that drop the rest and change the user.
//
// Capabilities belong to a thread, not to the process: LimitCapabilities() acts on the calling thread alone, so a
// program calls it before it starts any thread, and every thread started later inherits what is left.

// A set of capabilities: bit n stands for capability number n (CAP_NET_ADMIN, ...).
using CapabilityMask = uint64_t;

constexpr CapabilityMask CapabilityBit(int capability)
{
    return CapabilityMask { 1 } << capability;
}

// What the connection engine (CorvantisExtension, also its --cleanup run) is started with: what it keeps
// (EngineRunningCapabilities), what it hands its owner lookup helper (OwnerLookupCapabilities), CAP_SETUID and
// CAP_SETGID to run both under the engine's own account, and CAP_CHOWN to give its home to that account and its
// service sockets to the one user they admit before it becomes that account.
CapabilityMask EngineCapabilities();

// What the engine keeps once its helper runs and its home and sockets are set up, each for one reason:
//   CAP_NET_ADMIN        its nftables table, the policy routes and rules, the marks on its sockets (SO_MARK),
//                        the transparent UDP sockets (IP_TRANSPARENT), conntrack and the content filter's NFLOG
//                        group
//   CAP_NET_BIND_SERVICE answering a captured datagram from the address and port it was sent to, which may be
//                        a port below 1024 (DNS: 53)
// Not CAP_SYS_RESOURCE: its open-file limit needs nothing (only the soft limit is raised, up to the hard one), and
// its splice pipes stay within what any user may hold at full size (/proc/sys/fs/pipe-user-pages-soft: 16384 pages
// by default, 1024 pipes of 64 KiB; past it a pipe still works, with 2 pages), as its descriptor budget plans 512
// pipes at most (ExtensionStartup.cpp); under its own account it shares that allowance with nobody but its helper,
// which holds no pipe.
// It parses bytes from proxies, DNS servers and HTTP peers, so it keeps nothing that reads other users' processes
// or their files, and, run under its account, it is not root: the files root owns are not its own.
CapabilityMask EngineRunningCapabilities();

// What the owner lookup helper keeps, and nothing else:
//   CAP_DAC_READ_SEARCH  listing /proc/PID/fd of another user's process, to find who opened a flow
//   CAP_SYS_PTRACE       reading the links /proc/PID/fd/N and /proc/PID/exe of such a process
CapabilityMask OwnerLookupCapabilities();

// What the supervisor keeps: the engine's set, only to hand it on (it uses none of it itself, so none of it is
// effective), and the three it uses: CAP_SETPCAP, to take the rest out of the bounding set of the engine it starts;
// CAP_DAC_OVERRIDE, to connect to the engine's sockets, which belong to the user they admit (mode 0600); CAP_KILL, to
// stop the engine, which runs as its own account.
CapabilityMask SupervisorCapabilities();
CapabilityMask SupervisorEffectiveCapabilities();

// Drops every capability outside `keep` from the calling thread's bounding set (when CAP_SETPCAP is effective;
// without it, from the permitted set only), sets its permitted set to what it has of `keep`, its effective set to
// what it has of `effective`, its inheritable and ambient sets to what it has of `inheritable`, and sets
// no_new_privs, so that no program it runs can gain more (a set-user-ID or file-capability binary included).
// Returns 0, or the errno of the call that failed with that call's name in `failedStep` (when given). Only system
// calls: it may run between fork and exec.
int LimitCapabilities(CapabilityMask keep, CapabilityMask effective, CapabilityMask inheritable,
    const char** failedStep = nullptr) noexcept;

// Whether `capability` is in the calling thread's effective set.
bool HasEffectiveCapability(int capability) noexcept;

// LimitCapabilities(keep, effective, 0) with the failure in words, naming the call that failed.
[[nodiscard]] Status LimitOwnCapabilities(CapabilityMask keep, CapabilityMask effective);

// Makes the process user `uid` and group `gid` (real, effective and saved; no supplementary groups) and keeps of
// its capabilities only what it has of `keep`, all of it effective (LimitOwnCapabilities). Takes CAP_SETUID and
// CAP_SETGID. The process must not have started any thread: capabilities are each thread's own, and only the
// calling thread keeps `keep` across the change of user. The kernel makes the process non-dumpable with the
// change, so that no other process of `uid` may attach to it or read its memory. The failure in words.
[[nodiscard]] Status BecomeUser(uid_t uid, gid_t gid, CapabilityMask keep);

} // namespace corvantis
