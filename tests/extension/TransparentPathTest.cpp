// The daemon with the machine's real flows, end to end: unmodified programs, run as another user, reach their
// servers through the capture rules, the placeholder names and a real SOCKS5 server, as the profile says. The
// binary runs wholly inside network and mount namespaces of its own (tests/support/in-netns), where
// /etc/resolv.conf names 127.0.0.53.

#include "ipc/ProviderControl.h"
#include "ipc/XPCClientForExtension.h"
#include "os/netext/ConnectionTracking.h"
#include "platform/Mutex.h"
#include "tests/extension/DaemonProcess.h"
#include "tests/peers/Dnsmasq.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/support/FileText.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/Sha256.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <thread>

namespace corvantis::test {
namespace {

constexpr uid_t kUser = 65534; // the test user the applications run as
const char* const kService = "com.velmar.corvantis.v3.macos.CorvantisExtension";

// A command run as the test user; its standard output.
CommandResult AsUser(std::vector<std::string> argv)
{
    std::vector<std::string> full
        = { "setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups" };
    full.insert(full.end(), argv.begin(), argv.end());
    return runCommand(full);
}

std::string ProfileXml(const char* name = "transparent-path.ppx")
{
    return ReadFile(std::filesystem::path(CORVANTIS_TEST_DATA_DIR) / "profiles" / name);
}

// Settings under which the log shows each connection's rule and decision.
PlistDict VerboseScreen()
{
    PlistDict settings;
    settings["SettingsLogLevelScreen"] = PlistValue(int64_t { 3 });
    return settings;
}

template <typename T> std::optional<T> Within(std::future<T> future, int seconds = 30)
{
    if (future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// The application's side: hello, settings and profile, the providers' starts, and the tick data.
class Application final {
public:
    explicit Application(const Daemon& daemon)
        : m_runtime("CORVANTIS_RUNTIME_DIR", daemon.runtime().str())
    {
        XPCClientForExtension::Options options;
        options.programPath = kBuildTree / "bin" / "Corvantis";
        m_client = XPCClientForExtension::create(options);
        m_client->connect();
    }
    ~Application() { m_client->closeConnection(); }

    std::string hello()
    {
        std::promise<std::string> reply;
        m_client->helloWithVersion("3.12.2", [&](std::string text) { reply.set_value(std::move(text)); });
        return Within(reply.get_future()).value_or("<no reply>");
    }
    std::string settings(const PlistDict& settings, const std::string& profile)
    {
        std::promise<std::string> reply;
        m_client->updateSettingWithSettings(
            settings, profile, [&](std::string text) { reply.set_value(std::move(text)); });
        return Within(reply.get_future()).value_or("<no reply>");
    }
    std::string start(int kind)
    {
        ProviderControlClient control(kService);
        std::promise<std::string> reply;
        control.start(kind, [&](std::optional<FlowError> error) { reply.set_value(error ? error->description : ""); });
        return Within(reply.get_future()).value_or("<no reply>");
    }
    void stop(int kind)
    {
        ProviderControlClient control(kService);
        std::promise<void> reply;
        control.stop(kind, 0, [&] { reply.set_value(); });
        reply.get_future().wait_for(std::chrono::seconds(30));
    }
    // The connection list and the log lines of one tick.
    std::pair<std::string, std::string> tick()
    {
        std::promise<std::pair<std::string, std::string>> reply;
        m_client->retriveTickDataWithReply([&](std::string, std::string log, std::string connections, PlistData,
                                               PlistData, std::optional<std::string>) {
            reply.set_value({ std::move(connections), std::move(log) });
        });
        return Within(reply.get_future()).value_or(std::pair<std::string, std::string>());
    }

private:
    ScopedEnv m_runtime;
    std::shared_ptr<XPCClientForExtension> m_client;
};

// The servers of the scene: names, files and a SOCKS5 server, all at the fixed places the profile names.
struct Scene {
    Scene()
        : dns({ "127.0.0.53", 53 }, { "--address=/example.test/127.0.0.2", "--local-ttl=600" })
    {
        std::mt19937 random(7);
        std::string body(300000, '\0');
        for (char& byte : body)
            byte = static_cast<char>(random());
        fileSha256 = Sha256Hex(std::vector<uint8_t>(body.begin(), body.end()));
        PeerStartOptions fixed;
        fixed.port = 8080;
        files = PeerProcess::start(
            [body](uint16_t port, const std::filesystem::path& dir) {
                PeerCommand command;
                command.name = "http";
                command.files = { { "file.bin", body } };
                command.argv = { "/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "0.0.0.0",
                    "--directory", dir.string() };
                return command;
            },
            fixed);
        dante = startDante({ 1080, true });
        // Sends its headers, then waits: the connections through it stay open while the test looks at them.
        fixed.port = 8081;
        waiting = PeerProcess::start(
            [](uint16_t port, const std::filesystem::path&) {
                PeerCommand command;
                command.name = "waiting";
                command.argv = { "/usr/bin/python3", "-c",
                    "import socket,sys,time\n"
                    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('0.0.0.0', int(sys.argv[1]))); s.listen(16); held=[]\n"
                    "while True:\n"
                    "    c,_=s.accept(); c.recv(4096)\n"
                    "    c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 1000000\\r\\n\\r\\nx'); held.append(c)\n",
                    std::to_string(port) };
                return command;
            },
            fixed);
    }
    bool ready() const { return dns.ready() && files && dante && waiting; }

    Dnsmasq dns;
    PeerProcessPtr files;
    PeerProcessPtr dante;
    PeerProcessPtr waiting;
    std::string fileSha256;
};

// What curl, run as the test user, fetched from `url` into `file`: "<remote ip> <http code> <bytes>".
std::string Curl(const std::string& url, const std::filesystem::path& file, int seconds = 20)
{
    return AsUser({ "curl", "-s", "-m", std::to_string(seconds), "-o", file.string(), "-w",
                      "%{remote_ip} %{http_code} %{size_download}", url })
        .out;
}

// The daemon's sockets with their marks, as `ss` shows them: one line per socket to `peer`.
std::vector<std::string> DaemonSocketsTo(pid_t daemon, const std::string& peer)
{
    std::vector<std::string> lines;
    std::istringstream all(runCommand({ "ss", "-tenpH", "dst", peer }).out);
    for (std::string line; std::getline(all, line);)
        if (line.find("pid=" + std::to_string(daemon) + ",") != std::string::npos)
            lines.push_back(line);
    return lines;
}

TEST(TransparentPathTest, UnmodifiedProgramsThroughTheCaptureRules)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    Scene scene;
    ASSERT_TRUE(scene.ready()) << scene.dns.startError();
    TempDir downloads;
    ::chmod(downloads.path().c_str(), 0777);

    auto daemon = std::make_unique<Daemon>(std::vector<std::string> {}, kDaemon, 0);
    ASSERT_TRUE(daemon->waitForSocket()) << daemon->log();
    {
        // A mark number among the settings the application sends is stored by the daemon, and changes nothing
        // at its next start either.
        Application app(*daemon);
        ASSERT_EQ(app.hello(), "3.12.2");
        PlistDict settings;
        settings["SocketMark"] = PlistValue(std::string("0x77"));
        ASSERT_EQ(app.settings(settings, ProfileXml()), "");
    }
    daemon->restart(0);
    // The log goes on from the first run: the second start is the second listener line.
    const auto starts = [&] {
        const std::string log = daemon->log();
        std::size_t count = 0;
        for (auto at = log.find("Starting XPC listener"); at != std::string::npos;
             at = log.find("Starting XPC listener", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(waitUntil([&] { return starts() == 2; })) << daemon->log();
    ASSERT_TRUE(daemon->waitForSocket()) << daemon->log();
    {
        Application app(*daemon);
        ASSERT_EQ(app.hello(), "3.12.2");
        ASSERT_EQ(app.settings(VerboseScreen(), ProfileXml()), "");
        ASSERT_EQ(app.start(0), "") << daemon->log();
        ASSERT_EQ(app.start(1), "") << daemon->log();

        // A name through the proxy: curl is answered with a placeholder address, and the SOCKS5 server is asked
        // for the name.
        const std::string fetched = Curl("http://example.test:8080/file.bin", downloads / "file.bin");
        EXPECT_EQ(Sha256Hex([&] {
            const std::string body = ReadFile(downloads / "file.bin");
            return std::vector<uint8_t>(body.begin(), body.end());
        }()),
            scene.fileSha256)
            << fetched << "\n"
            << daemon->log();
        EXPECT_EQ(fetched.rfind("0.", 0), 0u) << "a placeholder address of 0.0.0.0/8: " << fetched;
        EXPECT_NE(scene.dante->readFile("danted.log").find("ATYP: 3 address: example.test.8080"), std::string::npos)
            << scene.dante->readFile("danted.log");
        const auto [connections, log] = app.tick();
        EXPECT_NE(log.find("curl - example.test:8080 open through proxy 127.0.0.1:1080 SOCKS5"), std::string::npos)
            << log;
        EXPECT_NE(connections.find("/curl/example.test:8080/Curl : 127.0.0.1:1080 SOCKS5/"), std::string::npos)
            << connections;

        // A program without a rule of its own is answered with the real address.
        const CommandResult hosts = AsUser({ "getent", "hosts", "example.test" });
        EXPECT_EQ(hosts.out.rfind("127.0.0.2", 0), 0u) << hosts.out << hosts.err;

        // A blocked target gets no data.
        const std::string blocked = Curl("http://127.0.0.3:8080/file.bin", downloads / "blocked.bin", 5);
        EXPECT_NE(blocked.find(" 0"), std::string::npos) << blocked;
        EXPECT_TRUE(waitUntil([&] { return app.tick().second.find("connection blocked") != std::string::npos; }));

        // While a fetch through the proxy and a direct one wait for their bodies, the daemon's connections to the
        // SOCKS5 server and to the target carry its mark.
        LineReadingChild proxied({ "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-o",
            "/dev/null", "http://127.0.0.4:8081/" });
        LineReadingChild direct(
            { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                "import socket,time\n"
                "c=socket.create_connection(('127.0.0.4', 8081)); c.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n');"
                " c.recv(100); time.sleep(60)\n" });
        EXPECT_TRUE(waitUntil([&] { return !DaemonSocketsTo(daemon->pid(), "127.0.0.1:1080").empty(); }));
        EXPECT_TRUE(waitUntil([&] { return !DaemonSocketsTo(daemon->pid(), "127.0.0.4:8081").empty(); }))
            << runCommand({ "ss", "-tenp" }).out;
        for (const char* peer : { "127.0.0.1:1080", "127.0.0.4:8081" })
            for (const std::string& line : DaemonSocketsTo(daemon->pid(), peer))
                EXPECT_NE(line.find("fwmark:0x5a17"), std::string::npos) << line;
        proxied.stop();
        direct.stop();
    }

    // Killed, the daemon leaves no table, so nothing goes to its closed port; its routes go with a cleanup.
    daemon->kill();
    EXPECT_EQ(runCommand({ "nft", "list", "tables" }).out.find("corvantis"), std::string::npos);
    EXPECT_NE(Curl("http://127.0.0.2:8080/file.bin", downloads / "after.bin").find("127.0.0.2 200 300000"),
        std::string::npos);
    EXPECT_NE(runCommand({ "ip", "rule" }).out.find("proto 90"), std::string::npos) << "left until a cleanup";
    EXPECT_EQ(runCommand({ kDaemon.string(), "--cleanup" }).exitCode, 0);
    EXPECT_EQ(runCommand({ "ip", "rule" }).out.find("proto 90"), std::string::npos);
    EXPECT_EQ(runCommand({ "ip", "route", "show", "table", "all" }).out.find("proto 90"), std::string::npos);
}

// The placeholder routes follow the range names are answered from: once "InternalSubnetNumber" changes, the
// routes carry the new range and no longer the old one, while the transparent proxy runs on. Without them a
// machine with no default route could not connect to the new range's addresses.
TEST(TransparentPathTest, ThePlaceholderRoutesFollowAChangeOfTheRange)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    Daemon daemon({}, kDaemon, 0);
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    Application app(daemon);
    ASSERT_EQ(app.hello(), "3.12.2");
    const auto range = [](int64_t number) {
        PlistDict settings;
        settings["InternalSubnetNumber"] = PlistValue(number);
        return settings;
    };
    const auto routes = [] { return runCommand({ "ip", "route", "show", "proto", "90" }).out; };
    ASSERT_EQ(app.settings(range(33), ProfileXml()), "");
    ASSERT_EQ(app.start(0), "") << daemon.log();
    EXPECT_NE(routes().find("33.0.0.0/8 dev lo"), std::string::npos) << routes();

    ASSERT_EQ(app.settings(range(44), ProfileXml()), "");
    EXPECT_TRUE(waitUntil([&] {
        const std::string now = routes();
        return now.find("44.0.0.0/8 dev lo") != std::string::npos && now.find("33.0.0.0/8") == std::string::npos;
    })) << routes();
    EXPECT_NE(runCommand({ "ip", "route", "get", "44.1.2.3" }).out.find("dev lo"), std::string::npos);
}

// What a plain client, run as the test user, read from `host`:8081: its first line, or an empty line when it got
// nothing.
std::string PythonFetch(const std::string& host)
{
    return AsUser(
        { "/usr/bin/python3", "-c",
            "import socket,sys\n"
            "try:\n"
            "    c=socket.create_connection((sys.argv[1], 8081), timeout=5)\n"
            "    c.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n'); print(c.makefile('rb').readline().decode().strip())\n"
            "except OSError as e:\n"
            "    print('')\n",
            host })
        .out;
}

// Without the DNS proxy, the content filter sees the answers the system's resolver gets, so that a connection to
// an address matches the rules by the name it was looked up by.
TEST(TransparentPathTest, TheContentFilterTeachesTheRulesTheNamesOfAddresses)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    Scene scene;
    ASSERT_TRUE(scene.ready()) << scene.dns.startError();
    Daemon daemon({}, kDaemon, 0);
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    Application app(daemon);
    ASSERT_EQ(app.hello(), "3.12.2");
    ASSERT_EQ(app.settings(VerboseScreen(), ProfileXml()), "");
    ASSERT_EQ(app.start(0), "") << daemon.log();
    ASSERT_EQ(app.start(2), "") << daemon.log();

    // Before any lookup the address has no name: the default rule lets the connection through.
    EXPECT_EQ(PythonFetch("127.0.0.2").rfind("HTTP/1.0 200", 0), 0u) << daemon.log();
    const CommandResult dig = AsUser({ "dig", "+short", "+tries=1", "example.test" });
    EXPECT_EQ(dig.out, "127.0.0.2\n") << dig.err;
    // The answer named the address: the rule for the name blocks it now.
    EXPECT_TRUE(waitUntil([&] { return PythonFetch("127.0.0.2") == "\n"; }));
    EXPECT_TRUE(waitUntil([&] { return app.tick().second.find("matching ByName rule") != std::string::npos; }));

    // A provider's stop takes its rules out of the table; the others' stay.
    const auto table = [] { return runCommand({ "nft", "list", "table", "inet", "corvantis" }).out; };
    EXPECT_NE(table().find("chain filter_out"), std::string::npos);
    app.stop(2);
    EXPECT_EQ(table().find("chain filter_out"), std::string::npos) << table();
    EXPECT_NE(table().find("chain proxy_tcp"), std::string::npos) << table();
    app.stop(0);
    EXPECT_EQ(table().find("chain proxy_tcp"), std::string::npos) << table();
}

// A Python server on the fixed `port` of every address: `script` with the port as its first argument and `args`
// after it. It is ready once it listens: with the capture in place a connection to any port is taken, by the
// daemon, so that a connection would say nothing of whether a server listens there.
PeerProcessPtr StartPythonServer(
    uint16_t port, const std::string& name, const std::string& script, std::vector<std::string> args)
{
    PeerStartOptions fixed;
    fixed.port = port;
    return PeerProcess::start(
        [&](uint16_t listen, const std::filesystem::path&) {
            PeerCommand command;
            command.name = name;
            command.argv = { "/usr/bin/python3", "-c", script, std::to_string(listen) };
            command.argv.insert(command.argv.end(), args.begin(), args.end());
            command.ready = [](uint16_t listen) {
                const auto listening = ListeningPorts();
                return listening && listening->count(listen) != 0;
            };
            return command;
        },
        fixed);
}

// Flows by the thousand: a server that answers each byte with the same byte and holds the connection, writing
// who connected (address and port) to `record`, one line each; with "silent" it answers nothing (a proxy that
// never replies).
PeerProcessPtr StartHoldingServer(uint16_t port, const std::string& record, bool silent = false)
{
    return StartPythonServer(port, "holding",
        "import resource,selectors,socket,sys\n"
        "_,hard=resource.getrlimit(resource.RLIMIT_NOFILE); "
        "resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('0.0.0.0', int(sys.argv[1]))); s.listen(4096); s.setblocking(False)\n"
        "record=open(sys.argv[2],'a',buffering=1); silent=sys.argv[3]=='silent'\n"
        "sel=selectors.DefaultSelector(); sel.register(s, selectors.EVENT_READ)\n"
        "while True:\n"
        "    for key,_ in sel.select():\n"
        "        if key.fileobj is s:\n"
        "            while True:\n"
        "                try: c,peer=s.accept()\n"
        "                except BlockingIOError: break\n"
        "                record.write('%s %d\\n' % peer[:2]); c.setblocking(False); sel.register(c, "
        "selectors.EVENT_READ)\n"
        "            continue\n"
        "        c=key.fileobj\n"
        "        try: data=c.recv(4096)\n"
        "        except OSError: data=b''\n"
        "        if not data: sel.unregister(c); c.close()\n"
        "        elif not silent: c.send(data)\n",
        { record, silent ? "silent" : "answer" });
}

// A program of the test user that opens `count` connections to `host`:`port` at once, sends one byte on each
// and waits for it to come back, then prints "ok=N failed=N silent=N" (answered; reset or ended; no answer
// within `seconds`) and holds every connection until it is stopped.
class ManyFlows final {
public:
    ManyFlows(const std::string& host, uint16_t port, int count, int seconds, uid_t user = 65534)
        : m_child({ "setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups",
            "/usr/bin/python3", "-c",
            "import resource,selectors,socket,sys,time\n"
            "_,hard=resource.getrlimit(resource.RLIMIT_NOFILE); "
            "resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))\n"
            "host,port,n,wait=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]),int(sys.argv[4])\n"
            "sel=selectors.DefaultSelector(); held=[]\n"
            "for i in range(n):\n"
            "    c=socket.socket(); c.setblocking(False); c.connect_ex((host,port)); held.append(c)\n"
            "    sel.register(c, selectors.EVENT_WRITE)\n"
            "ok=failed=0; left=n; deadline=time.time()+wait\n"
            "while left and time.time()<deadline:\n"
            "    for key,ev in sel.select(timeout=1):\n"
            "        c=key.fileobj\n"
            "        if ev & selectors.EVENT_WRITE:\n"
            "            try:\n"
            "                if c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)==0 and c.send(b'x')==1:\n"
            "                    sel.modify(c, selectors.EVENT_READ); continue\n"
            "            except OSError: pass\n"
            "            got=b''\n"
            "        else:\n"
            "            try: got=c.recv(1)\n"
            "            except OSError: got=b''\n"
            "        ok+=got==b'x'; failed+=got!=b'x'; left-=1; sel.unregister(c)\n"
            "print('ok=%d failed=%d silent=%d' % (ok,failed,left), flush=True)\n"
            "time.sleep(600)\n",
            host, std::to_string(port), std::to_string(count), std::to_string(seconds) })
        , m_seconds(seconds)
    {
    }
    // The program's count, once it has one.
    std::string outcome() { return m_child.readLine(std::chrono::seconds(m_seconds + 60)).value_or("<none>"); }
    void stop() { m_child.stop(); }

private:
    LineReadingChild m_child;
    int m_seconds;
};

// The descriptors the process `pid` holds.
std::size_t OpenDescriptors(pid_t pid)
{
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

// The log lines of every tick, asked for without a pause: a tick carries only the newest lines, and a loop writes
// thousands.
class LogCollector final {
public:
    explicit LogCollector(Application& app)
        : m_thread([this, &app] {
            while (m_running) {
                const std::string lines = app.tick().second;
                MutexLock lock(m_mutex);
                m_text += lines;
            }
        })
    {
    }
    ~LogCollector() { stop(); }
    // Ends the asking (the application's link takes one request at a time).
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string text()
    {
        MutexLock lock(m_mutex);
        return m_text;
    }

private:
    std::atomic<bool> m_running { true };
    Mutex m_mutex;
    std::string m_text GUARDED_BY(m_mutex);
    std::thread m_thread;
};

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A daemon with the profile of many flows, the transparent proxy provider started, and `settings` sent.
// A SOCKS5 server on 127.0.0.9:1080 whose own connections to the targets carry the daemon's mark, as if they left
// the machine uncaught, as a server elsewhere would: the daemon holds the test program's flows alone. Nothing when
// the server could not be started or its connections marked.
PeerProcessPtr StartUncaughtDante()
{
    auto dante = startDante({ 1080, false, "127.0.0.9" });
    const int marked = runCommand({ "nft", "-f", "-" },
        "table inet proxy_server_own {\n"
        "    chain out {\n"
        "        type route hook output priority mangle - 10; policy accept;\n"
        "        ip saddr 127.0.0.9 meta mark set 0x5a17\n"
        "    }\n"
        "}\n")
                           .exitCode;
    return marked == 0 ? std::move(dante) : nullptr;
}

struct ManyFlowsDaemon {
    explicit ManyFlowsDaemon(PlistDict settings, bool loopDetection = false)
        : daemon({}, kDaemon, 0)
    {
        if (!daemon.waitForSocket())
            return;
        app = std::make_unique<Application>(daemon);
        std::string profile = ProfileXml("transparent-many.ppx");
        if (loopDetection) {
            const std::string off = "<ConnectionLoopDetection enabled=\"false\"/>";
            profile.replace(profile.find(off), off.size(), "<ConnectionLoopDetection enabled=\"true\"/>");
        }
        ready = app->hello() == "3.12.2" && app->settings(settings, profile) == "" && app->start(0) == "";
    }
    Daemon daemon;
    std::unique_ptr<Application> app;
    bool ready = false;
};

// Thousands of idle flows at once, each carried and each holding no more than its two sockets in the daemon: on
// the road the daemon relays directly itself (a flow the rules leave to the system) and on the road through a
// SOCKS5 server (the test program's flows alone: the server's own, to the same port, go directly). The profile
// turns loop detection off: so many connections of one program to one target are what it is there to stop.
TEST(TransparentPathTest, ThousandsOfIdleFlowsAreCarriedOnTheirTwoSocketsEach)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    constexpr int kFlows = 2000;
    TempDir records;
    auto dante = StartUncaughtDante();
    auto target = StartHoldingServer(8082, (records.path() / "8082").string());
    auto direct = StartHoldingServer(8084, (records.path() / "8084").string());
    ASSERT_TRUE(dante && target && direct);
    // More flows than the engine takes by default go through the proxy.
    PlistDict settings;
    settings["MaxConnCount"] = PlistValue(int64_t { 3000 });
    ManyFlowsDaemon scene(settings);
    ASSERT_TRUE(scene.ready) << scene.daemon.log();
    const pid_t daemon = scene.daemon.pid();
    // The open-file limit follows the raised connection limit, as far as the hard limit lets it.
    rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max >= 14048) {
        EXPECT_TRUE(scene.daemon.waitForLine("fileLimit result = 14048 (")) << scene.daemon.log();
    }

    const struct {
        const char* road;
        uint16_t port;
    } roads[] = { { "relayed directly", 8084 }, { "through the SOCKS5 server", 8082 } };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        const std::size_t before = OpenDescriptors(daemon);
        ManyFlows flows("127.0.0.6", road.port, kFlows, 60);
        EXPECT_EQ(flows.outcome(), "ok=" + std::to_string(kFlows) + " failed=0 silent=0");
        const std::size_t held = OpenDescriptors(daemon);
        EXPECT_LE(static_cast<double>(held - before) / kFlows, 2.2) << before << " before, " << held << " held";
        flows.stop();
        // The flows' descriptors go with them.
        EXPECT_TRUE(waitUntil([&] { return OpenDescriptors(daemon) < before + 100; })) << OpenDescriptors(daemon);
    }
    EXPECT_EQ(scene.daemon.log().find("Too many open files"), std::string::npos) << scene.daemon.log();
}

// Two accounts: one opens more idle flows through a proxy than the connection limit allows, while another has
// connected too. The first holds no more than its share of the limit, and the other's new flows are all carried.
TEST(TransparentPathTest, OneAccountHoldingItsShareOfIdleFlowsLeavesRoomForAnothers)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    constexpr uid_t kGreedy = 65534;
    constexpr uid_t kOther = 4242;
    constexpr int kGreedyFlows = 1600; // more than the limit of 1500
    constexpr int kOtherFlows = 50;
    TempDir records;
    auto dante = StartUncaughtDante();
    auto target = StartHoldingServer(8082, (records.path() / "8082").string());
    ASSERT_TRUE(dante && target);
    ManyFlowsDaemon scene({});
    ASSERT_TRUE(scene.ready) << scene.daemon.log();
    LogCollector logs(*scene.app);

