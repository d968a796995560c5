/*
 * Finds, saves and loads profile files and runs the password step that every load ends with. A
 * profile's path is the Profiles folder plus the name and extension, with a fallback to a file
 * whose name differs only in letter case. Saves take a copy of the core object's profile and write
 * it through SaveProfileToFile. Loads read a document from a file, URL or text into a fresh
 * profile, then LoadProfileWithPassword repeats ApplyProfilePasswords, retrying or resetting at
 * the user's word. Only after that succeeds is the profile handed to theApp, and the operations
 * that need theApp fail while it is null.
 */
#include "core/profile/ProfileStorage.h"

#include "core/foundation/DataCrypt.h"
#include "core/foundation/LogMessage.h"
#include "core/foundation/MessageBox.h"
#include "core/foundation/StringUtils.h"
#include "core/foundation/SystemUtils.h"
#include "core/foundation/XmlReader.h"
#include "core/foundation/XmlWriter.h"
#include "core/profile/CorvantisApp.h"
#include "core/profile/ProfileData.h"
#include "core/profile/ProfileFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace corvantis {

namespace {

constexpr int kQuestionFlags = 0x98; // a Yes/No question
// A proxy option: it authenticates without a stored user name and password.
constexpr uint32_t kOptionNtlmNoCredentials = 0x8;

const char* const kAccountKeyMessage
    = "Cannot decrypt profile data with current user credentials. All proxy passwords will be reset.\n\nContinue?";
const char* const kResetQuestion
    = "\n\nDo you want to reset profile master password (all proxy passwords will be lost)?";

// A name is refused when it is empty or holds '/' or a NUL byte, because it is used directly as
// one component of a path inside the Profiles folder.
bool IsUsableName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string OpenErrorMessage(const std::string& where, int code, const std::string& description)
{
    return "Cannot open " + where + " to load profile.\nError: " + std::to_string(code) + " " + description;
}

ProfileLoadStatus OpenError(const std::string& where, const XmlError& error)
{
    return { ProfileLoadStatus::kError, OpenErrorMessage(where, error.code, error.description) };
}

// Reads the opened document into a fresh profile.
ProfileLoadStatus ReadOpened(CProfileData& profile, CXmlReader& reader)
{
    // The profile is reset first so that fields the document leaves out do not keep the values the
    // caller's object had.
    profile = CProfileData();
    return ReadProfileXml(profile, reader);
}

std::string GetProfilePassword(const std::string& name, bool fromCache, const std::string& key)
{
    // With no core object there is no source of passwords, and an empty password is returned.
    return theApp ? theApp->GetProfilePassword(name, fromCache, key) : std::string();
}

bool AskYes(const std::string& question)
{
    return MessageBoxFlags(question, kQuestionFlags) == kMbAnswerYes;
}

} // namespace

std::vector<std::string> ListProfileFiles(bool allFiles)
{
    const std::string folder = GetProfilesDir();
    if (folder.empty())
        return {};
    // With allFiles the extension filter is empty, so every file counts; the last argument is the
    // file left out of the list.
    return ListFolder(folder, allFiles ? "" : kProfileFileExtension, std::string("default.") + kProfileFileExtension);
}

std::string GetProfileFilePath(const std::string& name)
{
    const std::string folder = GetProfilesDir();
    if (folder.empty() || !IsUsableName(name))
        return {};
    const std::string fileName = name + "." + kProfileFileExtension;
    const std::string exact = folder + "/" + fileName;
    std::error_code ec;
    // The error_code overload does not throw; on an error exists reports false and the
    // case-insensitive scan below runs.
    if (std::filesystem::exists(exact, ec))
        return exact;

    // The same name in another letter case; the smallest in byte order when there are several.
    std::string found;
    // The scan stops at the first iteration error, and a folder that cannot be opened gives no
    // entries, so the exact path is returned. Example: with "Office.ppx" and "office.ppx" present,
    // name "OFFICE" picks "Office.ppx", because 'O' sorts before 'o'.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string candidate = it->path().filename().string();
        if (StrCompareNoCase(candidate, fileName.c_str()) == 0 && it->is_regular_file(ec)
            && (found.empty() || candidate < found))
            found = candidate;
    }
    // When nothing matches, the exact path is still returned, so a save can create the file under
    // that name.
    return found.empty() ? exact : folder + "/" + found;
}

bool SaveProfileToFile(const CProfileData& profile, const std::string& path, unsigned flags, std::string* error)
{
    CXmlWriter writer;
    writer.Initialize();
    // The result comes from WriteProfileXml alone; flags and error are passed through to it.
    writer.OpenFile(path);
    return WriteProfileXml(profile, writer, flags, error);
}

