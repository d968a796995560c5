#include "os/netext/ProcessIdentityCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os/netext/AuditToken.h"
#include "platform/UniqueFd.h"
#include "tests/support/WaitingChild.h"

namespace corvantis {
namespace {

constexpr uint64_t kInode = 4242;

// Takes every descriptor the process may open and gives them back, over and over, on a thread of its own, while it
// lives: another thread's reads of /proc then fail for want of a descriptor now and then, and succeed in between,
// as they do in a daemon whose connections take up its descriptors and free them again.
class DescriptorTide {
public:
    DescriptorTide()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        // A low limit keeps each filling short whatever the machine's limit is.
        rlimit low = m_old;
        low.rlim_cur = std::min<rlim_t>(m_old.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        m_thread = std::thread([this] {
            std::vector<UniqueFd> filler;
            while (!m_stop.load(std::memory_order_relaxed)) {
                for (;;) {
                    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                    if (!fd)
                        break;
                    filler.push_back(std::move(fd));
                }
                std::this_thread::yield();
                filler.clear();
                std::this_thread::yield();
            }
        });
    }
    ~DescriptorTide()
    {
        m_stop.store(true, std::memory_order_relaxed);
        m_thread.join();
        ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    DescriptorTide(const DescriptorTide&) = delete;
    DescriptorTide& operator=(const DescriptorTide&) = delete;

private:
    rlimit m_old {};
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

std::string Describe(const FlowMetaData& metaData)
{
    const AuditToken token
        = AuditToken::FromBytes(metaData.sourceAppAuditToken.value_or(std::vector<uint8_t> {})).value_or(AuditToken {});
    return "identifier \"" + metaData.sourceAppSigningIdentifier + "\", process name \""
        + metaData.sourceAppProcessName.value_or("<none>") + "\", path \"" + metaData.sourceAppCodePath + "\", pid "
        + std::to_string(token.pid) + ", audit user " + std::to_string(token.auid) + ", user "
        + std::to_string(token.uid);
}

// A process whose files cannot be read for want of a descriptor is not named at all: named with what could be
// read, it would go by a name it does not have (rules for it would pass it by), and be remembered so for every
// later connection of its.
TEST(ProcessIdentityCacheMt, AReadCutShortByADescriptorShortageNamesNobodyWrongly)
{
    // Its command name ("cat") and the name it was started under differ: a name taken from the wrong one shows.
    test::WaitingChild child("/bin/cat", { "started-as" });
    ASSERT_GT(child.pid(), 0);
    ProcessIdentityCache reference;
    const Result<std::optional<FlowMetaData>> expected = reference.identify(child.pid(), ::getuid(), kInode);
    ASSERT_TRUE(expected && expected.value()) << "cannot name the child at all";
    ASSERT_EQ(expected.value()->sourceAppProcessName, "cat");
    const std::string wanted = Describe(*expected.value());

    using namespace std::chrono_literals;
    // Enough of both outcomes that a read which ran short between two that did not is met.
    constexpr int kEach = 1500;
    constexpr auto kLongest = 20s;
    int shortReads = 0;
    int fullReads = 0;
    ProcessIdentityCache cache;
    {
        DescriptorTide tide;
        const auto deadline = std::chrono::steady_clock::now() + kLongest;
        while ((shortReads < kEach || fullReads < kEach) && std::chrono::steady_clock::now() < deadline) {
            ProcessIdentityCache fresh;
            for (ProcessIdentityCache* reader : { &fresh, &cache }) {
                const Result<std::optional<FlowMetaData>> named = reader->identify(child.pid(), ::getuid(), kInode);
                if (!named) {
                    ASSERT_EQ(named.status().errnum(), EMFILE) << named.status().message();
                    ++shortReads;
                    continue;
                }
                ASSERT_TRUE(named.value()) << "a running process was taken for ended";
                ASSERT_EQ(Describe(*named.value()), wanted);
                ++fullReads;
            }
        }
    }
    if (shortReads == 0)
        GTEST_SKIP() << "no read ran short of descriptors";
    // What the cache kept is what a read with descriptors to spare finds.
    const Result<std::optional<FlowMetaData>> remembered = cache.identify(child.pid(), ::getuid(), kInode);
    ASSERT_TRUE(remembered && remembered.value());
    EXPECT_EQ(Describe(*remembered.value()), wanted);
}

} // namespace
} // namespace corvantis
