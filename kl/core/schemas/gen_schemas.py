#!/usr/bin/env python3
"""Builds the embedded schema table from its transcription (catalogue.txt).

Writes the JSON document (data/schemas.json) and a C++ source that compiles its text
into the program as `ovik_kl::core::schemas::kEmbeddedSchemasJson`. Any line that does
not parse, and any broken invariant of the table, fails the build with the line number.
Only the Python standard library is used.
"""

import argparse
import json
import os
import re
import sys
import tempfile

BOOTSTRAP_SYMBOL = "BOOTSTRAP_SCHEMAS"
D2_LIFECYCLE = "experimental"
LIFECYCLES = ("draft", "experimental", "active", "deprecated", "sunset")
KINDS = ("string", "integer", "number", "boolean", "object", "array", "iso8601", "enum")
EMPTY_VALUE = "\u2205"  # stands for the empty text in an enum list

# Table facts that the readers rely on; a transcription that breaks one is wrong.
ENTRY_COUNT = 143
TYPE_COUNT = 129
BOOTSTRAP_COUNT = 71
LAST_BOOT_D2_POSITION = 118
MULTI_VERSION_TYPES = {
    "dispatch-trace": 2, "entity-claim": 6, "artifact-envelope": 2, "project-marker": 2,
    "project-suggestion": 4, "project-term-verdict": 2, "realm-membership": 2,
    "subject-article": 2,
}
UNEXPORTED_COUNT = 2

NAME = r"[A-Za-z0-9_][A-Za-z0-9_.\-]*"
BOOTSTRAP_RE = re.compile(
    r"^`(?P<type>" + NAME + r")` version (?P<version>[0-9]+), (?P<lifecycle>[a-z]+): (?P<fields>.*)$")
D2_RE = re.compile(
    r"^`(?P<type>" + NAME + r")` version (?P<version>[0-9]+), `(?P<symbol>[A-Za-z0-9_\[\]]+)`, "
    r"(?P<source>[A-Za-z0-9_./\-]+), intent \"(?P<intent>[^\"]+)\""
    r"(?P<flags>(?:, (?:boot|exported) false)*): (?P<fields>.*)$")
ENTRY_RE = re.compile(r"^(?P<position>[0-9]+)\. (?P<rest>.*)$")
FIELD_RE = re.compile(
    r"^(?P<name>[A-Za-z0-9_]+) (?:(?P<kind>[a-z0-9]+)|enum\((?P<values>[^()]*)\))(?P<optional>\?)?$")


class CatalogueError(Exception):
    def __init__(self, line, message):
        super().__init__(f"line {line}: {message}")


def parse_fields(text, line):
    fields = []
    for part in text.split(", "):
        match = FIELD_RE.match(part)
        if not match:
            raise CatalogueError(line, f"malformed field descriptor {part!r}")
        descriptor = {"name": match["name"]}
        if match["values"] is not None:
            descriptor["kind"] = "enum"
            raw = match["values"]
            values = raw.split("|") if raw else []
            descriptor["enum"] = ["" if v == EMPTY_VALUE else v for v in values]
            for v in values:
                if v == "" or (EMPTY_VALUE in v and v != EMPTY_VALUE):
                    raise CatalogueError(line, f"malformed enum value {v!r} in {part!r}")
        else:
            if match["kind"] not in KINDS or match["kind"] == "enum":
                raise CatalogueError(line, f"unknown field kind in {part!r}")
            descriptor["kind"] = match["kind"]
        descriptor["required"] = match["optional"] is None
        descriptor["description"] = ""
        fields.append(descriptor)
    names = [f["name"] for f in fields]
    for name in names:
        if names.count(name) > 1:
            raise CatalogueError(line, f"field {name} occurs twice")
        if name.startswith("_"):
            raise CatalogueError(line, f"field {name} begins with an underscore")
    return fields


