/*
 * Exercises the editor's proxy dialog and proxy list over the EditorTest fixture: creating and
 * editing a proxy through the curProxy setters and curProxySave, the checks that refuse a save and
 * keep the dialog open, and the question about giving the first proxy to the Default rule. It also
 * deletes proxies through the removal seam. Scripted entries in `answers` decide the Yes/No boxes
 * in the order they appear. endedWith records the code the dialog closed with, so an empty list
 * means the dialog stayed open. Several tests call Install between opening the dialog and saving,
 * to act as another writer, and check that the save finds its proxy by id and applies a removal to
 * the profile then in force.
 */
#include "tests/ui/EditorFixture.h"

#include "core/profile/ProfileCheck.h"

namespace corvantis::test {
namespace {

// The question asked when the first proxy is saved into a profile, compared against the box's
// informative text.
constexpr const char* kDefaultQuestion = "Do you want Corvantis to use this proxy by default?\nYou can change this "
                                         "later at menu:\n\tProfile->Proxying Rules";

// Three SOCKS5 proxies (ids 100-102), one rule using proxy 101, and the Default rule.
CProfileData ThreeProxies()
{
    CProfileData profile;
    profile.m_Proxies = { MakeProxy("one.example", 1080, kProxySocks5, 100),
        MakeProxy("two.example", 1081, kProxySocks5, 101), MakeProxy("three.example", 1082, kProxySocks5, 102) };
    // The Mail rule sits ahead of Default and is the only rule using proxy 101, which the deletion
    // tests rely on.
    profile.m_Rules.push_back(MakeRule("Mail", kActionProxy, 101));
    profile.AddDefaultRule();
    return profile;
}

CProfileData OnlyDefaultRule()
{
    // No proxies, so the next proxy saved is the first one and brings up the default-rule
    // question.
    CProfileData profile;
    profile.AddDefaultRule();
    return profile;
}

class ProxyEditorTest : public EditorTest {
protected:
    // Fills the dialog for a new proxy.
    void NewProxy(const std::string& address, const std::string& port, int type)
    {
        // The setters run after createProxy, which opens the dialog for a new proxy, so the fields
        // describe that proxy.
        editor->createProxy();
        editor->setCurProxyAddr(address);
        editor->setCurProxyPort(port);
        editor->setCurProxyType(type);
    }
};

TEST_F(ProxyEditorTest, NewProxyIsStoredTrimmedAndTheFirstOneAsksAboutTheDefaultRule)
{
    Install(OnlyDefaultRule());
    NewProxy("  10.0.0.5  ", "1080", kProxySocks5);
    // Answers are used in the order the boxes appear; this single No answers the default-rule
    // question.
    answers = { false };

    ASSERT_TRUE(editor->curProxySave());

    EXPECT_EQ(editor->curProxyAddr(), "10.0.0.5");
    // endedWith holding 1 shows the dialog closed with code 1, and curProxyNum of -1 shows that no
    // proxy is being edited afterwards.
    EXPECT_EQ(endedWith, std::vector<int> { 1 });
    EXPECT_EQ(editor->curProxyNum(), -1);
    const CProfileData stored = Stored();
    ASSERT_EQ(stored.m_Proxies.size(), 1u);
    EXPECT_EQ(stored.m_Proxies[0].GetHostName(), "10.0.0.5");
    EXPECT_EQ(stored.m_Proxies[0].m_Port, 1080);
    // New proxies get ids allocated by the application, from kFirstAllocatedId upward.
    EXPECT_GE(stored.m_Proxies[0].m_Id, CCorvantisApp::kFirstAllocatedId);
    EXPECT_EQ(stored.m_Rules.back().m_Action, kActionDirect) << "answered No: the Default rule stays as it was";
    const auto shown = Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, kDefaultQuestion);
    EXPECT_EQ(shown[0].caption, "Proxy Servers");
    EXPECT_EQ(shown[0].flags, 72);
}

TEST_F(ProxyEditorTest, YesMakesTheDefaultRuleUseTheFirstProxyAndASecondProxyAsksNothing)
{
    Install(OnlyDefaultRule());
    NewProxy("proxy.example", "3128", kProxyHttps);
    // Yes makes the Default rule, the last in the list, use the new proxy's id and adds a second
    // box that reports the change.
    answers = { true };
    ASSERT_TRUE(editor->curProxySave());

    const CProfileData stored = Stored();
    ASSERT_EQ(stored.m_Proxies.size(), 1u);
    EXPECT_EQ(stored.m_Rules.back().m_Action, kActionProxy);
    EXPECT_EQ(stored.m_Rules.back().m_ProxyId, stored.m_Proxies[0].m_Id);
    auto shown = Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].message, "Proxy proxy.example:3128 has been set as the Action for the Default Proxying Rule");
    EXPECT_EQ(shown[1].caption, "Proxy Servers");
    EXPECT_EQ(shown[1].flags, 5);

    // With one proxy already present, the second save asks nothing, and the two proxies get
    // different ids.
    ForgetBoxes();
    NewProxy("second.example", "1080", kProxySocks5);
    ASSERT_TRUE(editor->curProxySave());
    EXPECT_TRUE(Shown().empty());
    EXPECT_EQ(Stored().m_Proxies.size(), 2u);
    EXPECT_NE(Stored().m_Proxies[1].m_Id, Stored().m_Proxies[0].m_Id);
}