    ManyFlows first("127.0.0.6", 8082, 1, 30, kOther);
    EXPECT_EQ(first.outcome(), "ok=1 failed=0 silent=0");
    ManyFlows greedy("127.0.0.6", 8082, kGreedyFlows, 60, kGreedy);
    const std::string held = greedy.outcome();
    EXPECT_EQ(held, "ok=750 failed=850 silent=0");
    ManyFlows other("127.0.0.6", 8082, kOtherFlows, 60, kOther);
    EXPECT_EQ(other.outcome(), "ok=" + std::to_string(kOtherFlows) + " failed=0 silent=0") << "the first held " << held;
    EXPECT_TRUE(waitUntil([&] {
        return logs.text().find(" : more than 750 connections of user 65534 while other users connect too. Block new "
                                "connection.")
            != std::string::npos;
    }));
    logs.stop();
    other.stop();
    greedy.stop();
    first.stop();
}

// A program of the test user that opens `count` connections to `host`:`port` at once and sends one byte on each,
// prints "ok=N failed=N silent=N" once each was answered (or not, within 60 s), and then waits for the answered
// ones to end: from the first end on, for `endSeconds` at most, it prints "ended=N open=N" (ended: closed or reset
// by the other side). It prints nothing more while none ends.
class HeldFlows final {
public:
    HeldFlows(const std::string& host, uint16_t port, int count, int endSeconds)
        : m_child({ "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
            "import resource,selectors,socket,sys,time\n"
            "_,hard=resource.getrlimit(resource.RLIMIT_NOFILE); "
            "resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))\n"
            "host,port,n,grace=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]),int(sys.argv[4])\n"
            "sel=selectors.DefaultSelector(); answered=[]\n"
            "for i in range(n):\n"
            "    c=socket.socket(); c.setblocking(False); c.connect_ex((host,port))\n"
            "    sel.register(c, selectors.EVENT_WRITE)\n"
            "failed=0; left=n; deadline=time.time()+60\n"
            "while left and time.time()<deadline:\n"
            "    for key,ev in sel.select(timeout=1):\n"
            "        c=key.fileobj\n"
            "        if ev & selectors.EVENT_WRITE:\n"
            "            try:\n"
            "                if c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)==0 and c.send(b'x')==1:\n"
            "                    sel.modify(c, selectors.EVENT_READ); continue\n"
            "            except OSError: pass\n"
            "            got=b''\n"
            "        else:\n"
            "            try: got=c.recv(1)\n"
            "            except OSError: got=b''\n"
            "        left-=1; sel.unregister(c)\n"
            "        if got==b'x': answered.append(c)\n"
            "        else: failed+=1\n"
            "print('ok=%d failed=%d silent=%d' % (len(answered),failed,left), flush=True)\n"
            "for c in answered: sel.register(c, selectors.EVENT_READ)\n"
            "open_=len(answered); ended=0; deadline=None\n"
            "while open_ and (deadline is None or time.time()<deadline):\n"
            "    for key,_ in sel.select(timeout=1):\n"
            "        try: got=key.fileobj.recv(1)\n"
            "        except OSError: got=b''\n"
            "        if got: continue\n"
            "        sel.unregister(key.fileobj); open_-=1; ended+=1\n"
            "        if deadline is None: deadline=time.time()+grace\n"
            "print('ended=%d open=%d' % (ended,open_), flush=True)\n"
            "time.sleep(600)\n",
            host, std::to_string(port), std::to_string(count), std::to_string(endSeconds) })
    {
    }
    std::string nextLine(std::chrono::seconds limit) { return m_child.readLine(limit).value_or("<none>"); }

private:
    LineReadingChild m_child;
};

