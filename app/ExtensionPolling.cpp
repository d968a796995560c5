#include "app/ExtensionPolling.h"

#include "core/foundation/Log.h"
#include "core/foundation/MessageBox.h"
#include "core/foundation/TrafficStringFormater.h"
#include "core/profile/CorvantisAppUI.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace corvantis {

namespace {

LoopPrompt::Options WithDefaults(LoopPrompt::Options options)
{
    if (!options.clock)
        options.clock = [] { return static_cast<int64_t>(BootTimeSeconds()); };
    if (!options.messageBox) {
        options.messageBox = [](const std::string& message, const std::string& caption, int flags) {
            return MessageBox(message, caption, flags);
        };
    }
    if (!options.createRule) {
        options.createRule = [](const std::string& application) {
            if (CCorvantisAppUI* app = GetAppUI())
                app->CreateLoopPreventionRule(application, false, false);
        };
    }
    return options;
}

TickPoller::Sources WithDefaults(TickPoller::Sources sources)
{
    if (!sources.postToMain) {
        sources.postToMain = [](std::function<void()> task) {
            NotificationCenter::defaultCenter().mainThreadExecutor()->post(std::move(task));
        };
    }
    return sources;
}

// ---- The counts of the extension's statistics text ----

constexpr std::string_view kWorkingTime = "Working time";
// The counts a clear restarts. "Active" counts the connections open now and is left as it is.
constexpr std::array<std::string_view, 5> kClearedCounts = { kWorkingTime, "Total", "Failed", "Received", "Sent" };
// Between a line's label and its value.
constexpr std::string_view kValueMark = " : ";
constexpr uint64_t kRestartSlackSeconds = 5;
constexpr std::string_view kDays = " day(s) and ";
constexpr uint64_t kDaySeconds = 86400;

// One count of a statistics text: its label, where its value lies in the text and the value read from it.
struct CountField {
    std::string_view label;
    size_t begin = 0;
    size_t end = 0;
    uint64_t value = 0;
};

std::string_view Trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool Skip(std::string_view& text, std::string_view prefix)
{
    if (text.substr(0, prefix.size()) != prefix)
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Takes the decimal number at the start of `text`; none without a digit or when it does not fit.
std::optional<uint64_t> TakeNumber(std::string_view& text)
{
    uint64_t value = 0;
    size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (digits == 0)
        return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

// "[<days> day(s) and ]HH:MM:SS" in seconds.
std::optional<uint64_t> ReadWorkingTime(std::string_view text)
{
    std::optional<uint64_t> days = TakeNumber(text);
    std::optional<uint64_t> hours;
    if (days && Skip(text, kDays)) {
        hours = TakeNumber(text);
    } else {
        hours = days;
        days = 0;
    }
    std::optional<uint64_t> minutes;
    std::optional<uint64_t> seconds;
    if (hours && Skip(text, ":"))
        minutes = TakeNumber(text);
    if (minutes && Skip(text, ":"))
        seconds = TakeNumber(text);
    if (!seconds || !text.empty() || *hours >= 24 || *minutes >= 60 || *seconds >= 60
        || *days > std::numeric_limits<uint64_t>::max() / kDaySeconds - 1)
        return std::nullopt;
    return *days * kDaySeconds + *hours * 3600 + *minutes * 60 + *seconds;
}

std::string FormatWorkingTime(uint64_t seconds)
{
    std::string text;
    if (seconds >= kDaySeconds)
        text = std::to_string(seconds / kDaySeconds) + std::string(kDays);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600 % 24),
        static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    return text + clock;
}

// The counts a clear restarts, as `text` holds them: lines "<label> : <value>" whose value reads as one (a
// number, followed by nothing or by a blank and more; the working time in its own form).
std::vector<CountField> CountFields(const std::string& text)
{
    std::vector<CountField> fields;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        if (end > begin && text[end - 1] == '\r')
            --end;
        const std::string_view line(text.data() + begin, end - begin);
        const size_t mark = line.find(kValueMark);
        if (mark != std::string_view::npos) {
            std::string_view label = Trimmed(line.substr(0, mark));
            if (!label.empty() && label.back() == ':')
                label = Trimmed(label.substr(0, label.size() - 1));
            const auto known = std::find(kClearedCounts.begin(), kClearedCounts.end(), label);
            std::string_view value = line.substr(mark + kValueMark.size());
            std::optional<uint64_t> count;
            if (known != kClearedCounts.end() && *known == kWorkingTime) {
                count = ReadWorkingTime(value);
            } else if (known != kClearedCounts.end()) {
                count = TakeNumber(value);
                if (!value.empty() && value.front() != ' ')
                    count = std::nullopt;
            }
            if (count)
                fields.push_back({ *known, begin + mark + kValueMark.size(), end, *count });
        }
        begin = next;
    }
    return fields;
}

// `value` (a count's text) with the count `count`: the number, and the short form in its parentheses.
std::string WithCount(std::string_view label, std::string_view value, uint64_t count)
{
    if (label == kWorkingTime)
        return FormatWorkingTime(count);
    std::string text = std::to_string(count);
    TakeNumber(value);
    const size_t open = value.find('(');
    const size_t close = value.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return text.append(value);
    return text.append(value.substr(0, open + 1))
        .append(CTrafficStringFormater(count).GetShortText(true))
        .append(value.substr(close));
}

// `text` with its counts less `zero`; none when one of them is below its zero.
std::optional<std::string> CountsSince(const std::string& text, const std::map<std::string, uint64_t>& zero)
{
    // Built front to back in one pass: replacing in place would move the rest of the text once a count, which
    // for a text of many counts takes as long as a hang.
    std::string shown;
    size_t copied = 0;
    for (const CountField& field : CountFields(text)) {
        const auto base = zero.find(std::string(field.label));
        if (base == zero.end())
            continue;
        if (field.value < base->second)
            return std::nullopt;
        const std::string_view value(text.data() + field.begin, field.end - field.begin);
        shown.append(text, copied, field.begin - copied)
            .append(WithCount(field.label, value, field.value - base->second));
        copied = field.end;
    }
    return shown.append(text, copied);
}

// Zeroes all but the last `keep` counts of a series (DecodeTrafficCounts' form).
void KeepLastCounts(PlistData& series, int64_t keep)
{
    const size_t counts = series.size() / sizeof(uint64_t);
    const size_t kept = std::min(counts, static_cast<size_t>(std::max<int64_t>(keep, 0)));
    std::fill_n(series.begin(), (counts - kept) * sizeof(uint64_t), uint8_t { 0 });
}

} // namespace