namespace {

bool ExportProfileOf(CCorvantisApp* app, const std::string& path, const std::optional<ProfileEncryption>& encryption,
    const std::string& name, std::string* failure = nullptr)
{
    if (!app) {
        CLogMessage(kLogError) << "Profile cannot be saved to " << path << ": no core object.";
        if (failure)
            *failure = "no core object";
        return false;
    }
    // The encryption fields are replaced on a copy, so exporting under another key leaves the core
    // object's profile unchanged.
    CProfileData copy;
    app->GetProfile(copy, false);
    if (encryption) {
        copy.m_EncryptionMode = encryption->mode;
        copy.m_MasterPassword = encryption->masterPassword;
        copy.m_Hash = encryption->hash;
    }
    std::string error;
    // The write is forced silent whatever the caller wants; the failure goes to the log and to
    // failure instead.
    if (!SaveProfileToFile(copy, path, kProfileSilent, &error)) {
        // The save is silent, so the log is where the reason stays visible.
        CLogMessage(kLogError) << "Profile cannot be saved to " << path << ": " << error;
        if (failure)
            *failure = error;
        return false;
    }
    // With encryption the export is always logged; without it, an empty name suppresses the log
    // line, which is how SaveProfileByNameOf honours logIt being false.
    if (encryption)
        CLogMessage(kLogInfo) << "Profile \"" << name << "\" exported as file " << path;
    else if (!name.empty())
        CLogMessage(kLogInfo) << "Profile \"" << name << "\" saved.";
    return true;
}

bool SaveProfileByNameOf(CCorvantisApp* app, const std::string& name, bool logIt, std::string* failure = nullptr)
{
    const std::string path = ProfileFileToSave(name, failure);
    // ExportProfileOf runs only when a path came back; otherwise ProfileFileToSave has already
    // logged and filled failure.
    return !path.empty() && ExportProfileOf(app, path, std::nullopt, logIt ? name : std::string(), failure);
}

} // namespace

std::string ProfileFileToSave(const std::string& name, std::string* failure)
{
    const std::string folder = GetProfilesDir();
    const std::string path = GetProfileFilePath(name);
    // GetProfileFilePath is also empty when the folder is empty; both cases give the same name
    // error.
    if (folder.empty() || path.empty()) {
        CLogMessage(kLogError) << "Profile \"" << name << "\" cannot be saved: no such profile file name.";
        if (failure)
            *failure = "\"" + name + "\" cannot be the name of a profile file.";
        return {};
    }
    std::error_code ec;
    // create_directories does nothing when the folder already exists; the is_directory check also
    // fails when a non-folder sits at that path, in which case the message may lack an ec suffix.
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        CLogMessage(kLogError) << "Cannot create folder " << folder;
        if (failure)
            *failure = "Cannot create folder " + folder + (ec ? ": " + ec.message() : std::string());
        return {};
    }
    return path;
}

bool ExportProfile(const std::string& path, const std::optional<ProfileEncryption>& encryption, const std::string& name)
{
    return ExportProfileOf(theApp, path, encryption, name);
}

bool SaveProfileByName(const std::string& name, bool logIt)
{
    return SaveProfileByNameOf(theApp, name, logIt);
}

bool SaveProfileByName(CCorvantisApp& app, const std::string& name, bool logIt, std::string* error)
{
    return SaveProfileByNameOf(&app, name, logIt, error);
}

bool SaveActiveProfile(bool logIt)
{
    // Short-circuits to false without a core object.
    return theApp && SaveActiveProfile(*theApp, logIt);
}

bool SaveActiveProfile(CCorvantisApp& app, bool logIt)
{
    // The name saved to is the ActiveProfile of the app's settings at the time of the call.
    return SaveProfileByNameOf(&app, app.GetSettings().ActiveProfile, logIt);
}

ProfileLoadStatus ReadProfileFile(CProfileData& profile, const std::string& path)
{
    CXmlReader reader;
    reader.Initialize();
    // An open failure returns before ReadOpened, so on that path the caller's profile is left
    // untouched.
    if (std::optional<XmlError> error = reader.OpenFile(path))
        return OpenError(path, *error);
    return ReadOpened(profile, reader);
}

ProfileLoadStatus ReadProfileUrl(CProfileData& profile, const std::string& url)
{
    CXmlReader reader;
    reader.Initialize();
    if (std::optional<XmlError> error = reader.OpenUrl(url))
        return OpenError(url, *error);
    return ReadOpened(profile, reader);
}

