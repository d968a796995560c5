/*
 * Exercises the TCP and UDP app-proxy flows and the flow injector over real loopback sockets. Each
 * TCP test pairs a flow with the application's end of a loopback connection through MakeFlow. The
 * test thread then drives the flow's callback methods, and Read and Write turn each completion
 * handler into a blocking result with a promise. The application side is driven with raw socket
 * calls, so the checks are what a program at the other end would see: its bytes, an orderly end of
 * stream, or a reset. UDP tests feed datagrams with deliver and take them back in batches.
 */
#include "os/netext/FlowInjector.h"
#include "os/netext/NEAppProxyTCPFlow.h"
#include "os/netext/NEAppProxyUDPFlow.h"
#include "tests/support/Loopback.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using test::deadlineIn;
using test::waitUntil;

// The two arguments one read's completion handler received, kept together so a test can check
// both; data present but empty with no error is how the tests recognise the end of stream.
struct ReadResult {
    std::optional<std::vector<uint8_t>> data;
    std::optional<FlowError> error;
};

// Starts one read and blocks until its handler runs. The promise lives in this frame and the
// handler captures it by reference. A handler that has not fired within 20 seconds is recorded as
// a failure, and future.get() then goes on waiting for it.
ReadResult Read(const NEAppProxyTCPFlowPtr& flow)
{
    std::promise<ReadResult> done;
    flow->readDataWithCompletionHandler([&](std::optional<std::vector<uint8_t>> data, std::optional<FlowError> error) {
        done.set_value({ std::move(data), std::move(error) });
    });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
}

// Same pattern as Read for a write: the vector is moved into the flow, and the result is the error
// the handler reports, or nullopt on success.
std::optional<FlowError> Write(const NEAppProxyTCPFlowPtr& flow, std::vector<uint8_t> data)
{
    std::promise<std::optional<FlowError>> done;
    flow->writeData(std::move(data), [&](std::optional<FlowError> error) { done.set_value(std::move(error)); });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
}

// Reads from the application's socket until its end of stream or a failure; the errno of a failure.
std::pair<std::vector<uint8_t>, int> ReadToEnd(int fd)
{
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        // Each wait is bounded at 20 seconds, so a flow that never ends the stream shows up as
        // ETIMEDOUT together with what had arrived, instead of hanging the test.
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 20000) <= 0)
            return { received, ETIMEDOUT };
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // recv returning 0 is the peer's orderly end, reported as error 0; a reset comes through
        // the next branch as ECONNRESET.
        if (n == 0)
            return { received, 0 };
        if (n < 0)
            return { received, errno };
        received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    }
}

// The application's socket and the flow holding the other end of the same loopback connection.
struct Pair {
    UniqueFd application;
    NEAppProxyTCPFlowPtr flow;
};

// Wraps one end of a fresh loopback TCP pair in a flow with a fixed remote endpoint, hostname and
// metadata naming curl, values that FlowsHaveUniqueHashesAndKeepTheirIdentity reads back.
Pair MakeFlow()
{
    auto sockets = LoopbackTcpPair();
    EXPECT_TRUE(sockets);
    Pair pair;
    pair.application = std::move(sockets->first);
    pair.flow = NEAppProxyTCPFlow::create(std::move(sockets->second), NWEndpoint::Host("example.org", "443"),
        std::string("example.org"), { "curl", std::nullopt });
    return pair;
}

