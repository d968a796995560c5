// The small dialogs over a real core object in a temporary home: the removal dialog behind the editor's
// removals, the loop dialog, the extension-loading window driven from other threads, the About window and the
// profile update dialog. Modal runs are driven by timers that act once the dialog is up; message boxes are
// answered through the "next answer" seam.

#include "app/ui/AboutWindow.h"
#include "app/ui/ActionRemoval.h"
#include "app/ui/LoopDetectController.h"
#include "app/ui/MessageBoxUI.h"
#include "app/ui/NSProfile.h"
#include "app/ui/NetworkLoadWindow.h"
#include "app/ui/ProfileAutoUpdateWindow.h"
#include "core/foundation/CoreHooks.h"
#include "core/foundation/MessageBox.h"
#include "core/foundation/SystemUtils.h"
#include "core/profile/CorvantisAppUI.h"
#include "core/profile/ProfileData.h"
#include "core/profile/ProfileStorage.h"
#include "platform/NotificationCenter.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/LabelText.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

// The active profile's name; Stored and FileBytes read the file that goes with it.
constexpr const char* kProfileName = "Dialogs";

// Once `dialog`'s modal run has begun, runs `act` in it. A dialog that `act` leaves open is closed with 0 after a
// generous wait, so that a fault fails the test instead of hanging the suite. The timers die with the dialog.
void WhenUp(QDialog& dialog, std::function<void()> act)
{
    // A zero timer fires once an event loop runs, which for a modal run is after the dialog is
    // shown; with the dialog as context the timer is dropped if the dialog goes first. The dialog
    // is captured by reference, so it has to outlive the run.
    QTimer::singleShot(0, &dialog, [&dialog, act = std::move(act)] {
        EXPECT_TRUE(dialog.isVisible());
        act();
    });
    // The guard ends a run that act left open with done(0), so a faulty test fails after ten
    // seconds instead of blocking the suite.
    QTimer::singleShot(10000, &dialog, [&dialog] {
        if (dialog.isVisible()) {
            ADD_FAILURE() << "the dialog was left open";
            dialog.done(0);
        }
    });
}

int IndexOf(const std::vector<std::string>& names, const std::string& name)
{
    const auto found = std::find(names.begin(), names.end(), name);
    // -1 for a missing name; a combo given -1 selects nothing, so a misspelt target reaches the
    // dialog's empty-action path instead of a wrong choice.
    return found == names.end() ? -1 : static_cast<int>(found - names.begin());
}

CRule Rule(const std::string& name, int action, int64_t id = -1)
{
    CRule rule(name);
    // -1 is the id for actions that name neither a proxy nor a chain, as Direct and Block do here.
    rule.m_Action = action;
    rule.m_ProxyId = id;
    return rule;
}

