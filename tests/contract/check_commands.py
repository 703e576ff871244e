#!/usr/bin/env python3
"""The page and the native command table name the same commands, with the
same argument keys.

Names: every name the page's `nativeCommands` invokes is in the native command
table (as `tarvix-command-host --list-commands` prints it) or in NOT_BUILT_YET;
every native name is in the page's list or in NATIVE_ONLY. A name in neither
list, or a stale entry in either, fails the check.

Keys: for every command both sides have, the keys of the argument object the
page builds are the keys the native handler reads (`ctx.args.<reader>("key")`
in the handler the table names, under SOURCES). The page's keys are written
as shorthand, so each key is the wrapper's parameter of that name. A reader
outside a listed handler, a table in the sources that is not the built table,
or a wrapper whose keys cannot be read fails the check rather than passing it
unchecked.

usage: check_commands.py COMMAND_HOST PAGE_COMMANDS_TS SOURCES
"""
import os
import re
import subprocess
import sys

# Commands the page already calls whose native work has not landed yet.
# Remove a name here in the change that adds it to the native table.
NOT_BUILT_YET = set()

# Native commands the page never calls.
NATIVE_ONLY = {"me"}


class Unreadable(Exception):
    pass


# ---- the page ----

def page_commands(path):
    """{command: [keys]} of the page's `nativeCommands`, and the problems met."""
    text = open(path, encoding="utf-8").read()
    m = re.search(r"export const nativeCommands = \{(.*?)\n\};", text, re.S)
    if not m:
        raise Unreadable(f"{path}: no `export const nativeCommands = {{ ... }};` found")
    body = m.group(1)
    starts = [e for e in re.finditer(r"^  (\w+): ", body, re.M)]
    out = {}
    problems = []
    for i, start in enumerate(starts):
        member = start.group(1)
        entry = body[start.start():starts[i + 1].start() if i + 1 < len(starts) else len(body)]
        call = re.search(r"\binvoke(?:<[^()]*?>)?\(\s*'([a-z_]+)'\s*(?:,\s*\{([^{}]*)\}\s*)?\)", entry)
        if not call:
            raise Unreadable(f"{path}: {member}: no invoke('name'[, {{ keys }}]) could be read")
        name, literal = call.group(1), call.group(2)
        if name in out:
            raise Unreadable(f"{path}: {name} is invoked twice")
        keys = []
        for item in (literal or "").split(","):
            item = item.strip()
            if not item:
                continue
            if not re.fullmatch(r"[A-Za-z_]\w*", item):
                problems.append(f"{name}: the page's {member} builds `{item}`; write each key as the parameter "
                                "of that name")
                continue
            keys.append(item)
        out[name] = keys
    if not out:
        raise Unreadable(f"{path}: no entries could be read")
    return out, problems


# ---- the native side ----

def strip_comments(code):
    code = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), code, flags=re.S)
    return re.sub(r"//[^\n]*", "", code)


def block_end(code, open_at):
    """The index just past the brace that closes the one at `open_at`."""
    depth = 0
    i = open_at
    while i < len(code):
        c = code[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < len(code) and code[j] != c:
                j += 2 if code[j] == "\\" else 1
            i = j
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise Unreadable("unbalanced braces")


ENTRY = re.compile(r'\{\s*"([a-z_]+)"\s*,\s*(?:with_managed<\s*[\w:]+\s*,\s*(\w+)\s*>|(\w+))')
READER = re.compile(r'\bctx\s*\.\s*args\s*\.\s*(\w+)\s*(?:<[^;()]*>)?\s*\(\s*"([^"]+)"')
ANY_READ = re.compile(r"\bargs\s*\.\s*(?:text|opt_text|path|opt_path|opt_bool|text_list|rating|record)\b")


def native_commands(sources):
    """{command: [keys]} read from the handlers of the command tables."""
    files = {}
    for root, _dirs, names in os.walk(sources):
        for n in names:
            if n.endswith((".cpp", ".hpp")):
                p = os.path.join(root, n)
                files[p] = strip_comments(open(p, encoding="utf-8").read())
    handlers = {}
    for p, code in files.items():
        for table in re.finditer(r"\bkTable\s*\[\s*\]\s*=\s*\{", code):
            inner = code[table.end() - 1:block_end(code, table.end() - 1)]
            for e in ENTRY.finditer(inner):
                if e.group(1) in handlers:
                    raise Unreadable(f"{p}: {e.group(1)} is in two tables")
                handlers[e.group(1)] = e.group(2) or e.group(3)
    if not handlers:
        raise Unreadable(f"{sources}: no command table found")
    # Every handler's body, and the places in them where arguments are read.
    bodies = {}
    for name, fn in handlers.items():
        if fn in bodies:
            continue
        found = []
        for p, code in files.items():
            # (A handler may say which locks it takes: TAKES_... before its body.)
            for d in re.finditer(r"\bvoid\s+" + re.escape(fn) + r"\s*\(\s*Ctx\s*&[^)]*\)\s*(?:[A-Z_]+\s*)?\{", code):
                found.append((p, d.end() - 1, block_end(code, d.end() - 1)))
        if len(found) != 1:
            raise Unreadable(f"{name}: its handler {fn} is defined {len(found)} times under {sources}")
        bodies[fn] = found[0]
    out = {}
    for name, fn in handlers.items():
        p, start, end = bodies[fn]
        out[name] = [k for _reader, k in READER.findall(files[p][start:end])]
    # A read anywhere else is a key this check would not see.
    for p, code in files.items():
        for r in ANY_READ.finditer(code):
            if not any(bp == p and s <= r.start() < e for bp, s, e in bodies.values()):
                line = code.count("\n", 0, r.start()) + 1
                raise Unreadable(f"{p}:{line}: an argument is read outside the handlers of the command tables")
    return out


def native_names(host):
    out = subprocess.run([host, "--list-commands"], check=True, capture_output=True, text=True, timeout=60).stdout
    names = out.split()
    if not names or len(set(names)) != len(names):
        sys.exit(f"{host} --list-commands printed an empty or repeated table")
    return set(names)


def describe(keys):
    return ", ".join(sorted(keys)) if keys else "no keys"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    native = native_names(sys.argv[1])
    try:
        page_keys, problems = page_commands(sys.argv[2])
        native_keys = native_commands(sys.argv[3])
    except Unreadable as e:
        print(f"cannot check: {e}")
        return 1
    page = set(page_keys)
    if set(native_keys) != native:
        print(f"cannot check: the tables under {sys.argv[3]} ({describe(native_keys)}) are not the built table "
              f"({describe(native)})")
        return 1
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
    for name in sorted(page & native):
        sent, read = page_keys[name], native_keys[name]
        if len(set(sent)) != len(sent):
            problems.append(f"{name}: the page sends a key twice ({', '.join(sent)})")
        if set(sent) != set(read):
            problems.append(f"{name}: the page sends {describe(sent)}; the native side reads {describe(read)}")
    for p in problems:
        print(p)
    if problems:
        return 1
    keys = sum(len(k) for k in page_keys.values())
    print(f"{len(native)} native commands, {len(page)} page commands with {keys} argument keys, "
          f"{len(NOT_BUILT_YET)} not built yet: consistent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