bool LoadProfileByName(const std::string& name, unsigned flags, bool saveToFile, bool* storedChanged)
{
    CProfileData profile;
    ProfileLoadStatus status;
    // An unusable name becomes an EINVAL read error rather than an early return, so
    // LoadProfileWithPassword still shows the message unless silent.
    const std::string path = GetProfileFilePath(name);
    if (path.empty())
        status = { ProfileLoadStatus::kError,
            OpenErrorMessage(name + "." + kProfileFileExtension, EINVAL, std::strerror(EINVAL)) };
    else
        status = ReadProfileFile(profile, path);
    if (!LoadProfileWithPassword(profile, status, name, flags, storedChanged))
        return false;
    // theApp is checked only after the password step, so the user may already have answered
    // questions when this returns false.
    if (!theApp)
        return false;
    theApp->SwitchProfile(name, profile, saveToFile);
    return true;
}

bool LoadProfileFromUrl(
    CProfileData& profile, const std::string& url, const std::string& name, unsigned flags, bool checkOnly)
{
    ProfileLoadStatus status = ReadProfileUrl(profile, url);
    // checkOnly returns before the password step, so nothing is asked or shown.
    if (checkOnly)
        return status.ok();
    return LoadProfileWithPassword(profile, status, name, flags);
}

bool LoadProfileFromXmlText(const std::string& text, unsigned flags, bool saveToFile, std::string& error)
{
    CXmlReader reader;
    reader.Initialize();
    if (std::optional<XmlError> parseError = reader.OpenString(text)) {
        error = "Cannot load profile: " + std::to_string(parseError->code) + " " + parseError->description;
        return false;
    }
    CProfileData profile;
    ProfileLoadStatus status = ReadOpened(profile, reader);
    // Read failures return here with the text in error, before the password step could show them
    // in a message box.
    if (!status.ok()) {
        error = "Cannot load profile: " + status.message;
        return false;
    }
    // The load runs under kSettingsProfileName, so its cached password and its log line are those
    // of that profile.
    if (!LoadProfileWithPassword(profile, status, kSettingsProfileName, flags))
        return false;
    if (!theApp)
        return false;
    theApp->SetProfile(profile, saveToFile);
    return true;
}

bool LoadProfileWithPassword(
    CProfileData& profile, ProfileLoadStatus& status, const std::string& name, unsigned flags, bool* storedChanged)
{
    if (storedChanged)
        *storedChanged = false;
    const bool silent = (flags & kProfileSilent) != 0;
    const std::string key = GetCurrentUserGUID();
    // The first attempt uses the cached password; later attempts ask the core object without the
    // cache.
    std::string password = GetProfilePassword(name, true, key);
    bool resetMaster = false;
    bool resetProxyPasswords = false;
    bool firstWrongPassword = true;

    // A read error on entry skips the loop and is shown below. Each pass reruns
    // ApplyProfilePasswords with the reset flags accepted so far; these flags only ever go from
    // false to true.
    while (status.code != ProfileLoadStatus::kError) {
        status = ApplyProfilePasswords(profile, name, key, password, resetMaster, resetProxyPasswords);
        switch (status.code) {
        case ProfileLoadStatus::kSuccess:
            // Set true only when the user accepted a reset, since only then does the stored file
            // differ from what was loaded.
            if (storedChanged)
                *storedChanged = resetMaster || resetProxyPasswords;
            return true;
        case ProfileLoadStatus::kError:
            // Leaving the switch with kError also ends the while loop.
            break; // reported below
        case ProfileLoadStatus::kWrongMasterPassword:
            // Trace: the first wrong password asks again without the cache; a second wrong one
            // offers the reset question, and Yes sets resetMaster and asks for the new password.
            // If that is empty, Apply refuses it with the same code, and the question comes back.
            if (firstWrongPassword) {
                // A stale cached password, or a typing slip: ask for it once more before offering the reset.
                firstWrongPassword = false;
                password = GetProfilePassword(name, false, key);
                break;
            }
            if (silent || !AskYes(status.message))
                return false;
            resetMaster = true;
            password = GetProfilePassword(name, false, key);
            break;
        case ProfileLoadStatus::kAccountKeyFailed:
            if (silent || !AskYes(status.message))
                return false;
            // Account mode needs no password for a reset; Apply rekeys the profile with the user's
            // GUID.
            resetMaster = true;
            break;
        case ProfileLoadStatus::kProxyPasswordFailed:
            if (silent || !AskYes(status.message))
                return false;
            resetProxyPasswords = true;
            break;
        default:
            // An unknown code is turned into an error, which ends the loop and is shown.
            status = { ProfileLoadStatus::kError, "Unexpected profile load status." };
            break;
        }
    }
    if (!silent)
        MessageBoxText(status.message);
    return false;
}

