#!/usr/bin/python3
"""What the desktop learns of Vorlane. The file types it teaches (packaging/vorlane-mime.xml),
installed into a database of their own and asked of GIO as a file manager asks: each file is
known by its name or its content as it should be, and the desktop entry and the metainfo offer
Vorlane for exactly those types. The metainfo's screenshot: the picture it names, of the size it
gives, as wide as software centres want.

Usage: test_desktop_files.py SOURCE_DIR
"""
import gzip
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SOURCE = None
NS = {"mime": "http://www.freedesktop.org/standards/shared-mime-info"}


def defined_types():
    root = ET.parse(SOURCE / "packaging" / "vorlane-mime.xml").getroot()
    return {node.get("type") for node in root.findall("mime:mime-type", NS)}


@unittest.skipUnless(shutil.which("update-mime-database") and shutil.which("gio"),
                     "needs shared-mime-info and libglib2.0-bin (scripts/deps.sh test)")
class Recognised(unittest.TestCase):
    def test_each_file_is_known_by_name_or_content(self):
        vgm = b"Vgm " + bytes(60)
        cases = [
            ("song.gym", b"\x01\x28\xf0\x00", "audio/x-gym"),
            ("song.vgm", vgm, "audio/x-vgm"),
            ("song", vgm, "audio/x-vgm"),             # the mark alone
            ("song.bin", vgm, "audio/x-vgm"),
            ("song.vgz", gzip.compress(vgm), "audio/x-vgz"),
            ("other.gz", gzip.compress(vgm), "application/gzip"),  # gzip without the name
        ]
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            packages = tmp / "data" / "mime" / "packages"
            packages.mkdir(parents=True)
            shutil.copy(SOURCE / "packaging" / "vorlane-mime.xml", packages / "vorlane.xml")
            subprocess.run(["update-mime-database", str(tmp / "data" / "mime")], check=True,
                           capture_output=True)
            env = dict(os.environ, XDG_DATA_HOME=str(tmp / "data"))
            for name, data, wanted in cases:
                with self.subTest(name=name):
                    (tmp / name).write_bytes(data)
                    shown = subprocess.run(["gio", "info", "-a", "standard::content-type", str(tmp / name)],
                                           capture_output=True, text=True, check=True, env=env).stdout
                    self.assertIn(f"standard::content-type: {wanted}\n", shown)


class Offered(unittest.TestCase):
    def test_the_entry_and_the_metainfo_name_every_type(self):
        types = defined_types()
        self.assertEqual(types, {"audio/x-gym", "audio/x-vgm", "audio/x-vgz"})
        entry = (SOURCE / "packaging" / "io.github.vorlane.Vorlane.desktop").read_text(encoding="utf-8")
        listed = re.search(r"^MimeType=(.*)$", entry, re.MULTILINE).group(1)
        self.assertEqual({t for t in listed.split(";") if t}, types)
        for kind in ("GYM", "VGM", "VGZ"):
            self.assertIn(kind, re.search(r"^GenericName=(.*)$", entry, re.MULTILINE).group(1))
        metainfo = ET.parse(SOURCE / "packaging" / "io.github.vorlane.Vorlane.metainfo.xml").getroot()
        self.assertEqual({node.text for node in metainfo.iter("mediatype")}, types)
        description = (SOURCE / "debian" / "control").read_text(encoding="utf-8").split("Description:", 1)[1]
        for kind in ("VGM", "VGZ"):
            self.assertIn(kind, description)


class Screenshot(unittest.TestCase):
    def test_the_metainfo_names_the_picture_at_its_size(self):
        metainfo = ET.parse(SOURCE / "packaging" / "io.github.vorlane.Vorlane.metainfo.xml").getroot()
        image = metainfo.find("screenshots/screenshot/image")
        name = image.text.rsplit("/main/", 1)[1]
        png = (SOURCE / name).read_bytes()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", png[16:24])
        self.assertEqual((int(image.get("width")), int(image.get("height"))), (width, height))
        self.assertGreaterEqual(width, 620)  # what AppStream asks of a screenshot


if __name__ == "__main__":
    SOURCE = pathlib.Path(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
