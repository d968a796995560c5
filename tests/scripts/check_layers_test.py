#!/usr/bin/python3
"""Runs scripts/check-layers over small trees of its own and checks what it refuses and what it lets pass.

Usage: check_layers_test.py CHECK_LAYERS_SCRIPT

Each case is a tree of a few headers in a fresh git repository with a copy of the script, which checks the
tree it sits in. A case names the files with their includes and the fault lines the script must print (none for
a clean tree).
"""

import os
import shutil
import subprocess
import sys
import tempfile

CASES = [
    ("includes along today's edges pass", {
        "platform/Mutex.h": [],
        "os/netext/Flow.h": ["platform/Mutex.h"],
        "extension/engine/Tunnel.h": ["platform/Mutex.h"],
        "extension/flows/TcpFlow.h": ["os/netext/Flow.h", "extension/engine/Tunnel.h", "extension/flows/Other.h"],
        "extension/flows/Other.h": [],
        "extension/daemon/Worker.h": ["extension/flows/TcpFlow.h"],
    }, []),
    ("platform includes the os wing", {
        "platform/Mutex.h": ["os/netext/Flow.h"],
        "os/netext/Flow.h": [],
    }, ['platform/Mutex.h:1: #include "os/netext/Flow.h": layer platform may not include layer os/netext']),
    ("one os layer includes another it does not build on", {
        "os/xpc/Connection.h": ["os/sysext/Request.h"],
        "os/sysext/Request.h": ["os/xpc/Connection.h"],
    }, ['os/xpc/Connection.h:1: #include "os/sysext/Request.h": layer os/xpc may not include layer os/sysext']),
    ("the flows include the daemon above them", {
        "extension/flows/TcpFlow.h": ["extension/daemon/Worker.h"],
        "extension/daemon/Worker.h": [],
    }, ['extension/flows/TcpFlow.h:1: #include "extension/daemon/Worker.h": layer extension/flows may not include '
        'layer extension/daemon']),
    ("the application's windows sit above the application, not below", {
        "app/Delegate.h": ["app/ui/Window.h"],
        "app/ui/Window.h": [],
    }, ['app/Delegate.h:1: #include "app/ui/Window.h": layer app may not include layer app/ui']),
    ("a source in a folder that is no layer", {
        "os/extra/Thing.h": ["platform/Mutex.h"],
        "platform/Mutex.h": [],
    }, ["os/extra/Thing.h: os/extra is no layer: give it its line in ALLOWED"]),
]


def run_case(script, files):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(script, os.path.join(root, "scripts", "check-layers"))
        for name, includes in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write("".join(f'#include "{target}"\n' for target in includes))
        subprocess.run(["git", "init", "-q"], cwd=root, check=True)
        result = subprocess.run([sys.executable, os.path.join(root, "scripts", "check-layers")], cwd=root,
                                capture_output=True, text=True)
        return result.returncode, sorted(result.stdout.splitlines())


def main():
    script = sys.argv[1]
    failures = 0
    for title, files, expected in CASES:
        code, lines = run_case(script, files)
        if code != (1 if expected else 0) or lines != sorted(expected):
            failures += 1
            print(f"FAILED: {title}: exit {code}, printed {lines}, expected {sorted(expected)}")
        else:
            print(f"ok: {title}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