TEST_F(ProxyEditorTest, TheDefaultRuleCannotTakeTheProxyWhenTheProfileHasNoRules)
{
    // An empty profile has no Default rule to change, so after Yes the editor reports an error
    // instead, while the save itself still succeeds.
    Install(CProfileData());
    NewProxy("proxy.example", "1080", kProxySocks5);
    answers = { true };
    ASSERT_TRUE(editor->curProxySave());
    const auto shown = Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].message,
        "Unexpected error. Default Proxying Rule was not changed. You should open menu Profile->Proxying_Rules and "
        "change it manually.");
    EXPECT_EQ(shown[1].caption, "Proxy Servers Error");
    EXPECT_EQ(shown[1].flags, 3);
}

TEST_F(ProxyEditorTest, TheDialogsChecksRefuseAndKeepTheDialogOpen)
{
    struct Case {
        const char* name;
        const char* address;
        const char* port;
        int type;
        ExpectedBox box;
    };
    const Case cases[] = {
        { "empty address", "   ", "1080", kProxySocks5, { "Please specify the proxy server Address.", "", 0 } },
        { "space inside", "proxy example", "1080", kProxySocks5,
            { "Proxy server address cannot contain a space.", "Proxy Server", 0 } },
        { "empty port", "proxy.example", "", kProxySocks5, { "Invalid Port number.", "", 0 } },
        { "port 0", "proxy.example", "0", kProxySocks5, { "Invalid Port number.", "", 0 } },
        // 65537 fits no port; in 16 bits it would pass as port 1.
        { "port past 16 bits", "proxy.example", "65537", kProxySocks5, { "Invalid Port number.", "", 0 } },
        { "negative port", "proxy.example", "-1", kProxySocks5, { "Invalid Port number.", "", 0 } },
        { "port past 64 bits", "proxy.example", "99999999999999999999999", kProxySocks5,
            { "Invalid Port number.", "", 0 } },
        { "no protocol", "proxy.example", "1080", -1, { "Please specify the proxy server Protocol.", "", 0 } },
    };
    // Installed once, outside the loop: each refused case must leave the file byte for byte the
    // same, so every case starts from the same profile.
    Install(ThreeProxies());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh createProxy for each case, so no field set by the previous case carries over.
        NewProxy(c.address, c.port, c.type);
        ExpectRefused([&] { EXPECT_FALSE(editor->curProxySave()); }, { c.box });
        // No case may close the dialog.
        EXPECT_TRUE(endedWith.empty());
    }
}