// A core object in a temporary home whose active profile "Dialogs" is written to its file on every store, and
// message boxes through the application's real box path to the scripted seam.
class SmallDialogsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The scope gives the program its home in the temporary folder and ends in TearDown after
        // everything else has been undone.
        m_scope.emplace(Program::Application, home.path(), &app);
        CAppSettings settings = app.GetSettings();
        // The profile is made active before any Install, so each store goes to the Dialogs file
        // that Stored reads.
        settings.ActiveProfile = kProfileName;
        app.SetSettings(settings);
        // The current hooks are kept so TearDown can put them back; the copy only gains the
        // message-box hook.
        m_savedHooks = CurrentCoreHooks();
        CoreHooks hooks = *m_savedHooks;
        AddMessageBoxUIHook(hooks);
        SetCoreHooks(hooks);
        // The observer and the script come last and are removed first, so the script is in place
        // exactly while the hooks route boxes to it.
        m_observer = ObserveMessageBoxNotification(NotificationCenter::defaultCenter());
        boxes.emplace();
    }

    void TearDown() override
    {
        boxes.reset();
        NotificationCenter::defaultCenter().removeObserver(m_observer);
        SetCoreHooks(*m_savedHooks);
        m_scope.reset();
    }

    // Records a failure if the profile is not taken; as an ASSERT inside a helper it returns only
    // from Install, not from the test.
    void Install(CProfileData profile) { ASSERT_TRUE(app.SetProfile(std::move(profile), true)); }

    CProfileData Active() const
    {
        CProfileData profile;
        // The profile the core holds now, which can differ from the file when a store fails.
        app.GetProfile(profile, false);
        return profile;
    }

    // The profile as its file holds it, read anew.
    CProfileData Stored() const
    {
        CProfileData profile;
        // A read failure is recorded, and an empty profile is still returned.
        EXPECT_TRUE(ReadProfileFile(profile, GetProfileFilePath(kProfileName)).ok());
        return profile;
    }

    std::string FileBytes() const
    {
        // The raw bytes, compared before and after to show that nothing at all was written.
        std::ifstream in(GetProfileFilePath(kProfileName), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::vector<std::string> RuleNames(const CProfileData& profile) const
    {
        std::vector<std::string> names;
        for (const CRule& rule : profile.m_Rules)
            names.push_back(rule.m_Name);
        return names;
    }

    test::TempDir home;
    CCorvantisAppUI app;
    std::optional<MessageBoxScript> boxes;

private:
    std::optional<test::ProgramHomeScope> m_scope;
    std::shared_ptr<const CoreHooks> m_savedHooks;
    NotificationCenter::ObserverId m_observer = 0;
};

// ---- Removal ----

class RemovalTest : public SmallDialogsTest {
protected:
    void SetUp() override
    {
        SmallDialogsTest::SetUp();
        NSProfileSeams seams;
        // The editor asks for a new action through the removal dialog's seam, so deleteProxy and
        // delChain open the dialog in a modal run and return when it closes.
        seams.requestNewAction = removal.seam();
        editor.emplace(app, std::move(seams));
    }
    void TearDown() override
    {
        // The editor was built with the dialog's seam, so it goes before the dialog and before the
        // core's teardown.
        editor.reset();
        SmallDialogsTest::TearDown();
    }

    ActionRemoval removal;
    std::optional<NSProfile> editor;
};

TEST_F(RemovalTest, DirectForTheDefaultRuleOfARemovedProxyIsWrittenAndTheProfileKeepsItsId)
{
    CProfileData profile;
    profile.m_Proxies
        = { CProxy("proxy.example", 1080, kProxySocks5, 101), CProxy("other.example", 3128, kProxyHttps, 102) };
    profile.m_Rules = { Rule("Browsers", kActionProxy, 102), Rule("Default", kActionProxy, 101) };
    Install(profile);
    // The stamp before the removal, to check that the removal leaves it as it was.
    const int64_t stamp = Active().m_ChangeStamp;

    bool sawVariant = false;
    // WhenUp is armed before deleteProxy because deleteProxy blocks in the dialog's modal run.
    WhenUp(removal, [&] {
        sawVariant = true;
        // Only the Default rule uses the proxy: the Default-rule variant.
        EXPECT_EQ(removal.windowText(), "Proxy Removal");
        EXPECT_EQ(removal.windowTitle(), QStringLiteral("Proxy Removal"));
        EXPECT_EQ(removal.rulesList(), "Default (cannot be removed)");
        EXPECT_TRUE(removal.hideRuleList());
        EXPECT_FALSE(removal.hideDefRuleText());
        EXPECT_FALSE(removal.enableRuleDeletion());
        // choise 0 with rule deletion off: the Default rule can only be given a new action.
        EXPECT_EQ(removal.choise(), 0);
        EXPECT_EQ(removal.rulePrompt(), "You should select a new Action for the Default Rule:");
        EXPECT_EQ(
            removal.proxyPrompt(), "Proxy proxy.example:1080 is assigned as the Action for the Default Proxying Rule.");
        // No action is chosen yet.
        EXPECT_EQ(removal.actionId(), -1);
        // The action list no longer offers the removed proxy.
        const std::vector<std::string> names = removal.ruleTargetNamesList();
        EXPECT_EQ(names, (std::vector<std::string> { "Proxy HTTPS other.example", "Direct", "Block" }));
        // Picks Direct by its place in the offered list.
        removal.actionCombo()->setCurrentIndex(IndexOf(names, "Direct"));
        removal.okButton()->click();
    });
    editor->deleteProxy(0);
    EXPECT_TRUE(sawVariant);
    // OK with an action chosen shows no message box.
    EXPECT_TRUE(boxes->requests().empty());

    const CProfileData stored = Stored();
    ASSERT_EQ(stored.m_Proxies.size(), 1u);
    // Proxy 102 keeps its id after 101 is removed, and Browsers still points at it.
    EXPECT_EQ(stored.m_Proxies[0].m_Id, 102);
    ASSERT_EQ(stored.m_Rules.size(), 2u);
    EXPECT_EQ(stored.m_Rules[0].m_Action, kActionProxy);
    EXPECT_EQ(stored.m_Rules[0].m_ProxyId, 102);
    EXPECT_EQ(stored.m_Rules[1].m_Name, "Default");
    EXPECT_EQ(stored.m_Rules[1].m_Action, kActionDirect);
    // The active profile keeps the stamp it had before the removal.
    EXPECT_EQ(Active().m_ChangeStamp, stamp);
}

TEST_F(RemovalTest, RemovingTheRulesOfAChainStillAsksForTheDefaultRulesAction)
{
    CProfileData profile;
    profile.m_Proxies = { CProxy("p.example", 1080, kProxySocks5, 101) };
    // Both chains hold proxy 101; Mail, Web and Default use Office, and Kept uses Home.
    profile.m_Chains = { CChain("Office", 201), CChain("Home", 202) };
    profile.m_Chains[0].m_Entries = { { 101, true } };
    profile.m_Chains[1].m_Entries = { { 101, true } };
    profile.m_Rules = { Rule("Mail", kActionChain, 201), Rule("Kept", kActionChain, 202),
        Rule("Web", kActionChain, 201), Rule("Default", kActionChain, 201) };
    Install(profile);

    WhenUp(removal, [&] {
        EXPECT_EQ(removal.windowText(), "Chain Removal");
        // The list names each rule that uses Office, the Default rule marked, with no line feed
        // after the last.
        EXPECT_EQ(removal.rulesList(), "Mail\nWeb\nDefault (cannot be removed)");
        EXPECT_FALSE(removal.hideRuleList());
        EXPECT_TRUE(removal.hideDefRuleText());
        EXPECT_TRUE(removal.enableRuleDeletion());
        EXPECT_EQ(removal.choise(), 1);
        EXPECT_EQ(removal.rulePrompt(), "To proceed with the chain removal you can:");
        EXPECT_EQ(removal.proxyPrompt(), "Chain Office is assigned as the Action for the following Proxying Rule(s):");

        // Removing the rules and pressing OK takes out Mail and Web but keeps the dialog up, now
        // in the Default-rule variant.
        removal.removeRulesButton()->click();
        removal.okButton()->click();
        // The two rules are gone from the working copy; the Default rule still needs an action.
        ASSERT_TRUE(removal.isVisible());
        EXPECT_EQ(RuleNames(removal.workingCopy()), (std::vector<std::string> { "Kept", "Default" }));
        EXPECT_TRUE(removal.hideRuleList());
        EXPECT_FALSE(removal.enableRuleDeletion());
        EXPECT_EQ(removal.choise(), 0);
        EXPECT_EQ(removal.rulePrompt(), "You should select a new Action for the Default Rule:");
        EXPECT_EQ(removal.proxyPrompt(), "Chain Office is assigned as the Action for the Default Proxying Rule.");

        // Home is the one chain left; Default is switched to it before the second OK closes the
        // dialog.
        removal.actionCombo()->setCurrentIndex(IndexOf(removal.ruleTargetNamesList(), "Chain Home"));
        removal.okButton()->click();
    });
    editor->delChain(0);

    const CProfileData stored = Stored();
    ASSERT_EQ(stored.m_Chains.size(), 1u);
    EXPECT_EQ(stored.m_Chains[0].m_Id, 202);
    EXPECT_EQ(RuleNames(stored), (std::vector<std::string> { "Kept", "Default" }));
    // The Default rule now points at Home, 202.
    EXPECT_EQ(stored.m_Rules[1].m_Action, kActionChain);
    EXPECT_EQ(stored.m_Rules[1].m_ProxyId, 202);
}

TEST_F(RemovalTest, AChainAndAProxySharingAnIdAreEachRemovedForThemselves)
{
    // Ids of a hand-made profile: the proxy and the chain "Office" both have 201.
    CProfileData profile;
    // The proxy's id is also Office's id.
    profile.m_Proxies = { CProxy("p.example", 1080, kProxySocks5, 201) };
    profile.m_Chains = { CChain("Office", 201), CChain("Home", 202) };
    profile.m_Rules
        = { Rule("Mail", kActionChain, 201), Rule("Web", kActionProxy, 201), Rule("Default", kActionDirect) };
    struct Case {
        const char* what;
        std::function<void()> remove;
        const char* windowText;
        const char* rules;
        std::size_t proxies;
        std::size_t chains;
        std::vector<std::string> kept;
    };
    // Deleting the chain lists and removes only Mail, the chain rule; deleting the proxy only Web,
    // the proxy rule. Each list ends with a line feed because Default is not affected.
    const std::vector<Case> cases = {
        { "the chain", [&] { editor->delChain(0); }, "Chain Removal", "Mail\n", 1, 1, { "Web", "Default" } },
        { "the proxy", [&] { editor->deleteProxy(0); }, "Proxy Removal", "Web\n", 0, 2, { "Mail", "Default" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same profile is installed again for each case.
        Install(profile);
        std::string windowText;
        std::string rules;
        WhenUp(removal, [&] {
            windowText = removal.windowText();
            rules = removal.rulesList();
            removal.removeRulesButton()->click();
            removal.okButton()->click();
        });
        // The removal runs the dialog armed just above.
        c.remove();
        EXPECT_EQ(windowText, c.windowText);
        EXPECT_EQ(rules, c.rules);
        const CProfileData stored = Stored();
        EXPECT_EQ(stored.m_Proxies.size(), c.proxies);
        EXPECT_EQ(stored.m_Chains.size(), c.chains);
        EXPECT_EQ(RuleNames(stored), c.kept);
    }
}

TEST_F(RemovalTest, NewActionGoesToEveryMatchingRuleAndTheListKeepsItsLineFeeds)
{
    CProfileData profile;
    // Proxy 101 is used by One and Two; Default is Direct and not affected.
    profile.m_Proxies = { CProxy("a.example", 1080, kProxySocks5, 101), CProxy("b.example", 8080, kProxyHttp, 102) };
    profile.m_Rules
        = { Rule("One", kActionProxy, 101), Rule("Two", kActionProxy, 101), Rule("Default", kActionDirect) };
    Install(profile);

    WhenUp(removal, [&] {
        // The Default rule is not affected: the list variant, each listed rule followed by a line feed.
        EXPECT_EQ(removal.rulesList(), "One\nTwo\n");
        EXPECT_FALSE(removal.hideRuleList());
        EXPECT_EQ(removal.choise(), 1);
        // A new action instead of removing the rules; Block then goes to both rules.
        removal.newActionButton()->click();
        removal.actionCombo()->setCurrentIndex(IndexOf(removal.ruleTargetNamesList(), "Block"));
        removal.okButton()->click();
    });
    editor->deleteProxy(0);

    const CProfileData stored = Stored();
    ASSERT_EQ(stored.m_Rules.size(), 3u);
    EXPECT_EQ(stored.m_Rules[0].m_Action, kActionBlock);
    EXPECT_EQ(stored.m_Rules[1].m_Action, kActionBlock);
    EXPECT_EQ(stored.m_Rules[2].m_Action, kActionDirect);
    ASSERT_EQ(stored.m_Proxies.size(), 1u);
    // Only proxy 102 is left.
    EXPECT_EQ(stored.m_Proxies[0].m_Id, 102);
}

TEST_F(RemovalTest, OkWithoutAnActionKeepsTheDialogOpenAndCancelChangesNothing)
{
    CProfileData profile;
    profile.m_Proxies = { CProxy("a.example", 1080, kProxySocks5, 101) };
    profile.m_Rules = { Rule("One", kActionProxy, 101), Rule("Default", kActionProxy, 101) };
    Install(profile);
    const std::string before = FileBytes();

    bool stayedOpen = false;
    WhenUp(removal, [&] {
        // A new action chosen but the combo left empty: OK shows a box and the dialog stays open,
        // and Cancel then ends it.
        removal.newActionButton()->click();
        removal.okButton()->click();
        stayedOpen = removal.isVisible();
        removal.cancelButton()->click();
    });
    editor->deleteProxy(0);

    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(boxes->requests().size(), 1u);
    EXPECT_EQ(
        boxes->requests()[0].message, "Action field is empty.\nPlease select a new Action or \"Remove the Rule(s)\".");
    EXPECT_EQ(boxes->requests()[0].flags, 129);
    // Cancel writes nothing: the file's bytes and the active proxy list are as before.
    EXPECT_EQ(FileBytes(), before);
    EXPECT_EQ(Active().m_Proxies.size(), 1u);
}

// Names come from profiles, which may come from elsewhere: the prompts show them as they are written.
TEST_F(RemovalTest, NamesInThePromptsShowAsTheyAreWritten)
{
    CProfileData profile;
    profile.m_Proxies = { CProxy("p.example", 1080, kProxySocks5, 101) };
    // The chain and rule names hold markup and an entity.
    profile.m_Chains = { CChain("<i>Office</i> &amp; Home", 201) };
    profile.m_Chains[0].m_Entries = { { 101, true } };
    profile.m_Rules = { Rule("<b>Catch all</b>", kActionChain, 201) };
    Install(profile);

    WhenUp(removal, [&] {
        const auto* proxyPrompt = removal.findChild<QLabel*>(QStringLiteral("proxyPrompt"));
        const auto* defRuleText = removal.findChild<QLabel*>(QStringLiteral("defRuleText"));
        ASSERT_TRUE(proxyPrompt && defRuleText);
        // The prompt holds the chain's name unchanged, markup and entity included.
        EXPECT_EQ(proxyPrompt->text().toStdString(),
            "Chain <i>Office</i> &amp; Home is assigned as the Action for the Default Proxying Rule.");
        EXPECT_EQ(defRuleText->text().toStdString(), "<b>Catch all</b>");
        // Both labels must show the names as written, not as rich text.
        EXPECT_TRUE(test::ShowsTextAsWritten(*proxyPrompt));
        EXPECT_TRUE(test::ShowsTextAsWritten(*defRuleText));
        // Cancel ends the run that delChain below starts.
        removal.cancelButton()->click();
    });
    editor->delChain(0);
}

TEST_F(RemovalTest, AnIdThatNamesNothingMatchesNoRule)
{
    CProfileData profile;
    // No proxy or chain has id 999, so no rule matches.
    profile.m_Rules = { Rule("Default", kActionDirect) };
    CProfileData copy = profile;
    WhenUp(removal, [&] {
        EXPECT_EQ(removal.rulesList(), "");
        EXPECT_EQ(removal.choise(), 1);
        removal.okButton()->click();
    });
    // requestNewAction is called directly on a working copy; OK with an empty list returns true
    // and leaves the copy's rules as they were.
    EXPECT_TRUE(removal.requestNewAction(copy, 999));
    EXPECT_EQ(RuleNames(copy), RuleNames(profile));
    EXPECT_EQ(copy.m_Rules[0].m_Action, kActionDirect);
}

// ---- Loop ----

class LoopTest : public SmallDialogsTest {
protected:
    void SetUp() override
    {
        SmallDialogsTest::SetUp();
        CProfileData profile;
        // Direct connections are handled, so the dialog offers both of its actions.
        profile.m_HandleDirectConnections = true;
        profile.m_Rules = { Rule("First", kActionDirect), Rule("Second", kActionBlock), Rule("Third", kActionDirect),
            Rule("Default", kActionDirect) };
        Install(profile);
    }

    // Shows the dialog for `name` and presses OK with `option` chosen (Cancel when none).
    LoopRuleChange Loop(const std::string& name, std::optional<int> option)
    {
        // The dialog is local: its timers die with it when Loop returns.
        LoopDetectController dialog(app);
        WhenUp(dialog, [&dialog, option] {
            if (!option) {
                dialog.cancelButton()->click();
                return;
            }
            // Option 0 creates the rule for the application, option 1 only switches direct
            // connections off, as the tests below show.
            dialog.setSelectedOptions(*option);
            dialog.okButton()->click();
        });
        // The flag is raised before each run, so the tests can see that the run lowers it.
        app.SetLoopDetectFlag(true);
        const LoopRuleChange change = dialog.showLoopDetection(name);
        // The texts are read after the run and kept for the test.
        prompt = dialog.prompt();
        actions = dialog.actions();
        return change;
    }

    std::string prompt;
    std::string actions;
};

TEST_F(LoopTest, ANameWithABlankIsQuotedAndItsRuleIsInsertedThenReplaced)
{
    // The blank in My App makes the action text quote the name, while the prompt shows it bare.
    EXPECT_EQ(Loop("My App", 0), LoopRuleChange::Inserted);
    EXPECT_EQ(
        prompt, "Corvantis detected that the application My App is likely to get into an infinite connection loop.");
    EXPECT_EQ(actions, "1. Create a rule to connect \"My App\" directly\n2. Disable processing of direct connections");
    EXPECT_FALSE(app.GetLoopDetectFlag());
    EXPECT_TRUE(boxes->requests().empty());

    // The rule is put first, named with [auto-created] and connecting My App directly, and the
    // stored profile no longer handles direct connections.
    const CProfileData stored = Stored();
    EXPECT_EQ(RuleNames(stored),
        (std::vector<std::string> { "My App [auto-created]", "First", "Second", "Third", "Default" }));
    const CRule& rule = stored.m_Rules[0];
    EXPECT_EQ(rule.m_Action, kActionDirect);
    EXPECT_EQ(rule.m_Apps, (std::vector<std::string> { "My App" }));
    EXPECT_FALSE(stored.m_HandleDirectConnections);

    // Direct connections are no longer processed: only the rule is offered, and it replaces the first one.
    EXPECT_EQ(Loop("My App", 0), LoopRuleChange::Replaced);
    // With a single action the text carries no numbering.
    EXPECT_EQ(actions, "Create a rule to connect \"My App\" directly");
    // Replacing keeps the rule in first place, so the names are as after the insert.
    EXPECT_EQ(RuleNames(Stored()),
        (std::vector<std::string> { "My App [auto-created]", "First", "Second", "Third", "Default" }));
    EXPECT_FALSE(app.GetLoopDetectFlag());
}

TEST_F(LoopTest, AnOpenRuleDialogKeepsItsRuleAfterAnInsertAndAReplace)
{
    NSProfile editor(app);
    // Opens rule 2, Third, and renames it in the editor without saving.
    ASSERT_TRUE(editor.editRule(2));
    editor.setCurRuleName(std::string("Third edited"));

    // The delegate's wiring: only an insertion shifts the rule dialog.
    const auto loopAs = [&](const std::string& name) {
        // Only an insertion moves the open rule down, which ruleAdded(0) tells the editor.
        if (Loop(name, 0) == LoopRuleChange::Inserted)
            editor.ruleAdded(0);
    };
    loopAs("curl");
    // The test takes an empty result as a save without error; the rename lands on Third, now at
    // position 3.
    ASSERT_FALSE(editor.saveRule().has_value());
    EXPECT_EQ(RuleNames(Stored()),
        (std::vector<std::string> { "curl [auto-created]", "First", "Second", "Third edited", "Default" }));

    // The open rule is now at 3; the second loop replaces the first rule, so nothing shifts.
    ASSERT_TRUE(editor.editRule(3));
    editor.setCurRuleName(std::string("Third again"));
    loopAs("curl");
    ASSERT_FALSE(editor.saveRule().has_value());
    EXPECT_EQ(RuleNames(Stored()),
        (std::vector<std::string> { "curl [auto-created]", "First", "Second", "Third again", "Default" }));
}

TEST_F(LoopTest, TheLoopFlagIsClearedOnEveryPath)
{
    struct Case {
        const char* name;
        std::string application;
        std::optional<int> option; // nothing: Cancel
        bool handlesDirectAfter;
        bool boxShown;
    };
    // No name shows no dialog; Cancel, a name the rule parser refuses and switching direct
    // connections off all return None and change no rule.
    const Case cases[] = {
        { "no name", "", std::nullopt, true, false },
        { "cancelled", "curl", std::nullopt, true, false },
        { "name that does not parse", "bad:name", 0, true, true },
        { "direct connections switched off", "curl", 1, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the current profile with direct connections handled again.
        CProfileData profile = Active();
        profile.m_HandleDirectConnections = true;
        Install(profile);
        const std::vector<std::string> rulesBefore = RuleNames(Stored());
        // A fresh script per case, so the box count is this case's own.
        boxes.emplace();

        LoopDetectController dialog(app);
        // WhenUp is armed only when a dialog will show; with no name the run never starts, and the
        // zero timer's visibility check would fail.
        if (!c.application.empty()) {
            WhenUp(dialog, [&dialog, &c] {
                if (!c.option) {
                    dialog.cancelButton()->click();
                    return;
                }
                dialog.setSelectedOptions(*c.option);
                dialog.okButton()->click();
            });
        }
        app.SetLoopDetectFlag(true);
        EXPECT_EQ(dialog.showLoopDetection(c.application), LoopRuleChange::None);
        EXPECT_FALSE(app.GetLoopDetectFlag());
        EXPECT_EQ(RuleNames(Stored()), rulesBefore);
        EXPECT_EQ(Stored().m_HandleDirectConnections, c.handlesDirectAfter);
        // Only the name that does not parse shows a box, whose text starts with the prefix and
        // goes on with the parser's error.
        ASSERT_EQ(boxes->requests().size(), c.boxShown ? 1u : 0u);
        if (c.boxShown) {
            const std::string text = boxes->requests()[0].message;
            const std::string prefix = "Cannot create a rule.\nError: ";
            EXPECT_EQ(text.substr(0, prefix.size()), prefix);
            EXPECT_GT(text.size(), prefix.size());
        }
    }
}

// The answer is in force at once, but a profile file that cannot be written would lose it at the next start, and
// the loop with it: the user is told, as the profile editor tells of its own changes.
TEST_F(LoopTest, AnAnswerThatCannotBeSavedToTheProfileFileIsReported)
{
    struct Case {
        const char* name;
        int option;
        std::function<bool(const CProfileData&)> inForce;
    };
    const Case cases[] = {
        { "a rule for the application", 0,
            [](const CProfileData& p) { return !p.m_Rules.empty() && p.m_Rules[0].m_Name == "curl [auto-created]"; } },
        { "direct connections switched off", 1, [](const CProfileData& p) { return !p.m_HandleDirectConnections; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProfileData profile = Active();
        profile.m_HandleDirectConnections = true;
        // A rule left by an earlier case is dropped, so rule 0 proves the new answer.
        std::erase_if(profile.m_Rules, [](const CRule& rule) { return rule.m_Name == "curl [auto-created]"; });
        Install(profile);
        // A plain file where the profiles folder was makes writing the profile file fail.
        std::filesystem::remove_all(GetProfilesDir());
        std::ofstream(GetProfilesDir()) << "not a folder";
        boxes.emplace();

        Loop("curl", c.option);
        // The answer is in force in the core though it could not be written.
        EXPECT_TRUE(c.inForce(Active()));
        EXPECT_FALSE(app.GetLoopDetectFlag());
        ASSERT_EQ(boxes->requests().size(), 1u);
        EXPECT_EQ(boxes->requests()[0].caption, "Cannot save profile \"" + std::string(kProfileName) + "\".");
        EXPECT_EQ(boxes->requests()[0].message,
            "The change is in use, but the profile cannot be written to its file: it will be lost when Corvantis "
            "quits.");
        // One critical box, with the profile's name in its caption.
        EXPECT_EQ(boxes->requests()[0].flags, kMbCritical);
        // Removing the blocking file lets the next store write the profile again.
        std::filesystem::remove(GetProfilesDir());
    }

    // Once the file can be written again, an answer is saved without a word.
    CProfileData profile = Active();
    profile.m_HandleDirectConnections = true;
    Install(profile);
    boxes.emplace();
    // The same answer with a writable folder is saved and shows no box.
    Loop("curl", 0);
    EXPECT_TRUE(boxes->requests().empty());
    EXPECT_EQ(RuleNames(Stored()).front(), "curl [auto-created]");
}

// An application names itself: its name shows in the prompt as it is written, whatever it holds.
TEST_F(LoopTest, TheApplicationNameShowsAsItIsWritten)
{
    // Markup, a link and an entity as application names; each is copied into name for its own
    // iteration.
    for (const std::string name : { "<b>tool</b>", "<a href=\"file:///etc\">tool</a>", "tool &lt;2&gt;" }) {
        SCOPED_TRACE(name);
        LoopDetectController dialog(app);
        bool asWritten = false;
        WhenUp(dialog, [&] {
            // The label is looked up by object name while the dialog is up; if it is missing,
            // asWritten stays false and the test fails.
            if (const auto* prompt = dialog.findChild<QLabel*>(QStringLiteral("prompt")))
                asWritten = test::ShowsTextAsWritten(*prompt);
            dialog.cancelButton()->click();
        });
        dialog.showLoopDetection(name);
        // The prompt holds the name exactly as given.
        EXPECT_EQ(dialog.prompt(),
            "Corvantis detected that the application " + name + " is likely to get into an infinite connection loop.");
        EXPECT_TRUE(asWritten);
    }
}

// ---- Loading window ----

std::string RealUserName()
{
    const passwd* entry = getpwuid(getuid());
    // getpwuid may return null or a record without a name; then the real user id is used as a
    // number, as in the window's approval text.
    return entry && entry->pw_name ? entry->pw_name : std::to_string(getuid());
}

// Waits until the window shows `message`.
bool Shows(const NetworkLoadWindow& window, const QString& message)
{
    // Updates reach the window through its event loop, so qWaitFor processes events until the text
    // shows, for at most five seconds.
    return QTest::qWaitFor([&] { return window.currentMessage() == message; }, 5000);
}

TEST(NetworkLoadWindowTest, ASecondRunIsRefusedAndLeavesTheFirst)
{
    NetworkLoadWindow window;
    int firstCancels = 0;
    int secondCancels = 0;
    // doModal returns true when it starts a run and does not block; the window is shown
    // application-modal.
    ASSERT_TRUE(window.doModal([&] { ++firstCancels; }));
    EXPECT_TRUE(window.getModalInProgress());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 5000));
    EXPECT_EQ(window.windowModality(), Qt::ApplicationModal);

    // A second doModal during the run is refused; its handler is never called and the first run
    // goes on.
    EXPECT_FALSE(window.doModal([&] { ++secondCancels; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.getModalInProgress());

    // Cancel calls the first run's handler once and ends the run at once.
    window.cancelButton()->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.getModalInProgress());
    EXPECT_EQ(firstCancels, 1);
    EXPECT_EQ(secondCancels, 0);

    // A finished run may be followed by a new one, which finishModal ends without calling the handler.
    ASSERT_TRUE(window.doModal([&] { ++firstCancels; }));
    // finishModal ends the run without the handler; the end is waited for, since it comes through
    // the event loop.
    window.finishModal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.getModalInProgress(); }, 5000));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(firstCancels, 1);
}

TEST(NetworkLoadWindowTest, UpdatesFromAnotherThreadShowOnTheMainThread)
{
    using Action = NetworkLoadDialog::Action;
    struct Case {
        const char* name;
        std::function<void(NetworkLoadWindow&, Action)> update;
        std::string message;
        const char* caption;
    };
    const Case cases[] = {
        { "network wait", [](NetworkLoadWindow& w, Action a) { w.updateContentToNetworkWait(a); },
            "Waiting for network initialization...", "Retry" },
        { "load", [](NetworkLoadWindow& w, Action a) { w.updateContentToSysExtLoad(a); },
            "System Extension initialization is in progress...", "Retry" },
        { "fail", [](NetworkLoadWindow& w, Action a) { w.updateContentToSysExtFail(a); },
            "System Extension initialization is failed", "Retry" },
        { "managed", [](NetworkLoadWindow& w, Action a) { w.updateContentToSysExtFailOnManagedDevice(a); },
            "System Extension initialization failed.\n\nYou appear to be on a Managed Device. Please ask your "
            "administrator to allow Corvantis System Extension.",
            "Retry" },
        { "approval", [](NetworkLoadWindow& w, Action a) { w.updateContentToSysExtAllow(a); },
            "Please ask your administrator to allow Corvantis for this user (corvantis-supervisor allow "
                + RealUserName() + ").",
            "Retry" },
        { "connection", [](NetworkLoadWindow& w, Action a) { w.updateContentToXPCConnection(a); },
            "Establishing the XPC connection...", "Retry" },
        { "filter", [](NetworkLoadWindow& w, Action a) { w.updateContentToVpnCreation(a); },
            "Please allow Corvantis to filter network content.", "Retry" },
        { "dns", [](NetworkLoadWindow& w, Action a) { w.updateContentToDnsProxyCreation(a); }, "DNSProxy starting...",
            "Retry" },
        { "proxy", [](NetworkLoadWindow& w, Action a) { w.updateContentToVpnStart(a); }, "AppProxy starting...",
            "Retry" },
        { "wake", [](NetworkLoadWindow& w, Action a) { w.updateContentToSendWakeSignal(a); },
            "Establishing the AppProxy IPC connection...", "Retry" },
        { "wake failed", [](NetworkLoadWindow& w, Action a) { w.updateContentToWakeSignalFailed(a); },
            "The system failed to load Corvantis System Extension.\n\nWould you like to re-initialize it again?",
            "Re-initialize" },
    };

    NetworkLoadWindow window;
    // An empty handler; the run stays open through all updates.
    ASSERT_TRUE(window.doModal({}));
    const std::thread::id mainThread = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> pressed { 0 };
        std::thread::id pressedOn;
        // Each update is made on another thread and joined before the wait, so it is already on
        // its way to the window.
        std::thread sender([&] {
            // The update hands over the action that the window's button calls; the action records
            // the thread it runs on.
            c.update(window, [&] {
                pressedOn = std::this_thread::get_id();
                ++pressed;
            });
        });
        sender.join();
        ASSERT_TRUE(Shows(window, QString::fromStdString(c.message)));
        EXPECT_EQ(window.actionButtonCaption(), QString::fromLatin1(c.caption));
        // The click on the main thread runs the action there once; pressedOn is read only after
        // the join.
        window.actionButton()->click();
        EXPECT_EQ(pressed.load(), 1);
        EXPECT_EQ(pressedOn, mainThread);
    }
    // The action buttons do not end the run.
    EXPECT_TRUE(window.getModalInProgress());

    // Removal failed: its button only ends the run, and the window keeps its content.
    const QString removeFailed
        = QStringLiteral("Cannot remove Corvantis System Extension.\n\nPlease reinstall Corvantis and try again.");
    // The removal-failed update takes no action.
    std::thread([&] { window.updateContentToSysExtRemoveFailed(); }).join();
    ASSERT_TRUE(Shows(window, removeFailed));
    EXPECT_EQ(window.actionButtonCaption(), QStringLiteral("Keep log window"));
    window.actionButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.getModalInProgress(); }, 5000));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.currentMessage(), removeFailed);
}

