#!/usr/bin/env python3
"""Splits one start of a program into its phases by instructions executed.

Usage: bench/startup/phases.py PROGRAM [ARGS...]

Runs the program once under callgrind and prints the instructions spent in the
dynamic loader, in the executable's static initialisers (what runs before main) and in
main itself. Counts of instructions do not depend on how busy the machine is, so a
change to start-up shows here even when wall times are noisy.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

LINE = re.compile(r"^\s*([\d,]+) \([\s\d.]+%\)\s+(\S+?):(.+?) \[(.+)\]\s*$")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip())
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        print("phases: valgrind is not installed; skipped", file=sys.stderr)
        return
    exe = os.path.realpath(shutil.which(sys.argv[1]) or sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="tavix-phases-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *sys.argv[1:]],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        report = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                                capture_output=True, text=True, check=True).stdout
    total = loader = static_init = in_main = 0
    heaviest = []
    for line in report.splitlines():
        if "PROGRAM TOTALS" in line:
            total = int(line.split()[0].replace(",", ""))
            continue
        m = LINE.match(line)
        if not m:
            continue
        ir, func, obj = int(m[1].replace(",", "")), m[3], m[4]
        if func == "_dl_start" and "ld-linux" in obj:
            loader = ir
        elif func == "main" and obj == exe:
            in_main = ir
        elif func.startswith("_GLOBAL__sub_I_") and obj == exe:
            static_init += ir
            heaviest.append((ir, func))
    print(f"instructions: total {total:,}; loader {loader:,}; before main {static_init:,}; main {in_main:,}")
    for ir, func in sorted(heaviest, reverse=True)[:3]:
        print(f"  static initialiser {func}: {ir:,}")


if __name__ == "__main__":
    main()
