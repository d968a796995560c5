/*
 * Collects the header block of an application's request and rewrites it for a proxy, working on
 * strings only. CHttpRequestReader::Feed buffers pieces until CR LF CR LF, checks the method's
 * first three letters, and hands every later byte to `rest`. The free functions then edit or read
 * header text: field lookups search a lowered copy for "\n" + name + ":", so the request line
 * never matches. MakeNtlmProbe, FindAuthChallenge, SaysConnectionClose and MakeClientAnswer serve
 * the NTLM exchange and the reply sent back to the client.
 */
#include "core/proxy/HttpRequestCodec.h"

#include "core/foundation/StringUtils.h"
#include "core/proxy/TargetHostName.h"

#include <algorithm>
#include <cstring>

namespace corvantis {

namespace {

constexpr const char* kNotHttp = "Client sent incorrect HTTP request. Please make sure that client uses HTTP protocol.";
constexpr const char* kNoUrl
    = "Cannot extract URL from the HTTP request. Please make sure that client uses HTTP protocol.";
constexpr const char* kNoHost
    = "Cannot extract Host name from the HTTP request. Please make sure that client uses HTTP protocol.";

// Methods a plain HTTP request may start with, by their first three letters (as clients write them).
constexpr const char* kMethodStarts[] = { "OPT", "GET", "HEA", "POS", "PUT", "DEL", "TRA" };

// The copy keeps the original's byte positions, which RemoveHeaderField relies on when it erases
// from both strings at once.
std::string lowered(std::string_view text)
{
    std::string copy(text);
    StrToLower(copy);
    return copy;
}

// Index of the "\n" that starts the first line of `header` holding field `name`, searched from `from`.
size_t findField(const std::string& lowerHeader, std::string_view name, size_t from = 0)
{
    // A field only matches with its colon right after the name, so "Host :" or a name that merely
    // starts with `name` is not found.
    const std::string marker = "\n" + lowered(name) + ":";
    return lowerHeader.find(marker, from);
}

void trimBlanks(std::string& text)
{
    StrTrim(text, " \t\r");
}

} // namespace

DecodeState CHttpRequestReader::fail(const char* message)
{
    m_Error = message;
    m_State = DecodeState::Error;
    return m_State;
}

DecodeState CHttpRequestReader::Feed(std::string_view data, std::string& rest)
{
    if (m_State == DecodeState::Done) {
        rest.append(data);
        return m_State;
    }
    if (m_State == DecodeState::Error)
        return m_State;

    // Only as much as could still belong to an acceptable header block is buffered.
    const size_t searchFrom = m_Header.size() >= 3 ? m_Header.size() - 3 : 0;
    // Bytes past the size bound never enter the header; if the terminator is found within the
    // bound, they go to `rest` below.
    const size_t take = std::min(data.size(), kMaxHeaderSize - m_Header.size());
    m_Header.append(data.substr(0, take));
    if (m_Header.size() < 3)
        return m_State;
    // Rechecked on every Feed until Done, but only the first three bytes count, so a bad start
    // fails as soon as three bytes have arrived.
    const bool known = std::any_of(std::begin(kMethodStarts), std::end(kMethodStarts),
        [&](const char* start) { return std::memcmp(m_Header.data(), start, 3) == 0; });
    if (!known) {
        // A CONNECT request asks for a tunnel, which this reader does not serve.
        if (std::memcmp(m_Header.data(), "CON", 3) == 0)
            return fail("Client requested HTTPS connection. Please define a separate HTTPS proxy for this.");
        return fail(kNotHttp);
    }
    const size_t end = m_Header.find("\r\n\r\n", searchFrom);
    if (end == std::string::npos) {
        if (m_Header.size() >= kMaxHeaderSize)
            return fail("Request is too large.");
        return m_State;
    }
    // `rest` gets this piece's bytes after the blank line first, then the part of the piece that
    // was not taken, keeping their order.
    rest.append(m_Header, end + 4);
    rest.append(data.substr(take));
    m_Header.resize(end + 4);
    m_State = DecodeState::Done;
    return m_State;
}

bool HasHeaderField(const std::string& header, std::string_view name)
{
    return findField(lowered(header), name) != std::string::npos;
}

std::optional<std::string> RemoveHeaderField(std::string& header, std::string_view name)
{
    std::string lower = lowered(header);
    std::optional<std::string> first;
    // After an erase the search restarts at `from`, which now holds the text that followed the
    // removed line.
    for (size_t at = findField(lower, name); at != std::string::npos; at = findField(lower, name, at)) {
        const size_t lineStart = at + 1;
        const size_t lineEnd = lower.find('\n', lineStart);
        // A matching line with no line end after it is left in place and ends the search.
        if (lineEnd == std::string::npos)
            break;
        if (!first) {
            // Skips the name and its colon; the name's length is the same in either letter case.
            const size_t valueStart = lineStart + name.size() + 1;
            std::string value = header.substr(valueStart, lineEnd - valueStart);
            trimBlanks(value);
            first = value;
        }
        // The line goes with the line end before it and leaves its own. Line ends may be mixed ("\n" and
        // "\r\n"), and the last field's own "\r\n" is what keeps the block ending in "\r\n\r\n".
        const size_t from = at > 0 && lower[at - 1] == '\r' ? at - 1 : at;
        const size_t to = lower[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd;
        header.erase(from, to - from);
        lower.erase(from, to - from);
        at = from;
    }
    return first;
}

void InsertHeaderLine(std::string& header, std::string_view line)
{
    // All trailing CR and LF bytes are dropped first, so a `line` ending in CR LF leaves the block
    // ending in CR LF CR LF, and repeated calls keep that ending.
    size_t end = header.size();
    while (end > 0 && (header[end - 1] == '\r' || header[end - 1] == '\n'))
        --end;
    header.resize(end);
    header.append("\r\n");
    header.append(line);
    header.append("\r\n");
}

void AddCloseHeaders(std::string& header)
{
    InsertHeaderLine(header, "Proxy-Connection: close\r\n");
    InsertHeaderLine(header, "Connection: close\r\n");
}

bool MakeAbsoluteUrl(std::string& header, std::string& error)
{
    // With no line end `lineEnd` is npos and the last test never fails; a space at index 2 or less
    // means a method shorter than three letters.
    const size_t lineEnd = header.find_first_of("\r\n");
    const size_t space = header.find(' ');
    if (space == std::string::npos || space <= 2 || space > lineEnd) {
        StrAppendCStr(error, kNotHttp);
        return false;
    }
    // Only a path starting with "/" is rewritten; a request already in absolute form gets kNoUrl.
    if (space + 1 >= header.size() || header[space + 1] != '/') {
        StrAppendCStr(error, kNoUrl);
        return false;
    }
    // Unlike findField, this lookup is case-sensitive and needs exactly one space after the colon.
    const std::string marker = "\r\nHost: ";
    const size_t hostAt = header.find(marker);
    const size_t valueStart = hostAt == std::string::npos ? hostAt : hostAt + marker.size();
    const size_t valueEnd = hostAt == std::string::npos ? hostAt : header.find("\r\n", valueStart);
    if (valueEnd == std::string::npos) {
        StrAppendCStr(error, kNoHost);
        return false;
    }
    std::string value = header.substr(valueStart, valueEnd - valueStart);
    trimBlanks(value);
    if (value.empty()) {
        StrAppendCStr(error, kNoHost);
        return false;
    }

    // The host part ends at the port's colon; an IPv6 literal keeps its colons inside the brackets.
    size_t hostEnd = value.size();
    // "[::1]:80" gives host "[::1]" and port ":80"; "example.com:8080" gives "example.com" and
    // ":8080"; an unclosed bracket makes the whole value the host.
    if (value.front() == '[') {
        const size_t close = value.find(']');
        hostEnd = close == std::string::npos ? value.size() : close + 1;
    } else if (const size_t colon = value.rfind(':'); colon != std::string::npos) {
        hostEnd = colon;
    }
    const std::string host = value.substr(0, hostEnd);
    const std::string port = value.substr(hostEnd);
    const std::string nameProblem = CheckTargetHostName(host);
    if (!nameProblem.empty()) {
        StrAppendStr(error, nameProblem);
        return false;
    }
    if (!port.empty()) {
        const std::string digits = port.substr(1);
        // At most five digits keeps stol in range before the 65535 check; text after "]" that does
        // not start with ":" fails here.
        const bool numeric = port[0] == ':' && !digits.empty() && digits.size() <= 5
            && digits.find_first_not_of("0123456789") == std::string::npos && std::stol(digits) <= 65535;
        if (!numeric) {
            StrAppendCStr(error, kNoHost);
            return false;
        }
    }
    header.insert(space + 1, "http://" + value);
    return true;
}

NtlmProbe MakeNtlmProbe(const std::string& header)
{
    NtlmProbe probe { header, false };
    bool announced = false;
    // "Content-Length: 000" counts as announced but bodiless; an empty value is removed without
    // counting as announced.
    if (const auto length = RemoveHeaderField(probe.header, "Content-Length"); length && !length->empty()) {
        announced = true;
        probe.hasBody = length->find_first_not_of('0') != std::string::npos;
    }
    if (RemoveHeaderField(probe.header, "Transfer-Encoding")) {
        announced = true;
        probe.hasBody = true;
    }
    if (announced)
        InsertHeaderLine(probe.header, "Content-Length: 0\r\n");
    if (probe.hasBody) {
        // A proxy that lets the probe through passes it on: a GET without a body does the origin no harm, while
        // a POST or PUT without its body would.
        const size_t space = probe.header.find(' ');
        if (space != std::string::npos && space > 0)
            probe.header.replace(0, space, "GET");
    }
    return probe;
}

std::optional<std::string> FindAuthChallenge(const std::string& reply, std::string_view scheme)
{
    // The space on each side keeps a bare scheme name from matching; the match is case-sensitive.
    const std::string marker = ": " + std::string(scheme) + " ";
    for (size_t at = reply.find(marker); at != std::string::npos; at = reply.find(marker, at + 1)) {
        const size_t start = at + marker.size();
        const size_t end = reply.find_first_of("\r\n", start);
        // An offer with no line end after it is skipped and later ones are still searched.
        if (end == std::string::npos)
            continue;
        std::string token = reply.substr(start, end - start);
        trimBlanks(token);
        if (!token.empty())
            return token;
    }
    return std::nullopt;
}

bool SaysConnectionClose(const std::string& reply)
{
    const std::string lower = lowered(reply);
    bool keepAlive = false;
    // A "close" in either field returns at once; "keep-alive" is only remembered for the HTTP/1.0
    // rule below.
    for (const std::string_view name : { "connection", "proxy-connection" }) {
        for (size_t at = findField(lower, name); at != std::string::npos; at = findField(lower, name, at + 1)) {
            const size_t valueStart = at + 1 + name.size() + 1;
            // The value runs up to the LF, so a trailing CR stays in it until trimBlanks removes
            // it.
            const size_t valueEnd = std::min(lower.find('\n', valueStart), lower.size());
            const std::string_view value(lower.data() + valueStart, valueEnd - valueStart);
            // The `<=` bound checks the token after the last comma: "Keep-Alive, Close" yields
            // "keep-alive", then "close", and returns true.
            for (size_t from = 0; from <= value.size();) {
                const size_t comma = std::min(value.find(',', from), value.size());
                std::string token(value.substr(from, comma - from));
                trimBlanks(token);
                if (token == "close")
                    return true;
                keepAlive = keepAlive || token == "keep-alive";
                from = comma + 1;
            }
        }
    }
    // An HTTP/1.0 connection ends after each reply unless the reply says it stays.
    return !keepAlive && lower.rfind("http/1.0", 0) == 0;
}

std::string MakeClientAnswer(const std::string& reply)
{
    std::string answer = reply;
    // Removing both fields first leaves exactly one of each close line in the answer.
    RemoveHeaderField(answer, "Connection");
    RemoveHeaderField(answer, "Proxy-Connection");
    AddCloseHeaders(answer);
    return answer;
}

} // namespace corvantis