// Decrypted passwords are collected on the side and written into the profile only after every
// proxy passes, so any failure code returns with the profile unchanged.
ProfileLoadStatus ApplyProfilePasswords(CProfileData& profile, const std::string& name, const std::string& key,
    const std::string& password, bool resetMaster, bool resetProxyPasswords)
{
    // The key the proxy passwords are encrypted with; it becomes the profile's only when the step succeeds.
    std::string cryptKey = profile.m_MasterPassword;
    std::string cryptError;
    std::string plain;

    if (profile.m_EncryptionMode == kEncryptionAccount) {
        if (!resetMaster) {
            // An empty GUID fails without trying to decrypt. The code treats 1 from DecryptString
            // as success and anything else as failure.
            if (key.empty()
                || CDataCrypt(CDataCrypt::kModeAccount, key).DecryptString(profile.m_Hash, plain, cryptError) != 1)
                return { ProfileLoadStatus::kAccountKeyFailed, kAccountKeyMessage };
        }
        // After a reset the profile belongs to this user from now on.
        cryptKey = key;
    } else if (profile.m_EncryptionMode == kEncryptionMaster) {
        if (!resetMaster) {
            const int checked
                = CDataCrypt(CDataCrypt::kModeMaster, password).DecryptString(profile.m_Hash, plain, cryptError);
            // 0 is treated as a wrong password; any other value other than 1 as a failure of the
            // check itself, reported with cryptError.
            if (checked == 0)
                return { ProfileLoadStatus::kWrongMasterPassword, std::string("Incorrect password.") + kResetQuestion };
            if (checked != 1)
                return { ProfileLoadStatus::kWrongMasterPassword,
                    "Cannot check profile master password.\nError: " + cryptError + kResetQuestion };
        } else if (password.empty()) {
            // Keying the reset profile with an empty password would leave it open to anyone who cancels the
            // prompt; the user has to choose a new one.
            return { ProfileLoadStatus::kWrongMasterPassword,
                std::string("The new master password is empty.") + kResetQuestion };
        }
        // In master mode the key is the password entered, whether it was just checked or is the
        // new one after a reset; in other modes cryptKey stays the stored m_MasterPassword.
        cryptKey = password;
    }

    std::vector<std::string> passwords;
    passwords.reserve(profile.m_Proxies.size());
    uint32_t cryptMode = 0;
    // When the mode does not encrypt, the loop below copies every stored text unchanged.
    const bool encrypted = GetProfileCryptMode(profile.m_EncryptionMode, cryptMode);
    const CDataCrypt crypt(cryptMode, cryptKey);
    for (const CProxy& proxy : profile.m_Proxies) {
        passwords.push_back(proxy.m_Password);
        // Proxies without authentication, and those with the no-credentials option, keep their
        // stored text.
        if (!encrypted || !proxy.m_AuthEnabled || (proxy.m_Options & kOptionNtlmNoCredentials) != 0)
            continue;
        std::string& stored = passwords.back();
        // After a master reset the old key is not known, so every encrypted password is emptied.
        if (resetMaster) {
            stored.clear();
            continue;
        }
        if (stored.empty())
            continue; // nothing was stored, so there is nothing to decrypt
        if (crypt.DecryptString(proxy.m_Password, plain, cryptError) == 1) {
            stored = plain;
        } else if (resetProxyPasswords) {
            stored.clear();
        } else {
            return { ProfileLoadStatus::kProxyPasswordFailed,
                "Cannot decrypt password for proxy " + proxy.ToString(false) + "\nError: " + cryptError
                    + "\nThe password will be reset.\n\nContinue?" };
        }
    }

    // Commit step: reached only when no proxy failed.
    for (size_t i = 0; i < passwords.size(); ++i)
        profile.m_Proxies[i].m_Password = std::move(passwords[i]);
    // The key is kept in the profile only in account and master mode.
    if (profile.m_EncryptionMode == kEncryptionAccount || profile.m_EncryptionMode == kEncryptionMaster)
        profile.m_MasterPassword = cryptKey;

    if (name == kSettingsProfileName)
        CLogMessage(kLogVerbose) << "Corvantis settings loaded.";
    else
        CLogMessage(kLogVerbose) << "Profile \"" << name << "\" loaded.";
    return { ProfileLoadStatus::kSuccess, {} };
}

std::string GetCurrentUserGUID()
{
    // Looks up the GUID attribute of the process's real user id.
    return GetUserAttribute(static_cast<uint32_t>(::getuid()), kODAttributeTypeGUID);
}

} // namespace corvantis
