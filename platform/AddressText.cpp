/*
 * Writes four bytes copied from the given address as dotted decimal, dropping leading zeros, into
 * a buffer sized for the longest text.
 */
#include "platform/AddressText.h"

#include <cstdint>
#include <cstring>

namespace corvantis {

std::string Ipv4Text(const void* address)
{
    uint8_t bytes[4];
    std::memcpy(bytes, address, sizeof bytes);
    char text[sizeof "255.255.255.255"];
    char* at = text;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (i != 0)
            *at++ = '.';
        const unsigned value = bytes[i];
        // For 105: hundreds 1, tens 105/10%10 = 0, units 5, giving "105".
        if (value >= 100)
            *at++ = static_cast<char>('0' + value / 100);
        if (value >= 10)
            *at++ = static_cast<char>('0' + value / 10 % 10);
        *at++ = static_cast<char>('0' + value % 10);
    }
    return std::string(text, at);
}

} // namespace corvantis