// Checks a read's outcomes in order: pending without data, EBUSY for an overlapping read, the
// application's bytes, then an empty vector with no error after its half-close.
TEST(TcpFlowTest, ReadsWhatTheApplicationSendsThenItsEnd)
{
    Pair p = MakeFlow();
    std::promise<std::optional<FlowError>> opened;
    p.flow->openWithLocalEndpoint([&](std::optional<FlowError> error) { opened.set_value(error); });
    EXPECT_FALSE(opened.get_future().get());

    // A read waits for data.
    std::promise<ReadResult> pending;
    p.flow->readDataWithCompletionHandler(
        [&](std::optional<std::vector<uint8_t>> data, std::optional<FlowError> error) {
            pending.set_value({ std::move(data), std::move(error) });
        });
    auto future = pending.get_future();
    // 100 ms without a result is taken as the read still pending; it shows only that the handler
    // did not fire within that time.
    EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
    // A second read while one is pending fails at once.
    const ReadResult second = Read(p.flow);
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->code, EBUSY);

    ASSERT_TRUE(test::sendAll(p.application.get(), "hello"));
    // The bytes just sent complete the read started earlier, through the future kept from its
    // promise.
    const ReadResult first = future.get();
    ASSERT_TRUE(first.data);
    EXPECT_EQ(std::string(first.data->begin(), first.data->end()), "hello");

    ::shutdown(p.application.get(), SHUT_WR);
    const ReadResult end = Read(p.flow);
    ASSERT_TRUE(end.data);
    EXPECT_TRUE(end.data->empty());
    EXPECT_FALSE(end.error);
}

// The reader drains on its own thread while Write blocks. The check is that
// closeWriteWithError(nullopt) ends the stream only after all 3 MiB (3145728 bytes) have arrived,
// seen as err 0 with the full size.
TEST(TcpFlowTest, AnOrderlyCloseEndsTheApplicationsStreamAfterEveryByte)
{
    Pair p = MakeFlow();
    std::vector<uint8_t> data(3 * 1024 * 1024, 0x5A);
    std::thread reader([&] {
        auto [received, err] = ReadToEnd(p.application.get());
        EXPECT_EQ(err, 0);
        EXPECT_EQ(received.size(), data.size());
    });
    EXPECT_FALSE(Write(p.flow, data));
    p.flow->closeWriteWithError(std::nullopt);
    reader.join();
}

// The flow code closes both directions, reading side first, as the end of a flow does. The application sees an
// orderly end even when bytes it sent were never read (they are refused only after the end), and its later
// bytes are refused.
TEST(TcpFlowTest, ClosingBothDirectionsEndsTheApplicationsStreamInOrderThenRefusesIt)
{
    struct Case {
        const char* name;
        bool bytesLeftUnread;
    };
    // Both cases run the same steps; with bytesLeftUnread the 7 bytes of "request" are still
    // unread when both directions close.
    for (const Case& c : { Case { "everything read", false }, Case { "bytes left unread", true } }) {
        SCOPED_TRACE(c.name);
        Pair p = MakeFlow();
        std::promise<std::optional<FlowError>> opened;
        p.flow->openWithLocalEndpoint([&](std::optional<FlowError> error) { opened.set_value(error); });
        EXPECT_FALSE(opened.get_future().get());
        ASSERT_TRUE(test::sendAll(p.application.get(), "request"));
        if (!c.bytesLeftUnread) {
            const ReadResult request = Read(p.flow);
            ASSERT_TRUE(request.data);
            EXPECT_EQ(request.data->size(), 7u);
        }
        EXPECT_FALSE(Write(p.flow, { 'o', 'k' }));
        // Read side first, then write side, the order the comment above the test describes.
        p.flow->closeReadWithError(std::nullopt);
        p.flow->closeWriteWithError(std::nullopt);

        // In both cases the application reads "ok" and then a clean end (err 0), not a reset.
        auto [received, err] = ReadToEnd(p.application.get());
        EXPECT_EQ(err, 0);
        EXPECT_EQ(std::string(received.begin(), received.end()), "ok");
        // Refused with a reset: a send may still be taken before it arrives, never more than a few.
        const bool refused = waitUntil([&] {
            // MSG_NOSIGNAL keeps a send on a reset socket from raising SIGPIPE; only a failure
            // with EPIPE or ECONNRESET ends the wait.
            return ::send(p.application.get(), "x", 1, MSG_NOSIGNAL) < 0 && (errno == EPIPE || errno == ECONNRESET);
        });
        EXPECT_TRUE(refused);
    }
}

