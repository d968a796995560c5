/*
 * Checks AuditToken's fixed byte layout and how it is built from live processes. The layout tests
 * cover the round trip, the field offsets in host order, and the rule that only exactly 32 bytes
 * are accepted. The process tests build tokens through ForProcess and Read and compare each field
 * with /proc and ProcessStartTime. They show that CodePath finds the executable only while the pid
 * still names a process with the same start time. They also cover reaped children, altered tokens,
 * impossible pids, descriptor starvation, and command names that contain parentheses.
 */
#include "os/netext/AuditToken.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/ProcessInfo.h"
#include "tests/support/FileText.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitingChild.h"

namespace corvantis {
namespace {

// The audit id expected when /proc/self/loginuid reads empty, and an edge value for the byte
// cases.
constexpr uint32_t kUnsetId = 0xFFFFFFFFu;

// Compares field by field, so a failure names the field that differs.
void ExpectSameToken(const AuditToken& actual, const AuditToken& expected)
{
    EXPECT_EQ(actual.pid, expected.pid);
    EXPECT_EQ(actual.auid, expected.auid);
    EXPECT_EQ(actual.uid, expected.uid);
    EXPECT_EQ(actual.startTime, expected.startTime);
    EXPECT_EQ(actual.socketInode, expected.socketInode);
}

TEST(AuditTokenBytes, RoundTripKeepsEveryField)
{
    struct Case {
        const char* name;
        AuditToken token;
    };
    const Case cases[] = {
        { "defaults", AuditToken {} },
        { "typical", AuditToken { 4242, 1000, 1000, 123456789, 987654 } },
        { "unset audit id", AuditToken { 1, kUnsetId, 0, 1, 1 } },
        { "largest values",
            AuditToken { std::numeric_limits<pid_t>::max(), kUnsetId - 1, kUnsetId - 2,
                std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 1 } },
        { "negative pid", AuditToken { std::numeric_limits<pid_t>::min(), 0, 0, 0, 0 } },
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::vector<uint8_t> bytes = testCase.token.Bytes();
        ASSERT_EQ(bytes.size(), AuditToken::kSize);
        // The fields take 4+4+4+8+8 = 28 of the 32 bytes, so the last 4 are padding and must be
        // zero.
        EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), std::vector<uint8_t>(4, 0));
        std::optional<AuditToken> back = AuditToken::FromBytes(bytes);
        ASSERT_TRUE(back);
        ExpectSameToken(*back, testCase.token);
    }
}

// The flow code on the other side reads the fields at fixed offsets, so the layout is part of the contract.
TEST(AuditTokenBytes, FieldsSitAtTheirOffsetsInHostOrder)
{
    // Every byte of every field is different, so a field read at a wrong offset or in swapped byte
    // order gives another value.
    AuditToken token { 0x01020304, 0x05060708u, 0x090A0B0Cu, 0x1112131415161718ull, 0x2122232425262728ull };
    std::vector<uint8_t> bytes = token.Bytes();
    ASSERT_EQ(bytes.size(), AuditToken::kSize);
    int32_t pid = 0;
    uint32_t auid = 0;
    uint32_t uid = 0;
    uint64_t startTime = 0;
    uint64_t socketInode = 0;
    std::memcpy(&pid, bytes.data() + 0, 4);
    std::memcpy(&auid, bytes.data() + 4, 4);
    std::memcpy(&uid, bytes.data() + 8, 4);
    // startTime sits at offset 12, not 16: there is no alignment gap after uid.
    std::memcpy(&startTime, bytes.data() + 12, 8);
    std::memcpy(&socketInode, bytes.data() + 20, 8);
    EXPECT_EQ(pid, 0x01020304);
    EXPECT_EQ(auid, 0x05060708u);
    EXPECT_EQ(uid, 0x090A0B0Cu);
    EXPECT_EQ(startTime, 0x1112131415161718ull);
    EXPECT_EQ(socketInode, 0x2122232425262728ull);
}

TEST(AuditTokenBytes, OnlyExactSizeIsAccepted)
{
    struct Case {
        std::size_t size;
        bool accepted;
    };
    const Case cases[] = { { 0, false }, { 1, false }, { 31, false }, { 32, true }, { 33, false }, { 64, false } };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testing::Message() << "size " << testCase.size);
        // Filled with 0xAB rather than zeros, so a rejection comes from the size alone.
        std::vector<uint8_t> bytes(testCase.size, 0xAB);
        EXPECT_EQ(AuditToken::FromBytes(bytes).has_value(), testCase.accepted);
    }
}

