// The connections window merges the extension's list into its rows about once a second. These benchmarks put a
// price on one merge of a long list: every row kept and refreshed, and every other row closing, each a run of
// its own.

#include "app/ui/ConnectionListModel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis {
namespace {

std::vector<CConnListItem> Connections(uint64_t count, uint64_t step)
{
    std::vector<CConnListItem> list;
    for (uint64_t id = 1; id <= count; id += step) {
        CConnListItem item;
        item.id = id;
        item.application = "application number " + std::to_string(id);
        item.target = "host" + std::to_string(id) + ".example.test:443";
        item.proxy = "Default : Direct";
        item.status = "00:01";
        list.push_back(item);
    }
    return list;
}

// The same connections again, each row refreshed in place.
void BM_ConnectionListRefresh(benchmark::State& state)
{
    const std::vector<CConnListItem> all = Connections(static_cast<uint64_t>(state.range(0)), 1);
    ConnectionListModel model;
    model.update(all);
    for (auto _ : state)
        benchmark::DoNotOptimize(model.update(all));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConnectionListRefresh)->Arg(1000)->Arg(60000)->Unit(benchmark::kMillisecond);

// Every other connection closes; the list is filled again (untimed) before each round.
void BM_ConnectionListEveryOtherCloses(benchmark::State& state)
{
    const uint64_t count = static_cast<uint64_t>(state.range(0));
    const std::vector<CConnListItem> all = Connections(count, 1);
    const std::vector<CConnListItem> open = Connections(count, 2);
    ConnectionListModel model;
    for (auto _ : state) {
        state.PauseTiming();
        model.update({});
        model.update(all);
        state.ResumeTiming();
        benchmark::DoNotOptimize(model.update(open));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConnectionListEveryOtherCloses)->Arg(1000)->Arg(60000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace corvantis