TEST(NetworkLoadWindowTest, TheApprovalTextNamesTheGivenUser)
{
    // A user name given to the constructor replaces the real one in the approval text.
    NetworkLoadWindow window("alice");
    window.updateContentToSysExtAllow({});
    EXPECT_TRUE(Shows(window,
        QStringLiteral("Please ask your administrator to allow Corvantis for this user (corvantis-supervisor allow "
                       "alice).")));
}

TEST(NetworkLoadWindowTest, AnErrorTextIsShownAsItIs)
{
    // Format-like sequences and an empty text, which must show literally.
    const char* errors[] = { "100%@s", "%s%n%d %@ %%", "" };
    NetworkLoadWindow window;
    for (const char* error : errors) {
        SCOPED_TRACE(error);
        int retries = 0;
        // updateContentToError from another thread, with a retry action.
        std::thread([&] { window.updateContentToError(error, [&] { ++retries; }); }).join();
        const QString head = QStringLiteral("Corvantis System Extension failed to initialize.\n\n")
            + QString::fromUtf8(error) + QStringLiteral("\n\nPlease try again or contact ");
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.currentMessage().startsWith(head); }, 5000));
        // Followed by the support address, a build setting.
        const QString address = window.currentMessage().mid(head.size());
        // Only the address's shape is checked: it holds '@' and stays on one line.
        EXPECT_TRUE(address.contains('@')) << address.toStdString();
        EXPECT_FALSE(address.contains('\n'));
        EXPECT_EQ(window.actionButtonCaption(), QStringLiteral("Retry"));
        window.actionButton()->click();
        EXPECT_EQ(retries, 1);
    }
}

