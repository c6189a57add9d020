#!/usr/bin/env python3
"""Runs a command after leaving the process group its launcher made for it, so that a kill of
that group misses it: the stand-in for an engine that does not die when it is stopped.

  escape_group.py [--keep-group] COMMAND...

--keep-group leaves a sleeping child behind in the old group, so the group kill still reaches
something and succeeds; without it nothing is left in the group and the kill finds no process.
The process keeps its pid through the exec, so its launcher still sees the same child.
"""
import os
import sys
import time

args = sys.argv[1:]
keep_group = args[:1] == ["--keep-group"]
if keep_group:
    args = args[1:]

if keep_group and os.fork() == 0:
    # Stays in the old group; ends when the test is over.
    time.sleep(60)
    os._exit(0)

# Leave only once the launcher has taken the group into its ownership.
time.sleep(1)
# Our parent's group is in the same session and survives the engine's group kill.
os.setpgid(0, os.getpgid(os.getppid()))
os.execv(args[0], args)
