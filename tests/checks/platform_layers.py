#!/usr/bin/env python3
"""The folders of src/ stand on each other in one order, and every include points down it.

The host folders, from the floor up: platform/ (the desktop web-view framework), context/ (the
configuration and policy built at start, the program's version), backend/ (the service's addresses and
the chosen server), core/ (AppState and the types it holds, the commands and their channel), then the
subsystems secrets/, files/, shell/ (windows, tray, the events sent to pages), node/, computer/ and
update/, and program/ on top (start-up, setup, the command table, what the menus do, the poller's
fan-out), which only main.cpp includes from above.

Inside platform/ the same holds for its own folders: base/ is the floor (text, JSON, files, processes,
logging); net/ speaks URLs and HTTP; update/ fetches and checks releases; app/ owns the application, its
windows and the web views; bridge/ (the page's command channel) and desktop/ (menus, tray, dialogs, the
session's services) sit on top, side by side. Nothing in src/platform/ reaches up into the host folders.

Usage: platform_layers.py SOURCE_DIR; prints each include that points up or sideways and exits 1.
"""
import pathlib
import re
import sys

HOST_ORDER = ["platform", "context", "backend", "core", "secrets", "files", "shell", "node", "computer", "update",
              "program"]
# Headers from outside src/ that the host may include: those the companion program shares with it.
SHARED_ROOTS = {"quvo-node"}
PLATFORM_ORDER = ["base", "net", "update", "app", "bridge", "desktop"]
# Platform folders of the same height that may not include each other.
SIDE_BY_SIDE = {("bridge", "desktop"), ("desktop", "bridge")}

src = pathlib.Path(sys.argv[1]) / "src"
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
faults = []
seen = 0


def check_platform(path, folder, target):
    parts = target.split("/")
    if parts[0] != "platform":
        if len(parts) > 1:
            faults.append(f"{path}: includes the host module {target}")
        return
    other = parts[1]
    if other not in PLATFORM_ORDER:
        faults.append(f"{path}: includes {target}, outside the layer's folders")
    elif PLATFORM_ORDER.index(other) > PLATFORM_ORDER.index(folder) or (folder, other) in SIDE_BY_SIDE:
        faults.append(f"{path}: {folder}/ includes {target}, which does not lie below it")


def check_host(path, folder, target):
    parts = target.split("/")
    if len(parts) == 1 or parts[0] in SHARED_ROOTS:
        return  # a header beside the file or a generated one, or one the companion program shares
    other = parts[0]
    if other not in HOST_ORDER:
        faults.append(f"{path}: includes {target}, outside the host folders")
    elif folder is not None and HOST_ORDER.index(other) > HOST_ORDER.index(folder):
        faults.append(f"{path}: {folder}/ includes {target}, which does not lie below it")


for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    seen += 1
    parts = path.relative_to(src).parts
    if len(parts) == 1:
        if path.name != "main.cpp":
            faults.append(f"{path}: not in one of the folders {', '.join(HOST_ORDER)}")
            continue
        folder = None  # main.cpp stands on everything
    else:
        folder = parts[0]
        if folder not in HOST_ORDER:
            faults.append(f"{path}: not in one of the folders {', '.join(HOST_ORDER)}")
            continue
    if folder == "platform" and parts[1] not in PLATFORM_ORDER:
        faults.append(f"{path}: not in one of the folders {', '.join(PLATFORM_ORDER)}")
        continue
    for target in include.findall(path.read_text(encoding="utf-8")):
        if folder == "platform":
            check_platform(path, parts[1], target)
        else:
            check_host(path, folder, target)
if seen == 0:
    faults.append(f"no sources found under {src}")
print("\n".join(faults) if faults else f"{seen} files, every include points down")
sys.exit(1 if faults else 0)
