#!/usr/bin/env python3
"""Fails, naming file and line, on any #include that goes against scripts/layers.txt.

Usage: check_layers.py [--root DIR] [--layers FILE]

Every .cpp/.hpp file under the root (build folders left out) must lie in a declared
layer. An include of a file of the tree is allowed when the included file's layer is
the includer's or comes before it; inside a layer with a sub-folder order, a library
file may include only its own sub-folder or one listed before it. Library code never
includes test code (benchmarks may). Exits 1 with one line per fault, 0 when the tree keeps the order.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc")


def read_layers(path):
    """The layer list and, per sectioned layer, its sub-folder list."""
    layers, sections, current = [], {}, None
    with open(path, encoding="utf-8") as text:
        for number, raw in enumerate(text, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                name = line[1:-1].strip()
                current = layers if name == "layers" else sections.setdefault(name, [])
                continue
            if current is None:
                raise SystemExit(f"{path}:{number}: an entry before any [section]")
            current.append(line.rstrip("/"))
    unknown = [name for name in sections if name not in layers]
    if unknown:
        raise SystemExit(f"{path}: sections for folders that are no layer: {', '.join(unknown)}")
    return layers, sections


def layer_of(path, layers):
    best = None
    for index, folder in enumerate(layers):
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(layers[best]):
                best = index
    return best


def sub_folder_of(path, layer):
    rest = path[len(layer) + 1:]
    return rest.split("/", 1)[0] if "/" in rest else None


def is_test(path):
    """Tests, and the benchmarks, which may build on the tests' support code."""
    return "/tests/" in path or path.startswith(("tests/", "bench/"))


def source_files(root):
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build") and d != "node_modules"]
        for name in files:
            if name.endswith(SOURCE_ENDINGS):
                rel = os.path.normpath(os.path.join(rel_folder, name)).replace(os.sep, "/")
                yield rel


def check(root, layers_path):
    layers, sections = read_layers(layers_path)
    faults = []
    layers_name = os.path.relpath(layers_path, root)
    for path in sorted(source_files(root)):
        own = layer_of(path, layers)
        if own is None:
            faults.append(f"{path}:1: lies in no layer of {layers_name}; add its folder there")
            continue
        own_folder = layers[own]
        order = sections.get(own_folder)
        own_sub = sub_folder_of(path, own_folder) if order else None
        if order and not is_test(path) and own_sub not in order:
            where = f"{own_folder}/{own_sub}, which [{own_folder}] does not list" if own_sub else \
                f"{own_folder} itself, outside the sub-folders [{own_folder}] lists"
            faults.append(f"{path}:1: lies in {where}")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if not os.path.isfile(os.path.join(root, target)):
                    beside = os.path.join(root, os.path.dirname(path), target)
                    if os.path.isfile(beside):
                        faults.append(f"{path}:{number}: includes {target} relative to its folder; "
                                      "write includes from the repository root")
                    continue
                where = f"{path}:{number}: includes {target}"
                if is_test(target) and not is_test(path):
                    faults.append(f"{where}: library code includes test code")
                    continue
                other = layer_of(target, layers)
                if other is None:
                    faults.append(f"{where}, which lies in no layer of {layers_name}")
                    continue
                if other > own:
                    faults.append(f"{where}: layer {layers[other]} comes after {own_folder} in {layers_name}")
                    continue
                if other != own or not order or is_test(path):
                    continue
                target_sub = sub_folder_of(target, own_folder)
                if target_sub not in order:
                    faults.append(f"{where}: {own_folder}/{target_sub} is not listed in [{own_folder}]")
                    continue
                if order.index(target_sub) > order.index(own_sub):
                    faults.append(
                        f"{where}: {own_folder}/{target_sub} comes after {own_folder}/{own_sub} in [{own_folder}]")
    return faults


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--layers", default=None)
    args = parser.parse_args(argv)
    layers_path = args.layers or os.path.join(args.root, "scripts", "layers.txt")
    faults = check(args.root, layers_path)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("check_layers: every include keeps the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