// A stop of the daemon while it holds flows, through the SOCKS5 server and relayed directly, ends every one of them
// for its program at once (a close or a reset, never a hang), and the next run of the daemon carries every new
// connection: the server's own connections to the target, which the rules leave to the system, among them.
TEST(TransparentPathTest, AStopEndsTheHeldFlowsAndTheNextRunCarriesEveryConnection)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    constexpr int kHeld = 300;
    constexpr int kAfter = 50;
    TempDir records;
    auto dante = startDante({ 1080, false });
    auto proxied = StartHoldingServer(8082, (records.path() / "8082").string());
    auto direct = StartHoldingServer(8084, (records.path() / "8084").string());
    ASSERT_TRUE(dante && proxied && direct);
    // An orderly stop, an end with no chance to clean up (a crash), and the stop of the transparent proxy alone,
    // which leaves the daemon running.
    enum class Stop { Term, Kill, Provider };
    for (const Stop stop : { Stop::Term, Stop::Kill, Stop::Provider }) {
        SCOPED_TRACE(stop == Stop::Term ? "SIGTERM" : stop == Stop::Kill ? "SIGKILL" : "the provider's stop");
        ManyFlowsDaemon scene({});
        ASSERT_TRUE(scene.ready) << scene.daemon.log();

        HeldFlows throughProxy("127.0.0.6", 8082, kHeld, 10);
        HeldFlows relayed("127.0.0.6", 8084, kHeld, 10);
        const std::string all = "ok=" + std::to_string(kHeld) + " failed=0 silent=0";
        ASSERT_EQ(throughProxy.nextLine(std::chrono::seconds(120)), all) << scene.daemon.log();
        ASSERT_EQ(relayed.nextLine(std::chrono::seconds(120)), all) << scene.daemon.log();

        const pid_t stopped = scene.daemon.pid();
        if (stop == Stop::Provider)
            scene.app->stop(0);
        else
            ASSERT_EQ(::kill(stopped, stop == Stop::Term ? SIGTERM : SIGKILL), 0);
        for (HeldFlows* flows : { &throughProxy, &relayed })
            EXPECT_EQ(flows->nextLine(std::chrono::seconds(60)), "ended=" + std::to_string(kHeld) + " open=0")
                << (flows == &throughProxy ? "through the SOCKS5 server" : "relayed directly") << "\n"
                << scene.daemon.log();

        // Started again, as the application brings it up again.
        if (stop == Stop::Provider) {
            ASSERT_EQ(scene.app->start(0), "") << scene.daemon.log();
        } else {
            EXPECT_TRUE(waitUntil([&] { return hasExited(stopped); }, deadlineIn(std::chrono::seconds(60))));
            scene.app.reset();
            scene.daemon.restart(0);
            ASSERT_TRUE(scene.daemon.waitForSocket()) << scene.daemon.log();
            scene.app = std::make_unique<Application>(scene.daemon);
            ASSERT_EQ(scene.app->hello(), "3.12.2");
            ASSERT_EQ(
                scene.app->settings(
                    {}, ReadFile(std::filesystem::path(CORVANTIS_TEST_DATA_DIR) / "profiles" / "transparent-many.ppx")),
                "");
            ASSERT_EQ(scene.app->start(0), "") << scene.daemon.log();
        }
        const std::string after = "ok=" + std::to_string(kAfter) + " failed=0 silent=0";
        for (const uint16_t port : { uint16_t { 8082 }, uint16_t { 8084 } }) {
            SCOPED_TRACE(port);
            ManyFlows flows("127.0.0.6", port, kAfter, 60);
            EXPECT_EQ(flows.outcome(), after) << scene.daemon.log();
        }
        // One at a time, as a program's single requests come.
        std::vector<std::string> failures;
        for (int i = 0; i < kAfter; ++i) {
            ManyFlows one("127.0.0.6", i % 2 ? 8082 : 8084, 1, 30);
            if (const std::string outcome = one.outcome(); outcome != "ok=1 failed=0 silent=0")
                failures.push_back(std::to_string(i) + ": " + outcome);
        }
        EXPECT_EQ(failures, std::vector<std::string> {}) << scene.daemon.log();
    }
}