ShownCounters::ShownCounters(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return static_cast<int64_t>(BootTimeSeconds()); }))
{
}

std::string ShownCounters::statisticText(const std::string& text)
{
    m_lastText = text;
    if (m_zeroPending) {
        // A text without counts leaves the zero to the next one that has them.
        for (const CountField& field : CountFields(text))
            m_zero[std::string(field.label)] = field.value;
        m_zeroPending = m_zero.empty();
        m_zeroTakenAt = m_clock();
    }
    if (m_zero.empty())
        return text;
    std::optional<std::string> shown = CountsSince(text, m_zero);
    if (shown && startedSinceTheZero(text)) {
        // Counts of a new start may have passed the old zero already: they are all since the clear, as they are.
        m_zero.clear();
        return text;
    }
    if (!shown) {
        // The extension started anew after the clear: its own counts are those since.
        m_zero.clear();
        return text;
    }
    return std::move(*shown);
}

bool ShownCounters::startedSinceTheZero(const std::string& text) const
{
    const auto zeroTime = m_zero.find(std::string(kWorkingTime));
    if (zeroTime == m_zero.end())
        return false;
    for (const CountField& field : CountFields(text)) {
        if (field.label != kWorkingTime)
            continue;
        // An extension that ran on counts its working time on from the zero's as the clock went on; the slack
        // covers whole seconds on two clocks and a text that waited for its tick.
        const int64_t elapsed = std::max<int64_t>(m_clock() - m_zeroTakenAt, 0);
        return field.value + kRestartSlackSeconds < zeroTime->second + static_cast<uint64_t>(elapsed);
    }
    return false;
}

std::string ShownCounters::clearStatistics()
{
    m_zero.clear();
    m_zeroPending = true;
    if (m_lastText.empty())
        return m_lastText;
    const std::string latest = m_lastText;
    return statisticText(latest);
}

std::pair<PlistData, PlistData> ShownCounters::traffic(const PlistData& up, const PlistData& down)
{
    m_lastUp = up;
    m_lastDown = down;
    std::pair<PlistData, PlistData> shown(up, down);
    if (m_trafficCleared) {
        // A series ends with the second being counted; the one the clear fell in is left out with those before.
        const int64_t newer = m_clock() - *m_trafficCleared;
        KeepLastCounts(shown.first, newer);
        KeepLastCounts(shown.second, newer);
    }
    return shown;
}

std::pair<PlistData, PlistData> ShownCounters::clearTraffic()
{
    m_trafficCleared = m_clock();
    const PlistData up = m_lastUp;
    const PlistData down = m_lastDown;
    return traffic(up, down);
}

std::string LoopPromptText(const std::string& application)
{
    return "Corvantis has detected that " + application
        + " application has likely caused an infinite connection loop.\n\nDo you want to exclude this application "
          "from Corvantis processing?";
}

LoopPrompt::LoopPrompt()
    : LoopPrompt(Options())
{
}

LoopPrompt::LoopPrompt(Options options)
    : m_options(WithDefaults(std::move(options)))
{
}

bool LoopPrompt::shouldAsk(const std::string& application)
{
    const int64_t now = m_options.clock();
    MutexLock lock(m_mutex);
    if (m_lastPrompt && now - *m_lastPrompt > m_options.forgetAfterSeconds)
        m_excluded.clear();
    return m_excluded.count(application) == 0 && m_asking.count(application) == 0;
}

