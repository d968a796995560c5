#!/usr/bin/python3
"""Runs each program with --help, -h and --version and checks that it answers and does nothing else.

Usage: info_options_test.py VERSION NAME=PROGRAM...

Each run must print the usage (or "NAME VERSION") on standard output, nothing on standard error, and end with
status 0, leaving no process in its session, no file in the homes, state and runtime folders it is pointed at,
and no socket made: a second run under strace must show no socket(2) call. Every folder a program could use is a
fresh temporary one, so a program that started after all would touch nothing of the machine's.
"""

import os
import signal
import subprocess
import sys
import tempfile

OPTIONS = ["--help", "-h", "--version"]
# The options ahead of the question are skipped as the programs pair them ("-Name value"), not obeyed.
LEADING = {
    "Corvantis": ["-SettingsLogLevelFile", "4"],
    "CorvantisExtension": ["-AllowedUid", "0"],
    "corvantis-supervisor": [],
}


def environment(folder):
    names = ["home", "app", "extension", "state", "runtime", "xdg"]
    paths = {name: os.path.join(folder, name) for name in names}
    for path in paths.values():
        os.mkdir(path)
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": paths["home"],
        "XDG_DATA_HOME": paths["xdg"],
        "XDG_RUNTIME_DIR": paths["runtime"],
        "CORVANTIS_HOME": paths["app"],
        "CORVANTIS_EXTENSION_HOME": paths["extension"],
        "CORVANTIS_SUPERVISOR_STATE_DIR": paths["state"],
        "CORVANTIS_RUNTIME_DIR": paths["runtime"],
        "QT_QPA_PLATFORM": "offscreen",
    }
    return env


def files_under(folder):
    found = []
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            # The empty folders the test itself made are no trace of the program.
            if not (os.path.isdir(path) and os.path.dirname(path) == folder):
                found.append(path)
    return found


def session_left(pid):
    try:
        os.killpg(pid, 0)
    except ProcessLookupError:
        return False
    # Whatever is left is ended, by its group's id, so that a failure leaves nothing running.
    os.killpg(pid, signal.SIGKILL)
    return True


def run_case(name, program, option, version):
    faults = []
    command = [program] + LEADING[name] + [option]
    with tempfile.TemporaryDirectory(prefix="corvantis-info-") as folder:
        env = environment(folder)
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            out, err = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            return ["did not end within 30 s: it started"]
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        if process.returncode != 0:
            faults.append("exit status %d" % process.returncode)
        if err:
            faults.append("standard error: %r" % err[:400])
        if option == "--version":
            if out != "%s %s\n" % (name, version):
                faults.append("standard output %r, not %r" % (out[:200], "%s %s\n" % (name, version)))
        elif not out.startswith("usage: %s" % name) or "--help" not in out:
            faults.append("standard output is no usage: %r" % out[:200])
        if session_left(process.pid):
            faults.append("left a process running in its session")
        left = files_under(folder)
        if left:
            faults.append("made files: %s" % ", ".join(left[:5]))

        # Again under strace, for the sockets: a socket in a folder would show above, an abstract one only here.
        # LeakSanitizer cannot stop the threads of a traced process, so it stays out of this run.
        trace = os.path.join(folder, "trace")
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        traced = subprocess.run(["strace", "-f", "-qq", "-e", "trace=socket,socketpair,bind", "-o", trace] + command,
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, timeout=30)
        with open(trace) as lines:
            calls = [line.strip() for line in lines if "socket" in line or "bind(" in line]
        if traced.returncode != 0:
            faults.append("under strace: exit status %d: %r" % (traced.returncode, traced.stderr[:300]))
        if calls:
            faults.append("made sockets: %s" % "; ".join(calls[:3]))
    return faults


def main():
    version = sys.argv[1]
    programs = [argument.split("=", 1) for argument in sys.argv[2:]]
    failed = 0
    for name, program in programs:
        for option in OPTIONS:
            faults = run_case(name, program, option, version)
            print("%s %s: %s" % (name, option, "; ".join(faults) if faults else "ok"))
            failed += bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
