/*
 * Checks the address helpers and the host and proxy types through table-driven cases. It covers
 * parsing text into IPv4 and IPv6 values, "host:port" formatting, numeric comparison with
 * inclusive ranges, and how a CHost sorts its text into a DNS name or a resolved address. It also
 * covers how ToString prints each mix of name, address, port and UDP flag. Each row runs under
 * SCOPED_TRACE, so a failure names its row. The host tests read m_Resolved, m_HasDnsName,
 * m_AddressFamily and m_FakeIp directly, so renaming those members breaks these tests too.
 */
#include "core/profile/Host.h"
#include "core/profile/Proxy.h"

#include "tests/profile/ProfileTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace corvantis {
namespace {

using test::IPv4;
using test::IPv6;

// ParseIPv4 is expected to accept what inet_addr accepts, short forms included, and to reject
// octets above 255, names and empty text. The dotted text is compared only when ok is true.
TEST(AddressParsing, IPv4FollowsInetAddr)
{
    struct Case {
        const char* text;
        bool ok;
        const char* dotted;
    };
    // In the two-part short form the last part fills the low 24 bits, so "10.1" becomes 10
    // followed by 0.0.1 and prints as 10.0.0.1.
    const Case cases[] = {
        { "10.0.0.1", true, "10.0.0.1" },
        { "255.255.255.255", true, "255.255.255.255" },
        { "256.1.1.1", false, "" },
        { "10.1", true, "10.0.0.1" }, // the short forms of inet_addr
        { "host.lan", false, "" },
        { "", false, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t address = 0;
        // ASSERT_EQ returns from the whole test on a mismatch, so the rows after a wrong ok flag
        // are not checked at all.
        ASSERT_EQ(ParseIPv4(c.text, address), c.ok);
        if (c.ok) {
            EXPECT_EQ(IPv4ToString(address), c.dotted);
        }
    }
}

// ParseIPv6 takes one pair of surrounding brackets and rejects bad hex groups, an empty bracket
// pair and dotted IPv4 text. IPv6ToString prints the compressed form without brackets.
TEST(AddressParsing, IPv6StripsBrackets)
{
    IPv6Addr address {};
    ASSERT_TRUE(ParseIPv6("[fe80::1]", address));
    EXPECT_EQ(IPv6ToString(address), "fe80::1");
    EXPECT_FALSE(ParseIPv6("fe80::zz", address));
    EXPECT_FALSE(ParseIPv6("[]", address));
    EXPECT_FALSE(ParseIPv6("10.0.0.1", address));
}

// An IPv6 address in a "host:port" text is bracketed once, so the port cannot be read as one more group.
TEST(AddressText, HostAndPort)
{
    struct Case {
        const char* host;
        uint16_t port;
        const char* text;
    };
    // The third row shows that text already in brackets is not wrapped a second time. IPv4
    // addresses and DNS names are joined to the port with a plain colon.
    const Case cases[] = {
        { "::1", 53, "[::1]:53" },
        { "2001:db8::1:0", 8080, "[2001:db8::1:0]:8080" },
        { "[fe80::1]", 80, "[fe80::1]:80" },
        { "192.0.2.1", 443, "192.0.2.1:443" },
        { "mail.corp.lan", 25, "mail.corp.lan:25" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostPortText(c.host, c.port), c.text) << c.host;
}

// Comparisons use the numeric value of the address, and both range bounds are inclusive: the low
// and high ends match, and one past the high end does not.
TEST(AddressCompare, RangesIncludeTheirEnds)
{
    EXPECT_TRUE(IsIPv4Greater(IPv4("10.0.0.10"), IPv4("10.0.0.9"))); // numeric, not byte order
    EXPECT_TRUE(IsIPv4Greater(IPv4("11.0.0.0"), IPv4("10.255.255.255")));
    EXPECT_TRUE(IsIPv4InRange(IPv4("10.0.0.1"), IPv4("10.0.0.1"), IPv4("10.0.0.9")));
    EXPECT_TRUE(IsIPv4InRange(IPv4("10.0.0.9"), IPv4("10.0.0.1"), IPv4("10.0.0.9")));
    EXPECT_FALSE(IsIPv4InRange(IPv4("10.0.0.10"), IPv4("10.0.0.1"), IPv4("10.0.0.9")));
    // ::100 is 256 and ::ff is 255, so the last group is compared as a number, not as text.
    EXPECT_TRUE(IsIPv6Greater(IPv6("2001:db8::100"), IPv6("2001:db8::ff")));
    EXPECT_TRUE(IsIPv6InRange(IPv6("2001:db8::ff"), IPv6("2001:db8::1"), IPv6("2001:db8::ff")));
    EXPECT_FALSE(IsIPv6InRange(IPv6("2001:db8::100"), IPv6("2001:db8::1"), IPv6("2001:db8::ff")));
}

TEST(Host, ParsesHostTextsByTable)
{
    struct Case {
        const char* text;
        const char* name;
        const char* lower;
        bool hasDnsName;
        int family;
        const char* address;
    };
    const Case cases[] = {
        { "mail.corp.lan.", "mail.corp.lan", "mail.corp.lan", true, 0, "" },
        { "Mail.Corp.Lan", "Mail.Corp.Lan", "mail.corp.lan", true, 0, "" },
        { "10.1.2.3", "10.1.2.3", "10.1.2.3", false, AF_INET, "10.1.2.3" },
        { "::ffff:10.1.2.3", "::ffff:10.1.2.3", "::ffff:10.1.2.3", false, AF_INET, "10.1.2.3" },
        { "::10.1.2.3", "::10.1.2.3", "::10.1.2.3", false, AF_INET, "10.1.2.3" },
        { "::1", "::1", "::1", false, AF_INET6, "::1" },
        { "::", "::", "::", false, AF_INET6, "::" },
        { "[FE80::1]", "[FE80::1]", "[fe80::1]", false, AF_INET6, "fe80::1" },
        { "256.1.1.1", "256.1.1.1", "256.1.1.1", true, 0, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every resolved row must then report this port 80 from its socket address.
        const CHost host(c.text, 80, false);
        EXPECT_EQ(host.GetHostName(), c.name);
        EXPECT_EQ(host.GetHostNameLower(), c.lower);
        EXPECT_EQ(host.m_HasDnsName, c.hasDnsName);
        EXPECT_EQ(host.m_Resolved, c.family != 0);
        EXPECT_EQ(host.m_AddressFamily, c.family);
        // An unresolved host has sa_family 0, which matches family 0 in the table.
        EXPECT_EQ(host.GetSockAddr().sa_family, c.family);
        if (c.family == AF_INET) {
            EXPECT_EQ(IPv4ToString(host.GetIPv4()), c.address);
        }
        if (c.family == AF_INET6) {
            EXPECT_EQ(IPv6ToString(host.GetIPv6()), c.address);
        }
        if (c.family != 0) {
            EXPECT_EQ(SockAddrToString(host.GetSockAddr()), c.address);
            EXPECT_EQ(GetSockAddrPort(host.GetSockAddr()), 80);
        }
    }
}

// ToString(withAddress) adds "(address)" only when the host has both a DNS name and an address.
// Rows with the flag set but only one of the two print without parentheses.
TEST(Host, PrintsByTable)
{
    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8080);
    v4.sin_addr.s_addr = IPv4("192.0.2.7");
    // A default host with only a port set shows that an empty name still prints as ":80".
    CHost portOnly;
    portOnly.m_Port = 80;

    struct Case {
        const char* name;
        CHost host;
        bool withAddress;
        const char* text;
    };
    // A port of 0 prints no colon, a UDP host appends " (UDP)", an IPv6 socket address is
    // bracketed before its port, and the default CHost prints empty text.
    const Case cases[] = {
        { "named and resolved, with address", CHost(std::string("name"), "1.2.3.4", 443, false), true,
            "name(1.2.3.4):443" },
        { "named and resolved, name only", CHost(std::string("name"), "1.2.3.4", 443, false), false, "name:443" },
        // A name that is itself an address is no DNS name: the address text serves as both.
        { "numeric name ignored", CHost(std::string("5.6.7.8"), "1.2.3.4", 443, false), true, "1.2.3.4:443" },
        { "no name given", CHost(std::nullopt, "1.2.3.4", 443, false), true, "1.2.3.4:443" },
        { "IPv6 socket address", CHost(v6, false), false, "[2001:db8::1]:80" },
        { "IPv4 socket address", CHost(v4, false), true, "192.0.2.7:8080" },
        { "UDP endpoint", CHost("10.0.0.1", 53, true), false, "10.0.0.1:53 (UDP)" },
        { "unresolved name", CHost("mail.corp.lan.", 25, false), true, "mail.corp.lan:25" },
        { "no port", CHost("mail.corp.lan", 0, false), false, "mail.corp.lan" },
        { "neither name nor address", portOnly, false, ":80" },
        { "empty", CHost(), true, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.host.ToString(c.withAddress), c.text);
    }
    // A host built from an IPv6 socket address takes the bracketed address text as its name.
    EXPECT_EQ(CHost(v6, false).GetHostName(), "[2001:db8::1]");
}

// SetResolvedAddress keeps the DNS name and the constructor's port and takes only the address from
// the sockaddr. An AF_UNIX address is ignored, so the family stays AF_INET.
TEST(Host, ResolvedAddressKeepsTheName)
{
    CHost host("printer.lan", 631, false);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = IPv4("192.0.2.9");
    // sin_port is left at 0 here, so the 631 read back afterwards comes from the host, not from
    // this address.
    host.SetResolvedAddress(reinterpret_cast<const sockaddr&>(address));
    EXPECT_TRUE(host.m_Resolved);
    EXPECT_TRUE(host.m_HasDnsName);
    EXPECT_EQ(host.GetHostName(), "printer.lan");
    EXPECT_EQ(GetSockAddrPort(host.GetSockAddr()), 631);
    EXPECT_EQ(host.ToString(true), "printer.lan(192.0.2.9):631");

    sockaddr unknown {};
    unknown.sa_family = AF_UNIX;
    host.SetResolvedAddress(unknown);
    EXPECT_EQ(host.m_AddressFamily, AF_INET);
}

TEST(Host, MarksPlaceholderAddresses)
{
    // The placeholder range is 0.0.0.0/8 until the engine sets its own.
    EXPECT_TRUE(CHost("0.1.2.3", 80, false).m_FakeIp);
    // An IPv4-mapped IPv6 text is checked against the same IPv4 placeholder range.
    EXPECT_TRUE(CHost("::ffff:0.1.2.3", 80, false).m_FakeIp);
    EXPECT_FALSE(CHost("0.0.0.1", 80, false).m_FakeIp);
    EXPECT_FALSE(CHost("10.1.2.3", 80, false).m_FakeIp);
    // A name that never resolved has no address, so it is never marked.
    EXPECT_FALSE(CHost("intranet", 80, false).m_FakeIp);
}

// A new CProxy has its id, a lower-cased host name, no authentication, an empty user name, options
// 0 and TCP. GetProxyTypeName returns nullptr for the value 4.
TEST(Proxy, StartsWithoutCredentials)
{
    const CProxy proxy("Proxy.Corp.Lan", 1080, kProxySocks5, 101);
    EXPECT_EQ(proxy.GetId(), 101);
    EXPECT_EQ(proxy.GetHostNameLower(), "proxy.corp.lan");
    EXPECT_FALSE(proxy.m_AuthEnabled);
    EXPECT_TRUE(proxy.m_UserName.empty());
    EXPECT_EQ(proxy.m_Options, 0u);
    EXPECT_FALSE(proxy.m_isUdp);
    EXPECT_STREQ(GetProxyTypeName(kProxyHttp), "HTTP");
    EXPECT_STREQ(GetProxyTypeName(kProxySocks4), "SOCKS4");
    EXPECT_EQ(GetProxyTypeName(4), nullptr);
}

} // namespace
} // namespace corvantis