// A server on every address of both families that ends each connection after its first byte, by a reset
// (`reset`) or an orderly close, writing who sent it (address and port) to `record`, one line each. Each
// connection has a thread of its own, so that none waits for another's byte.
PeerProcessPtr StartEndingServer(uint16_t port, const std::string& record, bool reset)
{
    return StartPythonServer(port, "ending",
        "import socket,struct,sys,threading\n"
        "s=socket.create_server(('', int(sys.argv[1])), family=socket.AF_INET6, dualstack_ipv6=True)\n"
        "record=open(sys.argv[2],'a',buffering=1); reset=sys.argv[3]=='reset'\n"
        "def serve(c,peer):\n"
        "    if c.recv(1): record.write('%s %d\\n' % (peer[0].removeprefix('::ffff:'), peer[1]))\n"
        "    if reset: c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
        "    c.close()\n"
        "while True:\n"
        "    threading.Thread(target=serve, args=s.accept(), daemon=True).start()\n",
        { record, reset ? "reset" : "close" });
}

// Connection tracking remembers a connection for a while after it ends. The daemon's own connection to a target
// that then ends it leaves its address and port free, and a program may be given that very port for the same
// target: its connection is carried as every other, never sent past the capture as part of what the daemon's own
// connection left behind.
TEST(TransparentPathTest, AProgramGivenThePortOfTheDaemonsEndedConnectionIsCarriedToo)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    ManyFlowsDaemon scene({});
    ASSERT_TRUE(scene.ready) << scene.daemon.log();
    struct Case {
        const char* name;
        const char* target; // the server's address
        const char* source; // the address connections to it come from
        uint16_t port;
        bool reset;
    };
    // Connects to the case's target from `port` of its source (0: any), sends a byte and waits for the end. The
    // port is taken again once the daemon's socket that had it is gone: after an orderly close the daemon closes
    // it only when the program's own end has reached it.
    const auto connectFrom = [](const Case& ending, uint16_t port) {
        return AsUser({ "/usr/bin/python3", "-c",
            "import errno,socket,sys,time\n"
            "target,source,port=sys.argv[1],sys.argv[2],int(sys.argv[4])\n"
            "family=socket.AF_INET6 if ':' in target else socket.AF_INET\n"
            "for attempt in range(200):\n"
            "    c=socket.socket(family); c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); c.settimeout(10)\n"
            "    try: c.bind((source, port)); c.connect((target, int(sys.argv[3]))); break\n"
            "    except OSError as e:\n"
            "        if e.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL): raise\n"
            "        c.close(); time.sleep(0.05)\n"
            "c.send(b'x')\n"
            "try: c.recv(1)\n"
            "except OSError: pass\n"
            "print('connected')\n",
            ending.target, ending.source, std::to_string(ending.port), std::to_string(port) });
    };
    const Case cases[] = {
        { "a reset", "127.0.0.6", "127.0.0.1", 8085, true },
        { "an orderly close", "127.0.0.6", "127.0.0.1", 8086, false },
        { "a reset, IPv6", "::1", "::1", 8087, true },
    };
    for (const Case& ending : cases) {
        SCOPED_TRACE(ending.name);
        TempDir records;
        const std::filesystem::path record = records.path() / "peers";
        auto server = StartEndingServer(ending.port, record.string(), ending.reset);
        ASSERT_TRUE(server);
        const auto peers = [&] {
            std::vector<std::string> lines;
            std::istringstream text(ReadFile(record));
            for (std::string line; std::getline(text, line);)
                lines.push_back(line);
            return lines;
        };

        // The daemon relays the program's connection itself (the default rule), from a port the record names.
        ASSERT_EQ(connectFrom(ending, 0).out, "connected\n") << scene.daemon.log();
        ASSERT_TRUE(waitUntil([&] { return peers().size() == 1; })) << scene.daemon.log();
        const std::string daemons = peers().back();
        ASSERT_EQ(daemons.rfind(std::string(ending.source) + " ", 0), 0u) << daemons;
        const auto port = static_cast<uint16_t>(std::stoi(daemons.substr(daemons.find(' ') + 1)));

        // A program on that port: the daemon carries it too, from a port of its own.
        ASSERT_EQ(connectFrom(ending, port).out, "connected\n") << scene.daemon.log();
        ASSERT_TRUE(waitUntil([&] { return peers().size() == 2; })) << scene.daemon.log();
        EXPECT_NE(peers().back(), daemons) << "the program reached the target past the capture";
    }
}

