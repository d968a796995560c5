#!/usr/bin/python3
"""Runs bench/bare_relay between clients caught by a redirect rule and SOCKS5 servers, and checks that the bytes
arrive whole both ways, that each way ends as its source ended, that a server that refuses or answers wrongly gets
the client a reset, and that the relay keeps no descriptor of a finished connection.

Usage: bare_relay_test.py BARE_RELAY

Runs as root inside a network namespace of its own (tests/support/in-netns) and skips elsewhere, or without
microsocks and nft. The clients mark their sockets and the namespace's redirect rule catches only marked
connections, so the relays' and the SOCKS5 servers' own connections go where they are sent.
"""

import fcntl
import hashlib
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

SKIP = 77

# Everything listens in the test's own namespace, so the ports can be fixed.
RELAY, SCRIPTED_RELAY, SERVERLESS_RELAY = 7000, 7001, 7002
SOCKS, SCRIPTED_SOCKS, NO_SOCKS = 1080, 1081, 1082
ECHO, SOURCE, CLOSED, SPEAKS_FIRST, BOTH_WAYS = 2001, 2002, 2003, 2004, 2005
CAUGHT, CAUGHT_SERVERLESS = 1, 2

RULES = """
table ip bare_relay_test {
  chain output {
    type nat hook output priority -100; policy accept;
    meta mark %d tcp dport 2000-2999 redirect to :%d
    meta mark %d tcp dport 3000-3999 redirect to :%d
    meta mark %d tcp dport 2000-2999 redirect to :%d
  }
}
""" % (CAUGHT, RELAY, CAUGHT, SCRIPTED_RELAY, CAUGHT_SERVERLESS, SERVERLESS_RELAY)

SOURCE_BYTES = random.Random(7).randbytes(4 << 20)
PAYLOAD = random.Random(3).randbytes(8 << 20)
BANNER = b"banner\n"

# ---- Destinations and the scripted SOCKS5 server, on threads of this process ----

live_lock = threading.Condition()
live_echoes = 0


def echo(connection):
    global live_echoes
    with live_lock:
        live_echoes += 1
    try:
        while True:
            data = connection.recv(65536)
            if not data:
                connection.shutdown(socket.SHUT_WR)
                break
            connection.sendall(data)
    except OSError:
        pass
    finally:
        connection.close()
        with live_lock:
            live_echoes -= 1
            live_lock.notify_all()


def answer_at_end(connection):
    """Reads to the end of the stream and only then sends it all back: the answer travels after the client has
    ended its side."""
    try:
        connection.sendall(read_to_end(connection))
    except OSError:
        pass
    connection.close()


both_ways_lock = threading.Condition()
both_ways_received = []


def both_ways(connection):
    """Sends SOURCE_BYTES while it reads as many bytes as PAYLOAD holds, each on its own thread, so that neither
    direction waits for the other anywhere on the way; records the hash of what it read."""
    sender = threading.Thread(target=lambda: connection.sendall(SOURCE_BYTES), daemon=True)
    sender.start()
    try:
        got = recv_exact(connection, len(PAYLOAD))
        with both_ways_lock:
            both_ways_received.append(hashlib.sha256(got).digest())
            both_ways_lock.notify_all()
        sender.join()
        read_to_end(connection)
    except OSError:
        pass
    connection.close()


# A stream that stops for a while after its first part, for the relay to be held up with the rest waiting.
STREAM_START = random.Random(11).randbytes(32 << 20)
STREAM_REST = random.Random(13).randbytes(2 << 20)
stream_go = threading.Event()
stream_rest_queued = threading.Event()


