/*
 * Drives the profile editor's option switches, DNS exclusion list and encryption modes through the
 * EditorTest fixture. Each change is checked three ways: in the profile in force (Active), in the
 * profile file read anew (Stored), and in the names the editor announces to its property
 * observers. Each test starts by installing a known profile with Install, which also clears the
 * recorded boxes and the update count, so later counts start from zero. Calls that must change
 * nothing run inside ExpectRefused, which compares file bytes and update counts before and after.
 * The password and identifier seams answer from typedPassword and guid, so these are set before
 * the call that prompts.
 */
#include "tests/ui/EditorFixture.h"

#include "core/foundation/SystemUtils.h"
#include "core/profile/HostLists.h"

#include <filesystem>
#include <map>

namespace corvantis::test {
namespace {

using S = NSProfile::Switch;

// The smallest profile the tests start from: one SOCKS5 proxy with id 100 plus the rule
// AddDefaultRule adds, which gives the proxy list exactly one row.
CProfileData Plain()
{
    CProfileData profile;
    profile.m_Proxies.push_back(MakeProxy("a.example", 1080, kProxySocks5, 100));
    profile.AddDefaultRule();
    return profile;
}

class OptionsEditorTest : public EditorTest {
protected:
    // The names announced while `action` runs, with how often.
    std::map<std::string, int> Announced(const std::function<void()>& action)
    {
        std::map<std::string, int> heard;
        // The map is a local captured by reference, so the observer is removed before returning; a
        // later announcement would otherwise write into a map that no longer exists.
        const auto id = editor->properties().observe([&](const std::string& name) { ++heard[name]; });
        action();
        editor->properties().remove(id);
        return heard;
    }
};

TEST_F(OptionsEditorTest, EachSwitchReachesItsFieldAndTheFile)
{
    struct Case {
        S which;
        // A pointer to member, so one loop can read the switch's field from both the active and
        // the stored profile.
        bool CProfileData::*field;
    };
    const Case cases[] = {
        { S::DnsAutomatic, &CProfileData::m_AutoModeDetection },
        { S::DnsResolveThroughProxy, &CProfileData::m_ViaProxy },
        { S::DnsTryLocalFirst, &CProfileData::m_TryLocalDnsFirst },
        { S::DnsOnlyFromListMode, &CProfileData::m_OnlyFromListMode },
        { S::DnsExclusionLocalhost, &CProfileData::m_ExcludeLocalhost },
        { S::DnsExclusionSimple, &CProfileData::m_ExcludeSimpleHostnames },
        { S::DnsExclusionSelf, &CProfileData::m_ExcludeSelfHostname },
        { S::DnsExclusionLocalDomain, &CProfileData::m_ExcludeLocalDomain },
        { S::HandleDirectConnections, &CProfileData::m_HandleDirectConnections },
        { S::AllowHttpProxy, &CProfileData::m_HttpProxiesSupport },
        { S::SystemConnections, &CProfileData::m_ProcessServices },
        { S::OtherUserConnections, &CProfileData::m_ProcessOtherUsers },
        { S::InfiniteLoopDetection, &CProfileData::m_ConnectionLoopDetection },
        { S::BlockUdp443, &CProfileData::m_BlockUDP443 },
    };
    // Each switch starts from a fresh Plain profile, so no case sees a value left by the one
    // before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(NSProfile::switchName(c.which));
        Install(Plain());
        // The second step proves that off is written, and the third that it can come back on. Each
        // write must raise exactly one profile update and one announcement of the switch's own
        // name.
        for (bool value : { true, false, true }) {
            const int updates = profileUpdates;
            const auto heard = Announced([&] { editor->setSwitch(c.which, value); });
            EXPECT_EQ(profileUpdates, updates + 1);
            EXPECT_EQ(Active().*c.field, value);
            // The profile reader keeps the two service switches on whatever the file says.
            if (c.which != S::SystemConnections && c.which != S::OtherUserConnections) {
                EXPECT_EQ(Stored().*c.field, value);
            }
            EXPECT_EQ(editor->switchValue(c.which), value);
            EXPECT_EQ(heard.count(NSProfile::switchName(c.which)), 1u);
        }
        // No value only announces.
        std::map<std::string, int> heard;
        // The empty expectation list means no box may show, the file bytes and update count stay
        // the same, and yet the switch's name is announced once, as the map comparison after the
        // call checks.
        ExpectRefused([&] { heard = Announced([&] { editor->setSwitch(c.which, std::nullopt); }); }, {});
        EXPECT_EQ(heard, (std::map<std::string, int> { { NSProfile::switchName(c.which), 1 } }));
    }
}

// An edit whose profile file cannot be written (here the Profiles folder cannot be made) is in force, but would
// be gone at the next start: the user is told at once, instead of the editor showing it as saved.
TEST_F(OptionsEditorTest, AnEditThatCannotBeSavedToItsFileIsReported)
{
    Install(Plain());
    // With the Profiles folder removed and a plain file put at its path, the folder cannot be
    // created, so every write-back fails while the profile in memory still changes.
    std::filesystem::remove_all(GetProfilesDir());
    {
        // The stream is a temporary, closed at the end of the statement, so the blocking file
        // exists before any edit.
        std::ofstream(GetProfilesDir()) << "not a folder";
    }

    const struct {
        const char* name;
        std::function<void()> edit;
        std::function<bool(const CProfileData&)> inForce;
    } cases[] = {
        { "a switch", [&] { editor->setSwitch(S::DnsTryLocalFirst, true); },
            [](const CProfileData& p) { return p.m_TryLocalDnsFirst; } },
        { "a new chain", [&] { editor->addChain(); }, [](const CProfileData& p) { return p.m_Chains.size() == 1; } },
    };
    // Each edit must be in force in Active and must show exactly one critical box naming the
    // profile.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetBoxes();
        c.edit();
        EXPECT_TRUE(c.inForce(Active()));
        const std::vector<ShownBox> shown = Shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "Cannot save profile \"Editor\".");
        EXPECT_EQ(shown[0].message,
            "The change is in use, but the profile cannot be written to its file: it will be lost when Corvantis "
            "quits.");
        EXPECT_EQ(shown[0].flags, kMbCritical);
    }

    // Once the file can be written again, edits are saved without a word.
    std::filesystem::remove(GetProfilesDir());
    // Fresh boxes so that only this save's boxes are counted.
    ForgetBoxes();
    editor->setSwitch(S::DnsTryLocalFirst, false);
    EXPECT_TRUE(Shown().empty());
    EXPECT_FALSE(Stored().m_TryLocalDnsFirst);
    // The chain added while saving failed is in the file now, because this write-back stores the
    // whole active profile and not just the one switch.
    EXPECT_EQ(Stored().m_Chains.size(), 1u);
}

