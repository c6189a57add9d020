#!/usr/bin/python3
"""Reads a program's widgets as a screen reader does, over AT-SPI.

Run inside a private session bus:
    dbus-run-session -- /usr/bin/python3 atspi_probe.py --until-role dialog -- PROGRAM ARGS...

Starts PROGRAM with accessibility switched on, waits until its tree holds a node of the given role,
and prints the tree as JSON lines: {"depth", "role", "name", "description", "states"}.
Exits 77 with the reason on stderr when the accessibility bus cannot be had.
"""
import argparse
import json
import os
import subprocess
import sys
import time

SKIP = 77


def skip(reason):
    print(reason, file=sys.stderr)
    sys.exit(SKIP)


def nodes(accessible, depth=0):
    try:
        entry = {
            "depth": depth,
            "role": accessible.getRoleName(),
            "name": accessible.name or "",
            "description": accessible.description or "",
            "states": sorted(pyatspi.stateToString(s) for s in accessible.getState().getStates()),
        }
        children = list(accessible)
    except Exception:  # the program changed under the walk: the next poll reads it again
        return
    yield entry
    for child in children:
        yield from nodes(child, depth + 1)


def tree_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for application in desktop:
        try:
            if application.get_process_id() == pid:
                return list(nodes(application))
        except Exception:
            continue
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--until-role", default="frame")
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    program = args.program[1:] if args.program[:1] == ["--"] else args.program
    if not program:
        parser.error("no program given")
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS", "").startswith("unix:"):
        skip("no private session bus: run the probe under dbus-run-session")
    # The registry is up before the program starts, so the program registers with it at once.
    try:
        pyatspi.Registry.getDesktop(0).childCount
    except Exception as error:
        skip("the accessibility bus did not start: %s" % error)

    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    child = subprocess.Popen(program, env=env, stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + args.timeout
        tree = []
        while time.monotonic() < deadline:
            if child.poll() is not None:
                print("the program ended with %d" % child.returncode, file=sys.stderr)
                return 1
            tree = tree_of(child.pid)
            if any(node["role"] == args.until_role for node in tree):
                # One more read once the tree has settled: the page may still be filling in.
                time.sleep(0.3)
                tree = tree_of(child.pid) or tree
                for node in tree:
                    print(json.dumps(node))
                return 0
            time.sleep(0.2)
        print("no %s showed within %.0f s" % (args.until_role, args.timeout), file=sys.stderr)
        for node in tree:
            print(json.dumps(node), file=sys.stderr)
        return 1
    finally:
        child.terminate()
        try:
            child.wait(5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


try:
    import pyatspi
except ImportError:
    skip("python3-pyatspi is not installed")

if __name__ == "__main__":
    sys.exit(main())
