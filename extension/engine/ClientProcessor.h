#pragma once

#include "core/profile/ProfileData.h"
#include "extension/engine/Tunnel.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvantis {

class CCorvantisAppProxy;
class CConnRecord;
class CHost;
class CRule;
class CSafeSocket;
struct CLogContext;

// The engine's handling of one intercepted client connection: decides by the rules of the active profile
// whether the connection is refused, left to the system or taken, creates its connection record and registers
// it (the extension's object looks for connection loops then), establishes the outgoing side through a tunnel and
// writes the connection's log lines (match, open, error, close). It moves no data itself: the connection's facade sends
// and receives on the remote socket stored in the record.
//
// The processor works on a snapshot of the active profile taken at construction, so a profile change never
// affects a connection under way; the matched rule and the tunnel point into that snapshot, which the processor
// holds to its end. Processors made under the same profile share one snapshot, so a held connection does not pay
// for a copy of every rule and proxy.
//
// Calling order: ProcessConnectionRequest once; when it answers kTaken, ConnectionTargetHostPrepare, then
// (after an optional resolution of the first hop's name, which may end in FailConnection) ConnectTargetHost;
// at the end CloseConnection.
//
// Thread-safety: one thread at a time (the facade orders the calls); different processors run at once. The
// shared state (connection list, counters, loop-detect flag, address table) is the extension's object's.
// ConnectTargetHost and FailConnection may wait in the connection throttle (up to a second per report), so they must
// never run on an event-loop thread.
class CClientProcessor final {
public:
    // Answers of ProcessConnectionRequest, and the decisions of FindRule (block, process, leave to the system).
    enum Decision : int {
        kRefused = 0,
        kTaken = 1,
        kNotProcessed = 2,
    };

    // The connection limit when the settings ask for no more.
    static constexpr uint64_t kDefaultConnectionLimit = 1500;
    // The part of the connection limit one account (user) may hold while another account asks for connections
    // too; an account alone may hold the whole limit.
    static constexpr double kDefaultAccountShare = 0.5;

    // Takes the snapshot of the active profile of the extension's object (without the rules held outside it).
    // The object must outlive the processor.
    explicit CClientProcessor(CCorvantisAppProxy& app);
    ~CClientProcessor();
    CClientProcessor(const CClientProcessor&) = delete;
    CClientProcessor& operator=(const CClientProcessor&) = delete;

    // Decides what happens to a new connection of `identity` to `endpoint` (address text) and `port` (decimal
    // text); `hostName` is the name the system gave for the endpoint, if any. Null endpoint or port, a
    // placeholder address whose name is no longer known, or a profile without a matching rule: kNotProcessed. A
    // connection that would exceed the open-connection limit, or whose record cannot be made for want of memory,
    // is refused (left to the system it would go out directly, past every proxy rule). UDP connections are never
    // carried by the engine: a UDP connection that would be taken or blocked is refused. With the profile's loop
    // detection on, a connection that would be taken through a proxy its own application serves on this machine
    // (CCorvantisAppProxy::IsProxyServedBy: it would come back to it) is a loop, and is refused with its
    // application's new connections (CCorvantisAppProxy::OnProxyLoop, IsLoopBlocked). A taken connection's record
    // joins the connection list, where the loop count only reports what it finds.
    int ProcessConnectionRequest(
        const CLogContext& identity, const char* hostName, const char* endpoint, const char* port, bool udp);

    // Builds the target (its name from `hostName`, else from the address table) and a new record for it.
    // False, with an error line, when the record cannot be made or the target is a placeholder address whose
    // name is not known.
    bool CreateConnection(
        const CLogContext& identity, const char* hostName, const char* endpoint, const char* port, bool udp);

    // Finds the rule for the record and copies its name, action and proxy text into the record. Returns
    // kRefused (Block), kTaken (Proxy, Chain, Direct to a placeholder address, Direct when the profile handles
    // direct connections) or kNotProcessed (other Direct connections, and no matching rule). Needs the record.
    int FindRule();

    // Creates the tunnel for the record's target and rule and asks it what comes first (CTunnel::ConnectPrepare);
    // marks the record as resolving when the first hop's name must be resolved. Needs the record and the rule.
    CTunnel::SConnectPrepare ConnectionTargetHostPrepare();

    // Establishes the connection (`resolved` replaces the first hop when given) and writes the open line. On
    // failure the record is closed, the failed-connections counter grows, and the target is reported once to
    // the connection throttle; a first proxy that cannot be connected is reported to it as well. A connect the
    // record's close cut short is no failure: none of that happens. Either way the tunnel is gone afterwards.
    // True when connected.
    bool ConnectTargetHost(const std::optional<CHost>& resolved = std::nullopt);
    // The establishment alone: stores the remote socket, the first hop's family and the HTTP proxy copy in the
    // record and marks it connected; on failure writes the error line, closes the record and reports the target
    // to the throttle.
    bool ConnectTargetHostInt(const std::optional<CHost>& resolved);