// A flow over the connection limit is refused, as the log line says, and never goes to its target directly. The
// proxy never answers, so every flow through it stays open; the target counts whoever reaches it.
TEST(TransparentPathTest, AFlowOverTheConnectionLimitIsRefusedNotSentDirectly)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    TempDir records;
    const std::filesystem::path reached = records.path() / "target";
    auto proxy = StartHoldingServer(1081, (records.path() / "proxy").string(), true);
    auto target = StartHoldingServer(8083, reached.string());
    ASSERT_TRUE(proxy && target);
    ManyFlowsDaemon scene({});
    ASSERT_TRUE(scene.ready) << scene.daemon.log();
    // The start's own probe of the target.
    const std::string readiness = ReadFile(reached);

    // The refusals are logged at once, and the flows through the silent proxy fail together once the connect
    // limit has passed: so many failures that a tick asked for only then would no longer hold the refusals.
    LogCollector logs(*scene.app);
    constexpr int kFlows = 1700;
    ManyFlows flows("127.0.0.7", 8083, kFlows, 20);
    const std::string outcome = flows.outcome();
    EXPECT_EQ(outcome.rfind("ok=0 ", 0), 0u) << outcome;
    EXPECT_TRUE(waitUntil([&] {
        return logs.text().find(" : more than 1500 connections total. Block new connection.") != std::string::npos;
    }));
    logs.stop();
    EXPECT_EQ(ReadFile(reached), readiness) << "reached the target directly";
    flows.stop();
}