def definition(type_, version, lifecycle, fields, line):
    if lifecycle not in LIFECYCLES:
        raise CatalogueError(line, f"unknown lifecycle state {lifecycle!r}")
    if version < 1 or version >= 2**64:
        raise CatalogueError(line, f"version {version} out of range")
    return {
        "type": type_,
        "version": version,
        "lifecycle_state": lifecycle,
        "provenance_required": True,
        "fields": fields,
    }


def parse_catalogue(path):
    headers = {}
    entries = []
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().split("\n")
    for number, raw in enumerate(lines, start=1):
        text = raw.rstrip("\r")
        if not text.strip() or text.startswith("#"):
            continue
        entry = ENTRY_RE.match(text)
        if entry is None:
            key, sep, value = text.partition(": ")
            if not sep or key not in ("registration", "primordial", "bootstrap-source"):
                raise CatalogueError(number, f"not a header or entry line: {text!r}")
            if key in headers:
                raise CatalogueError(number, f"header {key} given twice")
            if entries:
                raise CatalogueError(number, "header lines must come before the entries")
            headers[key] = (number, value)
            continue
        position = int(entry["position"])
        if position != len(entries) + 1:
            raise CatalogueError(number, f"entry {position} out of order (expected {len(entries) + 1})")
        rest = entry["rest"]
        bootstrap = BOOTSTRAP_RE.match(rest)
        d2 = D2_RE.match(rest)
        if position <= BOOTSTRAP_COUNT:
            if bootstrap is None:
                raise CatalogueError(number, f"malformed bootstrap entry {position}")
            entries.append((number, "bootstrap", bootstrap))
        else:
            if d2 is None:
                raise CatalogueError(number, f"malformed d2 entry {position}")
            entries.append((number, "d2", d2))
    for key in ("registration", "primordial", "bootstrap-source"):
        if key not in headers:
            raise CatalogueError(len(lines), f"missing header {key}")
    return headers, entries


def build_document(headers, entries):
    line, text = headers["registration"]
    match = BOOTSTRAP_RE.match(text)
    if match is None:
        raise CatalogueError(line, "malformed registration schema")
    registration = definition(match["type"], int(match["version"]), match["lifecycle"],
                              parse_fields(match["fields"], line), line)

    line, text = headers["primordial"]
    primordial = text.split(", ")
    if any(not re.fullmatch(NAME, p) for p in primordial) or len(set(primordial)) != len(primordial):
        raise CatalogueError(line, "malformed primordial type list")

    _, bootstrap_source = headers["bootstrap-source"]
    schemas = []
    for position, (line, form, match) in enumerate(entries, start=1):
        type_ = match["type"]
        version = int(match["version"])
        fields = parse_fields(match["fields"], line)
        if form == "bootstrap":
            schemas.append({
                "type": type_, "version": version, "order": position, "boot": True,
                "intent_id": None, "source": bootstrap_source,
                "symbol": f"{BOOTSTRAP_SYMBOL}[{position - 1}]", "exported": True,
                "definition": definition(type_, version, match["lifecycle"], fields, line),
            })
        else:
            flags = match["flags"]
            schemas.append({
                "type": type_, "version": version, "order": position,
                "boot": "boot false" not in flags, "intent_id": match["intent"],
                "source": match["source"], "symbol": match["symbol"],
                "exported": "exported false" not in flags,
                "definition": definition(type_, version, D2_LIFECYCLE, fields, line),
            })
    check_invariants(schemas, primordial, bootstrap_source, entries)
    return {"schema_definition": registration, "primordial_types": primordial, "schemas": schemas}