TEST_F(OptionsEditorTest, AnUnchangedValueIsStoredAgainExceptForHttpProxies)
{
    Install(Plain());
    editor->setSwitch(S::DnsExclusionSelf, true);
    EXPECT_EQ(profileUpdates, 1);
    // Setting the same value again still raises an update, so the count goes from 1 to 2.
    editor->setSwitch(S::DnsExclusionSelf, true);
    EXPECT_EQ(profileUpdates, 2);

    // Plain leaves HTTP proxy support off, so false is no change and the count stays at 2; true
    // does change it and makes 3.
    editor->setSwitch(S::AllowHttpProxy, false);
    EXPECT_EQ(profileUpdates, 2) << "HTTP proxy support is written only when it changes";
    editor->setSwitch(S::AllowHttpProxy, true);
    EXPECT_EQ(profileUpdates, 3);
}

TEST_F(OptionsEditorTest, BlockingUdp443AsksForARestartEvenWhenUnchanged)
{
    Install(Plain());
    // Two rounds with the same value: the restart box must appear in both, and each round also
    // stores the profile, which the count of 2 after the loop confirms.
    for (int round = 0; round < 2; ++round) {
        // Fresh boxes each round, so a box left over from round 0 cannot satisfy round 1.
        ForgetBoxes();
        editor->setSwitch(S::BlockUdp443, true);
        const auto shown = Shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, "");
        EXPECT_EQ(shown[0].caption, "Please restart Corvantis for the change to take effect.");
        EXPECT_EQ(shown[0].flags, 0);
    }
    EXPECT_EQ(profileUpdates, 2);
    EXPECT_TRUE(Stored().m_BlockUDP443);
}