// A program that opens a pool of connections at once, to a server that waits for it to speak, through a proxy
// rule with loop detection on: that is what the loop count looks for, but it is no loop, and every connection is
// carried. The count's report goes to the log and the prompt; nothing is refused.
TEST(TransparentPathTest, APoolOfConnectionsOpenedAtOnceIsNotBlockedAsALoop)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    constexpr int kFlows = 200;
    TempDir records;
    auto dante = StartUncaughtDante();
    auto target = StartHoldingServer(8082, (records.path() / "8082").string());
    ASSERT_TRUE(dante && target);
    ManyFlowsDaemon scene({}, true);
    ASSERT_TRUE(scene.ready) << scene.daemon.log();
    LogCollector logs(*scene.app);

    ManyFlows flows("127.0.0.6", 8082, kFlows, 60);
    EXPECT_EQ(flows.outcome(), "ok=" + std::to_string(kFlows) + " failed=0 silent=0");
    flows.stop();
    logs.stop();
    EXPECT_EQ(logs.text().find("prevent infinite loop"), std::string::npos) << logs.text().substr(0, 3000);
}

// A SOCKS5 server on this machine with the default rule through it and no rule of its own: its connection to the
// target is captured and would be sent back to it, whose next connection would be captured again. The daemon sees
// that the server's own connection goes into the server's own proxy (the process holding the proxy's listening
// socket is the connection's owner) and refuses that first one, so no connection of the loop is carried; the
// server's new connections stay blocked until the application sends its profile (the user's answer); other
// programs' connections pass meanwhile.
TEST(TransparentPathTest, ALocalProxyThatLoopsIntoItselfIsStoppedByTheLoopCheck)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    Scene scene;
    ASSERT_TRUE(scene.ready()) << scene.dns.startError();
    TempDir downloads;
    ::chmod(downloads.path().c_str(), 0777);
    Daemon daemon({}, kDaemon, 0);
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    Application app(daemon);
    ASSERT_EQ(app.hello(), "3.12.2");
    const std::string profile = ProfileXml("local-proxy-loop.ppx");
    ASSERT_EQ(app.settings(VerboseScreen(), profile), "");
    ASSERT_EQ(app.start(0), "") << daemon.log();

    LogCollector logs(app);
    const auto collected = [&] { return logs.text(); };
    const std::string looped = "danted - 127.0.0.2:8080 matching Default rule";
    const auto start = std::chrono::steady_clock::now();
    const std::string fetched = Curl("http://127.0.0.2:8080/file.bin", downloads / "looped.bin", 60);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(
        waitUntil([&] { return collected().find("danted - Infinite loop connection detected") != std::string::npos; }));
    const std::size_t taken = Occurrences(collected(), looped);
    EXPECT_EQ(taken, 0u) << "connections of the loop before it was blocked; curl took " << seconds << " s: " << fetched;

    // Blocked: the server's next connection is refused at once, without a loop. Another program passes. The
    // refusal's line is awaited only now: on a loaded machine the loop may have stalled in the server before
    // another of its connections came after the check.
    EXPECT_EQ(Curl("http://127.0.0.2:8080/file.bin", downloads / "blocked.bin", 30).find(" 200 "), std::string::npos);
    EXPECT_TRUE(waitUntil([&] {
        return collected().find("danted - 127.0.0.2:8080 : connection blocked automatically (prevent infinite loop)")
            != std::string::npos;
    })) << collected();
    EXPECT_EQ(PythonFetch("127.0.0.4").rfind("HTTP/1.0 200", 0), 0u) << daemon.log();
    EXPECT_TRUE(waitUntil([&] { return collected().find("matching Python rule") != std::string::npos; }));
    EXPECT_EQ(Occurrences(collected(), looped), taken);

    // The answer: the profile comes with the loop rule, and the server's connections follow it.
    std::string answered = profile;
    answered.replace(answered.find("<RuleList>"), std::string("<RuleList>").size(),
        "<RuleList><Rule enabled=\"true\"><Name>danted [auto-created]</Name><Applications>danted</Applications>"
        "<Action type=\"Direct\"/></Rule>");
    logs.stop();
    ASSERT_EQ(app.settings(VerboseScreen(), answered), "");
    EXPECT_EQ(Curl("http://127.0.0.2:8080/file.bin", downloads / "answered.bin", 30), "127.0.0.2 200 300000")
        << daemon.log();
    std::string after;
    EXPECT_TRUE(waitUntil([&] {
        after += app.tick().second;
        return after.find("danted - 127.0.0.2:8080 matching danted [auto-created] rule") != std::string::npos;
    }));
}

