#!/usr/bin/python3
"""Checks that debian/ agrees with the rest of the tree: its build dependencies with the packages
scripts/deps.sh installs to build, its version with CMake's and the metainfo's, its licence with
LICENSE.

Usage: test_debian_files.py SOURCE_DIR
"""
import pathlib
import re
import sys
import unittest

SOURCE = None

# Packages every Debian build has (build-essential), which debian/control doesn't name.
BUILD_ESSENTIAL = {"g++", "make"}


def read(path):
    return (SOURCE / path).read_text(encoding="utf-8")


def control_field(name):
    """A field of debian/control's source paragraph, its continuation lines joined."""
    source = read("debian/control").split("\n\n", 1)[0]
    match = re.search(rf"^{name}:(.*(?:\n[ \t].*)*)", source, re.MULTILINE)
    return " ".join(match.group(1).split()) if match else ""


def deps_packages(task):
    """The packages of scripts/deps.sh's list for a task, one a line."""
    text = read("scripts/deps.sh")
    body = re.search(rf"^{task}_packages=\(\n(.*?)^\)", text, re.MULTILINE | re.DOTALL).group(1)
    lines = (line.strip() for line in body.splitlines())
    return {line for line in lines if line and not line.startswith("#")}


class DebianFilesTest(unittest.TestCase):
    longMessage = False

    def test_build_depends_are_the_run_packages(self):
        items = [item.strip() for item in control_field("Build-Depends").split(",")]
        names = {re.split(r"[\s(]", item)[0] for item in items if item}
        self.assertIn("debhelper-compat", names, "reading debian/control went wrong")
        names.discard("debhelper-compat")
        wanted = deps_packages("run") - BUILD_ESSENTIAL
        self.assertEqual(names, wanted,
                         "\nin scripts/deps.sh's run_packages but not in debian/control's "
                         f"Build-Depends: {', '.join(sorted(wanted - names)) or 'nothing'}"
                         "\nin Build-Depends but not in run_packages: "
                         f"{', '.join(sorted(names - wanted)) or 'nothing'}")

    def test_one_version_everywhere(self):
        changelog = re.match(r"vorlane \(([^)]+)\)", read("debian/changelog")).group(1)
        cmake = re.search(r"project\(Vorlane VERSION (\S+)", read("CMakeLists.txt")).group(1)
        metainfo = re.search(r'<release version="([^"]+)"',
                             read("packaging/io.github.vorlane.Vorlane.metainfo.xml")).group(1)
        self.assertEqual((changelog, metainfo), (cmake, cmake),
                         f"the version is {cmake} in CMakeLists.txt, {changelog} in "
                         f"debian/changelog and {metainfo} in the metainfo's newest release")

    def test_copyright_holds_the_licence(self):
        licence = read("LICENSE").split("\n\n", 2)[2]  # after the title and the copyright line
        stanza = read("debian/copyright").split("\nLicense: Expat\n", 2)[-1]
        text = "\n".join("" if line == " ." else line[1:] for line in stanza.splitlines())
        self.assertEqual(text.strip(), licence.strip(),
                         "debian/copyright's Expat text differs from LICENSE")


if __name__ == "__main__":
    SOURCE = pathlib.Path(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