TEST_F(OptionsEditorTest, TryLocalDnsFirstReadsWhatTheUserSetAfterLaterWriteBacks)
{
    Install(Plain());
    // Two later write-backs of other fields follow, and the switch must still read true both from
    // the editor and from the file.
    editor->setSwitch(S::DnsTryLocalFirst, true);
    editor->setSwitch(S::DnsExclusionSimple, false);
    editor->addChain();
    EXPECT_TRUE(editor->switchValue(S::DnsTryLocalFirst));
    EXPECT_TRUE(Stored().m_TryLocalDnsFirst);
}

TEST_F(OptionsEditorTest, TheExclusionList)
{
    CProfileData profile = Plain();
    std::string message;
    // The list reaches the profile through NormalizeLocalHostList, so the installed profile holds
    // a list that the normalizer accepted.
    ASSERT_TRUE(NormalizeLocalHostList(profile, "intranet.example", message));
    Install(profile);

    // initDns loads the list text and the only-from-list flag from the profile into the editor's
    // fields, which the two checks then read back.
    editor->initDns();
    EXPECT_EQ(editor->dnsExclusionList(), "intranet.example");
    EXPECT_EQ(editor->dnsOnlyFromListModeDV(), false);

    // The three texts are refused for their characters: an underscore, a colon with a port, and a
    // non-ASCII letter given as UTF-8 bytes. Each one gets the same box and leaves the file
    // untouched.
    for (const char* text : { "my_host.example", "printer:631", "caf\xC3\xA9.example" }) {
        SCOPED_TRACE(text);
        editor->setDnsExclusionList(std::string(text));
        ExpectRefused([&] { EXPECT_FALSE(editor->validateDnsAndSave()); },
            { { "Target host list contains incorrect character(s).\n", "DNS Exclusion List", 129 } });
    }
    // validateListText reports the positions it refuses. In "printer:631" the letters take
    // positions 0 to 6, so the colon is at 7.
    EXPECT_EQ(
        NSProfile::validateListText("printer:631", ListField::DnsExclusion).refused, std::vector<std::size_t> { 7 });

    // The expected wording is taken from NormalizeLocalHostList itself on a scratch profile. The
    // editor's box must carry exactly that text after its own first line.
    std::string refusal;
    CProfileData scratch = Plain();
    ASSERT_FALSE(NormalizeLocalHostList(scratch, "10.example", refusal));
    editor->setDnsExclusionList(std::string("10.example"));
    ExpectRefused([&] { EXPECT_FALSE(editor->validateDnsAndSave()); },
        { { "Error in DNS Exclusion List:\n" + refusal, "DNS Exclusion List", 129 } });

    // Two entries, one of them a wildcard, pass. The save must announce the only-from-list flag
    // once and store both entries.
    editor->setDnsExclusionList(std::string("a.example; *.corp.example"));
    editor->setDnsOnlyFromListModeDV(true);
    std::map<std::string, int> heard;
    heard = Announced([&] { EXPECT_TRUE(editor->validateDnsAndSave()); });
    EXPECT_EQ(heard["dnsOnlyFromListMode"], 1);
    const CProfileData stored = Stored();
    EXPECT_TRUE(stored.m_OnlyFromListMode);
    EXPECT_EQ(stored.m_ExclusionList.size(), 2u);
    EXPECT_EQ(editor->excludeHostnamesCount(), 2);

    editor->setDnsExclusionList(std::nullopt);
    EXPECT_TRUE(editor->validateDnsAndSave()) << "no text is an empty list";
    EXPECT_EQ(editor->excludeHostnamesCount(), 0);

    // Switched to the list alone deciding in the same confirm: entries that name a preset stay the user's.
    editor->setDnsOnlyFromListModeDV(false);
    // The flag goes off first in its own confirm, so the next confirm turns it on together with
    // the new text.
    EXPECT_TRUE(editor->validateDnsAndSave());
    editor->setDnsExclusionList(std::string("localhost;*.local;a.example"));
    editor->setDnsOnlyFromListModeDV(true);
    EXPECT_TRUE(editor->validateDnsAndSave());
    // The stored text keeps all three entries as typed, and the count is 3, so none was folded
    // away when the mode went on.
    EXPECT_EQ(Stored().m_ExclusionText, "localhost;*.local;a.example");
    EXPECT_EQ(editor->excludeHostnamesCount(), 3);
}