TEST(AuditTokenProcess, OwnProcessGivesItsIdentityAndExecutable)
{
    // The socket inode is a free value that must come back unchanged.
    std::optional<AuditToken> token = AuditToken::ForProcess(getpid(), 31337);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->pid, getpid());
    EXPECT_EQ(token->uid, getuid());
    EXPECT_EQ(token->socketInode, 31337u);
    EXPECT_NE(token->startTime, 0u);
    // The start time must be nonzero and equal to the one ProcessStartTime reads.
    EXPECT_EQ(token->startTime, ProcessStartTime(getpid()));

    std::string loginUid = test::ReadFile("/proc/self/loginuid");
    // An empty loginuid file maps to the unset id; otherwise its decimal text is the audit id.
    EXPECT_EQ(token->auid, loginUid.empty() ? kUnsetId : static_cast<uint32_t>(std::stoul(loginUid)));

    EXPECT_EQ(token->CodePath(), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(AuditTokenProcess, LiveChildThenReapedChild)
{
    std::optional<test::WaitingChild> child;
    // cat without a file argument waits on its input, so the child stays alive until reset() ends
    // and reaps it.
    child.emplace("/bin/cat", std::vector<std::string> { "cat" });
    pid_t childPid = child->pid();
    ASSERT_GT(childPid, 0);

    std::optional<AuditToken> token = AuditToken::ForProcess(childPid, 5);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->pid, childPid);
    EXPECT_EQ(token->uid, getuid());
    EXPECT_EQ(token->CodePath(), std::filesystem::canonical("/bin/cat").string());

    // The token taken while the child lived now finds no code, and the pid gives neither a start
    // time nor a token.
    child.reset();
    EXPECT_EQ(token->CodePath(), std::nullopt);
    EXPECT_EQ(ProcessStartTime(childPid), std::nullopt);
    EXPECT_EQ(AuditToken::ForProcess(childPid, 5), std::nullopt);
}

// A token whose pid now names another process, or no process at all, must find no code.
TEST(AuditTokenProcess, TokenNotMatchingARunningProcessFindsNoCode)
{
    // The unaltered token must find code, so each case's nullopt comes from its change alone.
    std::optional<AuditToken> own = AuditToken::ForProcess(getpid(), 0);
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->CodePath());

    struct Case {
        const char* name;
        std::function<void(AuditToken&)> change;
    };
    const Case cases[] = {
        { "later start time (pid reused)", [](AuditToken& token) { token.startTime += 1; } },
        { "earlier start time", [](AuditToken& token) { token.startTime -= 1; } },
        { "zero start time", [](AuditToken& token) { token.startTime = 0; } },
        { "pid zero", [](AuditToken& token) { token.pid = 0; } },
        { "pid minus one", [](AuditToken& token) { token.pid = -1; } },
        { "lowest pid", [](AuditToken& token) { token.pid = std::numeric_limits<pid_t>::min(); } },
        { "pid beyond any pid", [](AuditToken& token) { token.pid = std::numeric_limits<pid_t>::max(); } },
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        AuditToken token = *own;
        testCase.change(token);
        EXPECT_EQ(token.CodePath(), std::nullopt);
    }
}

// A process whose user ids or name cannot be read for want of a descriptor has them still: the reads say so, where
// unset ids or an empty name would describe another process than the running one.
TEST(AuditTokenProcess, ReadsStarvedOfDescriptorsFailInsteadOfGivingBlanks)
{
    const std::optional<uint64_t> startTime = ProcessStartTime(getpid());
    ASSERT_TRUE(startTime);
    // Runs in a child so that the descriptor limit of 0 never reaches the test process; each
    // nonzero exit code names the read that did not fail with EMFILE.
    const int code = test::runInChild([&] {
        rlimit none { 0, 0 };
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0)
            return 10;
        // The token must fail with EMFILE rather than come back with unset user ids.
        const Result<AuditToken> token = AuditToken::Read(getpid(), 1, *startTime);
        if (token || token.status().errnum() != EMFILE)
            return 11;
        const Result<std::string> name = lookUpProcessBsdName(getpid());
        if (name || name.status().errnum() != EMFILE)
            return 12;
        return 0;
    });
    EXPECT_EQ(code, 0) << "11: the token was read without its user ids; 12: the name was read without its files";
}

TEST(AuditTokenProcess, NoTokenForAPidWithoutProcess)
{
    const pid_t pids[] = { 0, -1, std::numeric_limits<pid_t>::min(), std::numeric_limits<pid_t>::max() };
    for (pid_t pid : pids) {
        SCOPED_TRACE(testing::Message() << "pid " << pid);
        EXPECT_EQ(AuditToken::ForProcess(pid, 1), std::nullopt);
        EXPECT_EQ(ProcessStartTime(pid), std::nullopt);
    }
}

// The command name shown in /proc/PID/stat is the executable's file name, which may look like the end of the name
// field followed by more fields.
TEST(AuditTokenProcess, CommandNameWithSpacesAndParenthesesIsParsed)
{
    // A parser that ended the name at the first ')' would misread these; for ") 1 2 3 (4) 5" it
    // would take "1" as the next field.
    const char* const names[] = { "a) b", ") 1 2 3 (4) 5", "x)" };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        std::filesystem::path program = dir / name;
        // A copy of sleep under the odd name, so the kernel's command name is that name.
        std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), program);
        test::WaitingChild child(program.string(), { name, "30" });
        ASSERT_GT(child.pid(), 0);
        // Confirms that the stat line really shows the name in parentheses, so the case is
        // exercised.
        ASSERT_NE(test::ReadFile("/proc/" + std::to_string(child.pid()) + "/stat").find(std::string("(") + name + ")"),
            std::string::npos);

        std::optional<AuditToken> token = AuditToken::ForProcess(child.pid(), 9);
        ASSERT_TRUE(token);
        EXPECT_NE(token->startTime, 0u);
        EXPECT_EQ(token->startTime, ProcessStartTime(child.pid()));
        EXPECT_EQ(token->uid, getuid());
        // The copy's own path, not /bin/sleep, must be found.
        EXPECT_EQ(token->CodePath(), program.string());
    }
}

} // namespace
} // namespace corvantis