// Writes 64 MiB with nobody reading, checks that the handler has not fired, then starts a reader
// and waits for the write to complete and for every byte to arrive intact.
TEST(TcpFlowTest, AWriteCompletesOnlyOnceTheApplicationTookTheBytes)
{
    Pair p = MakeFlow();
    const std::vector<uint8_t> data(64 * 1024 * 1024, 0x11);
    // Atomic because the handler may run on another thread while the test thread polls it.
    std::atomic<bool> written { false };
    p.flow->writeData(data, [&](std::optional<FlowError> error) {
        EXPECT_FALSE(error);
        written = true;
    });
    // The application reads nothing: the socket buffers cannot hold 64 MiB.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(written);
    // Declared outside the thread so the test thread can compare received after join.
    auto [received, err] = std::pair<std::vector<uint8_t>, int> {};
    std::thread reader([&, fd = p.application.get()] {
        std::vector<uint8_t> buffer(65536);
        // The loop ends at the full size or when recv returns 0 or fails, so an end of stream or a
        // reset stops the thread instead of blocking it.
        while (received.size() < data.size()) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            received.insert(received.end(), buffer.begin(), buffer.begin() + n);
        }
    });
    // A transfer, not a step that should end at once: under the thread sanitizer on a busy machine it may
    // take a minute and more.
    EXPECT_TRUE(waitUntil([&] { return written.load(); }, deadlineIn(std::chrono::minutes(4))));
    // Joined before the comparison, because received is written only by the reader thread.
    reader.join();
    EXPECT_EQ(received, data);
}

// A close with a peer-reset error and dropping the flow pointer must both reach the application as
// ECONNRESET, not as an orderly end.
TEST(TcpFlowTest, ACloseWithAnErrorOrADroppedFlowResetsTheApplication)
{
    for (bool dropped : { false, true }) {
        SCOPED_TRACE(dropped ? "dropped" : "closed with an error");
        Pair p = MakeFlow();
        if (dropped)
            p.flow.reset();
        else
            p.flow->closeWriteWithError(NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
        auto [received, err] = ReadToEnd(p.application.get());
        EXPECT_EQ(err, ECONNRESET);
    }
}

// A read pending when the read side closes completes with kNEAppProxyFlowErrorAborted, and writing
// still works afterwards.
TEST(TcpFlowTest, ClosingTheReadSideEndsAPendingRead)
{
    Pair p = MakeFlow();
    std::promise<ReadResult> pending;
    p.flow->readDataWithCompletionHandler(
        [&](std::optional<std::vector<uint8_t>> data, std::optional<FlowError> error) {
            pending.set_value({ std::move(data), std::move(error) });
        });
    p.flow->closeReadWithError(std::nullopt);
    // get() waits without a bound, so the test relies on closeReadWithError completing the pending
    // read.
    const ReadResult result = pending.get_future().get();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kNEAppProxyFlowErrorAborted);
    EXPECT_TRUE(Write(p.flow, { 'x' }) == std::nullopt) << "the other direction still works";
}

// Two flows made the same way still get different hashes; the endpoint, hostname and signing
// identifier are those MakeFlow passed in.
TEST(TcpFlowTest, FlowsHaveUniqueHashesAndKeepTheirIdentity)
{
    Pair a = MakeFlow();
    Pair b = MakeFlow();
    EXPECT_NE(a.flow->hash(), b.flow->hash());
    EXPECT_EQ(a.flow->remoteEndpoint(), NWEndpoint::Host("example.org", "443"));
    EXPECT_EQ(a.flow->remoteHostname(), "example.org");
    EXPECT_EQ(a.flow->metaData().sourceAppSigningIdentifier, "curl");
}

