#!/usr/bin/env python3
"""The include layout of qel-core: a folder includes only its own level and
the levels below it, and the plug-ins of the sides meet in one wiring file.

Prints each offending include as path:line and exits 1 when there is one.
Usage: layout_check.py <repository root>
"""

import re
import sys
from pathlib import Path

# Bottom to top. Folders on one level may include each other.
LEVELS = [
    ["protocol"],
    ["context"],
    ["crypto", "compression", "fec", "tls", "ethernet", "utils"],
    ["nat"],
    # The helpers beside the folders (instance log, event script) serve the
    # instance core and everything above it.
    ["."],
    ["core"],
    ["tun"],
    ["tunnel_core"],
    # The subscription control connection runs over the server transports.
    ["managed_config"],
    ["enhanced_tunnel"],
    # Port mappings open their streams through the enhanced tunnel.
    ["port_mapping"],
]
WIRING = "core_wiring"  # qel_core/core_wiring.{h,cpp}, above every level

# Seams that are being taken apart; each line goes once its seam is gone.
ALLOWED: set[tuple[str, str]] = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"qel_core/([^"]+)"')


def level_of(rel: str) -> int | None:
    parts = rel.split("/")
    folder = parts[0] if len(parts) > 1 else "."
    if folder == "." and Path(rel).stem == WIRING:
        return len(LEVELS)
    for i, names in enumerate(LEVELS):
        if folder in names:
            return i
    return None


def includes(path: Path):
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        m = INCLUDE.match(line)
        if m:
            yield number, m.group(1)


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
    src = root / "qel-core" / "src" / "qel_core"
    files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp"))
    if not files:
        print(f"no sources under {src}")
        return 1
    bad = []

    for path in files:
        rel = path.relative_to(src).as_posix()
        own = level_of(rel)
        if own is None:
            bad.append(f"{rel}: folder has no level in the layout (add it to LEVELS)")
            continue
        for number, target in includes(path):
            theirs = level_of(target)
            if theirs is None or theirs <= own or (rel, target) in ALLOWED:
                continue
            bad.append(f"{rel}:{number}: includes qel_core/{target} from a level above")

    # The plug-in headers are what the wiring file includes besides its own
    # header; outside the wiring no file joins two of them.
    wiring = src / f"{WIRING}.cpp"
    plugins = set()
    if wiring.exists():
        plugins = {t for _, t in includes(wiring) if Path(t).stem != WIRING}
    else:
        bad.append(f"{WIRING}.cpp: missing at the top of qel_core/")
    for path in files:
        rel = path.relative_to(src).as_posix()
        if Path(rel).stem == WIRING:
            continue
        joined = [(n, t) for n, t in includes(path) if t in plugins and (rel, t) not in ALLOWED]
        own_header = rel.removesuffix(".cpp") + ".h"
        others = [(n, t) for n, t in joined if t != own_header]
        if len(joined) > 1 and others:
            for number, target in others:
                bad.append(f"{rel}:{number}: joins the plug-in qel_core/{target} with another side")

    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} include(s) break the qel-core layout")
        return 1
    print(f"qel-core layout: {len(files)} files checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
