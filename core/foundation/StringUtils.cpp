/*
 * Implements the string helpers declared in the matching header: searches, in-place edits and cuts
 * over std::string bytes, ASCII-only case folding, character-class checks, bounded printf
 * formatting, and conversions between UTF-8, wide (UTF-32) and UTF-16 text. Null C-string
 * arguments pass through orEmpty so they read as "". Index arguments beyond the end are clamped,
 * or answered with npos or an empty string, before std::string could throw out_of_range. The
 * Unicode conversions check code points here and leave the byte-level encoding and decoding to
 * appendUtf8 and decodeUtf8 from the platform UTF-8 header.
 */
#include "core/foundation/StringUtils.h"

#include "platform/Utf8.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/time.h>

namespace corvantis {

namespace {

const char* orEmpty(const char* c)
{
    return c != nullptr ? c : "";
}

bool isScalarValue(uint32_t cp)
{
    // Surrogates (0xD800-0xDFFF) and values above 0x10FFFF have no valid UTF-8 form, so 0xD800 and
    // 0x110000 both give false.
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

uint32_t byteSwap32(uint32_t v)
{
    // Reverses the four bytes, e.g. 0x41000000 becomes 0x00000041, so a unit stored in the
    // opposite byte order reads as its code point.
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | ((v >> 24) & 0xFFu);
}

// Encodes the units of a wide string as UTF-8, each unit optionally byte-swapped first; nothing when a unit is
// not a Unicode scalar value.
std::optional<std::string> utf32ToUtf8(const wchar_t* w, size_t len, bool swapped)
{
    std::string out;
    // At least one byte per unit; units that need two to four bytes grow the string as they are
    // appended.
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        uint32_t cp = static_cast<uint32_t>(w[i]);
        if (swapped) {
            cp = byteSwap32(cp);
        }
        // The whole string is rejected rather than the unit skipped, so WideToString can retry the
        // entire text in the other byte order.
        if (!isScalarValue(cp)) {
            return std::nullopt;
        }
        appendUtf8(out, cp);
    }
    return out;
}

// Decodes one UTF-8 sequence starting at s[i]; advances i past it. Nothing for bytes that are not well-formed UTF-8.
std::optional<uint32_t> decodeUtf8(const std::string& s, size_t& i)
{
    uint32_t cp = 0;
    // The qualified call resolves to the three-argument platform decoder, which reports the
    // sequence length, or 0 for malformed bytes; advancing `i` here is what moves the caller's
    // loop forward.
    const size_t length = corvantis::decodeUtf8(s, i, cp);
    if (length == 0) {
        return std::nullopt;
    }
    i += length;
    return cp;
}

bool inSet(char c, const char* set)
{
    // strchr also matches the terminating NUL, so without the second test a '\0' byte in the
    // string would count as a member of every set.
    return std::strchr(set, c) != nullptr && c != '\0';
}

} // namespace

size_t StrFindChar(const std::string& s, char c)
{
    return s.find(c);
}

size_t StrFindCharFrom(const std::string& s, char c, size_t start)
{
    return s.find(c, start);
}

size_t StrReverseFindChar(const std::string& s, char c)
{
    return s.rfind(c);
}

size_t StrFind(const std::string& s, const std::string& needle)
{
    return s.find(needle);
}

size_t StrFindStr(const std::string& s, const std::string& needle)
{
    return s.find(needle);
}

size_t StrFindCStr(const std::string& s, const char* needle)
{
    // A null needle becomes "", which find reports at index 0.
    return s.find(orEmpty(needle));
}

size_t StrFindCStrFrom(const std::string& s, const char* needle, size_t start)
{
    if (start > s.size()) {
        return npos;
    }
    return s.find(orEmpty(needle), start);
}

size_t StrFindOneOf(const std::string& s, const char* set)
{
    if (s.empty() || set == nullptr || *set == '\0') {
        return npos;
    }
    return s.find_first_of(set);
}

void StrToLower(std::string& s)
{
    for (char& c : s) {
        // Only 'A'-'Z' change; UTF-8 lead and continuation bytes are all 0x80 or above and stay
        // intact.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

void StrReplaceChar(std::string& s, char from, char to)
{
    for (char& c : s) {
        if (c == from) {
            c = to;
        }
    }
}

void StrRemoveChar(std::string& s, char c)
{
    std::erase(s, c);
}

bool StrReplaceAll(std::string& s, const char* what, const char* with)
{
    if (what == nullptr || *what == '\0') {
        return false;
    }
    const size_t whatLen = std::strlen(what);
    const std::string replacement = orEmpty(with);
    size_t pos = 0;
    // Resuming behind the inserted text keeps the loop finite: "aa" with "a" -> "aa" finds 0,
    // gives "aaa", resumes at 2, finds the original second "a", gives "aaaa", resumes at 4 and
    // stops.
    while ((pos = s.find(what, pos, whatLen)) != npos) {
        s.replace(pos, whatLen, replacement);
        pos += replacement.size();
    }
    return true;
}

void StrTrimLeftChar(std::string& s, char c)
{
    // When every byte is `c`, find_first_not_of gives npos and erase(0, npos) empties the string.
    s.erase(0, s.find_first_not_of(c));
}

void StrTrimRightChar(std::string& s, char c)
{
    const size_t last = s.find_last_not_of(c);
    // npos means the string is all `c`, so erasing from 0 empties it; otherwise everything after
    // the last other byte goes.
    s.erase(last == npos ? 0 : last + 1);
}

void StrTrimChar(std::string& s, char c)
{
    StrTrimLeftChar(s, c);
    StrTrimRightChar(s, c);
}

void StrTrimLeft(std::string& s, const char* set)
{
    if (set == nullptr || *set == '\0') {
        return;
    }
    size_t first = 0;
    while (first < s.size() && inSet(s[first], set)) {
        ++first;
    }
    s.erase(0, first);
}

void StrTrimRight(std::string& s, const char* set)
{
    if (set == nullptr || *set == '\0') {
        return;
    }
    size_t end = s.size();
    while (end > 0 && inSet(s[end - 1], set)) {
        --end;
    }
    s.erase(end);
}

void StrTrim(std::string& s, const char* set)
{
    StrTrimLeft(s, set);
    StrTrimRight(s, set);
}

void StrClear(std::string& s)
{
    s.clear();
}

std::string& StrInsert(std::string& s, size_t index, const std::string& t)
{
    // Clamping to the length turns an out-of-range index into an append instead of an out_of_range
    // exception.
    return s.insert(std::min(index, s.size()), t);
}

std::string& StrErase(std::string& s, size_t index, size_t count)
{
    if (index < s.size()) {
        s.erase(index, count);
    }
    return s;
}

std::string& StrAppendCStr(std::string& s, const char* t)
{
    return s.append(orEmpty(t));
}

std::string& StrAppendStr(std::string& s, const std::string& t)
{
    return s.append(t);
}

std::string& StrAppendInt(std::string& s, int n)
{
    return s.append(std::to_string(n));
}

std::string StrLeft(const std::string& s, size_t n)
{
    return s.substr(0, n);
}

std::string StrRight(const std::string& s, size_t n)
{
    // For n < length the cut starts n bytes before the end, e.g. "abcdef" with n 2 gives "ef".
    return n >= s.size() ? s : s.substr(s.size() - n);
}

std::string StrMid(const std::string& s, size_t start, size_t count)
{
    return start > s.size() ? std::string() : s.substr(start, count);
}

std::string StrMidFrom(const std::string& s, size_t start)
{
    return start > s.size() ? std::string() : s.substr(start);
}

std::string UrlBeforeQuery(const std::string& url)
{
    return url.substr(0, url.find_first_of("?#"));
}

std::string operator+(const std::string& s, const wchar_t* w)
{
    std::string out = s;
    out += WideToString(w);
    return out;
}

std::string operator+(const std::string& s, wchar_t w)
{
    // A terminated one-unit wide string lets the pointer overload apply the same decoding rules as
    // for longer text.
    const wchar_t one[2] = { w, L'\0' };
    return s + one;
}

std::string operator+(const std::string& s, char c)
{
    std::string out = s;
    out.push_back(c);
    return out;
}

int StrCompare(const char* a, const char* b)
{
    return std::strcmp(orEmpty(a), orEmpty(b));
}

int StrCompareNoCase(const std::string& s, const char* c)
{
    std::string left = s;
    std::string right = orEmpty(c);
    StrToLower(left);
    StrToLower(right);
    // memcmp compares the lowered bytes as unsigned values, e.g. "abc" vs "ABD" is negative; "ab"
    // vs "ABC" agrees on the common part and returns -1 below.
    const size_t common = std::min(left.size(), right.size());
    if (common > 0) {
        const int diff = std::memcmp(left.data(), right.data(), common);
        if (diff != 0) {
            return diff;
        }
    }
    if (left.size() == right.size()) {
        return 0;
    }
    return left.size() < right.size() ? -1 : 1;
}

bool StrEquals(const std::string& s, const wchar_t* w)
{
    return s == WideToString(w);
}

bool IsValidChar(char c, const std::string& allowed, const CharRangeList& ranges, const std::string& forbidden)
{
    // Forbidden is tested first, so it wins over both `allowed` and `ranges`.
    if (forbidden.find(c) != npos) {
        return false;
    }
    // An empty `allowed` admits every non-forbidden character without looking at `ranges`.
    if (allowed.empty() || allowed.find(c) != npos) {
        return true;
    }
    for (const SCharRange& range : ranges) {
        if (range.low <= c && c <= range.high) {
            return true;
        }
    }
    return false;
}

bool IsValidChars(
    const std::string& s, const std::string& allowed, const CharRangeList& ranges, const std::string& forbidden)
{
    for (char c : s) {
        if (!IsValidChar(c, allowed, ranges, forbidden)) {
            return false;
        }
    }
    return true;
}

bool FindInvalidChars(const std::string& s, const std::string& allowed, const CharRangeList& ranges,
    const std::string& forbidden, std::vector<uint32_t>& indexes)
{
    // Scanning continues past the first failure so every bad index is reported.
    bool none = true;
    for (size_t i = 0; i < s.size(); ++i) {
        if (!IsValidChar(s[i], allowed, ranges, forbidden)) {
            indexes.push_back(static_cast<uint32_t>(i));
            none = false;
        }
    }
    return none;
}

std::string& StrFormatV(std::string& s, const char* format, va_list args)
{
    char buffer[1024];
    // vsnprintf returns the length it would have written: a 1,500-byte result gives 1500 while the
    // buffer holds 1,023 bytes and a NUL, so the min below keeps 1,023.
    const int written = std::vsnprintf(buffer, sizeof buffer, orEmpty(format), args);
    if (written < 0) {
        s.clear();
    } else {
        s.assign(buffer, std::min(static_cast<size_t>(written), sizeof buffer - 1));
    }
    return s;
}

std::string& StrFormat(std::string& s, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    StrFormatV(s, format, args);
    va_end(args);
    return s;
}

std::string& StrFormatW(std::string& s, const wchar_t* wformat, ...)
{
    // The narrow copy lives until va_end, so the pointer handed to StrFormatV stays valid; the
    // format is only known at run time, hence the warning is silenced.
    const std::string format = WideToString(wformat);
    va_list args;
    va_start(args, wformat);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    StrFormatV(s, format.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
    return s;
}

std::string WideToString(const wchar_t* w)
{
    if (w == nullptr) {
        return std::string();
    }
    const size_t len = std::wcslen(w);
    // The native order is tried first; the swapped reading is used only when it fails.
    if (auto text = utf32ToUtf8(w, len, false)) {
        return *text;
    }
    if (auto text = utf32ToUtf8(w, len, true)) {
        return *text;
    }
    return std::string();
}

std::vector<uint16_t> StringToUtf16(const std::string& s)
{
    std::vector<uint16_t> units;
    // Each UTF-8 byte yields at most one unit (four-byte sequences yield two), plus one for the
    // terminator.
    units.reserve(s.size() + 1);
    size_t i = 0;
    while (i < s.size()) {
        const std::optional<uint32_t> cp = decodeUtf8(s, i);
        if (!cp) {
            // Failure returns no terminator, so it stays distinguishable from an empty input,
            // which gives just the 0 unit.
            return {};
        }
        if (*cp < 0x10000) {
            units.push_back(static_cast<uint16_t>(*cp));
        } else {
            // Surrogate pair: U+1F600 gives v 0xF600, high 0xD800|0x3D = 0xD83D, low 0xDC00|0x200
            // = 0xDE00.
            const uint32_t v = *cp - 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 | (v >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 | (v & 0x3FF)));
        }
    }
    units.push_back(0);
    return units;
}

bool Utf16ToString(const uint16_t* units, size_t count, std::string& out)
{
    if (units == nullptr && count != 0) {
        return false;
    }
    std::string text;
    text.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate must be followed by a low one; D83D DE00 decodes to 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600.
            if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                return false;
            }
            appendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        } else {
            appendUtf8(text, unit);
        }
    }
    // The text is built separately so `out` stays untouched on every failing path.
    out = std::move(text);
    return true;
}

long StrToInt(const char* c)
{
    if (c == nullptr) {
        return 0;
    }
    // strtol may set ERANGE on overflow; restoring errno hides that from the caller.
    const int saved = errno;
    const long value = std::strtol(c, nullptr, 10);
    errno = saved;
    return value;
}

size_t SafeStrLen(const char* c)
{
    return c != nullptr ? std::strlen(c) : 0;
}

int GetLastErrorCode()
{
    return errno;
}

std::string GetErrnoText()
{
    // errno is captured before anything that might change it (allocation in to_string and the
    // appends) and restored at the end.
    const int err = errno;
    char buffer[256];
    // GNU strerror_r: returns either a static message or one written into buffer; both are thread-safe.
    const char* message = strerror_r(err, buffer, sizeof buffer);
    std::string text = std::to_string(err);
    text += '(';
    text += orEmpty(message);
    text += ')';
    errno = err;
    return text;
}

int64_t GetTickCountMs()
{
    timeval now {};
    gettimeofday(&now, nullptr);
    // tv_sec 2 with tv_usec 999999 gives 2000 + 999 = 2999; the sub-millisecond part is truncated.
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_usec) / 1000;
}

} // namespace corvantis