TEST(NetworkLoadWindowTest, TheHeightFollowsTheTextAndTheTopEdgeStays)
{
    NetworkLoadWindow window;
    ASSERT_TRUE(window.doModal({}));
    window.updateContentToVpnStart({});
    ASSERT_TRUE(Shows(window, QStringLiteral("AppProxy starting...")));
    const QRect shortGeometry = window.geometry();

    // Twelve words of forty x's each, long enough to wrap into more lines than the short text.
    const QString longText = QStringLiteral("Corvantis System Extension failed to initialize.\n\n")
        + QString(40, QChar('x')).append(' ').repeated(12) + QStringLiteral("\n\nPlease try again");
    window.updateContentToError(longText.toStdString(), {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.currentMessage().contains(QString(40, QChar('x'))); }, 5000));
    // The growth expected is the difference of the two texts' heights as the window measures them.
    const int grown
        = window.textHeight(window.currentMessage()) - window.textHeight(QStringLiteral("AppProxy starting..."));
    ASSERT_GT(grown, 0);
    // The window grows by exactly that with its top edge where it was, and the message field takes
    // the text's height.
    EXPECT_EQ(window.height(), shortGeometry.height() + grown);
    EXPECT_EQ(window.geometry().top(), shortGeometry.top());
    EXPECT_EQ(window.messageField()->height(), window.textHeight(window.currentMessage()));

    // And back: the window shrinks by as much.
    window.updateContentToVpnStart({});
    ASSERT_TRUE(Shows(window, QStringLiteral("AppProxy starting...")));
    // Back to the short text, the window returns to its first height.
    EXPECT_EQ(window.height(), shortGeometry.height());
    window.finishModal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.getModalInProgress(); }, 5000));
}

