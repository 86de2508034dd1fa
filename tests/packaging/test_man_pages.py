#!/usr/bin/python3
"""Checks the manual pages against what they describe, so that they can't drift apart: the options
of vorlane-cli(1), of the README and of docs/command-line.md against those `vorlane-cli --help`
prints, its error numbers against the table of docs/errors.md and the core's ErrorCode, and both
pages against man's own warnings.

Usage: test_man_pages.py VORLANE_CLI SOURCE_DIR  (VORLANE_WINDOW names the window program, to
check vorlane(1) against its --help too)
"""
import os
import pathlib
import re
import subprocess
import sys
import unittest

CLI = None
SOURCE = None
WINDOW = os.environ.get("VORLANE_WINDOW")

OPTION = re.compile(r"(?<![\w-])--?[A-Za-z][\w-]*")


def man_page(name):
    return SOURCE / "packaging" / "man" / name


def sections(page):
    """The page's lines by section name (.SH), as written in roff."""
    result, current = {}, None
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.startswith(".SH "):
            current = line[4:].strip().strip('"')
            result[current] = []
        elif current is not None:
            result[current].append(line)
    return result


def plain(roff_line):
    """The text of a roff line without its macro, fonts, quotes and escaped dashes."""
    text = re.sub(r"^\.\w+\s*", "", roff_line)
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\ ", " ")
    return text.replace('"', "")


def tags(lines):
    """The tag of each .TP paragraph: the line after the .TP."""
    return [plain(lines[i + 1]) for i, line in enumerate(lines[:-1]) if line.strip() == ".TP"]


def help_options(text):
    """The options --help lists: on each line that begins with one (a continuation line of a
    description is indented further), the words before the description's column."""
    options = set()
    for line in text.splitlines():
        stripped = line.lstrip()
        if not stripped.startswith("-") or len(line) - len(stripped) > 8:
            continue
        options.update(OPTION.findall(re.split(r"\s{2,}", stripped)[0]))
    return options


def readme_errors():
    """Number -> meaning, from the table of docs/errors.md."""
    text = (SOURCE / "docs" / "errors.md").read_text(encoding="utf-8")
    return dict(re.findall(r"^\| (\d+) \| (.*?) \|$", text, re.MULTILINE))


def markdown_usage(path):
    """The options of a page's first plain code block that begins as the usage does."""
    text = (SOURCE / path).read_text(encoding="utf-8")
    block = re.search(r"^```\n(vorlane-cli \[OPTIONS\].*?)^```$", text, re.MULTILINE | re.DOTALL)
    return help_options(block.group(1)) if block else set()


def code_errors():
    """The numbers of the core's ErrorCode."""
    text = (SOURCE / "core" / "include" / "vorlane" / "Error.h").read_text(encoding="utf-8")
    body = text.split("enum class ErrorCode", 1)[1].split("};", 1)[0]
    return set(re.findall(r"=\s*(\d+)", body))


def listing(items):
    return ", ".join(sorted(items)) if items else "nothing"


class OptionsTest(unittest.TestCase):
    longMessage = False  # the message says what is missing where; the sets' diff repeats it

    def check_page_against_help(self, program, page, known):
        # Without a display, as from a terminal with none: the window program must answer too.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        printed = subprocess.run([program, "--help"], capture_output=True, text=True, check=True,
                                 env=env).stdout
        in_help = help_options(printed)
        self.assertIn(known, in_help, "reading the options of --help went wrong")
        in_page = set()
        for tag in tags(sections(man_page(page))["OPTIONS"]):
            in_page.update(OPTION.findall(tag))
        name = os.path.basename(program)
        self.assertEqual(in_page, in_help,
                         f"\nin `{name} --help` but not in OPTIONS of "
                         f"packaging/man/{page}: {listing(in_help - in_page)}"
                         f"\nin OPTIONS of packaging/man/{page} but not in --help: "
                         f"{listing(in_page - in_help)}")

    def test_the_page_lists_the_options_of_help(self):
        self.check_page_against_help(CLI, "vorlane-cli.1", "--faithful")

    @unittest.skipUnless(WINDOW, "no path of the window program given")
    def test_the_window_page_lists_the_options_of_its_help(self):
        self.check_page_against_help(WINDOW, "vorlane.1", "--version")

    def test_the_readme_and_the_guide_list_the_options_of_help(self):
        printed = subprocess.run([CLI, "--help"], capture_output=True, text=True, check=True).stdout
        in_help = help_options(printed)
        for page in ("README.md", "docs/command-line.md"):
            with self.subTest(page=page):
                listed = markdown_usage(page)
                self.assertIn("--faithful", listed, f"reading the options of {page} went wrong")
                self.assertEqual(listed, in_help,
                                 f"\nin --help but not in {page}: {listing(in_help - listed)}"
                                 f"\nin {page} but not in --help: {listing(listed - in_help)}")

    def test_the_synopsis_names_each_use(self):
        # The three ways of calling it that the usage lines of --help show.
        synopsis = " ".join(plain(line) for line in sections(man_page("vorlane-cli.1"))["SYNOPSIS"])
        for words in ("INPUT OUTPUT", "-o DIR INPUT", "--info INPUT"):
            self.assertIn(words, synopsis)


class ErrorNumbersTest(unittest.TestCase):
    longMessage = False

    def test_the_page_readme_and_code_list_the_same_numbers(self):
        in_page = {tag.strip() for tag in tags(sections(man_page("vorlane-cli.1"))["DIAGNOSTICS"])
                   if re.fullmatch(r"\s*\d+\s*", tag)}
        in_readme = readme_errors()
        in_code = code_errors()
        self.assertGreater(len(in_readme), 10, "reading the table of docs/errors.md went wrong")
        missing = "".join(f"\n  {number}: {in_readme[number]}"
                          for number in sorted(set(in_readme) - in_page))
        self.assertEqual(in_page, set(in_readme),
                         "\nin the table of docs/errors.md but not in DIAGNOSTICS of "
                         f"packaging/man/vorlane-cli.1:{missing or ' nothing'}"
                         "\nin DIAGNOSTICS of packaging/man/vorlane-cli.1 but not in docs/errors.md: "
                         f"{listing(in_page - set(in_readme))}")
        self.assertEqual(set(in_readme), in_code,
                         "\nin core/include/vorlane/Error.h but not in docs/errors.md: "
                         f"{listing(in_code - set(in_readme))}"
                         "\nin docs/errors.md but not in core/include/vorlane/Error.h: "
                         f"{listing(set(in_readme) - in_code)}")


class RenderingTest(unittest.TestCase):
    def test_man_renders_each_page_without_a_warning(self):
        for name in ("vorlane.1", "vorlane-cli.1"):
            with self.subTest(page=name):
                page = sections(man_page(name))
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                "FILES", "EXAMPLES", "SEE ALSO"):
                    self.assertIn(section, page)
                result = subprocess.run(
                    ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", man_page(name)],
                    capture_output=True, text=True,
                    env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")


if __name__ == "__main__":
    CLI = sys.argv[1]
    SOURCE = pathlib.Path(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])