// The same with microsocks, a server of one process that makes its connections on threads of its own.
TEST(TransparentPathTest, ALocalMicrosocksThatLoopsIntoItselfIsStoppedAtItsFirstConnection)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    Scene scene;
    ASSERT_TRUE(scene.ready()) << scene.dns.startError();
    auto microsocks = startMicrosocks();
    ASSERT_TRUE(microsocks);
    TempDir downloads;
    ::chmod(downloads.path().c_str(), 0777);
    Daemon daemon({}, kDaemon, 0);
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    Application app(daemon);
    ASSERT_EQ(app.hello(), "3.12.2");
    std::string profile = ProfileXml("local-proxy-loop.ppx");
    profile.replace(profile.find("<Port>1080</Port>"), std::string("<Port>1080</Port>").size(),
        "<Port>" + std::to_string(microsocks->port()) + "</Port>");
    ASSERT_EQ(app.settings(VerboseScreen(), profile), "");
    ASSERT_EQ(app.start(0), "") << daemon.log();

    LogCollector logs(app);
    const std::string fetched = Curl("http://127.0.0.2:8080/file.bin", downloads / "looped.bin", 60);
    EXPECT_EQ(fetched.find(" 200 "), std::string::npos) << fetched;
    EXPECT_TRUE(waitUntil([&] {
        return logs.text().find("microsocks - Infinite loop connection detected") != std::string::npos;
    })) << logs.text();
    EXPECT_TRUE(waitUntil([&] {
        return logs.text().find(
                   "microsocks - 127.0.0.2:8080 : connection blocked automatically (prevent infinite loop)")
            != std::string::npos;
    }));
    logs.stop();
    EXPECT_EQ(Occurrences(logs.text(), "microsocks - 127.0.0.2:8080 matching Default rule"), 0u) << logs.text();
}

