/*
 * Builds the Proxy-Authorization header lines that the proxy handshakes send: Basic from the
 * Base64 of user, colon and password, and Negotiate from a token that the program's hook supplies
 * for the proxy host. A check keeps any colon out of Basic user names.
 */
#include "core/proxy/ProxyAuthHeaders.h"

#include "core/foundation/Base64.h"
#include "core/foundation/CoreHooks.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace corvantis {

std::string MakeBasicAuthHeader(const std::string& user, const std::string& password)
{
    const std::string credentials = user + ":" + password;
    CryptBuf encoded;
    // Base64EncodeBuf returns the encoded length, and the string takes exactly that many bytes of
    // the buffer instead of looking for a terminator. For user "a" and password "b", the 3 bytes
    // "a:b" become "YTpi".
    const size_t length = Base64EncodeBuf(credentials.data(), credentials.size(), encoded);
    return "Proxy-Authorization: Basic " + std::string(reinterpret_cast<const char*>(CryptBufGetData(encoded)), length)
        + "\r\n";
}

std::string CheckBasicUserName(const std::string& user)
{
    if (user.find(':') != std::string::npos)
        return "User login contains \":\", which Basic authentication cannot carry.";
    return {};
}

bool MakeNegotiateAuthHeader(std::string& error, std::string& header, const std::string& hostName)
{
    // Zero-filled, so that whatever the source leaves unwritten reads as the end of the text instead of old
    // memory.
    std::vector<uint8_t> token(kNegotiateBufferSize, 0);
    std::vector<char> errorBuffer(kNegotiateBufferSize, 0);
    size_t tokenLength = kNegotiateBufferSize;
    // Both lengths go in as the buffers' capacities and are read back afterwards as what the
    // source wrote.
    size_t errorLength = kNegotiateBufferSize;
    const bool ok
        = GssGetTokenForProxyHost(hostName.c_str(), &errorLength, errorBuffer.data(), &tokenLength, token.data());

    // A reported length above the buffer is clamped so the copy never reads past the buffer. The
    // text then stops at its first zero byte.
    const size_t errorBytes = std::min<size_t>(errorLength, errorBuffer.size());
    const size_t textEnd = std::find(errorBuffer.begin(), errorBuffer.begin() + errorBytes, '\0') - errorBuffer.begin();
    error.assign(errorBuffer.data(), textEnd);
    if (!ok) {
        if (error.empty())
            error = "No Negotiate token is available for " + hostName + ".";
        return false;
    }
    // The token gets the same clamp before it is encoded, so a reported length beyond the buffer
    // cannot pull in bytes that are not there.
    token.resize(std::min<size_t>(tokenLength, token.size()));
    std::vector<uint8_t> encoded;
    Base64Encode(token, encoded);
    header = "Proxy-Authorization: Negotiate " + std::string(encoded.begin(), encoded.end()) + "\r\n";
    return true;
}

} // namespace corvantis
