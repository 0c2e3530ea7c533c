#!/usr/bin/env python3
"""Checks the chain law of a ledger file on its own terms: line n holds _seq n,
_prev_hash is the _hash of the line before (null on the first), and _hash is the
SHA-256 of the line with its final ,"_hash":"..." member cut off. Prints OK <lines>."""
import hashlib, json, re, sys

previous = None
lines = open(sys.argv[1], "rb").read().split(b"\n")
if lines and lines[-1] == b"":
    lines.pop()
for number, raw in enumerate(lines, start=1):
    text = raw.decode("utf-8")
    row = json.loads(text)
    match = re.fullmatch(r'(.*),"_hash":"(sha256:[0-9a-f]{64})"\}', text, re.S)
    if not match:
        sys.exit(f"line {number}: _hash is not the last member")
    body, stored = match.group(1) + "}", match.group(2)
    if row["_seq"] != number:
        sys.exit(f"line {number}: _seq {row['_seq']}")
    if row["_prev_hash"] != previous:
        sys.exit(f"line {number}: _prev_hash {row['_prev_hash']} != {previous}")
    digest = "sha256:" + hashlib.sha256(body.encode("utf-8")).hexdigest()
    if digest != stored:
        sys.exit(f"line {number}: hash {stored} != {digest}")
    previous = stored
print(f"OK {len(lines)}")
