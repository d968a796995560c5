/*
 * A single-connection HTTP proxy for tests that demands NTLM before serving. The constructor
 * starts a thread that accepts one connection and runs serve(). serve() reads a negotiate request,
 * answers 407 with a challenge built on kServerChallenge, then checks the second request's NTLMv2
 * proof against the configured user, domain and password. On success it forwards a plain proxy
 * request to a loopback origin, or answers a CONNECT and echoes the tunnel's bytes back. The
 * outcome and the recorded requests are guarded by m_mutex, and each accessor joins the thread
 * first, so it sees the final state.
 */
#include "tests/peers/NtlmTestProxy.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <netinet/in.h>
#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <nettle/md4.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <stdexcept>

namespace corvantis::test {

namespace {

const uint8_t kServerChallenge[8] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };

std::vector<uint8_t> utf16le(const std::string& utf8)
{
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    // A UTF-8 byte becomes at most two UTF-16 bytes, so four per byte always fits; the unused tail
    // left in outLeft is cut off afterwards, e.g. "é" (2 bytes) gets a 12-byte buffer resized to
    // 2.
    std::vector<uint8_t> out(utf8.size() * 4 + 4);
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* outPtr = reinterpret_cast<char*>(out.data());
    size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

// The user name as a server puts it into the NTLMv2 hash: every letter in upper case, by Unicode's own case
// mapping (not only A to Z), in UTF-16LE.
std::vector<uint8_t> upperUtf16le(const std::string& utf8)
{
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    // One code point per UTF-8 byte at most, plus a spare slot; the slots iconv leaves unfilled
    // are dropped afterwards.
    std::vector<uint32_t> codes(utf8.size() + 1);
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* outPtr = reinterpret_cast<char*>(codes.data());
    size_t outLeft = codes.size() * sizeof(uint32_t);
    iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    codes.resize(codes.size() - outLeft / sizeof(uint32_t));
    // Made once and kept, so towupper_l maps by the C.UTF-8 locale's Unicode tables rather than
    // the process locale.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::vector<uint8_t> out;
    for (uint32_t code : codes) {
        // Only code points below 0x10000 are upper-cased; higher ones pass through unchanged.
        if (code < 0x10000)
            code = static_cast<uint32_t>(towupper_l(static_cast<wint_t>(code), unicode));
        if (code >= 0x10000) {
            code -= 0x10000;
            // Split into a surrogate pair, e.g. U+1F600: 0xF600 gives 0xD800 + 0x3D = 0xD83D and
            // 0xDC00 + 0x200 = 0xDE00, each written low byte first.
            for (const uint32_t unit : { 0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF) })
                out.insert(out.end(), { static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8) });
        } else {
            out.insert(out.end(), { static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8) });
        }
    }
    return out;
}

std::string base64(const std::vector<uint8_t>& bytes)
{
    // Sized to exactly the length the macro gives for the raw encoding, so no terminator or spare
    // bytes are left in the string.
    std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(reinterpret_cast<char*>(out.data()), bytes.size(), bytes.data());
    return out;
}

std::vector<uint8_t> unbase64(const std::string& text)
{
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    // An invalid character or an unfinished final group makes the result empty, which every caller
    // then rejects by its size.
    std::vector<uint8_t> out(BASE64_DECODE_LENGTH(text.size()) + 1);
    size_t length = out.size();
    if (!base64_decode_update(&ctx, &length, out.data(), text.size(), text.data()) || !base64_decode_final(&ctx))
        return {};
    out.resize(length);
    return out;
}

// Little-endian, low 16 bits only; it takes size_t so buffer sizes can be passed without a cast.
void put16(std::vector<uint8_t>& m, size_t v)
{
    m.push_back(static_cast<uint8_t>(v));
    m.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& m, uint32_t v)
{
    for (int s = 0; s < 32; s += 8)
        m.push_back(static_cast<uint8_t>(v >> s));
}

