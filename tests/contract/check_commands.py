#!/usr/bin/env python3
"""The page and the native command table name the same commands.

Every name the page's `nativeCommands` invokes is in the native command table
(as `tarvix-command-host --list-commands` prints it) or in NOT_BUILT_YET; every
native name is in the page's list or in NATIVE_ONLY. A name in neither list,
or a stale entry in either, fails the check.

usage: check_commands.py COMMAND_HOST PAGE_COMMANDS_TS
"""
import re
import subprocess
import sys

# Commands the page already calls whose native work has not landed yet.
# Remove a name here in the change that adds it to the native table.
NOT_BUILT_YET = {
    # card backup
    "backup_preview", "backup_start", "backup_status", "backup_stop", "backup_clear",
    # RAW collection and ratings
    "preview_selected_raws", "copy_selected_raws", "preview_pick_ratings", "write_pick_ratings",
    # footage
    "footage_tools", "footage_preview", "footage_start", "footage_status", "footage_stop",
    "footage_clear", "footage_reveal",
    # looks
    "look_choose", "look_preview", "look_stills", "look_start", "look_status", "look_stop",
    "look_clear", "look_reveal",
}

# Native commands the page never calls.
NATIVE_ONLY = {"me"}


def page_names(path):
    text = open(path, encoding="utf-8").read()
    m = re.search(r"export const nativeCommands = \{(.*?)\n\};", text, re.S)
    if not m:
        sys.exit(f"{path}: no `export const nativeCommands = {{ ... }};` found")
    body = m.group(1)
    keys = re.findall(r"^  (\w+): ", body, re.M)
    names = re.findall(r"\binvoke(?:<[^()]*?>)?\(\s*'([a-z_]+)'", body)
    if not names or len(names) != len(keys):
        sys.exit(f"{path}: {len(keys)} entries but {len(names)} invoked names could be read")
    if len(set(names)) != len(names):
        sys.exit(f"{path}: a command name is invoked twice")
    return set(names)


def native_names(host):
    out = subprocess.run([host, "--list-commands"], check=True, capture_output=True, text=True, timeout=60).stdout
    names = out.split()
    if not names or len(set(names)) != len(names):
        sys.exit(f"{host} --list-commands printed an empty or repeated table")
    return set(names)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    native = native_names(sys.argv[1])
    page = page_names(sys.argv[2])
    problems = []
    for name in sorted(page - native - NOT_BUILT_YET):
        problems.append(f"{name}: in the page's nativeCommands but neither in the native command table "
                        "nor in NOT_BUILT_YET")
    for name in sorted(native - page - NATIVE_ONLY):
        problems.append(f"{name}: in the native command table but not in the page's nativeCommands "
                        "nor in NATIVE_ONLY")
    for name in sorted(NOT_BUILT_YET & native):
        problems.append(f"{name}: native now; remove it from NOT_BUILT_YET")
    for name in sorted(NOT_BUILT_YET - page):
        problems.append(f"{name}: in NOT_BUILT_YET but the page does not call it")
    for name in sorted(NATIVE_ONLY - native):
        problems.append(f"{name}: in NATIVE_ONLY but not in the native command table")
    for name in sorted(NATIVE_ONLY & page):
        problems.append(f"{name}: in NATIVE_ONLY but the page calls it")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(native)} native commands, {len(page)} page commands, {len(NOT_BUILT_YET)} not built yet: consistent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
