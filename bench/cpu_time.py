#!/usr/bin/env python3
"""Runs a program and writes the CPU time it and all its threads used, to the
microsecond (wait4's rusage, where /usr/bin/time shows hundredths):

    cpu_time.py <out-file> <program> [args...]

The out-file gets one line: "cpu_s <user + system> user_s <u> sys_s <s> wall_s <w>".
The program's standard output and error are left as they are."""
import os
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    begun = time.monotonic()
    child = subprocess.Popen(sys.argv[2:])
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - begun
    with open(out, "w", encoding="utf-8") as f:
        f.write("cpu_s %.6f user_s %.6f sys_s %.6f wall_s %.3f\n" % (
            usage.ru_utime + usage.ru_stime, usage.ru_utime, usage.ru_stime, wall))
    return os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else 0


if __name__ == "__main__":
    sys.exit(main())