// Little-endian; the caller must have checked that four bytes exist at `at`.
uint32_t get32(const std::vector<uint8_t>& m, size_t at)
{
    return static_cast<uint32_t>(m[at]) | (static_cast<uint32_t>(m[at + 1]) << 8)
        | (static_cast<uint32_t>(m[at + 2]) << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
}

// Reads an NTLM security buffer: 2-byte length, 2-byte maximum (ignored), 4-byte offset from the
// message start.
bool field(const std::vector<uint8_t>& m, size_t at, std::vector<uint8_t>& out)
{
    if (m.size() < at + 8)
        return false;
    const size_t length = static_cast<size_t>(m[at] | (m[at + 1] << 8));
    const size_t offset = get32(m, at + 4);
    // Compares the length with size minus offset, so a huge offset plus length cannot wrap past
    // the check.
    if (offset > m.size() || length > m.size() - offset)
        return false;
    out.assign(m.begin() + static_cast<long>(offset), m.begin() + static_cast<long>(offset + length));
    return true;
}

// Challenge with NTLM, Unicode, extended session security and version; target "TESTDOM".
std::vector<uint8_t> challengeMessage()
{
    const auto target = utf16le("TESTDOM");
    std::vector<uint8_t> info;
    // AV pair 2 carries the domain name; the pair with id 0 and length 0 ends the list.
    put16(info, 2);
    put16(info, target.size());
    info.insert(info.end(), target.begin(), target.end());
    put16(info, 0);
    put16(info, 0);
    // The header is 56 bytes (signature, type 2, target descriptor, flags, challenge, reserved,
    // info descriptor, version), so the target name starts at 56; "TESTDOM" is 14 bytes, which
    // puts the target info at 70.
    std::vector<uint8_t> m = { 'N', 'T', 'L', 'M', 'S', 'S', 'P', 0 };
    put32(m, 2);
    put16(m, target.size());
    put16(m, target.size());
    put32(m, 56);
    put32(m, 0x00000001 | 0x00000200 | 0x00080000 | 0x02000000 | 0x00800000);
    m.insert(m.end(), kServerChallenge, kServerChallenge + 8);
    // The eight-byte reserved context field, left zero.
    m.insert(m.end(), 8, 0);
    put16(m, info.size());
    put16(m, info.size());
    put32(m, static_cast<uint32_t>(56 + target.size()));
    const uint8_t version[8] = { 10, 0, 0x61, 0x4a, 0, 0, 0, 15 };
    m.insert(m.end(), version, version + 8);
    m.insert(m.end(), target.begin(), target.end());
    m.insert(m.end(), info.begin(), info.end());
    return m;
}

// Reads one request header block; empty when the client closed first.
std::string readRequest(int fd)
{
    std::string request;
    // Read byte by byte so nothing past the blank line is consumed; a body or the next request
    // stays in the socket.
    while (request.find("\r\n\r\n") == std::string::npos) {
        char c = 0;
        if (retryOnEintr([&] { return recv(fd, &c, 1, 0); }) != 1)
            return {};
        request.push_back(c);
    }
    return request;
}

// The NTLM message of the request's Proxy-Authorization line.
std::vector<uint8_t> ntlmMessage(const std::string& request)
{
    const std::string marker = "\r\nProxy-Authorization: NTLM ";
    const size_t at = request.find(marker);
    if (at == std::string::npos)
        return {};
    const size_t start = at + marker.size();
    // The header block always ends in CRLF CRLF, so the line's end is found and the substring
    // stops before it.
    return unbase64(request.substr(start, request.find("\r\n", start) - start));
}

bool recvAll(int fd, char* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        const ssize_t n = retryOnEintr([&] { return recv(fd, buffer + got, length - got, 0); });
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The request's Content-Length value; 0 when it has none.
size_t contentLength(const std::string& request)
{
    // A lower-cased copy makes the header name match case-insensitively; the leading CRLF in the
    // marker keeps the match at a line start.
    std::string lower = request;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string marker = "\r\ncontent-length:";
    const size_t at = lower.find(marker);
    return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + marker.size(), nullptr, 10);
}

// Moves bytes both ways until both directions have ended; the end of one direction is passed on as a
// half-close, so a client that stops sending still gets the whole reply.
void relay(int a, int b)
{
    pollfd fds[2] = { { a, POLLIN, 0 }, { b, POLLIN, 0 } };
    char buffer[16384];
    int open = 2;
    while (open > 0) {
        if (retryOnEintr([&] { return poll(fds, 2, -1); }) < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const int other = i == 0 ? b : a;
            const ssize_t n = retryOnEintr([&] { return recv(fds[i].fd, buffer, sizeof buffer, 0); });
            if (n < 0)
                return;
            if (n == 0) {
                shutdown(other, SHUT_WR);
                // poll skips negative descriptors, so the ended side is no longer watched while
                // the other still flows.
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (!sendAll(other, buffer, static_cast<size_t>(n)))
                return;
        }
    }
}

} // namespace

void NtlmTestProxy::record(const std::string& request)
{
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
}

std::vector<std::string> NtlmTestProxy::requests()
{
    // Joining first means the list is complete: the thread records nothing after serve() returns.
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void NtlmTestProxy::forwardToOrigin(int fd, const std::string& request)
{
    // "METHOD http://127.0.0.1:PORT/...": only loopback origins are reached.
    const size_t at = request.find(" http://127.0.0.1:");
    const unsigned long port = at == std::string::npos ? 0 : std::strtoul(request.c_str() + at + 18, nullptr, 10);
    UniqueFd origin = port == 0 || port > 65535 ? UniqueFd() : connectLoopback(static_cast<uint16_t>(port));
    if (!origin) {
        sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // The header block already read is sent first, then relay() carries any body and the reply.
    if (sendAll(origin.get(), request))
        relay(fd, origin.get());
}

NtlmTestProxy::NtlmTestProxy(std::string user, std::string domain, std::string password)
    : m_user(std::move(user))
    , m_domain(std::move(domain))
    , m_password(std::move(password))
{
    // Started last, after every member it uses has been initialized.
    m_thread = std::thread([this] { run(); });
}

NtlmTestProxy::~NtlmTestProxy()
{
    // Shutting the listener makes a pending accept() return, so the join cannot hang when no
    // client came; after an accepted connection, the join waits for serve() to end.
    m_listener.shutdown();
    if (m_thread.joinable())
        m_thread.join();
}

bool NtlmTestProxy::accepted()
{
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

std::string NtlmTestProxy::reason()
{
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    return m_reason;
}

void NtlmTestProxy::run()
{
    // Only one connection is ever accepted per proxy.
    UniqueFd conn = m_listener.accept();
    if (!conn)
        return;
    serve(conn.get());
}

bool NtlmTestProxy::serve(int fd)
{
    // Stores the outcome under the lock and returns `ok`, so each exit can be a single return.
    auto finish = [&](bool ok, const std::string& why) {
        std::lock_guard lock(m_mutex);
        m_accepted = ok;
        m_reason = why;
        return ok;
    };
    const std::string first = readRequest(fd);
    record(first);
    // A first request that announces a body has it read and dropped, as a proxy that refuses it would.
    if (const size_t length = contentLength(first); length > 0) {
        std::string body(length, '\0');
        if (!recvAll(fd, body.data(), length))
            return finish(false, "first request's body cut short");
    }
    const auto negotiate = ntlmMessage(first);
    // The eight-byte signature includes its terminating zero; message type 1 sits at offset 8.
    if (negotiate.size() < 16 || std::memcmp(negotiate.data(), "NTLMSSP", 8) != 0 || get32(negotiate, 8) != 1) {
        sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n");
        return finish(false, "first request has no negotiate message: " + first);
    }
    const std::string body(1000, 'b');
    // Offers bare NTLM, Basic, then NTLM with the challenge, followed by a 1000-byte body the
    // client must read past before its second request.
    sendAll(fd,
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: NTLM\r\n"
        "Proxy-Authenticate: Basic realm=\"test\"\r\n"
        "Proxy-Authenticate: NTLM "
            + base64(challengeMessage())
            + "\r\n"
              "Content-Length: 1000\r\n\r\n"
            + body);
    const std::string second = readRequest(fd);
    record(second);
    // rfind from position 0 is a prefix test.
    const bool tunnel = second.rfind("CONNECT ", 0) == 0;
    std::string why;
    if ((!tunnel && second.find(" http://") == std::string::npos) || !verify(ntlmMessage(second), why)) {
        sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
        // An empty `why` means verify() was not reached because the request-line test failed
        // first.
        return finish(false, why.empty() ? "second request is neither a CONNECT nor a plain proxy request" : why);
    }
    if (!tunnel) {
        finish(true, "");
        forwardToOrigin(fd, second);
        return true;
    }
    // Once established, the tunnel echoes each received chunk back to the client until it closes
    // or a send fails.
    sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    finish(true, "");
    char buffer[4096];
    for (;;) {
        const ssize_t n = retryOnEintr([&] { return recv(fd, buffer, sizeof buffer, 0); });
        if (n <= 0 || !sendAll(fd, buffer, static_cast<size_t>(n)))
            break;
    }
    return true;
}

bool NtlmTestProxy::verify(const std::vector<uint8_t>& m, std::string& why) const
{
    // Type 3 must be at least 64 bytes, covering the security-buffer descriptors read below.
    if (m.size() < 64 || std::memcmp(m.data(), "NTLMSSP", 8) != 0 || get32(m, 8) != 3) {
        why = "no authenticate message";
        return false;
    }
    std::vector<uint8_t> lm, nt, domain, user;
    // Offsets 12, 20, 28 and 36 hold the LM, NT, domain and user descriptors in that order.
    if (!field(m, 12, lm) || !field(m, 20, nt) || !field(m, 28, domain) || !field(m, 36, user)) {
        why = "field out of the message";
        return false;
    }
    if (user != utf16le(m_user)) {
        why = "user name differs";
        return false;
    }
    if (domain != utf16le(m_domain)) {
        why = "domain differs";
        return false;
    }
    // An NTLMv2 response is a 16-byte proof followed by a blob; under 44 bytes it cannot be one.
    if (nt.size() < 16 + 28) {
        why = "NT response is not NTLMv2";
        return false;
    }
    const auto password = utf16le(m_password);
    // NT hash: MD4 over the UTF-16LE password.
    uint8_t ntHash[16];
    md4_ctx md4;
    md4_init(&md4);
    md4_update(&md4, password.size(), password.data());
    md4_digest(&md4, sizeof ntHash, ntHash);
    uint8_t v2Hash[16];
    hmac_md5_ctx hmac;
    // The v2 hash is keyed by the NT hash over the upper-cased user and the domain exactly as the
    // client sent it.
    hmac_md5_set_key(&hmac, sizeof ntHash, ntHash);
    const auto userUpper = upperUtf16le(m_user);
    hmac_md5_update(&hmac, userUpper.size(), userUpper.data());
    hmac_md5_update(&hmac, domain.size(), domain.data());
    hmac_md5_digest(&hmac, sizeof v2Hash, v2Hash);
    uint8_t proof[16];
    // The expected proof is HMAC-MD5 keyed by the v2 hash over the server challenge followed by
    // the blob, and must equal the response's first 16 bytes.
    hmac_md5_set_key(&hmac, sizeof v2Hash, v2Hash);
    hmac_md5_update(&hmac, sizeof kServerChallenge, kServerChallenge);
    hmac_md5_update(&hmac, nt.size() - 16, nt.data() + 16);
    hmac_md5_digest(&hmac, sizeof proof, proof);
    if (std::memcmp(proof, nt.data(), 16) != 0) {
        why = "NTLMv2 proof does not match";
        return false;
    }
    return true;
}

} // namespace corvantis::test
