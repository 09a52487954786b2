#!/usr/bin/env python3
"""Each command body reads exactly the arguments its row of the command table declares.

A row of src/program/command_table.cpp declares a command's argument keys and kinds; the body reads
them by key (inv.flag("open")). This check finds each row's body in src/ and compares: every key the
row declares is read with the accessor of its kind, and the body reads no other key. A body whose
parameter is unnamed (`Invocation&`) reads none of them on purpose: the channel still checks them.
A read by anything but a quoted key (a position, a variable) is refused too.

Usage: command_args.py <source root>
"""
import pathlib
import re
import sys

ACCESSOR = {
    "Text": "text",
    "OptText": "opt_text",
    "Flag": "flag",
    "OptFlag": "opt_flag",
    "Integer": "integer",
    "TextList": "texts",
    "ValueList": "values",
    "OptServerChoice": "server_choice",
}
READ = re.compile(r"\binv\.(" + "|".join(ACCESSOR.values()) + r")\(([^)]*)\)")
ROW = re.compile(
    r'\{"(\w+)",\s*\{[^{}]*\},\s*\{((?:\s*\{"\w+",\s*\w+\},?)*)\s*\},\s*\w+,\s*cmd::(\w+)'
)
BODY = re.compile(r"^Outcome (\w+)\(Invocation&( inv)?\) \{", re.M)


def block(text, start):
    """The text from the brace at `start` to the one that closes it, string literals skipped."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return text[start : i + 1]
        i += 1
    return text[start:]


def rows(table_text):
    for m in ROW.finditer(table_text):
        declared = {key: ACCESSOR[kind] for key, kind in re.findall(r'\{"(\w+)",\s*(\w+)\}', m.group(2))}
        yield m.group(1), m.group(3), declared


def bodies(src):
    """Body name -> its text, or None for a body whose parameter is unnamed."""
    found = {}
    for path in sorted(src.rglob("*.cpp")):
        if "platform" in path.parts:
            continue
        text = path.read_text()
        for m in BODY.finditer(text):
            found[m.group(1)] = block(text, m.end() - 1) if m.group(2) else None
    return found


def check(root):
    src = root / "src"
    table = (src / "program" / "command_table.cpp").read_text()
    found = bodies(src)
    faults = []
    count = 0
    for command, body, declared in rows(table):
        count += 1
        if body not in found:
            faults.append(f"{command}: no body cmd::{body} found in src/")
            continue
        text = found[body]
        if text is None:
            continue
        read = {}
        for accessor, argument in READ.findall(text):
            key = re.fullmatch(r'\s*"(\w+)"\s*', argument)
            if not key:
                faults.append(f"{command}: inv.{accessor}({argument}) reads by something other than a quoted key")
                continue
            read.setdefault(key.group(1), set()).add(accessor)
        for key, accessor in declared.items():
            if key not in read:
                faults.append(f"{command}: declares `{key}` but its body does not read it")
            elif read[key] != {accessor}:
                faults.append(f"{command}: `{key}` is declared for inv.{accessor} but read with "
                              + ", ".join(f"inv.{a}" for a in sorted(read[key])))
        for key in read:
            if key not in declared:
                faults.append(f"{command}: its body reads `{key}`, which its row does not declare")
    if count < 60:
        faults.append(f"only {count} rows of the command table were understood")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("every command body reads the arguments its row declares")
    return 0


if __name__ == "__main__":
    sys.exit(main())