    // The connect of ConnectTargetHost in steps that never wait, for a caller that waits for the socket's
    // readiness itself (an event loop): whether the prepared connection can go so (a tunnel with no proxy or one
    // SOCKS5 proxy, and no resolution first). BeginConnectWithoutWaiting starts it: the socket to watch, or -1
    // when it failed at once. ContinueConnect goes on when the socket may be ready, or once ConnectDeadline has
    // passed, until it is no longer Waiting (AbandonConnect ends it when nobody can watch). FinishConnect then
    // ends it as ConnectTargetHost does, and answers as it would; it may wait (the connection throttle) only when
    // the connect failed.
    bool CanConnectWithoutWaiting() const;
    int BeginConnectWithoutWaiting();
    CTunnel::Progress ContinueConnect(bool deadlinePassed);
    std::chrono::steady_clock::time_point ConnectDeadline() const;
    void AbandonConnect(const std::string& text);
    bool FinishConnect();

    // The connection failed before it was established (for example its name could not be resolved): error line
    // with `text`, record closed, target reported to the throttle.
    void FailConnection(const std::string& text);

    // Ends the connection: closes the record unless it is closed already and writes the close line with the
    // byte counts and the lifetime. Only the first call does anything.
    void CloseConnection();

    // The record; null before CreateConnection succeeded.
    std::shared_ptr<CConnRecord> GetConnection() const { return m_pConnection; }
    // The time-out of each hop's connect for the tunnels made from now on (CTunnel::kConnectTimeout unless set).
    void SetConnectTimeout(std::chrono::milliseconds timeout) { m_ConnectTimeout = timeout; }
    // The matched rule inside the processor's profile copy; null before FindRule found one.
    const CRule* GetRule() const { return m_pRule; }
    // The tail of the connection's open line (" directly", " through proxy ...", ...).
    const std::string& GetOpenString() const { return m_OpenString; }

    // The engine's limit of open connections; a connection that would be taken while more than this many are
    // open is refused. Process-wide; the engine's facade sets it from the settings.
    static void SetConnectionLimit(uint64_t limit);
    // The part of the limit one account may hold while another asks too (0 < share <= 1).
    static void SetAccountShare(double share);
    // The account (user) the next connection request is counted for.
    void SetAccount(uint32_t account) { m_Account = account; }
    static uint64_t GetConnectionLimit();

    // For tests: forgets when old records were last removed, so the next taken connection removes them.
    static void ResetCleanupSlot();

private:
    std::string EndpointText(bool withAddress) const;
    // The steps of ProcessConnectionRequest for a connection the rule takes, on a record the rule was found for.
    // Whether it stays within the connection limit (`openCount` listed) and its account's share, which it then
    // holds; false, with the refusal's line, otherwise.
    bool AdmitWithinLimits(uint64_t openCount);
    // The decision's text for the verbose line, and the tail of the open line, by the record's action.
    std::string DescribeAction();
    // Whether the connection is to be blocked as a loop: its application is blocked already, or, with the
    // profile's loop detection on, the connection would come back to its own application's proxy (reported).
    bool IsLoop(const CLogContext& identity);
    // Adds the taken record to the connection list (removing old records now and then) and counts it.
    void RegisterTaken();
    // Whether the record's path (its proxy, or its chain's proxies) has a proxy that `identity` serves.
    bool ReturnsToItsOwnProxy(const CLogContext& identity) const;
    // The record takes the tunnel's socket (null: the connect failed, or the record's close cut it short).
    // True when connected.
    bool AdoptTunnelSocket(std::shared_ptr<CSafeSocket> socket);
    // The end of a connect: the tunnel goes; a failure is counted, a success gets its open line.
    bool ConnectTargetHostDone(bool connected);
    // Error line, record closed, throttle; shared by the two failure paths.
    void FailRecord(const std::string& text);

    CCorvantisAppProxy& m_App;
    const std::shared_ptr<const CProfileData> m_Profile;
    const CRule* m_pRule = nullptr;
    std::shared_ptr<CConnRecord> m_pConnection;
    std::unique_ptr<CTunnel> m_pTunnel;
    std::string m_OpenString;
    std::chrono::milliseconds m_ConnectTimeout = CTunnel::kConnectTimeout;
    bool m_TargetThrottled = false; // the tunnel reported the target as its failed first hop
    bool m_ConnectCutShort = false; // the last connect ended because the record was closed meanwhile
    bool m_RecordNotAllocated = false; // the last CreateConnection ran out of memory for the record
    bool closed = false;
    // Counted among the engine's connections for the memory release after a burst, until destroyed.
    bool m_countedInBurst = false;
    // The account (user) the connection is counted for; whether it holds one of that account's share.
    uint32_t m_Account = 0xFFFFFFFFu;
    bool m_heldInShare = false;
};

} // namespace corvantis
