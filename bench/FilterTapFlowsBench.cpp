// The content filter's taps look up the flow of every packet they copy. These benchmarks give that lookup with
// the taps full (4096 flows), for IPv4 and IPv6 lookups, under a filter that peeks at no flow's data, so that
// nothing but the taps' own work is measured.

#include "os/netext/FilterTapFlows.h"
#include "os/netext/NflogReader.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace corvantis {
namespace {

constexpr std::size_t kFlows = 4096;

class PassingFilter final : public NEFilterDataProvider {
public:
    void startFilter(Completion) override { }
    void stopFilter(int, std::function<void()>) override { }
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>&) override
    {
        return NEFilterNewFlowVerdict::allowVerdict();
    }
    NEFilterDataVerdict handleInboundData(
        const std::shared_ptr<NEFilterFlow>&, uint64_t, const std::vector<uint8_t>&) override
    {
        return NEFilterDataVerdict::allowVerdict();
    }
    NEFilterDataVerdict handleOutboundData(
        const std::shared_ptr<NEFilterFlow>&, uint64_t, const std::vector<uint8_t>&) override
    {
        return NEFilterDataVerdict::allowVerdict();
    }
    NEFilterDataVerdict handleInboundDataComplete(const std::shared_ptr<NEFilterFlow>&) override
    {
        return NEFilterDataVerdict::allowVerdict();
    }
    NEFilterDataVerdict handleOutboundDataComplete(const std::shared_ptr<NEFilterFlow>&) override
    {
        return NEFilterDataVerdict::allowVerdict();
    }
};

// The queries of kFlows lookups from one client, each from a port of its own, as the taps would copy them.
std::vector<NflogPacket> Lookups(int family)
{
    std::vector<NflogPacket> packets(kFlows);
    for (std::size_t i = 0; i < kFlows; ++i) {
        NflogPacket& packet = packets[i];
        packet.family = family;
        packet.protocol = IPPROTO_UDP;
        ::inet_pton(
            family, family == AF_INET ? "192.168.100.23" : "2001:db8:85a3::8a2e:370:7334", packet.sourceAddress.data());
        ::inet_pton(family, family == AF_INET ? "192.168.100.1" : "2001:db8:85a3::1", packet.destinationAddress.data());
        packet.sourcePort = static_cast<uint16_t>(30000 + i);
        packet.destinationPort = 53;
    }
    return packets;
}

// One packet on a flow the taps already know.
void BM_PacketOfAKnownFlow(benchmark::State& state)
{
    const auto filter = std::make_shared<PassingFilter>();
    FilterTapFlows::Options options;
    options.maxFlows = kFlows;
    FilterTapFlows taps([filter] { return filter; }, options);
    const std::vector<NflogPacket> packets = Lookups(static_cast<int>(state.range(0)));
    for (const NflogPacket& packet : packets)
        taps.packet(packet);
    std::size_t next = 0;
    for (auto _ : state) {
        taps.packet(packets[next]);
        next = (next + 1) % packets.size();
    }
    state.SetLabel(state.range(0) == AF_INET ? "IPv4" : "IPv6");
}
BENCHMARK(BM_PacketOfAKnownFlow)->Arg(AF_INET)->Arg(AF_INET6);

} // namespace
} // namespace corvantis
