#!/usr/bin/env python3
"""Reads the agent bundle back with Python's own zip reader and checks what Claude
Desktop relies on: the two entries in order, deflated at zlib level 6, mode 0644, the
fixed 1980 time in any time zone, no directory entries, the same bytes when written
again; the manifest's text; and, under Node.js, that the launcher parses, starts the
program with "--mcp-stdio", pipes both streams and passes its exit code on.

usage: check_bundle.py <write_bundle executable> [<node executable>]
"""

import json
import os
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

WRITER = sys.argv[1] if len(sys.argv) > 1 else ""
NODE = sys.argv[2] if len(sys.argv) > 2 else ""

TOOLS = ["list_projects", "get_project", "list_commitments", "find_contact", "search", "get_source",
         "record_fact", "answer_commitment", "add_note", "track_project", "untrack_project", "retract_fact"]


def write_bundle(folder, program, tz="UTC"):
    env = dict(os.environ, TZ=tz)
    done = subprocess.run([WRITER, folder, program], env=env, capture_output=True, check=True)
    return done.stdout.decode().rstrip("\n")


def raw_entry_bytes(archive_bytes, info):
    """The stored (compressed) bytes of one entry, read through its local header."""
    offset = info.header_offset
    signature, = struct.unpack_from("<I", archive_bytes, offset)
    assert signature == 0x04034B50
    name_length, extra_length = struct.unpack_from("<HH", archive_bytes, offset + 26)
    start = offset + 30 + name_length + extra_length
    return archive_bytes[start:start + info.compress_size], extra_length


def level6(data):
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


class BundleReadBack(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.temp.name, "out")
        self.program = os.path.join(self.temp.name, 'a"b\\c')

    def tearDown(self):
        self.temp.cleanup()

    def test_entries_modes_times_and_deflate_streams(self):
        for tz in ("UTC", "Asia/Tokyo"):
            with self.subTest(tz=tz):
                path = write_bundle(self.folder, self.program, tz)
                self.assertEqual(path, os.path.join(self.folder, "Zelto.mcpb"))
                with open(path, "rb") as f:
                    archive_bytes = f.read()
                with zipfile.ZipFile(path) as archive:
                    self.assertIsNone(archive.testzip())
                    infos = archive.infolist()
                    self.assertEqual([i.filename for i in infos], ["manifest.json", "server/index.js"])
                    for info in infos:
                        self.assertFalse(info.is_dir())
                        self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                        self.assertEqual(info.create_system, 3)
                        self.assertEqual(info.external_attr >> 16, stat.S_IFREG | 0o644)
                        self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                        self.assertEqual(info.extra, b"")
                        stored, local_extra = raw_entry_bytes(archive_bytes, info)
                        self.assertEqual(local_extra, 0)
                        self.assertEqual(stored, level6(archive.read(info)))

    def test_written_twice_it_is_the_same_two_entry_archive(self):
        first_path = write_bundle(self.folder, self.program)
        with open(first_path, "rb") as f:
            first = f.read()
        second_path = write_bundle(self.folder, self.program, "Asia/Tokyo")
        with open(second_path, "rb") as f:
            second = f.read()
        self.assertEqual(first, second)
        with zipfile.ZipFile(second_path) as archive:
            self.assertEqual(len(archive.infolist()), 2)

    def test_manifest_text(self):
        with zipfile.ZipFile(write_bundle(self.folder, self.program)) as archive:
            text = archive.read("manifest.json").decode("utf-8")
        self.assertTrue(text.startswith('{\n  "manifest_version": "0.3",\n  "name": "zelto",'), text[:80])
        self.assertFalse(text.endswith("\n"))
        manifest = json.loads(text)
        self.assertEqual([t["name"] for t in manifest["tools"]], TOOLS)
        self.assertTrue(all(list(t) == ["name", "description"] for t in manifest["tools"]))
        self.assertEqual(manifest["compatibility"]["platforms"], ["darwin", "win32", "linux"])

    @unittest.skipUnless(NODE, "Node.js is not on PATH")
    def test_launcher_parses_and_relays(self):
        # The program the launcher starts: checks its one argument, echoes its input,
        # says something on standard error and ends with its own exit code.
        with open(self.program, "w") as f:
            f.write('#!/bin/sh\n[ "$#" = 1 ] && [ "$1" = --mcp-stdio ] || exit 9\n'
                    'echo "bridge ready" >&2\ncat\nexit 5\n')
        os.chmod(self.program, 0o755)
        with zipfile.ZipFile(write_bundle(self.folder, self.program)) as archive:
            archive.extractall(os.path.join(self.temp.name, "unpacked"))
        script = os.path.join(self.temp.name, "unpacked", "server", "index.js")
        subprocess.run([NODE, "--check", script], check=True)

        done = subprocess.run([NODE, script], input=b'{"jsonrpc":"2.0"}\n', capture_output=True, timeout=60)
        self.assertEqual(done.stdout, b'{"jsonrpc":"2.0"}\n')
        self.assertEqual(done.stderr, b"bridge ready\n")
        self.assertEqual(done.returncode, 5)

        os.remove(self.program)
        missing = subprocess.run([NODE, script], input=b"", capture_output=True, timeout=60)
        self.assertEqual(missing.returncode, 1)
        self.assertIn(b"ENOENT", missing.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
