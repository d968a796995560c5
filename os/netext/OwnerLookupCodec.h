#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvantis {

// The messages between the engine and its owner lookup helper (OwnerLookupHelper.h): one request, one reply, each
// one datagram of a SOCK_SEQPACKET socket pair. Fixed little-endian layouts, version 1:
//
// Request, exactly kRequestSize (24) bytes:
//   0  u8   version (1)
//   1  u8   kind: 1 HolderOf (may read every process), 2 KnownHolderOf (the latest holders only), 3 MarksOf
//   2  u8   flags: bit 0 (HolderOf only) look on among every other user's processes when none of the uid's holds
//           it; no other bit
//   3  u8   0
//   4  u32  uid the socket was made by (HolderOf, KnownHolderOf; else 0)
//   8  u64  socket inode (HolderOf, KnownHolderOf, not 0; else 0)
//   16 i32  pid (MarksOf, above 0; else 0)
//   20 u32  how many of the latest holders to look at (KnownHolderOf; else 0)
//
// Reply, kReplyHeaderSize (104) bytes, then the command name (commandLength bytes), then the text (textLength
// bytes): the executable's path when hasExecutable, else the error's message when errnum is not 0.
//   0  u8   version (1)
//   1  u8   kind of the request it answers
//   2  u8   outcome: 0 Found, 1 None (no process holds it; never for MarksOf), 2 Failed (errnum tells)
//   3  u8   flags: bit 0 the process's marks follow, bit 1 the executable's path is known (only with bit 0)
//   4  i32  errnum: Failed: why the question could not be answered; Found without marks: why they could not be
//           read (ESRCH: the process has gone); else 0
//   8  i32  pid (Found; else 0)
//   12 u16  commandLength (at most kMaxCommand; only with marks)
//   14 u16  textLength (at most kMaxText)
//   16 u64  start time, in clock ticks since boot (only with marks)
//   24 u64  x10 the process's layout (only with marks)
// Anything else (another size, version, kind or outcome, a length past its bound, a field that must be 0 and is
// not, a NUL in a name) does not decode. The codec does no I/O.
namespace owner_lookup {

constexpr uint8_t kVersion = 1;
constexpr std::size_t kRequestSize = 24;
constexpr std::size_t kReplyHeaderSize = 104;
// The kernel keeps 15 bytes of a command name; the bound leaves room and no more.
constexpr std::size_t kMaxCommand = 64;
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxReplySize = kReplyHeaderSize + kMaxCommand + kMaxText;

enum class Kind : uint8_t { HolderOf = 1, KnownHolderOf = 2, MarksOf = 3 };
enum class Outcome : uint8_t { Found = 0, None = 1, Failed = 2 };

struct Request {
    Kind kind = Kind::HolderOf;
    uint32_t uid = 0;
    uint64_t inode = 0;
    int32_t pid = 0;
    uint32_t processes = 0;
    // HolderOf: every other user's processes too (SocketProcessFinder::Reach::UserThenEveryone).
    bool everyone = false;
    bool operator==(const Request&) const = default;
};

// What tells one run of a program from another (ProcessMarks): read by the helper, which may read them all.
struct Marks {
    uint64_t startTime = 0;
    std::string command;
    std::array<uint64_t, 10> layout {};
    std::optional<std::string> executable;
    bool operator==(const Marks&) const = default;
};

struct Reply {
    Kind kind = Kind::HolderOf;
    Outcome outcome = Outcome::None;
    int32_t errnum = 0;
    // Failed, or Found without marks: the error's text.
    std::string message;
    int32_t pid = 0;
    std::optional<Marks> marks;
    bool operator==(const Reply&) const = default;
};

// Nothing for a request that breaks the layout's rules (see above); such a request is never sent.
std::optional<std::vector<uint8_t>> EncodeRequest(const Request& request);
std::optional<Request> DecodeRequest(std::span<const uint8_t> bytes);

// Nothing for a reply that breaks the rules (a command name or path past its bound among them); an error's message
// longer than its bound is cut to it.
std::optional<std::vector<uint8_t>> EncodeReply(const Reply& reply);
std::optional<Reply> DecodeReply(std::span<const uint8_t> bytes);

} // namespace owner_lookup

} // namespace corvantis