TEST_F(OptionsEditorTest, TheMasterModeAsksForAPasswordEachTime)
{
    CProfileData profile = Plain();
    profile.m_EncryptionMode = kEncryptionBasic;
    Install(profile);

    // With no typed password the prompt returns nothing, and the mode, the file and the boxes stay
    // as they were.
    typedPassword = std::nullopt;
    ExpectRefused([&] { editor->setEncModeMaster(true); }, {});
    EXPECT_TRUE(editor->encModeBasic()) << "a cancelled prompt keeps the mode";
    EXPECT_FALSE(editor->encModeMaster());

    typedPassword = "first secret";
    editor->setEncModeMaster(true);
    EXPECT_EQ(Stored().m_EncryptionMode, kEncryptionMaster);
    EXPECT_TRUE(editor->encModeMaster());
    EXPECT_EQ(Active().m_MasterPassword, "first secret");

    // In the master mode this prompt is prefilled with the current key. typedPassword still holds
    // the first secret, so the key comes back unchanged.
    editor->changeMasterPassword();
    editor->setEncModeBasic(true);
    EXPECT_EQ(Active().m_MasterPassword, "first secret") << "switching to the basic mode keeps the key text";
    typedPassword = "second secret";
    editor->setEncModeMaster(true);
    // The four prompts in order: the cancelled one, the first switch to master, the change
    // prefilled with the key in force, and the second switch to master after basic.
    EXPECT_EQ(passwordPrefills, (std::vector<std::string> { "", "", "first secret", "" }))
        << "choosing the master mode again asks with empty fields";
    EXPECT_EQ(Active().m_MasterPassword, "second secret");
}

TEST_F(OptionsEditorTest, ChangingTheMasterPassword)
{
    CProfileData profile = Plain();
    profile.m_EncryptionMode = kEncryptionMaster;
    profile.m_MasterPassword = "old";
    Install(profile);

    typedPassword = std::nullopt;
    // A cancelled change prompt leaves the file, the update count and the boxes untouched.
    ExpectRefused([&] { editor->changeMasterPassword(); }, {});
    typedPassword = "new";
    editor->changeMasterPassword();
    EXPECT_EQ(Active().m_MasterPassword, "new");
    EXPECT_EQ(Active().m_EncryptionMode, kEncryptionMaster);
    // Both change prompts, the cancelled one and the accepted one, were prefilled with the key in
    // force at the time, which was still "old" both times.
    EXPECT_EQ(passwordPrefills, (std::vector<std::string> { "old", "old" }));

    // Once the mode is disabled, changeMasterPassword must not prompt at all: the prefill list
    // stays empty and the key stays.
    editor->setEncModeDisabled(true);
    passwordPrefills.clear();
    ExpectRefused([&] { editor->changeMasterPassword(); }, {});
    EXPECT_TRUE(passwordPrefills.empty()) << "only the master mode has a password to change";
    EXPECT_EQ(Active().m_MasterPassword, "new");
}