def stream_with_pause(connection):
    try:
        connection.sendall(STREAM_START)
        if stream_go.wait(10):
            connection.sendall(STREAM_REST)
            # The rest has left this socket once nothing waits in its queue any more.
            while struct.unpack("i", fcntl.ioctl(connection.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0] > 0:
                time.sleep(0.01)
            stream_rest_queued.set()
        read_to_end(connection)
    except OSError:
        pass
    connection.close()


def source(connection):
    try:
        connection.sendall(SOURCE_BYTES)
    except OSError:
        pass
    connection.close()


def speaks_first(connection):
    try:
        connection.sendall(BANNER)
    except OSError:
        connection.close()
        return
    echo(connection)


METHOD = b"\x05\x00"
IPV4_REPLY = b"\x05\x00\x00\x01" + bytes([10, 0, 0, 1]) + struct.pack("!H", 8080)
NAME_REPLY = b"\x05\x00\x00\x03" + bytes([13]) + b"socks.example" + struct.pack("!H", 8080)
IPV6_REPLY = b"\x05\x00\x00\x04" + bytes(15) + b"\x01" + struct.pack("!H", 8080)
FIRST = b"first"

# The scripted server's answers, one case a connection, in the order the test makes them: its method choice and its
# connect reply (each a list of pieces, written apart; no reply: it closes after the method choice), and whether it
# then plays a destination that answers once the client has ended its side.
SCRIPTED = [
    ("replies in single bytes, the destination's first bytes right behind the last", 3001,
     [METHOD[:1], METHOD[1:]], [bytes([b]) for b in IPV4_REPLY[:-1]] + [IPV4_REPLY[-1:] + FIRST], True),
    ("a bound address given as a name", 3002, [METHOD], [NAME_REPLY + FIRST], True),
    ("a bound IPv6 address", 3003, [METHOD], [IPV6_REPLY + FIRST], True),
    ("no acceptable method", 3004, [b"\x05\xff"], None, False),
    ("the destination refused", 3005, [METHOD], [b"\x05\x05\x00\x01" + bytes(6)], False),
    ("closed after the method choice", 3006, [METHOD], None, False),
    ("an unknown address type", 3007, [METHOD], [b"\x05\x00\x00\x09" + bytes(6)], False),
    ("not a SOCKS5 server", 3008, [b"HTTP/1.0 400 Bad Request\r\n\r\n"], None, False),
]
scripted_case = None
# What the relay sent the scripted server, by case: the greeting and the request.
asked = {}


def recv_exact(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def write_apart(connection, pieces):
    for i, piece in enumerate(pieces):
        if i > 0:
            # Paces the pieces so that the relay reads them apart.
            time.sleep(0.02)
        connection.sendall(piece)


def scripted_socks(connection):
    name, _, method, reply, relays = scripted_case
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        greeting = recv_exact(connection, 3)
        write_apart(connection, method)
        if reply is not None:
            asked[name] = (greeting, recv_exact(connection, 10))
            write_apart(connection, reply)
    except OSError:
        connection.close()
        return
    if relays is True:
        answer_at_end(connection)
    elif relays:
        relays(connection)
    else:
        connection.close()


def serve(port, handler):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1024)

    def accept():
        while True:
            connection, _ = listener.accept()
            connection.settimeout(10)
            threading.Thread(target=handler, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


# ---- Clients ----

def connect(port, mark=CAUGHT, receive_buffer=None):
    s = socket.socket()
    if mark:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, mark)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def read_to_end(s, chunk=65536):
    data = bytearray()
    while True:
        got = s.recv(chunk)
        if not got:
            return bytes(data)
        data += got


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def expect_end(s):
    """Ends the client's side and expects the end of the stream back, with nothing before it."""
    s.shutdown(socket.SHUT_WR)
    expect(read_to_end(s) == b"", "the end of the stream followed the client's")


def expect_reset(port, mark=CAUGHT):
    # The reset may come before the client's connect has seen its answer, and then the connect reports it.
    try:
        s = connect(port, mark)
        try:
            got = s.recv(1)
        finally:
            s.close()
    except ConnectionResetError:
        return
    raise AssertionError("the connection ended without a reset, after %r" % got)


# The SOCKS5 server of these, microsocks, ends a connection at the first end of stream of either side, so the
# client reads its echo before it ends its side; the scripted server's cases check a half-closed connection.
def test_short_exchange():
    s = connect(ECHO)
    try:
        s.sendall(b"ping")
        expect(recv_exact(s, 4) == b"ping", "the echo")
        expect_end(s)
    finally:
        s.close()


def test_both_ways_at_once():
    s = connect(BOTH_WAYS)
    sender = threading.Thread(target=s.sendall, args=(PAYLOAD,))
    sender.start()
    try:
        got = recv_exact(s, len(SOURCE_BYTES))
        expect(got == SOURCE_BYTES, "%d of %d bytes arrived, the same ones" % (len(got), len(SOURCE_BYTES)))
        sender.join()
        with both_ways_lock:
            expect(both_ways_lock.wait_for(lambda: both_ways_received, 10), "the destination read the payload")
            expect(both_ways_received.pop() == hashlib.sha256(PAYLOAD).digest(), "the destination read the same bytes")
        expect_end(s)
    finally:
        sender.join()
        s.close()


def test_slow_reader():
    # A small receive window makes the relay's writes to the client come up short and then would block.
    s = connect(SOURCE, receive_buffer=4096)
    got = read_to_end(s, 1024)
    s.close()
    expect(got == SOURCE_BYTES, "%d of %d bytes arrived, the same ones" % (len(got), len(SOURCE_BYTES)))


def test_destination_speaks_first():
    s = connect(SPEAKS_FIRST)
    try:
        expect(recv_exact(s, len(BANNER)) == BANNER, "the destination's greeting arrived before the client wrote")
        s.sendall(b"ping")
        expect(recv_exact(s, 4) == b"ping", "the echo after the greeting")
        expect_end(s)
    finally:
        s.close()


def test_destination_refused():
    expect_reset(CLOSED)


def test_no_socks_server():
    expect_reset(ECHO, CAUGHT_SERVERLESS)


def test_connection_to_the_relay_itself():
    s = connect(RELAY, mark=0)
    try:
        expect(s.recv(1) == b"", "closed at once")
    finally:
        s.close()


def test_client_resets():
    s = connect(ECHO)
    s.sendall(b"x")
    expect(recv_exact(s, 1) == b"x", "the echo before the reset")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    with live_lock:
        expect(live_lock.wait_for(lambda: live_echoes == 0, 10), "the destination's connection ended too")


def test_many_at_once():
    sockets = [connect(ECHO) for _ in range(200)]
    try:
        for i, s in enumerate(sockets):
            s.sendall(b"%d." % i)
        for i, s in enumerate(sockets):
            expect(recv_exact(s, len(b"%d." % i)) == b"%d." % i, "connection %d got its own echo" % i)
            expect_end(s)
    finally:
        for s in sockets:
            s.close()


def test_scripted_servers():
    global scripted_case
    failures = []
    for case in SCRIPTED:
        name, port, _, reply, relays = case
        scripted_case = case
        try:
            if relays:
                s = connect(port)
                try:
                    expect(recv_exact(s, len(FIRST)) == FIRST, "the destination's first bytes, not taken as reply")
                    s.sendall(b"ping")
                    s.shutdown(socket.SHUT_WR)
                    expect(read_to_end(s) == b"ping", "the echo")
                finally:
                    s.close()
            else:
                expect_reset(port)
            if reply is not None:
                wanted = (b"\x05\x01\x00", b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack("!H", port))
                expect(asked.get(name) == wanted, "asked with %r, not %r" % (wanted, asked.get(name)))
        except (AssertionError, OSError) as error:
            failures.append("%s: %s" % (name, error))
    expect(not failures, "; ".join(failures))


def test_more_waiting_than_one_turn_moves():
    """The relay is stopped while the destination's last bytes, more than the relay moves for one event, come into
    its socket; once it runs again nothing else arrives, so no new event comes for what is left after its first
    turn: the relay must come back to it by itself."""
    global scripted_case
    scripted_case = ("a stream with a pause", 3100, [METHOD], [IPV4_REPLY], stream_with_pause)
    s = connect(3100)
    try:
        # Reading the first part fast grows the relay's receive window, so that the rest can all wait in it.
        expect(recv_exact(s, len(STREAM_START)) == STREAM_START, "the first part")
        relay = RELAY_PIDS[SCRIPTED_RELAY]
        os.kill(relay, signal.SIGSTOP)
        try:
            stream_go.set()
            stream_rest_queued.wait(3)
        finally:
            os.kill(relay, signal.SIGCONT)
        if not stream_rest_queued.is_set():
            print("note: the rest did not all fit in the relay's socket, so less was left for it to come back to")
        expect(recv_exact(s, len(STREAM_REST)) == STREAM_REST, "the rest")
        expect_end(s)
    finally:
        s.close()


RELAY_PIDS = {}

TESTS = [
    test_short_exchange,
    test_both_ways_at_once,
    test_slow_reader,
    test_destination_speaks_first,
    test_destination_refused,
    test_no_socks_server,
    test_connection_to_the_relay_itself,
    test_client_resets,
    test_many_at_once,
    test_scripted_servers,
    test_more_waiting_than_one_turn_moves,
]

# ---- Processes ----


def listening(port):
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    relay_program = sys.argv[1]
    if os.environ.get("CORVANTIS_IN_NETNS") != "1":
        print("skipped: needs root and a network namespace of its own (run under tests/support/in-netns)")
        return SKIP
    for tool in ("microsocks", "nft"):
        if shutil.which(tool) is None:
            print("skipped: no %s" % tool)
            return SKIP
    subprocess.run(["nft", "-f", "-"], input=RULES.encode(), check=True)
    for port, handler in ((ECHO, echo), (SOURCE, source), (SPEAKS_FIRST, speaks_first), (BOTH_WAYS, both_ways),
                          (SCRIPTED_SOCKS, scripted_socks)):
        serve(port, handler)
    processes = []
    try:
        processes.append(subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(SOCKS)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        relays = {}
        for port, socks_port in ((RELAY, SOCKS), (SCRIPTED_RELAY, SCRIPTED_SOCKS), (SERVERLESS_RELAY, NO_SOCKS)):
            relays[port] = subprocess.Popen([relay_program, str(port), "127.0.0.1", str(socks_port)])
            processes.append(relays[port])
        for port in [SOCKS] + list(relays):
            if not wait_for(lambda: listening(port)):
                print("FAIL: nothing listens on port %d" % port)
                return 1
        baseline = {port: descriptors(relay.pid) for port, relay in relays.items()}
        RELAY_PIDS.update({port: relay.pid for port, relay in relays.items()})

        failed = 0
        for test in TESTS:
            try:
                test()
                print("ok   %s" % test.__name__)
            except (AssertionError, OSError) as error:
                failed += 1
                print("FAIL %s: %s" % (test.__name__, error))
        for port, relay in relays.items():
            if relay.poll() is not None:
                failed += 1
                print("FAIL the relay on port %d ended with status %s" % (port, relay.returncode))
            elif not wait_for(lambda: descriptors(relay.pid) == baseline[port]):
                failed += 1
                print("FAIL the relay on port %d holds %d descriptors after every connection ended, not %d"
                      % (port, descriptors(relay.pid), baseline[port]))
        return 1 if failed else 0
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.wait()


if __name__ == "__main__":
    sys.exit(main())
