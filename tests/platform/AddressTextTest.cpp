/*
 * Checks Ipv4Text against inet_ntop, the system's own formatter, for the same network-order bytes.
 * The check covers fixed addresses and, for each of the four places, every byte value.
 */
#include "platform/AddressText.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace corvantis {
namespace {

// The system's text for a host-order value, used as the expected result.
std::string SystemText(uint32_t hostOrder)
{
    in_addr address {};
    address.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    EXPECT_NE(::inet_ntop(AF_INET, &address, text, sizeof text), nullptr);
    return text;
}

// Ipv4Text reads four bytes in network order through a pointer, so the value is converted first.
std::string OwnText(uint32_t hostOrder)
{
    const uint32_t networkOrder = htonl(hostOrder);
    return Ipv4Text(&networkOrder);
}

TEST(AddressText, Ipv4AsTheSystemWritesIt)
{
    EXPECT_EQ(OwnText(0x7F000001), "127.0.0.1");
    EXPECT_EQ(OwnText(0), "0.0.0.0");
    EXPECT_EQ(OwnText(0xFFFFFFFF), "255.255.255.255");
    EXPECT_EQ(OwnText(0x0A006409), "10.0.100.9");
    // Every byte value in every place: one, two and three digits, and the zeros inside them.
    for (uint32_t value = 0; value < 256; ++value) {
        for (int shift = 0; shift < 32; shift += 8) {
            const uint32_t address = (value << shift) | (0x01020304u & ~(0xFFu << shift));
            ASSERT_EQ(OwnText(address), SystemText(address)) << value << " at " << shift;
        }
    }
}

} // namespace
} // namespace corvantis