TEST_F(OptionsEditorTest, ThePerUserModeNeedsTheUsersIdentifier)
{
    Install(Plain());
    // An empty identifier from the userGuid seam refuses the per-user mode, and no box is shown.
    guid.clear();
    ExpectRefused([&] { editor->setEncModeProfile(true); }, {});
    EXPECT_TRUE(editor->encModeDisabled());

    guid = "11111111-2222-5333-8444-555555555555";
    editor->setEncModeProfile(true);
    EXPECT_EQ(Stored().m_EncryptionMode, kEncryptionAccount);
    // In the per-user mode the identifier itself becomes the key text.
    EXPECT_EQ(Active().m_MasterPassword, guid);
    EXPECT_TRUE(editor->encModeProfile());
}

TEST_F(OptionsEditorTest, ModeSettersAnnounceAllModesAndFlipThePasswordSwitch)
{
    Install(Plain());
    const std::map<std::string, int> allModes
        = { { "encModeDisabled", 1 }, { "encModeBasic", 1 }, { "encModeProfile", 1 }, { "encModeMaster", 1 } };
    // A setter given false still announces each of the four mode names exactly once, and it leaves
    // the password switch unset.
    EXPECT_EQ(Announced([&] { editor->setEncModeBasic(false); }), allModes);
    EXPECT_EQ(editor->masterPasswSwitchHide(), std::nullopt);

    // setEncModeProfile(false) sets the hide switch to true and announces it;
    // setEncModeMaster(false) then sets it back to false.
    auto heard = Announced([&] { editor->setEncModeProfile(false); });
    EXPECT_EQ(heard["masterPasswSwitchHide"], 1);
    EXPECT_EQ(editor->masterPasswSwitchHide(), true);
    editor->setEncModeMaster(false);
    EXPECT_EQ(editor->masterPasswSwitchHide(), false);

    // Nothing given announces only the setter's own name, while calling the encModeDisabled getter
    // announces encModeMaster once and nothing else.
    EXPECT_EQ(Announced([&] { editor->setEncModeBasic(std::nullopt); }),
        (std::map<std::string, int> { { "encModeBasic", 1 } }));
    EXPECT_EQ(Announced([&] { editor->encModeDisabled(); }), (std::map<std::string, int> { { "encModeMaster", 1 } }));
    EXPECT_TRUE(NSProfile::allowNegotiationAuthorization());
}

TEST_F(OptionsEditorTest, AnObserverThatReadsEveryGetterDoesNotRecurse)
{
    Install(Plain());
    int calls = 0;
    // As the previous test shows, a getter can itself announce a name, so this observer is
    // re-entered. The bounds check that the re-entry settles after a few rounds instead of
    // recursing without end.
    editor->properties().observe([&](const std::string&) {
        ++calls;
        editor->encModeDisabled();
        editor->encModeBasic();
        editor->encModeProfile();
        editor->encModeMaster();
    });
    editor->setEncModeDisabled(true);
    EXPECT_GT(calls, 0);
    EXPECT_LT(calls, 100);
}

TEST_F(OptionsEditorTest, UpdatingTheWindowAnnouncesEverythingAndRebuildsTheProxies)
{
    Install(Plain());
    // updateProfile announces every property; the loop samples names from the switches, the
    // encryption modes, the rules, the proxies and the exclusion count.
    const auto heard = Announced([&] { editor->updateProfile(); });
    for (const char* name : { "dnsAutomatic", "blockUdp443", "allowHttpProxy", "encModeDisabled", "encModeMaster",
             "ruleTargetNamesList", "proxyListArray", "excludeHostnamesCount" })
        EXPECT_EQ(heard.count(name), 1u) << name;
    // The rows are rebuilt from Plain's single proxy.
    ASSERT_EQ(editor->proxyListArray().size(), 1u);
    EXPECT_EQ(editor->proxyListArray()[0].name, "a.example");
}

} // namespace
} // namespace corvantis::test