// Every connection to 127.0.0.2 goes through the SOCKS5 server, except the server's own, which its rule lets
// through: a connection of the server's that went unnamed would be sent through it once more. The server hands
// each connection it makes to another of its processes, so the lookup meets sockets on their way between them.
TEST(TransparentPathTest, EveryConnectionOfTheProxyServerMatchesItsOwnRule)
{
    REQUIRE_PRIVATE_NETWORK("the transparent path");
    constexpr int kFetches = 200;
    Scene scene;
    ASSERT_TRUE(scene.ready()) << scene.dns.startError();
    Daemon daemon({}, kDaemon, 0);
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    Application app(daemon);
    ASSERT_EQ(app.hello(), "3.12.2");
    ASSERT_EQ(app.settings(VerboseScreen(), ProfileXml("transparent-dante.ppx")), "");
    ASSERT_EQ(app.start(0), "") << daemon.log();

    TempDir downloads;
    ::chmod(downloads.path().c_str(), 0777);
    std::string log;
    int fetched = 0;
    for (int i = 0; i < kFetches; ++i) {
        if (Curl("http://127.0.0.2:8080/file.bin", downloads / "file.bin").find("127.0.0.2 200 300000")
            != std::string::npos)
            ++fetched;
        if (i % 20 == 19)
            log += app.tick().second;
    }
    EXPECT_TRUE(waitUntil([&] {
        log += app.tick().second;
        const auto count = [&](const std::string& part) {
            int found = 0;
            for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
                ++found;
            return found;
        };
        return count("127.0.0.2:8080 matching Dante rule") >= kFetches;
    })) << log;
    EXPECT_EQ(fetched, kFetches);
    std::istringstream lines(log);
    int dante = 0;
    int proxied = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("127.0.0.2:8080 matching Dante rule") != std::string::npos)
            ++dante;
        if (line.find("127.0.0.2:8080 matching Everything rule") != std::string::npos) {
            ++proxied;
            EXPECT_EQ(line.find("danted"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(dante, kFetches);
    EXPECT_EQ(proxied, kFetches) << "curl's own, and no connection of the server's";
    EXPECT_EQ(log.find("cannot be identified"), std::string::npos) << log;
}

} // namespace
} // namespace corvantis::test
