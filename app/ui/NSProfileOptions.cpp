// The option side of the editor model: name resolution, the DNS exclusion list, password encryption and the
// advanced switches.

#include "app/ui/NSProfile.h"

#include "core/foundation/MessageBox.h"
#include "core/profile/CorvantisApp.h"
#include "core/profile/HostLists.h"
#include "core/profile/ProfileData.h"

namespace corvantis {

namespace {

// Caption of both message boxes that validateDnsAndSave can show.
constexpr const char* kDnsListCaption = "DNS Exclusion List";
// Flags passed with each DNS list message box; the same value is used for both the
// refused-character box and the parse-error box.
constexpr int kDnsListFlags = 129;

// Every Switch in declaration order; updateProfile walks this list to announce each switch, so a
// switch added to the enum but not here is never announced by updateProfile.
constexpr NSProfile::Switch kAllSwitches[] = {
    NSProfile::Switch::DnsAutomatic,
    NSProfile::Switch::DnsResolveThroughProxy,
    NSProfile::Switch::DnsTryLocalFirst,
    NSProfile::Switch::DnsOnlyFromListMode,
    NSProfile::Switch::DnsExclusionLocalhost,
    NSProfile::Switch::DnsExclusionSimple,
    NSProfile::Switch::DnsExclusionSelf,
    NSProfile::Switch::DnsExclusionLocalDomain,
    NSProfile::Switch::HandleDirectConnections,
    NSProfile::Switch::AllowHttpProxy,
    NSProfile::Switch::SystemConnections,
    NSProfile::Switch::OtherUserConnections,
    NSProfile::Switch::InfiniteLoopDetection,
    NSProfile::Switch::BlockUdp443,
};

// The four encryption mode properties, announced together so that whichever mode the profile holds
// shows as chosen and the others as not.
constexpr const char* kEncryptionModeNames[] = { "encModeDisabled", "encModeBasic", "encModeProfile", "encModeMaster" };

// Maps a switch to the profile member that holds it, by reference, so switchValue reads and
// setSwitch writes the very same member of a profile copy.
bool& field(CProfileData& profile, NSProfile::Switch which)
{
    using S = NSProfile::Switch;
    switch (which) {
    case S::DnsAutomatic:
        return profile.m_AutoModeDetection;
    case S::DnsResolveThroughProxy:
        return profile.m_ViaProxy;
    case S::DnsTryLocalFirst:
        return profile.m_TryLocalDnsFirst;
    case S::DnsOnlyFromListMode:
        return profile.m_OnlyFromListMode;
    case S::DnsExclusionLocalhost:
        return profile.m_ExcludeLocalhost;
    case S::DnsExclusionSimple:
        return profile.m_ExcludeSimpleHostnames;
    case S::DnsExclusionSelf:
        return profile.m_ExcludeSelfHostname;
    case S::DnsExclusionLocalDomain:
        return profile.m_ExcludeLocalDomain;
    case S::HandleDirectConnections:
        return profile.m_HandleDirectConnections;
    case S::AllowHttpProxy:
        return profile.m_HttpProxiesSupport;
    case S::SystemConnections:
        return profile.m_ProcessServices;
    case S::OtherUserConnections:
        return profile.m_ProcessOtherUsers;
    case S::InfiniteLoopDetection:
        return profile.m_ConnectionLoopDetection;
    case S::BlockUdp443:
        return profile.m_BlockUDP443;
    }
    return profile.m_BlockUDP443; // not reached: every switch is listed
}

} // namespace

// Gives the property name that setSwitch and updateProfile announce; a value outside the enum gets
// "".
const char* NSProfile::switchName(Switch which)
{
    switch (which) {
    case Switch::DnsAutomatic:
        return "dnsAutomatic";
    case Switch::DnsResolveThroughProxy:
        return "dnsResolveThroughProxy";
    case Switch::DnsTryLocalFirst:
        return "dnsTryLocalFirst";
    case Switch::DnsOnlyFromListMode:
        return "dnsOnlyFromListMode";
    case Switch::DnsExclusionLocalhost:
        return "dnsExclusionLocalhost";
    case Switch::DnsExclusionSimple:
        return "dnsExclusionSimple";
    case Switch::DnsExclusionSelf:
        return "dnsExclusionSelf";
    case Switch::DnsExclusionLocalDomain:
        return "dnsExclusionLocalDomain";
    case Switch::HandleDirectConnections:
        return "handleDirectConnections";
    case Switch::AllowHttpProxy:
        return "allowHttpProxy";
    case Switch::SystemConnections:
        return "systemConnections";
    case Switch::OtherUserConnections:
        return "otherUserConnections";
    case Switch::InfiniteLoopDetection:
        return "infiniteLoopDetection";
    case Switch::BlockUdp443:
        return "blockUdp443";
    }
    return "";
}

// Each call copies the whole active profile and reads one member of it.
bool NSProfile::switchValue(Switch which) const
{
    CProfileData profile = copyProfile();
    return field(profile, which);
}

// The edit answers true even when the value is unchanged, so the profile is stored and its file
// written again, except for AllowHttpProxy, which returns false on an unchanged value and leaves
// the profile untouched.
void NSProfile::setSwitch(Switch which, std::optional<bool> value)
{
    if (value) {
        change([&](CProfileData& profile) {
            bool& stored = field(profile, which);
            if (which == Switch::AllowHttpProxy && stored == *value)
                return false;
            stored = *value;
            return true;
        });
    }
    // Announced whatever the edit did, also for std::nullopt, so the bound control reads
    // switchValue anew and shows the stored value.
    m_properties.announce(switchName(which));
    // Shown for any given value of BlockUdp443, true or false, changed or not.
    if (value && which == Switch::BlockUdp443)
        MessageBox(std::string(), "Please restart Corvantis for the change to take effect.", 0);
}

void NSProfile::setDnsExclusionList(std::optional<std::string> value)
{
    m_dnsExclusionList = std::move(value);
    m_properties.announce("dnsExclusionList");
}

void NSProfile::setDnsOnlyFromListModeDV(std::optional<bool> value)
{
    m_dnsOnlyFromListModeDV = value;
    m_properties.announce("dnsOnlyFromListModeDV");
}

// Counts the entries of the parsed list held by the profile, not the lines of the dialog's text.
int64_t NSProfile::excludeHostnamesCount() const
{
    return static_cast<int64_t>(copyProfile().m_ExclusionList.size());
}

// Both setters announce, so the dialog shows the profile's stored text and mode.
void NSProfile::initDns()
{
    const CProfileData profile = copyProfile();
    setDnsExclusionList(profile.m_ExclusionText);
    setDnsOnlyFromListModeDV(profile.m_OnlyFromListMode);
}

// The character check runs before any change, so refused text never reaches the profile; only then
// is the text parsed inside the write-back.
bool NSProfile::validateDnsAndSave()
{
    // A field holding nothing is checked and parsed as empty text.
    const std::string text = m_dnsExclusionList.value_or("");
    if (HasRefusedCharacter(text, ListField::DnsExclusion)) {
        MessageBox("Target host list contains incorrect character(s).\n", kDnsListCaption, kDnsListFlags);
        return false;
    }
    std::optional<std::string> refusal;
    // When the list is refused, the edit returns false, so the mode set just before is dropped
    // with it and nothing is stored.
    change([&](CProfileData& profile) {
        // The list is read in the mode it is confirmed with: with the list alone deciding, preset names stay
        // entries.
        profile.m_OnlyFromListMode = m_dnsOnlyFromListModeDV.value_or(false);
        std::string message;
        if (NormalizeLocalHostList(profile, text, message))
            return true;
        // Kept outside the edit because the edit may show nothing; the box is shown after change
        // has returned.
        refusal = std::move(message);
        return false;
    });
    if (refusal) {
        MessageBox("Error in DNS Exclusion List:\n" + *refusal, kDnsListCaption, kDnsListFlags);
        return false;
    }
    // Only the mode is announced here; the dialog's own text and mode fields keep what the user
    // typed.
    m_properties.announce("dnsOnlyFromListMode");
    return true;
}

// Called after the profile changed as a whole: every bound option property is announced and the
// proxies table is rebuilt from a fresh copy.
void NSProfile::updateProfile()
{
    for (Switch which : kAllSwitches)
        m_properties.announce(switchName(which));
    for (const char* name : kEncryptionModeNames)
        m_properties.announce(name);
    setRuleTargetNamesList();
    updateProxyList(copyProfile());
    m_properties.announce("excludeHostnamesCount");
}

// ---- Password encryption ----

void NSProfile::announceEncryptionModes()
{
    for (const char* name : kEncryptionModeNames)
        m_properties.announce(name);
}

// A value of nothing becomes true, else the value is inverted; setEncModeProfile and
// setEncModeMaster flip it on every call with a value, whether or not the mode changed.
void NSProfile::flipMasterPasswSwitchHide()
{
    setMasterPasswSwitchHide(m_masterPasswSwitchHide ? !*m_masterPasswSwitchHide : true);
}

// Each read announces encModeMaster before the profile is copied and compared.
bool NSProfile::encModeDisabled()
{
    m_properties.announce("encModeMaster");
    return copyProfile().m_EncryptionMode == kEncryptionDisabled;
}

bool NSProfile::encModeBasic()
{
    m_properties.announce("encModeMaster");
    return copyProfile().m_EncryptionMode == kEncryptionBasic;
}

bool NSProfile::encModeProfile()
{
    m_properties.announce("encModeMaster");
    return copyProfile().m_EncryptionMode == kEncryptionAccount;
}

bool NSProfile::encModeMaster() const
{
    return copyProfile().m_EncryptionMode == kEncryptionMaster;
}

void NSProfile::setEncModeDisabled(std::optional<bool> value)
{
    chooseSimpleMode(value, kEncryptionDisabled, "encModeDisabled");
}

void NSProfile::setEncModeBasic(std::optional<bool> value)
{
    chooseSimpleMode(value, kEncryptionBasic, "encModeBasic");
}

// Nothing only announces this mode's property; false stores nothing but announces all four, so the
// control snaps back to the stored mode; true stores the mode.
void NSProfile::chooseSimpleMode(std::optional<bool> value, int mode, const char* property)
{
    if (!value) {
        m_properties.announce(property);
        return;
    }
    // The key text stays: switching back to the master mode asks for a new one anyway.
    if (*value) {
        change([mode](CProfileData& profile) {
            profile.m_EncryptionMode = mode;
            return true;
        });
    }
    announceEncryptionModes();
}

// With an empty identifier nothing is stored, yet the switch is still flipped and all modes are
// announced, so the stored mode stays shown as chosen.
void NSProfile::setEncModeProfile(std::optional<bool> value)
{
    if (!value) {
        m_properties.announce("encModeProfile");
        return;
    }
    if (*value) {
        const std::string guid = userGuid();
        if (!guid.empty()) {
            // The identifier is stored as the profile's key together with the mode, in one edit.
            change([&guid](CProfileData& profile) {
                profile.m_EncryptionMode = kEncryptionAccount;
                profile.m_MasterPassword = guid;
                return true;
            });
        }
    }
    flipMasterPasswSwitchHide();
    announceEncryptionModes();
}

// A missing password seam counts as a cancelled prompt; the prompt starts empty and asks for
// confirmation. On cancel the mode is left as it was.
void NSProfile::setEncModeMaster(std::optional<bool> value)
{
    if (!value) {
        m_properties.announce("encModeMaster");
        return;
    }
    if (*value) {
        const std::optional<std::string> password
            = m_seams.getPassword ? m_seams.getPassword(std::string(), true) : std::nullopt;
        if (password)
            setMasterPassword(*password);
    }
    flipMasterPasswSwitchHide();
    announceEncryptionModes();
}

// The mode check uses a copy read before the prompt; accepting a password stores the master mode
// again, so the outcome is the master mode even if another writer changed the mode while the
// prompt was open.
void NSProfile::changeMasterPassword()
{
    const CProfileData current = copyProfile();
    if (current.m_EncryptionMode != kEncryptionMaster)
        return;
    const std::optional<std::string> password
        = m_seams.getPassword ? m_seams.getPassword(current.m_MasterPassword, true) : std::nullopt;
    if (password)
        setMasterPassword(*password);
}

// Mode and key are set in the same edit, so they are always stored together.
void NSProfile::setMasterPassword(const std::string& password)
{
    change([&password](CProfileData& profile) {
        profile.m_EncryptionMode = kEncryptionMaster;
        profile.m_MasterPassword = password;
        return true;
    });
}

void NSProfile::setMasterPasswSwitchHide(std::optional<bool> value)
{
    m_masterPasswSwitchHide = value;
    m_properties.announce("masterPasswSwitchHide");
}

void NSProfile::setHideMasterPassSwitch(std::optional<bool> value)
{
    m_hideMasterPassSwitch = value;
    m_properties.announce("hideMasterPassSwitch");
}

} // namespace corvantis