TEST_F(ProxyEditorTest, NegotiateWithAnAddressAsksAndSavesWithoutCredentials)
{
    const std::string ipQuestion
        = "Negotiation authentication may not work as expected when proxy server is specified "
          "as IP address. It is recommended to specify the hostname.\nContinue with IP address?";
    Install(ThreeProxies());
    // Fills an HTTPS proxy with authentication, a user name, a password and Negotiation on, so
    // each save starts from the same dialog.
    auto fill = [&](const std::string& address) {
        NewProxy(address, "8443", kProxyHttps);
        editor->setCurProxyAuth(true);
        editor->setCurProxyUser(std::string("alice"));
        editor->setCurProxyPass(std::string("secret"));
        editor->setCurProxySwitch(NSProfile::ProxySwitch::Negotiation, true);
    };

    // An IP address together with Negotiation asks first; No refuses the save and leaves the file
    // as it was.
    fill("192.0.2.7");
    answers = { false };
    ExpectRefused([&] { EXPECT_FALSE(editor->curProxySave()); }, { { ipQuestion, "", 72 } });

    // The dialog is filled again before the Yes round, so the result does not depend on what the
    // refused save left in the fields.
    fill("192.0.2.7");
    answers = { true };
    ASSERT_TRUE(editor->curProxySave());
    CProxy saved = Stored().m_Proxies.back();
    EXPECT_EQ(saved.GetHostName(), "192.0.2.7");
    EXPECT_TRUE(saved.m_AuthEnabled);
    // Negotiation keeps authentication on but saves no user name or password. The test expects its
    // switch to show as bit 0x10 of the options.
    EXPECT_EQ(saved.m_UserName, "");
    EXPECT_EQ(saved.m_Password, "");
    EXPECT_EQ(saved.m_Options & 0x10u, 0x10u);

    ForgetBoxes();
    // A host name skips the IP question, yet the save still drops the credentials.
    fill("proxy.corp.example");
    ASSERT_TRUE(editor->curProxySave());
    EXPECT_TRUE(Shown().empty()) << "a host name asks nothing";
    saved = Stored().m_Proxies.back();
    EXPECT_EQ(saved.m_UserName, "");
    EXPECT_EQ(saved.m_Password, "");
}

TEST_F(ProxyEditorTest, AuthenticationWithoutCredentialsAsks)
{
    const std::string question = "You have checked \"Use authentication\" option, but you have not specified username "
                                 "and password.\nIs this intended?";
    Install(ThreeProxies());
    NewProxy("proxy.example", "1080", kProxySocks5);
    // Authentication on with a user name but no password counts as missing credentials, and the
    // save asks about it.
    editor->setCurProxyAuth(true);
    editor->setCurProxyUser(std::string("alice"));
    answers = { false };
    ExpectRefused([&] { EXPECT_FALSE(editor->curProxySave()); }, { { question, "", 72 } });

    // The same dialog fields are saved again; this time Yes adds a fourth proxy to the three.
    answers = { true };
    ASSERT_TRUE(editor->curProxySave());
    EXPECT_EQ(Stored().m_Proxies.size(), 4u);
}