TEST(NetworkLoadWindowTest, CallsQueuedWhenTheWindowIsDestroyedAreDropped)
{
    int pressed = 0;
    {
        NetworkLoadWindow window;
        // Both the run's cancel action and the update's action are given; finishModal ends the
        // run, then the window is destroyed.
        window.doModal([&] { ++pressed; });
        window.updateContentToVpnStart([&] { ++pressed; });
        window.finishModal();
    }
    // Whatever was queued for the window is delivered here, after its destruction, and none of it
    // calls an action.
    QCoreApplication::processEvents();
    EXPECT_EQ(pressed, 0);
}

// ---- About ----

TEST_F(SmallDialogsTest, AboutShowsTheVersionsAndLinksAndOkEndsWithYes)
{
    AboutWindow about(app);
    // updateContent fills the labels from the core's version and the window's links.
    about.updateContent();
    EXPECT_EQ(
        about.fullProductName().toStdString(), "Corvantis for Mac v" + app.GetVersion() + " " + app.GetVersionSuffix());
    EXPECT_FALSE(about.copyright().isEmpty());
    EXPECT_EQ(about.fontSize(), 15);
    EXPECT_TRUE(about.updatesLink().startsWith(QStringLiteral("<a href=\"https://")));
    EXPECT_TRUE(about.contactLink().endsWith(QStringLiteral(">Support</a>")));
    EXPECT_TRUE(about.policyLink().endsWith(QStringLiteral(">Privacy Policy</a>")));
    // The policy label opens its link itself.
    EXPECT_TRUE(about.findChild<QLabel*>("policyLink")->openExternalLinks());

    // OK during the run ends it, and doModal returns true.
    WhenUp(about, [&] {
        EXPECT_TRUE(about.modalInProgress());
        about.okButton()->click();
    });
    EXPECT_TRUE(about.doModal());
    EXPECT_FALSE(about.modalInProgress());

    // Reject ends the run with false.
    WhenUp(about, [&] { about.reject(); });
    EXPECT_FALSE(about.doModal());
    // Outside a run Cancel does nothing.
    about.onCancel();
    EXPECT_FALSE(about.isVisible());
}

