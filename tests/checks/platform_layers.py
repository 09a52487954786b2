#!/usr/bin/env python3
"""The platform layer's folders stand on each other in one order, and every include points down it.

base/ is the floor (text, JSON, files, processes, logging); net/ speaks URLs and HTTP; update/ fetches and
checks releases; app/ owns the application, its windows and the web views; bridge/ (the page's command
channel) and desktop/ (menus, tray, dialogs, the session's services) sit on top, side by side. Nothing in
src/platform/ reaches up into the host modules beside it.

Usage: platform_layers.py SOURCE_DIR; prints each include that points up or sideways and exits 1.
"""
import pathlib
import re
import sys

ORDER = ["base", "net", "update", "app", "bridge", "desktop"]
# Folders of the same height that may not include each other.
SIDE_BY_SIDE = {("bridge", "desktop"), ("desktop", "bridge")}

root = pathlib.Path(sys.argv[1]) / "src" / "platform"
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
faults = []
seen = 0
for path in sorted(root.rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    seen += 1
    folder = path.relative_to(root).parts[0]
    if folder not in ORDER:
        faults.append(f"{path}: not in one of the folders {', '.join(ORDER)}")
        continue
    for target in include.findall(path.read_text(encoding="utf-8")):
        parts = target.split("/")
        if parts[0] != "platform":
            if len(parts) > 1:
                faults.append(f"{path}: includes the host module {target}")
            continue
        other = parts[1]
        if other not in ORDER:
            faults.append(f"{path}: includes {target}, outside the layer's folders")
        elif ORDER.index(other) > ORDER.index(folder) or (folder, other) in SIDE_BY_SIDE:
            faults.append(f"{path}: {folder}/ includes {target}, which does not lie below it")
if seen == 0:
    faults.append(f"no sources found under {root}")
print("\n".join(faults) if faults else f"{seen} files, every include points down")
sys.exit(1 if faults else 0)