def check_invariants(schemas, primordial, bootstrap_source, entries):
    last_line = entries[-1][0] if entries else 0
    if len(schemas) != ENTRY_COUNT:
        raise CatalogueError(last_line, f"{len(schemas)} entries, expected {ENTRY_COUNT}")
    seen_pairs, seen_symbols, versions = {}, {}, {}
    for entry, (line, _, _) in zip(schemas, entries):
        pair = (entry["type"], entry["version"])
        if pair in seen_pairs:
            raise CatalogueError(line, f"{pair[0]}/{pair[1]} already on line {seen_pairs[pair]}")
        seen_pairs[pair] = line
        if entry["symbol"] in seen_symbols:
            raise CatalogueError(line, f"symbol {entry['symbol']} already on line {seen_symbols[entry['symbol']]}")
        seen_symbols[entry["symbol"]] = line
        versions.setdefault(entry["type"], []).append(entry["version"])
        if entry["boot"] != (entry["order"] <= LAST_BOOT_D2_POSITION):
            raise CatalogueError(line, "boot flag out of place")
        if (entry["source"] == bootstrap_source) != (entry["order"] <= BOOTSTRAP_COUNT):
            raise CatalogueError(line, "only the bootstrap entries may carry the bootstrap source")
        if not entry["exported"] and entry["order"] <= ENTRY_COUNT - UNEXPORTED_COUNT:
            raise CatalogueError(line, "only the last entries are unexported")
    if len(versions) != TYPE_COUNT:
        raise CatalogueError(last_line, f"{len(versions)} types, expected {TYPE_COUNT}")
    multi = {t: len(v) for t, v in versions.items() if len(v) > 1}
    if multi != MULTI_VERSION_TYPES:
        raise CatalogueError(last_line, f"types with several versions: {multi}")
    for type_ in multi:
        numbers = versions[type_]
        if sorted(numbers) != list(range(1, len(numbers) + 1)):
            raise CatalogueError(last_line, f"versions of {type_} are not 1..{len(numbers)}")
    if sum(1 for e in schemas if not e["exported"]) != UNEXPORTED_COUNT:
        raise CatalogueError(last_line, "unexported entries missing")
    bootstrap_types = {e["type"] for e in schemas if e["source"] == bootstrap_source}
    for p in primordial:
        if p not in bootstrap_types:
            raise CatalogueError(last_line, f"primordial type {p} has no bootstrap entry")


def document_text(document):
    """One entry a line: readable, diffable, and about 150 KB."""
    def compact(value):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    parts = ["{\n",
             '"schema_definition":', compact(document["schema_definition"]), ",\n",
             '"primordial_types":', compact(document["primordial_types"]), ",\n",
             '"schemas":[\n']
    parts.append(",\n".join(compact(entry) for entry in document["schemas"]))
    parts.append("\n]\n}\n")
    text = "".join(parts)
    if json.loads(text) != document:
        raise RuntimeError("the written document does not read back as built")
    return text


def cpp_text(data):
    # A char array rather than a string literal: compilers cap literal length, and the
    # table is well past the portable limits.
    rows = []
    for start in range(0, len(data), 24):
        # Bytes above 0x7F are written as negative values so that the braced
        # initializer never narrows on a target where char is signed.
        rows.append("  " + ",".join(str(b if b < 128 else b - 256)
                                    for b in data[start:start + 24]) + ",")
    return (
        "// Generated by kl/core/schemas/gen_schemas.py from catalogue.txt: do not edit.\n"
        "#include <string_view>\n\n"
        "namespace ovik_kl::core::schemas {\n\n"
        "namespace {\n"
        f"constexpr char kText[{len(data)}] = {{\n"
        + "\n".join(rows) +
        "\n};\n"
        "}  // namespace\n\n"
        "extern const std::string_view kEmbeddedSchemasJson;\n"
        "const std::string_view kEmbeddedSchemasJson(kText, sizeof kText);\n\n"
        "}  // namespace ovik_kl::core::schemas\n")


def write_atomically(path, text):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".gen_schemas.")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as handle:
            handle.write(text)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--catalogue", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--cpp", required=True)
    args = parser.parse_args()
    try:
        headers, entries = parse_catalogue(args.catalogue)
        document = build_document(headers, entries)
    except CatalogueError as error:
        print(f"{args.catalogue}: {error}", file=sys.stderr)
        return 1
    text = document_text(document)
    write_atomically(args.json, text)
    write_atomically(args.cpp, cpp_text(text.encode("utf-8")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
