/*
 * Starts real SOCKS servers for the tests. Each function passes PeerProcess::start a builder that
 * takes the port and folder it is given and returns a PeerCommand: a name, an argument list and,
 * for danted, a config file that the command then reads from that folder.
 */
#include "tests/peers/ProxyPeers.h"

namespace corvantis::test {

PeerProcessPtr startMicrosocks(const std::string& user, const std::string& password, const std::string& host)
{
    return PeerProcess::start([&](uint16_t port, const std::filesystem::path&) {
        PeerCommand command;
        command.name = "microsocks";
        command.listenHost = host;
        command.argv = { "/usr/bin/microsocks", "-i", host, "-p", std::to_string(port) };
        // The -u and -P pair is added only for a non-empty user. A user with an empty password
        // still passes an empty argument after -P.
        if (!user.empty())
            command.argv.insert(command.argv.end(), { "-u", user, "-P", password });
        return command;
    });
}

PeerProcessPtr startDante(const DanteOptions& options)
{
    // A fixed port reaches PeerProcess through PeerStartOptions. The builder still writes the port
    // it receives into the config, so the config and the port that is reported agree.
    PeerStartOptions start;
    start.port = options.port;
    return PeerProcess::start(
        [options](uint16_t port, const std::filesystem::path& dir) {
            PeerCommand command;
            command.name = "danted";
            const std::string config = "logoutput: " + (dir / "danted.log").string() + "\n"
                + (options.debug ? "debug: 1\n" : "") + "internal: 127.0.0.1 port = " + std::to_string(port)
                + "\nexternal: " + options.external
                + "\n"
                  "clientmethod: none\n"
                  "socksmethod: none\n"
                  "user.privileged: root\n"
                  "user.unprivileged: nobody\n"
                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                  "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
            command.files = { { "danted.conf", config } };
            // The -f and -p paths point into the same folder as the config and the log.
            command.argv = { "/usr/sbin/danted", "-f", (dir / "danted.conf").string(), "-N", "1", "-p",
                (dir / "danted.pid").string() };
            return command;
        },
        start);
}

PeerProcessPtr startSocks4aServer()
{
    return PeerProcess::start([](uint16_t port, const std::filesystem::path& dir) {
        PeerCommand command;
        command.name = "socks4a";
        // The script path is built from the CORVANTIS_PEERS_DIR macro. The port and the request
        // log path follow it as positional arguments.
        command.argv = { "/usr/bin/python3", std::string(CORVANTIS_PEERS_DIR) + "/socks4a_server.py",
            std::to_string(port), (dir / "requests.log").string() };
        return command;
    });
}

} // namespace corvantis::test