TEST_F(ProxyEditorTest, EditingFillsTheFieldsAndSavingReplacesTheProxy)
{
    CProfileData profile = ThreeProxies();
    CProxy& second = profile.m_Proxies[1];
    second.m_Type = kProxyHttps;
    second.m_AuthEnabled = true;
    second.m_UserName = "bob";
    second.m_Password = "pw";
    // Three option bits are set, and the editor is expected to show exactly three of its switches
    // on: Ntlm, current-user login and use-hostname, with AsIE off.
    second.m_Options = 0x01 | 0x08 | 0x100;
    Install(profile);
    // The advanced box starts visible, so filling the dialog must fold it.
    advancedVisible = true;

    // editProxy takes an index into the list; the id and the fields come from the proxy at index
    // 1.
    editor->editProxy(1);
    EXPECT_EQ(editor->curProxyNum(), 1);
    EXPECT_EQ(editor->curProxyId(), 101);
    EXPECT_EQ(editor->curProxyAddr(), "two.example");
    EXPECT_EQ(editor->curProxyPort(), "1081");
    EXPECT_EQ(editor->curProxyType(), kProxyHttps);
    EXPECT_EQ(editor->curProxyUser(), "bob");
    EXPECT_TRUE(editor->curProxyIsHttps());
    EXPECT_FALSE(editor->curProxyShowHttp());
    using S = NSProfile::ProxySwitch;
    EXPECT_EQ(editor->curProxySwitch(S::Ntlm), true);
    EXPECT_EQ(editor->curProxySwitch(S::CurUserLogin), true);
    EXPECT_EQ(editor->curProxySwitch(S::UseHostname), true);
    EXPECT_EQ(editor->curProxySwitch(S::AsIE), false);
    EXPECT_EQ(folds, 1) << "a visible advanced box is folded when the dialog is filled";
    // The first call unfolds the folded box; the second finds it visible and does nothing, which
    // leaves unfolds at 1.
    editor->curProxyAdvanced();
    editor->curProxyAdvanced();
    EXPECT_EQ(unfolds, 1) << "only a folded box unfolds";

    editor->setCurProxyPort(std::string("9090"));
    editor->setCurProxySwitch(S::AsIE, true);
    // Turning AsIE on adds 0x02 to the existing bits. The id stays 101 and the list keeps three
    // entries, so the save replaced the proxy in place.
    ASSERT_TRUE(editor->curProxySave());
    const CProfileData stored = Stored();
    ASSERT_EQ(stored.m_Proxies.size(), 3u);
    EXPECT_EQ(stored.m_Proxies[1].m_Id, 101);
    EXPECT_EQ(stored.m_Proxies[1].m_Port, 9090);
    EXPECT_EQ(Active().m_Proxies[1].m_Options, 0x01u | 0x02u | 0x08u | 0x100u);
    EXPECT_TRUE(Shown().empty());
}

TEST_F(ProxyEditorTest, TheTypeDecidesTheFlagsNegotiateAndWhetherHttpIsOffered)
{
    CProfileData profile = ThreeProxies();
    Install(profile);
    editor->createProxy();
    // Negotiation on, then SOCKS4: curProxyUpdate applies the type, which clears Negotiation and
    // takes the HTTP choice off offer.
    editor->setCurProxySwitch(NSProfile::ProxySwitch::Negotiation, true);
    editor->setCurProxyType(kProxySocks4);
    editor->curProxyUpdate();
    EXPECT_TRUE(editor->curProxyIsSocks4());
    EXPECT_EQ(editor->curProxySwitch(NSProfile::ProxySwitch::Negotiation), false);
    EXPECT_FALSE(editor->curProxyShowHttp());

    editor->setCurProxyType(kProxyHttp);
    editor->curProxyUpdate();
    EXPECT_TRUE(editor->curProxyShowHttp()) << "an HTTP proxy keeps its type on offer";

    // Install changes the profile under the open dialog. With HTTP proxy support on, even a SOCKS5
    // proxy gets the HTTP choice on offer.
    profile.m_HttpProxiesSupport = true;
    Install(profile);
    editor->setCurProxyType(kProxySocks5);
    editor->curProxyUpdate();
    EXPECT_TRUE(editor->curProxyShowHttp());
    EXPECT_EQ(editor->curProxyPort(), std::nullopt) << "a new proxy's port field is empty";
}