// Takes one UDP flow through its life: two delivered datagrams come back in one batch in delivery
// order, a write reaches the reply sink given to create, deliverEnd turns the next read into an
// empty batch, and closing both sides keeps the error given to the write close.
TEST(UdpFlowTest, DatagramsInBatchesRepliesToTheSinkAndTheEnd)
{
    std::mutex mutex;
    std::vector<FlowDatagram> replies;
    // The sink may be called on another thread, so replies is guarded by mutex.
    auto flow = NEAppProxyUDPFlow::create(std::nullopt, { "dig", std::nullopt }, [&](const FlowDatagram& reply) {
        std::lock_guard lock(mutex);
        replies.push_back(reply);
    });
    flow->deliver({ { 1, 2 }, NWEndpoint::Host("10.0.0.1", "53") });
    flow->deliver({ { 3 }, NWEndpoint::Host("10.0.0.2", "53") });

    std::promise<std::optional<std::vector<FlowDatagram>>> batch;
    flow->readDatagramsWithCompletionHandler([&](std::optional<std::vector<FlowDatagram>> datagrams,
                                                 std::optional<FlowError>) { batch.set_value(datagrams); });
    // Both datagrams were delivered before the read, so one read returns both; index 1 is the
    // second delivered.
    const auto first = batch.get_future().get();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[1].endpoint.hostname, "10.0.0.2");

    std::promise<std::optional<FlowError>> written;
    flow->writeDatagrams({ { { 9 }, NWEndpoint::Host("10.0.0.1", "53") } },
        [&](std::optional<FlowError> error) { written.set_value(error); });
    EXPECT_FALSE(written.get_future().get());
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].endpoint.hostname, "10.0.0.1");
    }

    flow->deliverEnd();
    std::promise<std::optional<std::vector<FlowDatagram>>> end;
    flow->readDatagramsWithCompletionHandler([&](std::optional<std::vector<FlowDatagram>> datagrams,
                                                 std::optional<FlowError>) { end.set_value(datagrams); });
    const auto last = end.get_future().get();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->empty());

    // Write side closed with an error, read side without; closeState must keep the write side's
    // error.
    flow->closeWriteWithError(NEAppProxyFlowError(kNEAppProxyFlowErrorHostUnreachable));
    flow->closeReadWithError(std::nullopt);
    const auto state = flow->closeState();
    EXPECT_TRUE(state.readClosed && state.writeClosed);
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->code, kNEAppProxyFlowErrorHostUnreachable);
}

