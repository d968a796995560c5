#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvantis {

class CHost;
struct EncodedRequest;
class CProxy;
class CSafeSocket;

// Option bits of a proxy record that the protocol clients act on.
enum ProxyOption : uint32_t {
    ProxyOptionNtlm = 0x1, // HTTPS: NTLM instead of Basic
    ProxyOptionAsIE = 0x2, // HTTPS: fixed User-Agent line in the CONNECT request
    ProxyOptionSocks4A = 0x4, // SOCKS4: placeholder targets may be sent by host name
    ProxyOptionNtlmNoCredentials = 0x8, // HTTPS with NTLM: no user name and password
    ProxyOptionNegotiate = 0x10, // HTTPS: Negotiate (Kerberos)
    ProxyOptionUseHostname = 0x100, // every protocol: send the host name whenever the target has one
};

// One proxy handshake over a socket that is already connected to the proxy: afterwards the socket carries the
// client's bytes to the target unchanged. The object borrows the proxy, the target and the socket, which must
// outlive it; it never closes the socket. A failure is reported as false from Connect with the reason in the
// error text. Used by one thread, which it blocks in send and receive; independent objects may run at once.
class CProxyConnection final {
public:
    // Thrown by the transfer primitives and caught by the protocol routine that called them, after the reason
    // has been appended to the error text. Never leaves this class.
    struct CProxyConnectionException { };

    CProxyConnection(const CProxy& proxy, const CHost& target, CSafeSocket* socket);
    ~CProxyConnection();
    CProxyConnection(const CProxyConnection&) = delete;
    CProxyConnection& operator=(const CProxyConnection&) = delete;

    // Runs the handshake of the proxy's type; true when the tunnel stands. An HTTP proxy needs no handshake:
    // true at once, nothing sent. Call once.
    bool Connect();

    // The accumulated error (and warning) text; the object's own text is left empty.
    std::string TakeErrorText();

    // The SOCKS5 handshake for a caller that moves its bytes itself (over a socket that must not wait): each step
    // says what to send in full, then how many bytes to read, exactly, and hand to Socks5Received. The handshake
    // stands once a step asks for nothing more; a failed step leaves the reason in the error text. Connect runs
    // the same steps over the socket it was given.
    struct Socks5Step {
        std::vector<uint8_t> send;
        std::size_t receive = 0;
        bool failed = false;

        bool done() const { return !failed && receive == 0; }
    };
    Socks5Step Socks5Start();
    Socks5Step Socks5Received(std::span<const uint8_t> bytes);
    // The failure of a send of the handshake (errno `error`), or of a receive (`error` 0: the proxy closed), in
    // the words of the error text.
    void SendFailed(int error);
    void ReceiveFailed(int error);

private:
    enum class Socks5Stage { Method, Authentication, ReplyHead, ReplyRest };

    bool Socks5();
    // The steps after the method reply and after the authentication reply: the connect request, with the target
    // in the form the shared rule chooses.
    Socks5Step Socks5MethodChosen(std::span<const uint8_t> reply);
    Socks5Step Socks5SendConnect();
    // The connect reply, read by the lengths it announces and no further.
    Socks5Step Socks5ConnectReply(std::span<const uint8_t> bytes);
    static Socks5Step Failed();
    // The step that sends `request` (a failed encoding fails the handshake with its text), then reads the
    // `replySize` bytes of stage `next`.
    Socks5Step Socks5Request(const EncodedRequest& request, Socks5Stage next, std::size_t replySize);
    bool Socks4();
    bool Https();

    // Sends all `length` bytes; throws CProxyConnectionException on a failure.
    void SendRequest(const uint8_t* buffer, size_t length);
    // Receives exactly `length` bytes; throws CProxyConnectionException on a failure or when the proxy closes.
    void RecvReply(uint8_t* buffer, size_t length);

    // Decides whether the target goes by host name (the rule every protocol shares): a placeholder address or
    // no real address means by name, as does ProxyOptionUseHostname on a target that has a name. False, with
    // the reason appended, when the chosen form cannot be sent: no host name (or no address) to send, or a host
    // name that may not go into a request.
    bool ChooseTargetForm(bool& useHostName);
    // Checks that a target sent by name has a name, and that the name is fit for a request.
    bool CheckNameForRequest();

    // Writes a timing line "<routine>:<line> T=<ms> S=<thread><suffix>" when connect timing is on.
    void TimingLine(const char* routine, int line, const char* suffix = "") const;

    const CProxy& m_Proxy;
    const CHost& m_Target;
    CSafeSocket* m_Socket; // not owned, never closed here
    std::string m_ErrorText;
    Socks5Stage m_Socks5Stage = Socks5Stage::Method;
    std::vector<uint8_t> m_Socks5Reply; // the connect reply's bytes so far
};

} // namespace corvantis
