#!/usr/bin/env python3
"""Checks that the includes of the application run one way, downwards:
`include_rules.py SOURCE_DIR` prints each include that breaks a rule and
exits 1 when there is one.

The layers, from the bottom: platform/ (the stand-ins), app/state/ (the
shared state), the subsystems, app/shell/ (start-up and main, which use
every subsystem). Within the subsystems the EPS scanner is used by the
conversions and never uses them; the results of the runs (app/results) sit
above the runner, the EPS scanner and the settings, which never use them,
and below the windows, menus, dialogs, bus and conversions, which they
never use (the console's text sink, app/console/output.h, is below them)."""
import pathlib
import re
import sys

# (folder whose sources are checked, include prefixes allowed or refused).
# A source is held to the first rule whose folder holds it.
RULES = [
    ("platform/", "only", ("platform/",)),
    ("app/state/", "only", ("app/state/", "platform/")),
    ("app/shell/", "any", ()),
    ("app/eps/", "not", ("app/conversions/", "app/shell/", "app/results/")),
    ("app/results/", "not", ("app/shell/", "app/conversions/", "app/menus/", "app/dialogs/",
                             "app/appleevents/", "app/console/window")),
    ("app/runner/", "not", ("app/shell/", "app/results/")),
    ("app/settings/", "not", ("app/shell/", "app/results/")),
    ("app/", "not", ("app/shell/",)),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]((?:app|platform|tools)/[^>"]+)[>"]')


def broken(source_dir):
    root = pathlib.Path(source_dir)
    for path in sorted(p for top in ("app", "platform") for p in (root / top).rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        rule = next((r for r in RULES if rel.startswith(r[0])), None)
        if rule is None:
            continue
        folder, kind, prefixes = rule
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            named = target.startswith(prefixes)
            if (kind == "only" and not named) or (kind == "not" and named):
                yield f"{rel}:{number}: {folder} may not include {target}"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    found = list(broken(sys.argv[1]))
    for line in found:
        print(line)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