// An application that sends faster than the flow code reads meets a full queue, as it would a full socket
// buffer: the datagrams beyond it are dropped, those kept stay in the order sent, and reading makes room again.
TEST(UdpFlowTest, DatagramsTheReaderHasNotTakenWaitInABoundedQueueInOrder)
{
    // No reply sink is given, because this test only delivers and reads.
    auto flow = NEAppProxyUDPFlow::create(std::nullopt, { "flood", std::nullopt }, {});
    // The first four bytes carry the sequence number in host byte order and the rest is filler, so
    // size must be at least 4.
    const auto numbered = [](uint32_t n, std::size_t size) {
        std::vector<uint8_t> data(size, 0xA5);
        std::memcpy(data.data(), &n, sizeof n);
        return FlowDatagram { data, NWEndpoint::Host("10.0.0.1", "9") };
    };
    const auto read = [&] {
        std::promise<std::vector<FlowDatagram>> batch;
        flow->readDatagramsWithCompletionHandler(
            [&](std::optional<std::vector<FlowDatagram>> datagrams, std::optional<FlowError>) {
                batch.set_value(datagrams.value_or(std::vector<FlowDatagram> {}));
            });
        auto future = batch.get_future();
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    };
    // Requires consecutive numbers from first, so a datagram dropped inside the batch shows as a
    // gap, and checks the batch against both bounds.
    const auto checkInOrder = [&](const std::vector<FlowDatagram>& batch, uint32_t first) {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            uint32_t n = 0;
            std::memcpy(&n, batch[i].data.data(), sizeof n);
            EXPECT_EQ(n, first + i) << "kept in the order sent, none skipped";
            bytes += batch[i].data.size();
        }
        EXPECT_LE(batch.size(), NEAppProxyUDPFlow::kMaxWaitingDatagrams);
        EXPECT_LE(bytes, NEAppProxyUDPFlow::kMaxWaitingBytes);
    };

    // Small datagrams meet the bound on their number, the largest ones the bound on bytes.
    uint32_t next = 0;
    // 20000 datagrams of 16 bytes meet the count bound; 200 of 65507 bytes (13101400 bytes) meet
    // the byte bound. Each round must return fewer than it sent, starting at the round's first
    // number, so the datagrams that are dropped are the later ones.
    for (const auto& [size, count] : { std::pair<std::size_t, uint32_t> { 16, 20000 }, { 65507, 200 } }) {
        SCOPED_TRACE(size);
        // next keeps counting across both rounds; first marks where this round starts.
        const uint32_t first = next;
        for (uint32_t i = 0; i < count; ++i)
            flow->deliver(numbered(next++, size));
        // One read must empty the queue: the second round's check starts at that round's own first
        // number, so anything left from the first round would fail it.
        const auto batch = read();
        ASSERT_FALSE(batch.empty());
        EXPECT_LT(batch.size(), count);
        checkInOrder(batch, first);
    }

    // Sent after the queue was emptied, so exactly this datagram must come back.
    flow->deliver({ {}, NWEndpoint::Host("10.0.0.1", "9") });
    const auto after = read();
    ASSERT_EQ(after.size(), 1u) << "room again once read";
    EXPECT_TRUE(after[0].data.empty()) << "a zero-length datagram is a datagram";
}

// Before start and after stop, offers are refused; while started, the TCP callback's result
// decides taken (port 80 yes, 81 no) and the UDP callback takes everything.
TEST(FlowInjectorTest, OffersFlowsOnlyWhileStarted)
{
    FlowInjector injector;
    EXPECT_FALSE(injector.offerTcpOverLoopback(NWEndpoint::Other(), std::nullopt, {}).taken);

    NEAppProxyTCPFlowPtr seen;
    NWEndpoint udpEndpoint;
    injector.start({ [&](const NEAppProxyTCPFlowPtr& flow) {
                        seen = flow;
                        return flow->remoteEndpoint().port == "80";
                    },
        [&](const NEAppProxyUDPFlowPtr&, const NWEndpoint& endpoint) {
            udpEndpoint = endpoint;
            return true;
        } });
    auto offered = injector.offerTcpOverLoopback(
        NWEndpoint::Host("192.0.2.1", "80"), std::string("web.example"), { "wget", std::vector<uint8_t>(32, 0) });
    EXPECT_TRUE(offered.taken);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->remoteHostname(), "web.example");
    EXPECT_EQ(seen->metaData().sourceAppAuditToken->size(), 32u);
    // The two ends are connected.
    ASSERT_TRUE(test::sendAll(offered.application.get(), "ping"));
    const ReadResult read = Read(seen);
    ASSERT_TRUE(read.data);
    EXPECT_EQ(std::string(read.data->begin(), read.data->end()), "ping");

    // The TCP callback still runs for this offer but returns false for port 81.
    EXPECT_FALSE(injector.offerTcpOverLoopback(NWEndpoint::Host("192.0.2.1", "81"), std::nullopt, {}).taken);
    EXPECT_TRUE(injector.offerUdp(NWEndpoint::Host("192.0.2.53", "53"), std::nullopt, {}, nullptr).taken);
    EXPECT_EQ(udpEndpoint.port, "53");

    injector.stop();
    EXPECT_FALSE(injector.offerTcpOverLoopback(NWEndpoint::Host("192.0.2.1", "80"), std::nullopt, {}).taken);
}

} // namespace
} // namespace corvantis
