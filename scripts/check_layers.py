#!/usr/bin/env python3
"""Checks the #include lines under src/ against the file-to-layer table src/layers.txt.

Fails (exit status 1) when a file includes a header of a higher layer, includes a quoted header that is not
under src/, or is missing from the table, and when the table names a file that does not exist.
usage: scripts/check_layers.py [ROOT]   (ROOT: the repository, default: this script's parent directory)
"""
import os
import re
import sys

# Lowest first. A file may include headers of its own layer and of the layers before it.
LAYERS = ["format", "platform", "input", "install", "top"]
# The executables' own files: what they may include. A desk tool src/tools/NAME.cpp may also include the
# headers of its own parts, under src/tools/NAME/, and so may those parts.
USERS = {"program": set(LAYERS), "tool": {"format"}}
SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_table(root, problems):
    table = {}
    path = os.path.join(root, "src", "layers.txt")
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            where = f"src/layers.txt:{number}"
            if len(fields) != 2:
                problems.append(f"{where}: expected 'LAYER PATH', got '{line}'")
                continue
            layer, name = fields
            if layer not in LAYERS and layer not in USERS:
                problems.append(f"{where}: unknown layer '{layer}'")
            elif name in table:
                problems.append(f"{where}: {name} is listed twice")
            elif not os.path.isfile(os.path.join(root, name)):
                problems.append(f"{where}: {name} does not exist")
            else:
                table[name] = layer
    return table


def tool_of(rel):
    """The tool a file of src/tools/ belongs to: NAME for src/tools/NAME.cpp and src/tools/NAME/..."""
    rest = rel[len("src/tools/"):] if rel.startswith("src/tools/") else ""
    return rest.split("/", 1)[0].rsplit(".", 1)[0] if rest else None


def may_include(user_layer, header_layer, user=None, header=None):
    if user_layer == "tool" and header_layer == "tool":
        return header.startswith("src/tools/%s/" % tool_of(user)) and header.endswith(".h")
    if header_layer not in LAYERS:
        return False  # nothing includes an executable's own file
    if user_layer in USERS:
        return header_layer in USERS[user_layer]
    return LAYERS.index(header_layer) <= LAYERS.index(user_layer)


def check(root):
    problems = []
    table = read_table(root, problems)
    src = os.path.join(root, "src")
    for directory, _, names in sorted(os.walk(src)):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
            if rel not in table:
                problems.append(f"{rel}: not in src/layers.txt (add a line 'LAYER {rel}')")
    for rel, layer in sorted(table.items()):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                header = "src/" + os.path.normpath(m.group(1)).replace(os.sep, "/")
                where = f"{rel}:{number}"
                if header not in table:
                    problems.append(f'{where}: includes "{m.group(1)}", which is not a listed file under src/')
                elif not may_include(layer, table[header], rel, header):
                    problems.append(f'{where}: {layer} file includes "{m.group(1)}" of layer {table[header]}')
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"layer check failed: {len(problems)} problem(s)")
        return 1
    print("layer check: every #include stays within its layer or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