bool LoopPrompt::report(const std::string& application)
{
    if (application.empty() || !shouldAsk(application))
        return false;
    {
        MutexLock lock(m_mutex);
        if (!m_asking.insert(application).second)
            return false;
        m_lastPrompt = m_options.clock();
    }
    // The box waits for the main thread, so no lock of ours may be held while it is up.
    const long answer = m_options.messageBox(LoopPromptText(application), kLoopDetectedCaption, kMbYesNo);
    {
        MutexLock lock(m_mutex);
        m_asking.erase(application);
        if (answer == kMbAnswerYes)
            m_excluded.insert(application);
    }
    if (answer == kMbAnswerYes) {
        m_options.createRule(application);
    } else if (m_options.declined) {
        m_options.declined();
    }
    return true;
}

std::vector<uint64_t> DecodeTrafficCounts(const PlistData& bytes)
{
    std::vector<uint64_t> counts(bytes.size() / sizeof(uint64_t));
    if (!counts.empty())
        std::memcpy(counts.data(), bytes.data(), counts.size() * sizeof(uint64_t));
    return counts;
}

TickPoller::TickPoller(Sources sources, Sinks sinks)
    : m_sources(WithDefaults(std::move(sources)))
    , m_sinks(std::move(sinks))
{
}

void TickPoller::poll()
{
    if (m_sources.updateLogList)
        m_sources.updateLogList();
    if (m_sources.checkStatus)
        m_sources.checkStatus();
    if (!m_sources.loadingState || m_sources.loadingState() != 2 || !m_sources.newClient)
        return;
    if (ExtensionClientPtr client = m_sources.newClient()) {
        // The pool owns the client until its reply or its sweep; the reply must not keep it alive by itself.
        std::weak_ptr<ExtensionClient> weakClient = client;
        std::weak_ptr<TickPoller> weakSelf = weak_from_this();
        auto post = m_sources.postToMain;
        const uint64_t request = ++m_requested;
        client->retriveTickDataWithReply(
            [weakClient, weakSelf, post, request](std::string statistics, std::string log, std::string connections,
                PlistData up, PlistData down, std::optional<std::string> loop) {
                if (ExtensionClientPtr replied = weakClient.lock())
                    replied->closeConnection();
                TickValues values { std::move(statistics), std::move(log), std::move(connections), std::move(up),
                    std::move(down), std::move(loop).value_or(std::string()) };
                post([weakSelf, request, values = std::move(values)] {
                    if (TickPollerPtr self = weakSelf.lock())
                        self->deliverReply(values, request);
                });
            });
    }
    if (m_sinks.settingsOwner) {
        if (ExtensionClientPtr client = m_sources.newClient()) {
            std::weak_ptr<ExtensionClient> weakClient = client;
            std::weak_ptr<TickPoller> weakSelf = weak_from_this();
            auto post = m_sources.postToMain;
            client->settingsOwnerWithReply([weakClient, weakSelf, post](std::string owner) {
                if (ExtensionClientPtr replied = weakClient.lock())
                    replied->closeConnection();
                post([weakSelf, owner = std::move(owner)] {
                    if (TickPollerPtr self = weakSelf.lock())
                        self->m_sinks.settingsOwner(owner);
                });
            });
        }
    }
    if (m_sources.cleanupClients)
        m_sources.cleanupClients();
}

void TickPoller::deliverReply(const TickValues& values, uint64_t request)
{
    if (request > m_shown) {
        m_shown = request;
        deliver(values);
        return;
    }
    // Each tick goes over a link of its own, so a slow answer may come after the answer to a later request. Its
    // statistics, connections and traffic are older than those shown: a connection closed since would come
    // back, the counts would step back (and look like an extension started anew after a clear). Its log lines
    // and its loop report are in no other answer and still count.
    appendLog(values.log);
    reportLoop(values.loopApplication);
}

void TickPoller::deliver(const TickValues& values)
{
    if (m_sinks.statisticText)
        m_sinks.statisticText(values.statistics);
    appendLog(values.log);
    if (m_sinks.connections)
        m_sinks.connections(values.connections);
    if (m_sinks.graph)
        m_sinks.graph(values.up, values.down);
    reportLoop(values.loopApplication);
}

void TickPoller::appendLog(const std::string& log)
{
    // An answer may hold as many lines as the log's queue does. The log window takes what waits there first, so
    // that these lines push none out: neither the application's own nor those of an answer that came just before.
    if (!log.empty() && m_sources.updateLogList)
        m_sources.updateLogList();
    const size_t taken = m_sinks.appendLog ? m_sinks.appendLog(log) : PutLogText(log.c_str());
    if (taken >= kBacklogLines) {
        std::weak_ptr<TickPoller> weakSelf = weak_from_this();
        m_sources.postToMain([weakSelf] {
            if (TickPollerPtr self = weakSelf.lock())
                self->poll();
        });
    }
}

void TickPoller::reportLoop(const std::string& application)
{
    if (m_sinks.loopDetected && !application.empty())
        m_sinks.loopDetected(application);
}

} // namespace corvantis