// ---- Auto-update dialog ----

// Runs the dialog and presses OK once it is up, after `before`; Cancel when OK left it open. True when OK
// accepted.
bool AcceptedByOk(ProfileAutoUpdateWindow& dialog, const std::function<void()>& before = {})
{
    // OK may be refused with a box; the dialog then stays open and Cancel ends the run, so
    // accepted is true exactly when OK closed it.
    bool openAfterOk = false;
    WhenUp(dialog, [&] {
        if (before)
            before();
        dialog.okButton()->click();
        openAfterOk = dialog.isVisible();
        if (openAfterOk)
            dialog.cancelButton()->click();
    });
    const bool accepted = dialog.doModal();
    EXPECT_NE(accepted, openAfterOk);
    return accepted;
}

TEST_F(SmallDialogsTest, AutoUpdateChecksTheUrlOnOk)
{
    const std::string folderQuestion
        = "URL doesn't look like the one that points to a folder. Ending '/' is expected.\nContinue anyway?";
    const std::string fileQuestion = "Unexpected URL. The target file doesn't have '.ppx' extension.\nContinue anyway?";
    const std::string badScheme = "Incorrect URL. Please make sure that it starts with \"http://\" or \"https://\"";
    struct Case {
        const char* name;
        bool enabled;
        std::string url;
        bool folder;
        std::optional<bool> answer; // the answer to the question, when one is asked
        bool accepted;
        std::string box; // the box shown, if any
        int flags;
    };
    // With updates off nothing is checked. The scheme and the .ppx ending match in any letter
    // case, the query is no part of the file name, and a folder URL is expected to end in '/';
    // each question accepts on Yes and refuses on No.
    const Case cases[] = {
        { "off: no checks", false, "", false, std::nullopt, true, "", 0 },
        { "empty", true, "", false, std::nullopt, false, "Update URL canot be empty.", 129 },
        { "ftp", true, "ftp://x", false, std::nullopt, false, badScheme, 129 },
        { "no scheme", true, "example.com/p.ppx", false, std::nullopt, false, badScheme, 129 },
        { "folder with slash", true, "http://h/profiles/", true, std::nullopt, true, "", 0 },
        { "folder without slash, Yes", true, "https://h/profiles", true, true, true, folderQuestion, kMbYesNo },
        { "folder without slash, No", true, "https://h/profiles", true, false, false, folderQuestion, kMbYesNo },
        { "file in capitals", true, "https://h/P.PPX", false, std::nullopt, true, "", 0 },
        { "scheme in capitals", true, "HTTPS://h/p.ppx", false, std::nullopt, true, "", 0 },
        { "other file, Yes", true, "https://h/p.txt", false, true, true, fileQuestion, kMbYesNo },
        { "other file, No", true, "https://h/p.txt", false, false, false, fileQuestion, kMbYesNo },
        // A signed link's query is no part of the file name.
        { "file with a query", true, "https://h/p.ppx?sig=a/b.c", false, std::nullopt, true, "", 0 },
        { "other file, query ending in .ppx", true, "https://h/p.txt?for=q.ppx", false, false, false, fileQuestion,
            kMbYesNo },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.emplace();
        // The answer is queued before the run: kMbAnswerYes for Yes, 0 for No.
        if (c.answer)
            boxes->push(*c.answer ? kMbAnswerYes : 0);
        ProfileAutoUpdateWindow dialog;
        dialog.setUpdateEnabled(c.enabled);
        dialog.setUpdateUrl(c.url);
        dialog.setUrlIsFolder(c.folder);
        // keepCred is set only to see that it comes back.
        dialog.setKeepCred(true);
        EXPECT_EQ(AcceptedByOk(dialog), c.accepted);
        // The values come back as the user left them.
        EXPECT_EQ(dialog.updateUrl(), c.url);
        EXPECT_EQ(dialog.updateEnabled(), c.enabled);
        EXPECT_EQ(dialog.urlIsFolder(), c.folder);
        EXPECT_TRUE(dialog.keepCred());
        // Each case shows at most one box, under the caption Profile Update.
        ASSERT_EQ(boxes->requests().size(), c.box.empty() ? 0u : 1u);
        if (!c.box.empty()) {
            EXPECT_EQ(boxes->requests()[0].message, c.box);
            EXPECT_EQ(boxes->requests()[0].caption, "Profile Update");
            EXPECT_EQ(boxes->requests()[0].flags, c.flags);
        }
    }
}

