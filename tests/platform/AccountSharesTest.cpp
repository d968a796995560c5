/*
 * Tests AccountShares, which decides whether an account (a uid) may take one more unit against a
 * limit. The first test replays tables of take and give steps with a share of one half. Each case
 * gets its own store, so no step carries over between cases. The other tests check how shareOf
 * clamps the fraction to a count and that give never takes an account below zero.
 */
#include "platform/AccountShares.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

// What one account asks for, in order, and whether it gets it.
struct Step {
    uid_t account;
    bool take; // false: gives one back
    bool granted;
};

struct Case {
    const char* name;
    // How long an account that asked still counts as asking after it holds nothing. The 0ms case
    // makes an earlier asker stop counting at once.
    std::chrono::milliseconds presence;
    std::vector<Step> steps;
};

TEST(AccountShares, AnAccountIsHeldToItsShareOnlyWhileAnotherAsks)
{
    // A limit of 4 with a share of one half: 2 for an account while another asks.
    const Case cases[] = {
        { "alone, an account takes the whole limit and more", 1h,
            { { kAlice, true, true }, { kAlice, true, true }, { kAlice, true, true }, { kAlice, true, true },
                { kAlice, true, true } } },
        { "while another holds one, an account gets its share", 1h,
            { { kBob, true, true }, { kAlice, true, true }, { kAlice, true, true }, { kAlice, true, false },
                { kBob, true, true }, { kBob, true, false } } },
        { "an account that asked and gave back still counts as asking", 1h,
            { { kBob, true, true }, { kBob, false, true }, { kAlice, true, true }, { kAlice, true, true },
                { kAlice, true, false } } },
        { "what was held before another asked stays, and nothing more over the share", 1h,
            { { kAlice, true, true }, { kAlice, true, true }, { kAlice, true, true }, { kBob, true, true },
                { kAlice, true, false }, { kAlice, false, true }, { kAlice, true, false }, { kAlice, false, true },
                { kAlice, true, true } } },
        { "one that asked long ago and holds nothing no longer counts", 0ms,
            { { kBob, true, true }, { kBob, false, true }, { kAlice, true, true }, { kAlice, true, true },
                { kAlice, true, true } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With limit 4 and share 0.5, an account is held to 2 while another asks. In the second
        // case Bob takes 1 and Alice takes 2, so Alice's third take is refused. Bob then takes his
        // second, and his third is refused.
        AccountShares shares(0.5, c.presence);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.take) {
                EXPECT_EQ(shares.take(step.account, 4), step.granted);
            } else {
                shares.give(step.account);
            }
        }
    }
}

TEST(AccountShares, TheShareIsAtLeastOneAndAtMostTheLimit)
{
    // Half of 1500 is 750, within both bounds.
    EXPECT_EQ(AccountShares(0.5, 1s).shareOf(1500), 750u);
    // A zero share would give 0 and is raised to 1.
    EXPECT_EQ(AccountShares(0.0, 1s).shareOf(1500), 1u);
    // A share of 2.0 would give 3000 and is capped at the limit, 1500.
    EXPECT_EQ(AccountShares(2.0, 1s).shareOf(1500), 1500u);
    // Half of 1 is below one and is raised to 1.
    EXPECT_EQ(AccountShares(0.5, 1s).shareOf(1), 1u);
    AccountShares shares(0.5, 1s);
    // setShare changes the fraction after construction: 0.25 of 100 gives 25.
    shares.setShare(0.25);
    EXPECT_EQ(shares.shareOf(100), 25u);
}

TEST(AccountShares, WhatIsGivenBackIsNoLongerHeld)
{
    AccountShares shares(0.5, 1h);
    EXPECT_TRUE(shares.take(kAlice, 10, 3));
    EXPECT_EQ(shares.held(kAlice), 3u);
    shares.give(kAlice, 2);
    EXPECT_EQ(shares.held(kAlice), 1u);
    // More given back than held leaves nothing, never a wrapped count.
    shares.give(kAlice, 5);
    EXPECT_EQ(shares.held(kAlice), 0u);
    // Giving back for an account that never took anything leaves it at 0.
    shares.give(kBob);
    EXPECT_EQ(shares.held(kBob), 0u);
}

} // namespace
} // namespace corvantis
