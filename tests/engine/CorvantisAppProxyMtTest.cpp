/*
 * Runs the app proxy from several threads at once through AppProxyFixture, which supplies the
 * `app` under test, a `clock` the test moves by hand and helpers for identities, records, queued
 * prompts and log lines. Worker threads add, close and clean up connection records, send DNS
 * requests or report proxy loops while other threads read the same state. The main thread joins
 * every thread before it checks the final list, rules, prompts and log. Threads share only atomics
 * and the app itself; each worker writes to its own slot of `made`.
 */
#include "tests/engine/AppProxyTestSupport.h"

#include "core/foundation/AppSettings.h"
#include "core/profile/ProfileCheck.h"
#include "core/profile/ProfileData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using test::AppProxyFixture;

// Connection threads list, close and count records while the statistics thread takes snapshots and the clock
// moves; every record ends up either listed or removed, never both, and the open count matches the list.
TEST_F(AppProxyFixture, ListingClosingAndCleaningUpFromManyThreads)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    // One inner vector per thread, indexed by `t`, so the workers never push into the same vector;
    // it is read only after the joins.
    std::vector<std::vector<std::shared_ptr<CConnRecord>>> made(kThreads);
    std::atomic<bool> done { false };

    // Each pass moves the clock by 1 s, so closed records pass their age while workers still add,
    // and the snapshots remove them at the same time.
    std::thread reader([&] {
        while (!done.load()) {
            for (const auto& record : app.GetConnectionsSnapshot())
                EXPECT_TRUE(record->IsRegistered() || record->IsClosed());
            app.GetStatText();
            clock.Advance(1s);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            const CLogContext identity = Identity("app" + std::to_string(t));
            for (int i = 0; i < kPerThread; ++i) {
                auto record = Record(identity, "host" + std::to_string(i % 7) + ".example", 443);
                app.AddConnection(record, true);
                app.GetStatistics().AddConnection();
                // Half of each thread's 400 records are closed: 200 closed, 200 open.
                if (i % 2 == 0)
                    record->MarkClosed();
                // `i` = 0, 50, …, 350 gives 8 clean-ups per thread, which run while other threads
                // are adding.
                if (i % 50 == 0)
                    app.RemoveClosedConnections();
                made[t].push_back(std::move(record));
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    // `done` is set only after every worker has joined, so the reader's last pass sees a list that
    // no longer changes.
    done.store(true);
    reader.join();

    // One hour ages every closed record past its age, so the snapshot that follows drops all 800
    // closed ones and keeps the 800 open ones.
    clock.Advance(1h);
    const auto listed = app.GetConnectionsSnapshot();
    EXPECT_EQ(listed.size(), size_t(kThreads * kPerThread / 2));
    EXPECT_EQ(app.GetOpenConnectionCount(), listed.size());
    for (const auto& records : made)
        for (const auto& record : records)
            EXPECT_EQ(record->IsRegistered(), !record->IsClosed());
    // With 800 records listed, the text must hold "     Active\t\t : 800\r\n".
    EXPECT_NE(app.GetStatText().find("     Active\t\t : " + std::to_string(listed.size()) + "\r\n"), std::string::npos);
}

// Several threads send the same looping request at once: exactly one of them reports the loop.
TEST_F(AppProxyFixture, ConcurrentDnsRequestsReportOneLoop)
{
    // An active profile and a fresh profile are needed so the auto-created rule has somewhere to
    // go.
    CAppSettings settings = app.GetSettings();
    settings.ActiveProfile = "Default";
    app.SetSettings(settings);
    app.SetProfile(NewProfileData(), false);

    constexpr int kThreads = 4;
    std::atomic<int> reports { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                // 4 threads × 150 identical requests (pid 99, kind 1, same name) give 600, well
                // past the 201 earlier requests that make a loop. The atomic count shows that only
                // one call reported it.
                if (app.CheckDnsLoop(Identity("resolver"), 99, 1, "loop.example."))
                    reports.fetch_add(1);
                // Each thread uses its own pid (100 + t), so each of these keys gets only 150
                // requests and never reaches a loop.
                app.CheckDnsLoop(Identity("other"), 100 + t, 1, "quiet.example.");
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(reports.load(), 1);
    CProfileData profile;
    app.GetProfile(profile, false);
    ASSERT_FALSE(profile.m_Rules.empty());
    // The new rule comes first, followed by the Localhost and Default rules that a fresh profile
    // starts with, which makes 3.
    EXPECT_EQ(profile.m_Rules.front().m_Name, "resolver [auto-created]");
    EXPECT_EQ(profile.m_Rules.size(), 3u);
}

// Connections of a looping proxy server arrive on many threads at once: the loop is told once, its application is
// blocked for every thread, and no other application is ever blocked; the answer ends the block for all.
TEST_F(AppProxyFixture, LoopBlockFromManyThreads)
{
    constexpr int kThreads = 4;
    const CLogContext looper = Identity("looper");
    const CLogContext other = Identity("other");
    std::atomic<int> otherBlocked { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                // Several threads can pass this check before the block is set, so OnProxyLoop
                // itself has to queue and log the loop only once.
                if (!app.IsLoopBlocked(looper))
                    app.OnProxyLoop(looper);
                // "other" never reports a loop, so any block seen for it counts as a failure.
                if (app.IsLoopBlocked(other))
                    otherBlocked.fetch_add(1);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(otherBlocked.load(), 0);
    // Up to 4 × 40 reports still leave exactly one queued prompt.
    EXPECT_EQ(Pending(), std::vector<std::string> { "looper" });
    EXPECT_TRUE(app.IsLoopBlocked(looper));
    const auto lines = TakeLogLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](const std::string& line) {
                      return line.find("Infinite loop connection detected") != std::string::npos;
                  }),
        1);

    std::atomic<bool> answered { false };
    std::atomic<bool> blockedAfterAnswer { false };
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // The threads keep reading the block while EndLoopBlocks runs, so the reads race with
            // the answer.
            while (!answered.load())
                (void)app.IsLoopBlocked(looper);
            if (app.IsLoopBlocked(looper))
                blockedAfterAnswer = true;
        });
    app.EndLoopBlocks();
    answered = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(blockedAfterAnswer.load());
}

} // namespace
} // namespace corvantis
