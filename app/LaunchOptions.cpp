/*
 * Turns the argument domain into one LaunchOption, carries it out, and also checks and splits the
 * raw argument list. ParseLaunchOptions only builds a value. CarryOutLaunchOption acts on it: it
 * ends in an exit code or a deactivation, or it switches timing items and copies the flags into
 * g_flags. AppliedLaunchFlags reads that copy under the same mutex, so it returns the defaults
 * until a Continue option has been carried out. FaultyOptionPairs and FileArguments walk the raw
 * arguments by one pairing rule: every argument of two or more characters that starts with "-"
 * takes the next one as its value.
 */
#include "app/LaunchOptions.h"

#include "core/foundation/Prefs.h"
#include "core/profile/ProfileData.h"
#include "core/profile/ProfileLoadStatus.h"
#include "core/profile/ProfileStorage.h"
#include "platform/DefaultsStore.h"
#include "platform/Mutex.h"
#include "platform/SystemLog.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

namespace corvantis {

namespace {

// Guards g_flags, which only the Continue path of CarryOutLaunchOption writes and
// AppliedLaunchFlags copies out.
Mutex g_flagsMutex;
LaunchFlags g_flags GUARDED_BY(g_flagsMutex);

// A Fail option carries only its message in text; key, intValue and flags keep their defaults.
LaunchOption Fail(std::string message)
{
    LaunchOption option;
    option.kind = LaunchOption::Kind::Fail;
    option.text = std::move(message);
    return option;
}

// Empty pieces are kept and at least one piece is always returned: "a++b" gives "a", "", "b", and
// an empty text gives one empty piece.
std::vector<std::string> SplitAt(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

// A whole number in decimal with an optional sign, within 64 bits; nothing for anything else.
std::optional<int64_t> WholeNumber(std::string_view text)
{
    // Only one leading "+" is dropped, so "+7" reads as 7 while "++7" is refused by the next
    // check; a "-" is left to from_chars, which accepts it.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    int64_t value = 0;
    // Trailing text makes the number fail: in "12x" the parse stops at "x", so end falls short of
    // the text's end.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "SetIntOpt" and "SetStrOpt": "Key_Value", split at the first "_" only, so that values such as addresses keep
// theirs.
LaunchOption KeyValueOption(const std::string& name, const PlistValue& value, bool integer)
{
    // A value that is not a string fails here before any text is looked at.
    const std::string* text = value.string();
    const std::string form = integer ? "Key_Number" : "Key_Text";
    if (!text)
        return Fail(name + " needs a value of the form " + form);
    // Example: "Proxy_host_1" gives the key "Proxy" and the value "host_1", while "_1" has an
    // empty key and fails; an empty value after the "_" passes for SetStrOpt but fails WholeNumber
    // for SetIntOpt.
    const size_t split = text->find('_');
    if (split == std::string::npos || split == 0)
        return Fail(name + " needs a value of the form " + form + ", not \"" + *text + "\"");
    LaunchOption option;
    option.key = text->substr(0, split);
    const std::string rest = text->substr(split + 1);
    if (integer) {
        const std::optional<int64_t> number = WholeNumber(rest);
        if (!number)
            return Fail(name + ": \"" + rest + "\" is not a whole number");
        option.kind = LaunchOption::Kind::SetIntOption;
        option.intValue = *number;
    } else {
        option.kind = LaunchOption::Kind::SetStringOption;
        option.text = rest;
    }
    return option;
}

// The returned pointer points into `arguments` and is valid only while that dictionary lives.
const PlistValue* Find(const PlistDict& arguments, const char* name)
{
    const auto it = arguments.find(name);
    return it == arguments.end() ? nullptr : &it->second;
}

LaunchDecision Exit(int code)
{
    return { LaunchDecision::Next::Exit, code };
}

// The preference write goes through at once; a failure to reach the file is the option's failure, since the
// process ends right after and the value would be lost.
LaunchDecision StoreOption(const LaunchOption& option)
{
    // SetPrefInt counts as stored when it returns 0, SetPrefString when it returns true; both
    // write under the empty section name.
    const bool stored = option.kind == LaunchOption::Kind::SetIntOption
        ? SetPrefInt("", option.key.c_str(), option.intValue) == 0
        : SetPrefString("", option.key.c_str(), option.text.c_str());
    if (!stored) {
        SystemLog("Could not store the option " + option.key);
        return Exit(1);
    }
    // A failure in either step exits with 1, not kBadOptionExitCode, which is kept for values that
    // could not be taken apart.
    const Status written = DefaultsStore::standard().synchronize();
    if (!written.ok()) {
        SystemLog("Could not store the option " + option.key + ": " + written.message());
        return Exit(1);
    }
    return Exit(0);
}

} // namespace

LaunchOption ParseLaunchOptions(const PlistDict& arguments, const std::optional<PlistValue>& maxConnCount)
{
    LaunchOption option;
    // An empty domain returns the default option without looking at maxConnCount, so the
    // connection count then stays at kMinMaxConnCount.
    if (arguments.empty())
        return option;
    // The order of these checks is the priority: with both "SetStrOpt" and "DeactivateSysExt"
    // present, only the string option is returned.
    if (const PlistValue* value = Find(arguments, "SetIntOpt"))
        return KeyValueOption("SetIntOpt", *value, true);
    if (const PlistValue* value = Find(arguments, "SetStrOpt"))
        return KeyValueOption("SetStrOpt", *value, false);
    if (Find(arguments, "DeactivateSysExt")) {
        option.kind = LaunchOption::Kind::Deactivate;
        return option;
    }
    // Only the path is kept here; the file itself is first read when EncryptProfilePasswords runs.
    if (const PlistValue* value = Find(arguments, "EncryptPasswords")) {
        if (!value->string())
            return Fail("Could not read file path");
        option.kind = LaunchOption::Kind::EncryptPasswords;
        option.text = *value->string();
        return option;
    }

    LaunchFlags& flags = option.flags;
    if (const PlistValue* value = Find(arguments, "ShowTiming"); value && value->string()) {
        // Pieces that TimingItemFromKeyword does not map are skipped, and an item named twice is
        // kept once, at its first place.
        for (const std::string& piece : SplitAt(*value->string(), '+')) {
            const std::optional<TimingItem> item = TimingItemFromKeyword(piece);
            if (item && std::find(flags.timing.begin(), flags.timing.end(), *item) == flags.timing.end())
                flags.timing.push_back(*item);
        }
    }
    // Only the exact piece "tcp" counts: "udp+tcp" sets the flag, while "TCP" or "tcp " does not.
    if (const PlistValue* value = Find(arguments, "BaseFunctions"); value && value->string()) {
        const std::vector<std::string> pieces = SplitAt(*value->string(), '+');
        flags.tcpBaseFunctions = std::find(pieces.begin(), pieces.end(), "tcp") != pieces.end();
    }
    if (const PlistValue* value = Find(arguments, "MDNSMode"); value && value->string())
        flags.mdnsUms = *value->string() == "ums";
    if (maxConnCount) {
        const PlistValue::Type type = maxConnCount->type();
        // Other value types leave the default. The floor applies after integerValue: 800 becomes
        // 1500 and 4000 stays 4000.
        if (type == PlistValue::Type::Integer || type == PlistValue::Type::Real || type == PlistValue::Type::Bool
            || type == PlistValue::Type::String)
            flags.maxConnCount = std::max(maxConnCount->integerValue(), kMinMaxConnCount);
    }
    return option;
}

int EncryptProfilePasswords(const std::string& path)
{
    const std::filesystem::path file(path);
    CProfileData profile;
    ProfileLoadStatus status = ReadProfileFile(profile, path);
    // The file name without its extension is passed on with the read's status, which is not
    // checked here.
    if (!LoadProfileWithPassword(profile, status, file.stem().string(), 0)) {
        SystemLog("Could not load profile");
        return 1;
    }
    // Only a disabled mode is raised; any other mode is kept, and the profile is saved back either
    // way.
    if (profile.m_EncryptionMode == kEncryptionDisabled)
        profile.m_EncryptionMode = kEncryptionBasic;
    if (!SaveProfileToFile(profile, path, 0)) {
        SystemLog("Could not save profile");
        return 1;
    }
    SystemLog("OK");
    return 0;
}

LaunchDecision CarryOutLaunchOption(const LaunchOption& option)
{
    // The two switches that the core may also turn on for itself start off in every run.
    SetTimingOn(TimingItem::Connect, false);
    // These run before the switch, so even the exit kinds leave Connect and Ntlm off; a Continue
    // whose timing names them switches them back on below.
    SetTimingOn(TimingItem::Ntlm, false);
    switch (option.kind) {
    case LaunchOption::Kind::SetIntOption:
    case LaunchOption::Kind::SetStringOption:
        return StoreOption(option);
    case LaunchOption::Kind::Deactivate:
        return { LaunchDecision::Next::Deactivate, 0 };
    case LaunchOption::Kind::EncryptPasswords:
        return Exit(EncryptProfilePasswords(option.text));
    case LaunchOption::Kind::Fail:
        SystemLog(option.text);
        return Exit(kBadOptionExitCode);
    case LaunchOption::Kind::Continue:
        break;
    }
    for (TimingItem item : option.flags.timing)
        SetTimingOn(item, true);
    // The flags are copied only for Continue, so the exit and deactivate kinds leave g_flags as it
    // was; the default decision returned is Continue with code 0.
    MutexLock lock(g_flagsMutex);
    g_flags = option.flags;
    return {};
}

LaunchFlags AppliedLaunchFlags()
{
    MutexLock lock(g_flagsMutex);
    return g_flags;
}

std::optional<std::string> FaultyOptionPairs(const std::vector<std::string>& arguments)
{
    // "MaxConnCount" and "SilentLoad" are checked here even though ParseLaunchOptions never looks
    // them up in its dictionary; a duplicate of either is reported like the others.
    static const std::set<std::string> kOptions = { "SetIntOpt", "SetStrOpt", "DeactivateSysExt", "EncryptPasswords",
        "ShowTiming", "BaseFunctions", "MDNSMode", "MaxConnCount", "SilentLoad" };
    std::set<std::string> given;
    // Paired as the argument domain pairs them: "-Name" takes the argument after it, whatever that is.
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() < 2 || argument[0] != '-')
            continue;
        const std::string name = argument.substr(1);
        const bool known = kOptions.count(name) != 0;
        // The last argument ends the walk: a known name there fails, and an unknown one gives no
        // fault, since nothing follows it.
        if (i + 1 == arguments.size())
            return known ? std::optional<std::string>(argument + " needs a value") : std::nullopt;
        if (known && !given.insert(name).second)
            return argument + " is given more than once";
        // Skips the value, whatever it is: in "-ShowTiming -MDNSMode ums", "-MDNSMode" is
        // ShowTiming's value and "ums" is passed over as a lone argument, so no fault is found.
        ++i;
    }
    return std::nullopt;
}

std::vector<std::string> FileArguments(const std::vector<std::string>& arguments)
{
    std::vector<std::string> files;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" is neither a file nor a pair: it is dropped without taking the next argument,
        // just as FaultyOptionPairs passes over it.
        if (!argument.empty() && argument[0] == '-') {
            if (argument.size() >= 2)
                ++i; // its value
            continue;
        }
        files.push_back(argument);
    }
    return files;
}

} // namespace corvantis
