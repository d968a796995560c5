#pragma once

// What the tests of connections through proxies share, the proxy layer's and the engine's: the placeholder range,
// targets by address, and the check that a tunnel carries bytes unchanged.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/FakeAddressRange.h"
#include "core/foundation/SafeSocket.h"
#include "core/profile/Host.h"

namespace corvantis::test {

// Placeholder addresses of the tests: 198.18.0.0/15, and in IPv6 fd00:5a17::ffff:198.18.x.y. Set before any
// placeholder target is built.
inline void UseTestPlaceholderRange()
{
    const uint8_t prefix[4] = { 0xfd, 0x00, 0x5a, 0x17 };
    uint32_t word = 0;
    std::memcpy(&word, prefix, sizeof word);
    SetAddressRange("198.18.0.0", 15, word);
}

// A target with a real or placeholder address, with or without a host name.
inline CHost AddressTarget(
    const std::string& address, uint16_t port, const std::optional<std::string>& name = std::nullopt)
{
    return CHost(name, address, port, false);
}

// Sends `size` random bytes through the socket on one thread while reading them back on this one, and expects
// the very same bytes back. The sending side is not shut down first: some proxies end the whole session on the
// first end of stream they see.
inline void ExpectEchoedUnchanged(CSafeSocket& sock, size_t size)
{
    std::vector<uint8_t> sent(size);
    std::mt19937 random(12345);
    for (auto& byte : sent)
        byte = static_cast<uint8_t>(random());
    std::thread writer([&] {
        size_t done = 0;
        while (done < sent.size()) {
            int error = 0;
            const ssize_t n = sock.Send(sent.data() + done, std::min<size_t>(sent.size() - done, 60000), 0, error);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    });
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(64 * 1024);
    while (received.size() < size) {
        int error = 0;
        const ssize_t n = sock.Recv(buffer.data(), std::min(buffer.size(), size - received.size()), 0, error);
        if (n <= 0)
            break;
        received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    }
    // Unblocks the writer should the stream have ended early.
    sock.Shutdown();
    writer.join();
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

} // namespace corvantis::test
