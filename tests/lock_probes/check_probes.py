"""Compiles tests/lock_probes/probes.cpp with clang's thread-safety analysis,
with the analysis flags, the definitions and the include folders the build
gives app_lib, and checks the outcome of one probe: PROBE 0 must compile;
any other must be refused with the expected finding.

    check_probes.py BUILD_DIR ANALYSIS_FLAGS PROBE [EXPECTED_REGEX]

ANALYSIS_FLAGS: app_lib's TARVIX_THREAD_SAFETY_FLAGS (src/CMakeLists.txt), as
one text.
"""
import json
import os
import re
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CLANG = os.environ.get("TARVIX_CLANGXX", "clang++-14")


def app_lib_flags(build_dir):
    """The -D, -I and -std flags of an app_lib source in this build."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    for e in entries:
        if e["file"].endswith(os.path.join("src", "commands", "upload.cpp")):
            args = e.get("arguments") or shlex.split(e["command"])
            return [a for a in args if a.startswith(("-D", "-I", "-std=", "-isystem"))]
    sys.exit(f"no app_lib source in {build_dir}/compile_commands.json")


def main():
    build_dir, analysis, probe = sys.argv[1], shlex.split(sys.argv[2]), sys.argv[3]
    expected = sys.argv[4] if len(sys.argv) > 4 else None
    if not any(a.startswith("-Wthread-safety") for a in analysis):
        sys.exit(f"no thread-safety analysis among app_lib's flags: {analysis}")
    cmd = [CLANG, "-fsyntax-only", *app_lib_flags(build_dir), *analysis, f"-DPROBE={probe}",
           os.path.join(HERE, "probes.cpp")]
    try:
        run = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    except FileNotFoundError:
        sys.exit(f"{CLANG} is not installed: the lock checks cannot run")
    out = run.stdout + run.stderr
    if expected is None:
        if run.returncode != 0:
            sys.exit(f"PROBE {probe}, which keeps the order, was refused:\n{out}")
        print(f"PROBE {probe} compiles, as it must")
        return
    if run.returncode == 0:
        sys.exit(f"PROBE {probe} compiled: the analysis let it through")
    if not re.search(expected, out):
        sys.exit(f"PROBE {probe} was refused, but not with /{expected}/:\n{out}")
    print(f"PROBE {probe} refused: {re.search(expected, out).group(0)}")


if __name__ == "__main__":
    main()