TEST_F(ProxyEditorTest, AnEditOfAProxyThatAnotherWriterRemovedIsNotReportedAsSaved)
{
    Install(ThreeProxies());
    // The dialog opens three.example, id 102.
    editor->editProxy(2);
    editor->setCurProxyPort(std::string("4000"));

    // The other writer keeps only proxy 100 and drops the Mail rule that used 101, so its profile
    // stays consistent while proxy 102 is gone.
    CProfileData shrunk = ThreeProxies();
    shrunk.m_Proxies.resize(1);
    shrunk.m_Rules.erase(shrunk.m_Rules.begin());
    Install(shrunk);

    // With its proxy gone the save fails with an internal-error box, writes nothing and keeps the
    // dialog's fields.
    ExpectRefused([&] { EXPECT_FALSE(editor->curProxySave()); }, { { "Internal error.", "Could not save proxy", 0 } });
    EXPECT_TRUE(endedWith.empty()) << "the dialog stays open";
    EXPECT_EQ(editor->curProxyPort(), "4000") << "the user's edit is kept";
}

TEST_F(ProxyEditorTest, AnEditLandsOnTheProxyItOpenedWhereverAnotherWriterMovedIt)
{
    // The dialog opens "two.example" (id 101, index 1); another writer stores a changed list before OK.
    struct Case {
        const char* what;
        std::function<void(CProfileData&)> change;
        std::optional<std::size_t> savedAt; // where the edit lands; nothing: refused, nothing written
    };
    // Inserting a proxy at the front moves two.example from index 1 to 2, and removing the first
    // proxy moves it to 0. Removing two.example altogether must refuse the save.
    const std::vector<Case> cases = {
        { "a proxy inserted above",
            [](CProfileData& p) {
                p.m_Proxies.insert(p.m_Proxies.begin(), MakeProxy("zero.example", 1079, kProxySocks5, 99));
            },
            2 },
        { "a proxy removed above", [](CProfileData& p) { p.m_Proxies.erase(p.m_Proxies.begin()); }, 0 },
        { "the edited proxy removed",
            [](CProfileData& p) {
                p.m_Proxies.erase(p.m_Proxies.begin() + 1);
                // The Mail rule that used 101 goes too, so the changed profile has no rule naming
                // a missing proxy.
                p.m_Rules.erase(p.m_Rules.begin());
            },
            std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Install(ThreeProxies());
        // Cleared so each case starts with no closed dialog recorded.
        endedWith.clear();
        editor->editProxy(1);
        editor->setCurProxyPort(std::string("4000"));
        CProfileData changed = ThreeProxies();
        c.change(changed);
        Install(changed);

        if (!c.savedAt) {
            ExpectRefused(
                [&] { EXPECT_FALSE(editor->curProxySave()); }, { { "Internal error.", "Could not save proxy", 0 } });
            EXPECT_EQ(editor->curProxyPort(), "4000") << "the user's edit is kept";
            continue;
        }
        ASSERT_TRUE(editor->curProxySave());
        EXPECT_TRUE(Shown().empty());
        const CProfileData stored = Stored();
        ASSERT_EQ(stored.m_Proxies.size(), changed.m_Proxies.size());
        // Every entry is compared, and only the one at savedAt may carry the new port. This proves
        // the edit neither landed on the index it was opened at nor disturbed any other proxy.
        for (std::size_t i = 0; i < stored.m_Proxies.size(); ++i) {
            CProxy expected = changed.m_Proxies[i];
            if (i == *c.savedAt)
                expected.m_Port = 4000;
            EXPECT_EQ(stored.m_Proxies[i].m_Id, expected.m_Id) << i;
            EXPECT_EQ(stored.m_Proxies[i].GetHostName(), expected.GetHostName()) << i;
            EXPECT_EQ(stored.m_Proxies[i].m_Port, expected.m_Port) << i;
        }
    }
}

TEST_F(ProxyEditorTest, AProxyTheConsistencyCheckRefusesIsNotSaved)
{
    CProfileData profile = ThreeProxies();
    // A chain of proxies 100 and 102. Making proxy 100 HTTP is what the consistency check refuses,
    // as the assertion on the would-be profile confirms.
    CChain chain("Out", 200);
    chain.m_Entries = { { 100, true }, { 102, true } };
    profile.m_Chains.push_back(chain);
    Install(profile);

    editor->editProxy(0);
    editor->setCurProxyType(kProxyHttp);
    CProfileData wouldBe = profile;
    wouldBe.m_Proxies[0].m_Type = kProxyHttp;
    std::string message;
    // The expected message is the check's own text, produced from the profile the save would
    // store.
    ASSERT_FALSE(CheckProfileConsistency(wouldBe, message));
    ExpectRefused([&] { EXPECT_FALSE(editor->curProxySave()); }, { { message, "Could not save proxy", 0 } });
}

TEST_F(ProxyEditorTest, DeletingAProxy)
{
    CProfileData profile = ThreeProxies();
    // The chain name contains quotes, and the refusal repeats them as they are, inside its own
    // quotes.
    CChain chain("Office \"A\"", 200);
    chain.m_Entries = { { 101, true } };
    profile.m_Chains.push_back(chain);
    Install(profile);

    // In a chain: refused with the chain's name, though a rule uses it too.
    ExpectRefused([&] { editor->deleteProxy(1); },
        { { "Proxy server two.example:1081 cannot be removed because it is a member of \"Office \"A\"\" proxy "
            "chain.\nTo remove the proxy, remove it from the chain first.",
            "", 0 } });
    // The chain refusal comes before the removal dialog, so the dialog is never asked.
    EXPECT_TRUE(removalRequests.empty());

    // Used by a rule: the removal dialog decides; its NO changes nothing.
    profile.m_Chains.clear();
    Install(profile);
    removalAnswer = false;
    // A NO from the removal dialog leaves everything as it was, yet the request for id 101 is
    // recorded.
    ExpectRefused([&] { editor->deleteProxy(1); }, {});
    EXPECT_EQ(removalRequests, std::vector<int32_t> { 101 });

    // Its YES stores the copy as the dialog left it.
    removalAnswer = true;
    // The YES edit works on the copy the seam is given: it drops the proxy by id and sets the Mail
    // rule, first in the list, to block.
    removalEdit = [](CProfileData& copy, int32_t id) {
        copy.m_Proxies.erase(copy.m_Proxies.begin() + GetProxyIndexById(copy.m_Proxies, id));
        copy.m_Rules[0].m_Action = kActionBlock;
        copy.m_Rules[0].m_ProxyId = -1;
    };
    editor->deleteProxy(1);
    CProfileData stored = Stored();
    ASSERT_EQ(stored.m_Proxies.size(), 2u);
    EXPECT_EQ(stored.m_Rules[0].m_Action, kActionBlock);

    // Unused: removed at once; out of range: nothing.
    removalRequests.clear();
    // Index 1 is now three.example, which no rule or chain uses, so it goes without asking.
    editor->deleteProxy(1);
    EXPECT_EQ(Stored().m_Proxies.size(), 1u);
    EXPECT_TRUE(removalRequests.empty());
    // With one proxy left, 5 and -1 both lie outside the list.
    ExpectRefused([&] { editor->deleteProxy(5); }, {});
    ExpectRefused([&] { editor->deleteProxy(-1); }, {});
}

// The removal dialog waits for the user while other writers go on: the name resolution switch of the detection,
// an automatic update or a loop-prevention rule store their profiles meanwhile. The user's answer is applied to
// the profile in force, so neither that change nor the removal is lost, and the file holds both.
TEST_F(ProxyEditorTest, ARemovalKeepsWhatAnotherWriterStoredWhileItsDialogWasOpen)
{
    // A chain with id 200 made of proxy 100, a first rule that goes through that chain, and
    // m_ViaProxy on, so that the other writer's change to it can be seen.
    CProfileData profile = ThreeProxies();
    CChain chain("Out", 200);
    chain.m_Entries = { { 100, true } };
    profile.m_Chains.push_back(chain);
    profile.m_Rules.insert(profile.m_Rules.begin(), MakeRule("Via chain", kActionChain, 200));
    profile.m_ViaProxy = true;

    struct Case {
        const char* name;
        std::function<void()> remove;
        int type; // the list the removed item is in
        int32_t id;
        bool removeRules; // the dialog's choice: remove the rules, else give them `newAction`
        int newAction;
        std::vector<std::string> rulesAfter; // the rules in force afterwards, by name
    };
    const Case cases[] = {
        { "a proxy, its rules given a new action", [&] { editor->deleteProxy(1); }, kActionProxy, 101, false,
            kActionBlock, { "looper [auto-created]", "Via chain", "Mail", "Default" } },
        { "a proxy, its rules removed", [&] { editor->deleteProxy(1); }, kActionProxy, 101, true, kActionBlock,
            { "looper [auto-created]", "Via chain", "Default" } },
        { "a chain, its rules given a new action", [&] { editor->delChain(0); }, kActionChain, 200, false,
            kActionDirect, { "looper [auto-created]", "Via chain", "Mail", "Default" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install(profile);
        removalAnswer = true;
        // The seam plays both parts. It first stores another writer's profile, with the switch off
        // and a looper rule at the top, then edits the copy it was given as the dialog would.
        removalEdit = [&](CProfileData& copy, int32_t id) {
            // Another writer, while the dialog is open.
            CProfileData other = Active();
            other.m_ViaProxy = false;
            other.m_Rules.insert(other.m_Rules.begin(), MakeRule("looper [auto-created]", kActionBlock));
            app.SetProfile(other, true);
            // The dialog's own work on its copy.
            if (c.type == kActionProxy)
                copy.m_Proxies.erase(copy.m_Proxies.begin() + GetProxyIndexById(copy.m_Proxies, id));
            else
                copy.m_Chains.erase(copy.m_Chains.begin() + GetChainIndexById(copy.m_Chains, id));
            std::vector<CRule>& rules = copy.m_Rules;
            // Rules that use the removed item are erased when removeRules is set, except the last
            // rule, which is given newAction instead; every other rule is kept. In the second case
            // Mail is erased, and Default, which uses nothing, stays.
            for (std::size_t i = 0; i < rules.size();) {
                if (rules[i].m_Action != c.type || rules[i].m_ProxyId != id) {
                    ++i;
                } else if (c.removeRules && i + 1 < rules.size()) {
                    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    rules[i].m_Action = c.newAction;
                    rules[i].m_ProxyId = -1;
                    ++i;
                }
            }
        };
        c.remove();

        // Both the profile in force and the file must show the merge: the other writer's looper
        // rule, the switch it turned off, and the removal.
        for (const CProfileData& now : { Active(), Stored() }) {
            std::vector<std::string> names;
            for (const CRule& rule : now.m_Rules)
                names.push_back(rule.m_Name);
            EXPECT_EQ(names, c.rulesAfter);
            EXPECT_FALSE(now.m_ViaProxy) << "the other writer's switch stays";
            if (c.type == kActionProxy) {
                EXPECT_LT(GetProxyIndexById(now.m_Proxies, c.id), 0) << "the proxy is gone";
                EXPECT_EQ(now.m_Chains.size(), 1u);
            } else {
                EXPECT_LT(GetChainIndexById(now.m_Chains, c.id), 0) << "the chain is gone";
                EXPECT_EQ(now.m_Proxies.size(), 3u);
            }
            // No rule may still point at the removed item, and in the cases that keep it, the rule
            // that used the item carries the chosen action.
            for (const CRule& rule : now.m_Rules) {
                EXPECT_FALSE(rule.m_Action == c.type && rule.m_ProxyId == c.id) << rule.m_Name;
                const bool usedIt = rule.m_Name == (c.type == kActionProxy ? "Mail" : "Via chain");
                if (usedIt) {
                    EXPECT_EQ(rule.m_Action, c.newAction) << rule.m_Name;
                }
            }
        }
        // A merged removal reports nothing to the user.
        EXPECT_TRUE(Shown().empty());
    }
}

// A rule that came to use the proxy while the dialog was open has no answer yet: the dialog comes again, on the
// profile in force, instead of the removal leaving that rule naming a proxy that is gone.
TEST_F(ProxyEditorTest, ARuleThatCameToUseTheProxyMeanwhileIsAskedAbout)
{
    Install(ThreeProxies());
    removalAnswer = true;
    int asked = 0;
    // On the first call the seam stores a profile whose Default rule uses the proxy. Both calls
    // then make the same edit: remove the proxy, erase the first rule, and turn a Default that
    // proxies into Direct.
    removalEdit = [&](CProfileData& copy, int32_t id) {
        if (++asked == 1) {
            // Another writer points the Default rule at the proxy while the first dialog is open.
            CProfileData other = Active();
            other.m_Rules.back().m_Action = kActionProxy;
            other.m_Rules.back().m_ProxyId = id;
            app.SetProfile(other, true);
        }
        // The user removes the rules that use the proxy; the Default rule, where it uses it, goes Direct.
        copy.m_Proxies.erase(copy.m_Proxies.begin() + GetProxyIndexById(copy.m_Proxies, id));
        copy.m_Rules.erase(copy.m_Rules.begin());
        if (copy.m_Rules.back().m_Action == kActionProxy) {
            copy.m_Rules.back().m_Action = kActionDirect;
            copy.m_Rules.back().m_ProxyId = -1;
        }
    };
    editor->deleteProxy(1);

    // Two requests for 101 show that the dialog came twice, and the file ends with only the
    // Default rule, set to Direct.
    EXPECT_EQ(removalRequests, (std::vector<int32_t> { 101, 101 }));
    const CProfileData stored = Stored();
    EXPECT_LT(GetProxyIndexById(stored.m_Proxies, 101), 0);
    ASSERT_EQ(stored.m_Rules.size(), 1u);
    EXPECT_EQ(stored.m_Rules[0].m_Name, "Default");
    EXPECT_EQ(stored.m_Rules[0].m_Action, kActionDirect);
    EXPECT_TRUE(Shown().empty());
}

TEST_F(ProxyEditorTest, TheProxyListAndItsReaders)
{
    CProfileData profile = ThreeProxies();
    // Proxy 102 is made HTTP so that proxyType's text for it can be checked.
    profile.m_Proxies[2].m_Type = kProxyHttp;
    Install(profile);

    EXPECT_EQ(editor->proxyCount(), 3);
    EXPECT_EQ(editor->proxyId(2), 102);
    EXPECT_EQ(editor->proxyName(0), "one.example");
    EXPECT_EQ(editor->proxyPort(1), "1081");
    EXPECT_EQ(editor->proxyType(2), "HTTP");
    EXPECT_EQ(editor->proxyNameForId(101), "two.example:1081");
    EXPECT_EQ(editor->proxyFullNameForId(101), "two.example:1081");
    EXPECT_EQ(editor->proxyNameForId(999), "");
    // Index 3 is one past the end and -1 is before the start; for both, the readers give 0 or
    // empty text.
    for (int64_t index : { int64_t { 3 }, int64_t { -1 } }) {
        EXPECT_EQ(editor->proxyId(index), 0);
        EXPECT_EQ(editor->proxyName(index), "");
        EXPECT_EQ(editor->proxyPort(index), "");
        EXPECT_EQ(editor->proxyType(index), "");
    }

    std::vector<std::string> heard;
    editor->properties().observe([&](const std::string& name) { heard.push_back(name); });
    // Rebuilding the rows from the active profile announces proxyListArray alone.
    editor->updateProxyList(Active());
    const auto& rows = editor->proxyListArray();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].name, "three.example");
    EXPECT_EQ(rows[2].port, 1082);
    EXPECT_EQ(rows[2].type, "HTTP");
    EXPECT_EQ(rows[2].id, 102);
    // num is the row's index in the list, and id is the proxy's own id.
    EXPECT_EQ(rows[2].num, 2);
    EXPECT_EQ(heard, std::vector<std::string> { "proxyListArray" });
}

} // namespace
} // namespace corvantis::test
