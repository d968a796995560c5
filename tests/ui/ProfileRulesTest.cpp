/*
 * Tests the rule-editing calls of NSProfile through the editor fixture. Each test installs a
 * profile with Install, drives `editor`, then checks the rules read back through Stored() and the
 * message boxes passed to ExpectRefused or read from Shown(). RuleProfile builds the shared
 * starting profile, and RuleNames reduces a profile to its rule names so that order can be
 * compared. Several tests open a rule dialog, install or apply a changed profile as another writer
 * would, and then save. They check that the save reaches the opened rule, or is refused, instead
 * of overwriting whatever now sits at the old index.
 */
#include "tests/ui/EditorFixture.h"

#include "core/profile/HostLists.h"

#include <filesystem>
#include <fstream>
#include <functional>

namespace corvantis::test {
namespace {

// The editor's exact refusal texts for the Default rule. The tests compare them verbatim, so any
// change in the editor's wording must be copied here.
constexpr const char* kEditDefault = "You cannot edit the Default rule.\nCorvantis uses it when all other rules do not "
                                     "match the connection parameters.\nYou can only change the Action for this rule.";
constexpr const char* kCloneDefault
    = "You cannot clone the Default rule.\nCorvantis uses it when all other rules do "
      "not match the connection parameters.\nYou can only change the Action for this rule.";
constexpr const char* kRemoveDefault = "The Default rule cannot be removed.\nCorvantis uses it when all other rules do "
                                       "not match the connection parameters.";
constexpr const char* kMoveDefault = "You cannot move Default rule.\nCorvantis uses it when all other rules do not "
                                     "match the connection parameters so it must be the last in the list.";
// Used when a rule directly above Default is moved down, as opposed to moving Default itself.
constexpr const char* kPassDefault
    = "You cannot move this rule. Rule cannot be located after Default rule.\nCorvantis uses Default rule when all "
      "other rules do not match the connection parameters so it must be the last in the list.";

// Two chains (ids 200, 201), three proxies (100-102), rules "R0".."R3" and the Default rule.
CProfileData RuleProfile()
{
    // The action table lists chains first, then proxies, then Direct and Block. With this profile
    // that gives 0-1 for the chains, 2-4 for the proxies, 5 for Direct and 6 for Block.
    CProfileData profile;
    profile.m_Proxies = { MakeProxy("a.example", 1080, kProxySocks5, 100),
        MakeProxy("b.example", 3128, kProxyHttps, 101), MakeProxy("c.example", 8080, kProxyHttp, 102) };
    CChain first("First", 200);
    first.m_Entries = { { 100, true } };
    CChain second("Second", 201);
    second.m_Entries = { { 101, true } };
    profile.m_Chains = { first, second };
    // Each rule gets its own host "hostN.example", so no two rules have the same contents.
    // EXPECT_TRUE records a failed parse without leaving the helper.
    for (int i = 0; i < 4; ++i) {
        CRule rule("R" + std::to_string(i));
        std::string message;
        EXPECT_TRUE(ParseHostList(rule, "host" + std::to_string(i) + ".example", message));
        profile.m_Rules.push_back(rule);
    }
    // Appended after R0..R3, so the Default rule is at index 4 and index 5 is past the end.
    profile.AddDefaultRule();
    return profile;
}

// Keeps stored order, so comparing the vectors checks both which rules exist and their order.
std::vector<std::string> RuleNames(const CProfileData& profile)
{
    std::vector<std::string> names;
    for (const CRule& rule : profile.m_Rules)
        names.push_back(rule.m_Name);
    return names;
}

class RuleEditorTest : public EditorTest {
protected:
    // Saves the edited rule: `saved` names the rules stored after the save; empty, the save is refused as an internal
    // error and the stored rules stay as they were.
    void ExpectSave(const std::vector<std::string>& saved)
    {
        // Snapshot taken before the save, so a refused save can be shown to have left the stored
        // rules unchanged.
        const std::vector<std::string> before = RuleNames(Stored());
        if (saved.empty()) {
            // The refusal is checked twice: once as saveRule's returned text and once as a box
            // with an empty caption and flag 0.
            ExpectRefused([&] { EXPECT_EQ(editor->saveRule(), "Internall error."); }, { { "Internal error.", "", 0 } });
            EXPECT_EQ(RuleNames(Stored()), before);
        } else {
            ASSERT_EQ(editor->saveRule(), std::nullopt);
            EXPECT_EQ(RuleNames(Stored()), saved);
        }
    }
};

TEST_F(RuleEditorTest, TheActionListRunsChainsProxiesDirectBlockBothWays)
{
    Install(RuleProfile());
    const std::vector<std::string> expected = { "Chain First", "Chain Second", "Proxy SOCKS5 a.example:1080",
        "Proxy HTTPS b.example:3128", "Proxy HTTP c.example:8080", "Direct", "Block" };
    EXPECT_EQ(editor->ruleTargetNamesList(), expected);

    struct Case {
        int index;
        int action;
        int64_t id;
    };
    // Each case maps a table index to the stored action. For a chain as well as a proxy, the
    // target's id is stored in m_ProxyId, for example index 0 gives 200.
    const Case cases[] = { { 0, kActionChain, 200 }, { 1, kActionChain, 201 }, { 2, kActionProxy, 100 },
        { 4, kActionProxy, 102 }, { 5, kActionDirect, -1 }, { 6, kActionBlock, -1 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        editor->setRuleTargetAction(1, c.index);
        // The value is read back from the stored profile, so the change must have reached it.
        // ruleTarget must then map the stored action back to the same index.
        const CRule rule = Stored().m_Rules[1];
        EXPECT_EQ(rule.m_Action, c.action);
        if (c.id != -1) {
            EXPECT_EQ(rule.m_ProxyId, c.id);
        }
        EXPECT_EQ(editor->ruleTarget(1), c.index);
    }
    // Index 7 is one past Block, -1 is below the table, and rule 9 is past the Default rule at 4.
    // All three are ignored without a box.
    ExpectRefused([&] { editor->setRuleTargetAction(1, 7); }, {});
    ExpectRefused([&] { editor->setRuleTargetAction(1, -1); }, {});
    ExpectRefused([&] { editor->setRuleTargetAction(9, 0); }, {});
    EXPECT_EQ(editor->ruleTarget(9), std::nullopt);
}

TEST_F(RuleEditorTest, AnActionNamingNoProxyOrChainShowsNoAction)
{
    CProfileData profile = RuleProfile();
    // Ids 777 and 778 match no proxy or chain. ruleTarget then returns -1 instead of any table
    // index, for a proxy action and a chain action alike.
    profile.m_Rules[0].m_Action = kActionProxy;
    profile.m_Rules[0].m_ProxyId = 777;
    profile.m_Rules[1].m_Action = kActionChain;
    profile.m_Rules[1].m_ProxyId = 778;
    Install(profile);
    EXPECT_EQ(editor->ruleTarget(0), -1);
    EXPECT_EQ(editor->ruleTarget(1), -1);
}

TEST_F(RuleEditorTest, TargetById)
{
    Install(RuleProfile());
    // The action is chosen by which list holds the id: 201 is chain Second, so the action becomes
    // a chain. 102 is proxy c, so it becomes a proxy with that id.
    EXPECT_TRUE(editor->setRuleTargetActionId(0, 201));
    EXPECT_EQ(Stored().m_Rules[0].m_Action, kActionChain);
    EXPECT_TRUE(editor->setRuleTargetActionId(0, 102));
    EXPECT_EQ(Stored().m_Rules[0].m_Action, kActionProxy);
    EXPECT_EQ(Stored().m_Rules[0].m_ProxyId, 102);
    // Id 555 is in neither list, and rule 5 is past the Default rule. Both return false without a
    // box.
    ExpectRefused([&] { EXPECT_FALSE(editor->setRuleTargetActionId(0, 555)); }, {});
    ExpectRefused([&] { EXPECT_FALSE(editor->setRuleTargetActionId(5, 100)); }, {});
}

TEST_F(RuleEditorTest, AProxyOrChainWithoutAUsableIdCannotBecomeARulesAction)
{
    // A hand-made profile may hold a proxy or chain whose id is not positive: it loads while nothing refers to it,
    // but a rule naming it would make the saved profile fail to load. Action list: chains First, Second, Zero;
    // proxies a, b, c, odd; Direct; Block.
    CProfileData profile = RuleProfile();
    // The table becomes 0 First, 1 Second, 2 Zero, 3 a, 4 b, 5 c, 6 odd, 7 Direct, 8 Block. Index
    // 6 is therefore the proxy with id -3, and index 2 is the chain with id 0.
    profile.m_Chains.emplace_back("Zero", 0);
    profile.m_Proxies.push_back(MakeProxy("odd.example", 1090, kProxySocks5, -3));
    // R0 refers to proxy c (102), so the case that removes that proxy has to rewrite R0.
    profile.m_Rules[0].m_Action = kActionProxy;
    profile.m_Rules[0].m_ProxyId = 102;
    // Both refusals name "R1" because every table case targets rule 1.
    const std::string proxyRefusal = "Action of Rule \"R1\" doesn't have a correct proxy ID";
    const std::string chainRefusal = "Action of Rule \"R1\" doesn't have a correct proxy chain ID";

    struct Case {
        const char* what;
        std::function<void()> action;
        std::vector<ExpectedBox> boxes;
    };
    const std::vector<Case> cases = {
        { "the proxy from the table", [&] { editor->setRuleTargetAction(1, 6); },
            { { proxyRefusal, "Proxying Rules", 0 } } },
        { "the chain from the table", [&] { editor->setRuleTargetAction(1, 2); },
            { { chainRefusal, "Proxying Rules", 0 } } },
        { "the proxy by its id", [&] { EXPECT_FALSE(editor->setRuleTargetActionId(1, -3)); }, {} },
        { "the proxy from the rule dialog",
            [&] {
                // Choosing the bad proxy in the dialog is accepted, but saving returns the refusal
                // text. The box for it has an empty caption.
                ASSERT_TRUE(editor->editRule(1));
                editor->setCurRuleTarget(6);
                EXPECT_EQ(editor->saveRule(), proxyRefusal);
                EXPECT_EQ(editor->curRuleTarget(), 6) << "the dialog keeps the user's choice";
            },
            { { proxyRefusal, "", 0 } } },
        { "the chain for the rules of a removed proxy",
            [&] {
                // deleteProxy(2) removes proxy c (id 102), and removalEdit also rewrites R0 to
                // chain id 0 in the copy. The refusal then names R0 and its chain.
                removalAnswer = true;
                removalEdit = [](CProfileData& copy, int32_t id) {
                    copy.m_Proxies.erase(copy.m_Proxies.begin() + GetProxyIndexById(copy.m_Proxies, id));
                    copy.m_Rules[0].m_Action = kActionChain;
                    copy.m_Rules[0].m_ProxyId = 0;
                };
                editor->deleteProxy(2);
            },
            { { "Action of Rule \"R0\" doesn't have a correct proxy chain ID", "Proxying Rules", 0 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same installed profile, so no case sees another's changes.
        Install(profile);
        ExpectRefused(c.action, c.boxes);
        EXPECT_EQ(Stored().m_Rules.size(), profile.m_Rules.size()) << "the profile's file still loads";
    }
}

TEST_F(RuleEditorTest, TheDefaultRuleIsProtected)
{
    struct Case {
        const char* name;
        std::function<bool(NSProfile&)> act;
        const char* text;
    };
    // Index 4 is the Default rule. ruleUp(9) is past the end yet still gets the Default move text.
    // ruleDown(3) would move R3 below Default, so it gets kPassDefault.
    const Case cases[] = {
        { "edit", [](NSProfile& e) { return e.editRule(4); }, kEditDefault },
        { "clone", [](NSProfile& e) { return e.cloneRule(4); }, kCloneDefault },
        { "delete", [](NSProfile& e) { return e.deleteRule(4); }, kRemoveDefault },
        { "up", [](NSProfile& e) { return e.ruleUp(4); }, kMoveDefault },
        { "down", [](NSProfile& e) { return e.ruleDown(4); }, kMoveDefault },
        { "past the end up", [](NSProfile& e) { return e.ruleUp(9); }, kMoveDefault },
        { "down past it", [](NSProfile& e) { return e.ruleDown(3); }, kPassDefault },
    };
    Install(RuleProfile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every refusal here is one box with caption "Proxying Rules" and flag 5.
        ExpectRefused([&] { EXPECT_FALSE(c.act(*editor)); }, { { c.text, "Proxying Rules", 5 } });
    }
    // Disabling the Default rule is ignored silently. ruleAllow gives 3 for the Default rule, 1
    // for an enabled rule (0 for a disabled one, as shown later) and nullopt past the end.
    ExpectRefused([&] { editor->setRuleAllow(4, false); }, {});
    EXPECT_EQ(editor->ruleAllow(4), 3);
    EXPECT_EQ(editor->ruleAllow(0), 1);
    EXPECT_EQ(editor->ruleAllow(5), std::nullopt);
    // Unlike the Default cases, moving the first rule up and using out-of-range indices fail
    // quietly, with no box.
    ExpectRefused([&] { EXPECT_FALSE(editor->ruleUp(0)); }, {});
    ExpectRefused([&] { EXPECT_FALSE(editor->editRule(5)); }, {});
    ExpectRefused([&] { EXPECT_FALSE(editor->cloneRule(-1)); }, {});
    ExpectRefused([&] { EXPECT_FALSE(editor->deleteRule(7)); }, {});
}

TEST_F(RuleEditorTest, CloneMoveDeleteRename)
{
    Install(RuleProfile());
    // The clone is inserted right after its source, with the same hosts text.
    ASSERT_TRUE(editor->cloneRule(2));
    EXPECT_EQ(RuleNames(Stored()), (std::vector<std::string> { "R0", "R1", "R2", "Copy of R2", "R3", "Default" }));
    EXPECT_EQ(Stored().m_Rules[3].m_TargetsText, "host2.example");

    // ruleUp(1) gives R1, R0, R2, Copy of R2. ruleDown(2) then swaps indices 2 and 3, putting the
    // copy above R2.
    ASSERT_TRUE(editor->ruleUp(1));
    ASSERT_TRUE(editor->ruleDown(2));
    EXPECT_EQ(RuleNames(Stored()), (std::vector<std::string> { "R1", "R0", "Copy of R2", "R2", "R3", "Default" }));

    // Deleting index 0 removes R1. Index 0 is then R0, which is renamed "Zero", and index 1, the
    // copy, is disabled.
    ASSERT_TRUE(editor->deleteRule(0));
    editor->setRuleName(0, std::string("Zero"));
    editor->setRuleAllow(1, false);
    EXPECT_EQ(RuleNames(Stored()), (std::vector<std::string> { "Zero", "Copy of R2", "R2", "R3", "Default" }));
    EXPECT_FALSE(Stored().m_Rules[1].m_Enabled);
    EXPECT_EQ(editor->ruleAllow(1), 0);
    // A nullopt name is ignored, and the rule keeps "Zero".
    ExpectRefused([&] { editor->setRuleName(0, std::nullopt); }, {});
    EXPECT_EQ(editor->ruleName(0), "Zero");
    EXPECT_EQ(editor->ruleHosts(2), "host2.example");
    EXPECT_EQ(editor->ruleName(9), std::nullopt);
}

TEST_F(RuleEditorTest, TheRuleDialogsChecks)
{
    struct Case {
        const char* name;
        const char* ruleName;
        const char* apps;
        const char* hosts;
        const char* ports;
        std::optional<int> target;
        std::string text;
    };
    // The expected text is taken from ParsePortList itself, and the editor prefixes "Error in port
    // list:\n". A change to the parser's wording therefore doesn't break this case.
    std::string portMessage;
    CRule scratch;
    ASSERT_FALSE(ParsePortList(scratch, "70000", portMessage));
    // Apart from the action cases, the target is 5 (Direct), a valid action, so each case fails
    // only on the field it names. Both nullopt and -1 count as no action.
    const Case cases[] = {
        { "no name", "", "", "", "", 5, "Please specify the Name of the rule." },
        { "comma in applications", "r", "curl, wget", "", "", 5,
            "Application list contains incorrect character(s).\n" },
        { "underscore in hosts", "r", "", "my_host", "", 5, "Target host list contains incorrect character(s).\n" },
        { "non-ASCII host", "r", "", "caf\xC3\xA9.example", "", 5,
            "Target host list contains incorrect character(s).\n" },
        { "newline in ports", "r", "", "", "80\n443", 5, "Port list contains incorrect character(s).\n" },
        { "no action", "r", "", "", "", std::nullopt, "Please specify the Action for the rule." },
        { "action -1", "r", "", "", "", -1, "Please specify the Action for the rule." },
        { "port out of range", "r", "", "", "70000", 5, "Error in port list:\n" + portMessage },
    };
    Install(RuleProfile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        editor->createRule();
        editor->setCurRuleName(std::string(c.ruleName));
        editor->setCurRuleApp(std::string(c.apps));
        editor->setCurRuleHosts(std::string(c.hosts));
        editor->setCurRulePorts(std::string(c.ports));
        editor->setCurRuleTarget(c.target);
        // The dialog's boxes use caption "Proxying Rule" and flag 129, unlike the table's
        // "Proxying Rules".
        ExpectRefused([&] { EXPECT_FALSE(editor->validateRule()); }, { { c.text, "Proxying Rule", 129 } });
    }
    // Wildcard hosts, address ranges and port ranges, separated by "; ", pass validation with
    // Block chosen and no box shown.
    editor->createRule();
    editor->setCurRuleHosts(std::string("*.example; 10.0.0.0-10.0.0.9"));
    editor->setCurRulePorts(std::string("80; 8000-8100"));
    editor->setCurRuleTarget(6);
    ExpectRefused([&] { EXPECT_TRUE(editor->validateRule()); }, {});
}

TEST_F(RuleEditorTest, RefusedCharactersAreMarkedInCodePoints)
{
    Install(RuleProfile());
    editor->createRule();
    // Before any attributed setter is called, the attributed getter has nothing to return.
    EXPECT_EQ(editor->curRuleHostsAttr(), std::nullopt);
    editor->setCurRuleHostsAttr(std::string("caf\xC3\xA9_x"));
    const auto hosts = editor->curRuleHostsAttr();
    ASSERT_TRUE(hosts);
    EXPECT_EQ(hosts->text, "caf\xC3\xA9_x");
    // Positions count code points, not bytes: c0 a1 f2 é3 _4. So the two-byte é is refused as
    // position 3, and the underscore as 4.
    EXPECT_EQ(hosts->refused, (std::vector<std::size_t> { 3, 4 })) << "\"é\" is one marked character";
    // The plain getter returns the same text, refused characters included.
    EXPECT_EQ(editor->curRuleHosts(), "caf\xC3\xA9_x");

    editor->setCurRulePortsAttr(std::string("80\n"));
    // Code points 8, 0 and newline: the newline is marked at 2.
    EXPECT_EQ(editor->curRulePortsAttr()->refused, std::vector<std::size_t> { 2 });
    editor->setCurRuleAppAttr(std::string("K\xC3\xB6nig|x"));
    // K0 ö1 n2 i3 g4 |5, so only "|" is marked, and ö passes in the applications field.
    EXPECT_EQ(editor->curRuleAppAttr()->refused, std::vector<std::size_t> { 5 }) << "applications allow non-ASCII";
    // A host with a port suffix is accepted in a hosts list.
    EXPECT_TRUE(NSProfile::validateListText("a.example:8080", ListField::Hosts).refused.empty());
}

TEST_F(RuleEditorTest, EditAndSave)
{
    CProfileData profile = RuleProfile();
    std::string message;
    ASSERT_TRUE(ParsePortList(profile.m_Rules[1], "443", message));
    profile.m_Rules[1].m_Action = kActionProxy;
    profile.m_Rules[1].m_ProxyId = 101;
    Install(profile);

    // R1 (port 443, proxy 101) loads into the dialog with target 3, which is proxy b.
    ASSERT_TRUE(editor->editRule(1));
    EXPECT_EQ(editor->curRuleName(), "R1");
    EXPECT_EQ(editor->curRuleHosts(), "host1.example");
    EXPECT_EQ(editor->curRulePorts(), "443");
    EXPECT_EQ(editor->curRuleTarget(), 3);
    EXPECT_EQ(editor->curRuleEnabled(), true);

    editor->setCurRulePorts(std::string("443; 8443"));
    // Target 0 is chain First. The save stores a chain action with 200 in m_ProxyId, and the rule
    // count stays at 5.
    editor->setCurRuleTarget(0);
    ASSERT_EQ(editor->saveRule(), std::nullopt);
    CRule saved = Stored().m_Rules[1];
    EXPECT_EQ(saved.m_PortsText, "443; 8443");
    EXPECT_EQ(saved.m_Action, kActionChain);
    EXPECT_EQ(saved.m_ProxyId, 200);
    EXPECT_EQ(RuleNames(Stored()).size(), 5u);

    // A new rule goes just before the Default rule, whichever row was selected.
    editor->editRule(0);
    editor->createRule();
    editor->setCurRuleName(std::string("Fresh"));
    // Target 5 is Direct, and a rule created this way is stored enabled.
    editor->setCurRuleTarget(5);
    ASSERT_EQ(editor->saveRule(), std::nullopt);
    EXPECT_EQ(RuleNames(Stored()), (std::vector<std::string> { "R0", "R1", "R2", "R3", "Fresh", "Default" }));
    EXPECT_TRUE(Stored().m_Rules[4].m_Enabled);

    // A parser's refusal is shown without caption and returned.
    editor->createRule();
    editor->setCurRuleTarget(5);
    // Port 0 is refused by ParsePortList. saveRule returns the parser's message alone, while the
    // box shows it with the editor's prefix.
    editor->setCurRulePorts(std::string("0"));
    std::string portMessage;
    CRule scratch;
    ASSERT_FALSE(ParsePortList(scratch, "0", portMessage));
    ExpectRefused(
        [&] { EXPECT_EQ(editor->saveRule(), portMessage); }, { { "Error in port list:\n" + portMessage, "", 0 } });
}

TEST_F(RuleEditorTest, ASaveFindsTheEditedRuleWhereOtherWritersMovedItAndNeverOverwritesAnother)
{
    struct Case {
        const char* name;
        std::function<void(CProfileData&)> writer; // what another writer does while the dialog is open
        std::vector<std::string> saved; // the rules after the save; empty: refused as an internal error
    };
    // The dialog edits R3 at index 3. Rules removed above shift it down, even when the old index
    // now names the Default rule or lies past the end. When the rule is gone, or only its
    // m_Enabled differs, no rule matches and the save is refused.
    const Case cases[] = {
        { "nothing", [](CProfileData&) {}, { "R0", "R1", "R2", "Edited", "Default" } },
        { "a rule inserted at the top", [](CProfileData& p) { p.m_Rules.insert(p.m_Rules.begin(), MakeRule("Loop")); },
            { "Loop", "R0", "R1", "R2", "Edited", "Default" } },
        { "a rule removed above: the old index names the Default rule",
            [](CProfileData& p) { p.m_Rules.erase(p.m_Rules.begin()); }, { "R1", "R2", "Edited", "Default" } },
        { "three removed above: the old index is past the end",
            [](CProfileData& p) { p.m_Rules.erase(p.m_Rules.begin(), p.m_Rules.begin() + 3); },
            { "Edited", "Default" } },
        { "the edited rule removed", [](CProfileData& p) { p.m_Rules.erase(p.m_Rules.begin() + 3); }, {} },
        { "the edited rule changed", [](CProfileData& p) { p.m_Rules[3].m_Enabled = false; }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install(RuleProfile());
        ASSERT_TRUE(editor->editRule(3));
        editor->setCurRuleName(std::string("Edited"));
        // A fresh profile is installed in place of the one the dialog was opened on, while the
        // dialog keeps its own state.
        CProfileData changed = RuleProfile();
        c.writer(changed);
        Install(changed);
        ExpectSave(c.saved);
    }
}

TEST_F(RuleEditorTest, ASaveLandsOnTheOpenedRuleAndNotOnAnIdenticalOne)
{
    // "R0" and two rules with the same contents, read as a profile file would give them; the dialog opens the
    // second twin (index 2) and another writer changes the profile in force before OK.
    struct Case {
        const char* name;
        std::function<void(CProfileData&)> writer;
        std::vector<std::string> saved; // the rules after the save; empty: refused as an internal error
    };
    // The twins have equal contents, so matching contents alone can't tell them apart. Inserting
    // at the top puts the first twin at the old index 2, and swapping moves the opened twin to 1;
    // in both cases the save follows the opened twin.
    const Case cases[] = {
        { "nothing", [](CProfileData&) {}, { "R0", "Twin", "Edited", "Default" } },
        { "a rule inserted at the top: the old index names the first twin",
            [](CProfileData& p) { p.m_Rules.insert(p.m_Rules.begin(), MakeRule("Loop")); },
            { "Loop", "R0", "Twin", "Edited", "Default" } },
        { "the rule above removed", [](CProfileData& p) { p.m_Rules.erase(p.m_Rules.begin()); },
            { "Twin", "Edited", "Default" } },
        { "the twins swapped", [](CProfileData& p) { std::swap(p.m_Rules[1], p.m_Rules[2]); },
            { "R0", "Edited", "Twin", "Default" } },
        { "the edited twin removed", [](CProfileData& p) { p.m_Rules.erase(p.m_Rules.begin() + 2); }, {} },
    };
    const auto twins = [] {
        CProfileData profile;
        for (const char* name : { "R0", "Twin", "Twin" }) {
            CRule rule(name);
            std::string message;
            EXPECT_TRUE(ParseHostList(rule, std::string(name) + ".example", message));
            profile.m_Rules.push_back(rule);
        }
        profile.AddDefaultRule();
        return profile;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install(twins());
        ASSERT_TRUE(editor->editRule(2));
        editor->setCurRuleName(std::string("Edited"));
        // The writer edits the profile in force through ChangeProfile instead of installing a new
        // one. The swapped twins are the same rule objects moved.
        app.ChangeProfile(
            [&](CProfileData& inForce) {
                c.writer(inForce);
                return true;
            },
            true);
        ExpectSave(c.saved);
    }

    // The identity stays in memory: the saved file is byte for byte what the same rules, made anew, write.
    Install(twins());
    ASSERT_TRUE(editor->editRule(2));
    editor->setCurRuleName(std::string("Edited"));
    ASSERT_EQ(editor->saveRule(), std::nullopt);
    // The file written after the save is compared with the file of an equal profile built anew.
    // The in-memory identity must therefore leave no trace in the saved bytes.
    const std::string saved = FileBytes();
    CProfileData same = twins();
    same.m_Rules[2].m_Name = "Edited";
    Install(same);
    EXPECT_EQ(FileBytes(), saved);
}

TEST_F(RuleEditorTest, TheDialogsActionFollowsItsProxyOrChainWhenAnotherWriterChangesTheLists)
{
    // The dialog of "R1" has "Proxy HTTPS b.example:3128" (101, action 3) or "Direct" (action 5) chosen when
    // another writer stores changed lists.
    struct Case {
        const char* what;
        int chosen;
        std::function<void(CProfileData&)> writer;
        int shown; // the action the dialog shows afterwards; -1: none
        int action; // what is saved; -1: refused as no action chosen
        int64_t id;
    };
    // Starting table: 0 First, 1 Second, 2 a, 3 b, 4 c, 5 Direct, 6 Block. A chain added first
    // moves b to 4. Removing a and First moves b to 1. An added proxy moves Direct to 6. Removing
    // b leaves nothing chosen.
    const std::vector<Case> cases = {
        { "a chain added above", 3, [](CProfileData& p) { p.m_Chains.insert(p.m_Chains.begin(), CChain("New", 300)); },
            4, kActionProxy, 101 },
        { "a proxy removed above", 3,
            [](CProfileData& p) {
                p.m_Proxies.erase(p.m_Proxies.begin());
                p.m_Chains.erase(p.m_Chains.begin());
            },
            1, kActionProxy, 101 },
        { "Direct with a proxy added", 5,
            [](CProfileData& p) { p.m_Proxies.push_back(MakeProxy("d.example", 1, kProxySocks5, 103)); }, 6,
            kActionDirect, -1 },
        { "the chosen proxy removed", 3,
            [](CProfileData& p) {
                p.m_Proxies.erase(p.m_Proxies.begin() + 1);
                p.m_Chains.erase(p.m_Chains.begin() + 1);
            },
            -1, -1, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Install(RuleProfile());
        ASSERT_TRUE(editor->editRule(1));
        editor->setCurRuleTarget(c.chosen);
        CProfileData changed = RuleProfile();
        c.writer(changed);
        Install(changed);
        // value_or(-1) folds the no-selection case into -1 for the comparison.
        EXPECT_EQ(editor->curRuleTarget().value_or(-1), c.shown);
        if (c.action == -1) {
            const ExpectedBox refusal { "Please specify the Action for the rule.", "Proxying Rule", 129 };
            ExpectRefused([&] { EXPECT_FALSE(editor->validateRule()); }, { refusal });
            // A save with no action returns the same text that validation shows in its box.
            ExpectRefused([&] { EXPECT_EQ(editor->saveRule(), refusal.message); }, { refusal });
            continue;
        }
        ASSERT_TRUE(editor->validateRule());
        ASSERT_EQ(editor->saveRule(), std::nullopt);
        const CRule saved = Stored().m_Rules[1];
        EXPECT_EQ(saved.m_Action, c.action);
        if (c.id != -1) {
            EXPECT_EQ(saved.m_ProxyId, c.id);
        }
    }
}

TEST_F(RuleEditorTest, ARuleAddedAboveKeepsTheDialogOnItsRule)
{
    Install(RuleProfile());
    ASSERT_TRUE(editor->editRule(2));
    // A rule added below the open one (3 > 2) leaves its index unchanged. One added at 0 shifts it
    // to 3, where R2 then sits.
    editor->ruleAdded(3);
    EXPECT_EQ(editor->curRuleNum(), 2);
    editor->ruleAdded(0);
    EXPECT_EQ(editor->curRuleNum(), 3);
    editor->setCurRuleName(std::string("Edited"));

    CProfileData more = RuleProfile();
    more.m_Rules.insert(more.m_Rules.begin(), MakeRule("Loop"));
    // The installed profile has "Loop" inserted at the top, matching the ruleAdded(0) notice, so
    // the save lands on R2 at index 3.
    Install(more);
    ASSERT_EQ(editor->saveRule(), std::nullopt);
    EXPECT_EQ(RuleNames(Stored()), (std::vector<std::string> { "Loop", "R0", "R1", "Edited", "R3", "Default" }));

    editor->createRule();
    // A new rule's dialog has no index (-1), and notices of added rules leave it so.
    editor->ruleAdded(0);
    EXPECT_EQ(editor->curRuleNum(), -1);
}

class AddApplicationTest : public EditorTest {
protected:
    std::filesystem::path DesktopFile(const std::string& body)
    {
        // Files are numbered from 1 within each test object, so the first one is "entry1.desktop",
        // as the refusal text later expects.
        const auto path = home / ("entry" + std::to_string(++m_files) + ".desktop");
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the path is returned.
        std::ofstream(path) << body;
        return path;
    }

private:
    int m_files = 0;
};

TEST_F(AddApplicationTest, ProgramsAndDesktopEntries)
{
    struct Case {
        const char* name;
        std::string desktop; // empty: the path itself is the program
        const char* program;
        const char* entry;
    };
    // An executable yields its quoted file name, plus the name without its extension when it has
    // one. For a desktop entry, only the [Desktop Entry] group's Exec is used: env and variable
    // assignments are skipped, quotes hold paths with spaces, and arguments such as %U are
    // dropped.
    const Case cases[] = {
        { "executable", "", "/usr/bin/curl", "\"curl\"" },
        { "executable with an extension", "", "/opt/tools/sync.sh", "\"sync.sh\"; \"sync\"" },
        { "env and an assignment", "[Desktop Entry]\nName=Tool\nExec=env A=1 /opt/x/bin/tool %U\n", "", "\"tool\"" },
        { "quoted path", "[Desktop Entry]\nExec=\"/opt/My Apps/viewer\" --open %f\n", "", "\"viewer\"" },
        { "plain name", "[Desktop Entry]\nType=Application\nExec=firefox-esr %u\n", "", "\"firefox-esr\"" },
        { "other groups ignored", "[Desktop Action new]\nExec=wrong\n[Desktop Entry]\nExec=right\n", "", "\"right\"" },
    };
    Install(RuleProfile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rule for each case, so each expected list holds only the one added entry.
        editor->createRule();
        const std::filesystem::path path
            = c.desktop.empty() ? std::filesystem::path(c.program) : DesktopFile(c.desktop);
        ASSERT_TRUE(editor->addAppToRule(path));
        EXPECT_EQ(editor->curRuleApp(), c.entry);
    }
}

TEST_F(AddApplicationTest, EntriesJoinTheListText)
{
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // Empty or absent text becomes just the entry. Text ending in ";" or a newline is appended to
    // directly. Any other text gets "; " inserted first.
    const Case cases[] = {
        { std::nullopt, "\"curl\"" },
        { "", "\"curl\"" },
        { "wget;", "wget;\"curl\"" },
        { "wget\n", "wget\n\"curl\"" },
        { "wget", "wget; \"curl\"" },
    };
    Install(RuleProfile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        editor->setCurRuleApp(c.before);
        ASSERT_TRUE(editor->addAppToRule(std::filesystem::path("/usr/bin/curl")));
        EXPECT_EQ(editor->curRuleApp(), c.after);
    }
    editor->setCurRuleApp(std::string("wget"));
    // A nullopt path returns false, and a desktop entry without Exec is refused with a box naming
    // the file. Neither changes the list text.
    EXPECT_FALSE(editor->addAppToRule(std::nullopt));
    ExpectRefused([&] { EXPECT_FALSE(editor->addAppToRule(DesktopFile("[Desktop Entry]\nName=Nothing\n"))); },
        { { "\"entry1.desktop\" does not name a program to run.", "Proxying Rule", 0 } });
    EXPECT_EQ(editor->curRuleApp(), "wget");
}

TEST_F(RuleEditorTest, CompanionProgramsOfKnownApplications)
{
    Install(RuleProfile());
    // With no ID, or an ID the editor doesn't list, the program name comes back alone and no
    // question is asked. With no ID it is quoted.
    EXPECT_EQ(editor->getFulListNamesForAppName("Tool", std::nullopt, "my tool"), "\"my tool\"");
    EXPECT_EQ(editor->getFulListNamesForAppName("Tool", std::string("org.example.tool"), "tool"), "tool");
    EXPECT_TRUE(Shown().empty());

    const std::string question = "Application Firefox (ID=Org.Mozilla.Firefox) may use additional programs/modules to "
                                 "work over the network.\n\nDo you want them to be added to the rule? (recommended)";
    // The queued answers reply to the two questions in order. Yes adds Firefox's companion
    // programs; no returns only "firefox".
    answers = { true, false };
    EXPECT_EQ(editor->getFulListNamesForAppName("Firefox", std::string("Org.Mozilla.Firefox"), "firefox"),
        "firefox; firefox-bin; plugin-container; XUL");
    EXPECT_EQ(editor->getFulListNamesForAppName("Firefox", std::string("Org.Mozilla.Firefox"), "firefox"), "firefox");
    const auto shown = Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, question);
    EXPECT_EQ(shown[0].caption, "Proxying Rule");
    // Both questions use caption "Proxying Rule" and flag 8.
    EXPECT_EQ(shown[0].flags, 8);
}

TEST_F(RuleEditorTest, TheDefaultRulesOfANewProfile)
{
    Install(CProfileData());
    // Starting from an empty profile, initDefaultRule stores exactly two rules, "Localhost" first
    // and "Default" last, and sets basic encryption.
    editor->initDefaultRule();
    const CProfileData stored = Stored();
    ASSERT_EQ(stored.m_Rules.size(), 2u);
    EXPECT_EQ(stored.m_Rules.front().m_Name, "Localhost");
    EXPECT_EQ(stored.m_Rules.back().m_Name, "Default");
    EXPECT_EQ(stored.m_EncryptionMode, kEncryptionBasic);
}

} // namespace
} // namespace corvantis::test