// A URL copied with the line it stood on, or with blanks around it, is taken without them: a line edit keeps a
// pasted line break, which would end up in the stored address and the update's request.
TEST_F(SmallDialogsTest, AutoUpdateTakesAPastedUrlWithoutTheBlanksAroundIt)
{
    const struct {
        const char* name;
        QString pasted;
        bool folder;
        bool accepted;
        std::string url; // what the dialog hands back
        std::string box; // the box shown, if any
    } cases[] = {
        { "file with a line break", QStringLiteral(" https://h/Dialogs.ppx\n"), false, true, "https://h/Dialogs.ppx",
            "" },
        { "folder with a line break", QStringLiteral("\thttp://h/profiles/\r\n"), true, true, "http://h/profiles/",
            "" },
        { "blanks only", QStringLiteral("  \n"), true, false, "", "Update URL canot be empty." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.emplace();
        ProfileAutoUpdateWindow dialog;
        dialog.setUpdateEnabled(true);
        dialog.setUrlIsFolder(c.folder);
        // The paste goes through the clipboard into the URL field while the dialog is up, before
        // OK.
        const bool accepted = AcceptedByOk(dialog, [&] {
            QApplication::clipboard()->setText(c.pasted);
            dialog.urlEdit()->paste();
        });
        EXPECT_EQ(accepted, c.accepted);
        // Blanks and line breaks around the URL are dropped; blanks alone leave an empty URL,
        // refused as empty.
        EXPECT_EQ(dialog.updateUrl(), c.url);
        ASSERT_EQ(boxes->requests().size(), c.box.empty() ? 0u : 1u);
        if (!c.box.empty()) {
            EXPECT_EQ(boxes->requests()[0].message, c.box);
        }
    }
}

} // namespace
} // namespace corvantis
