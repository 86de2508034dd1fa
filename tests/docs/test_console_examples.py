#!/usr/bin/python3
"""Runs the console examples of the README, of docs/ and of the manual pages as written, on a
fresh copy of the tree, and compares what they print with what the pages show.

In Markdown, a block fenced as ```console is an example: a line that begins with "$ " is a
command, the lines after it up to the next command what it prints (standard output and error
together). In a manual page, an .EX/.EE block whose lines begin with "$ " is one. "…" in a line
stands for any text there, and a line that is "…" alone for any lines. The commands of one page
run in order, in the same copy: Markdown pages with the built programs in build/ as the README
writes them, manual pages in a copy of examples/ with the programs on the PATH.

Usage: test_console_examples.py SOURCE_DIR VORLANE_CLI VORLANE
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
PROGRAMS = []

ELLIPSIS = "…"


def markdown_examples(text):
    """[(line number, command, expected lines)] of the ```console blocks of a Markdown page."""
    examples, block = [], None
    for number, line in enumerate(text.splitlines(), 1):
        if block is None:
            if line.strip() == "```console":
                block = []
            continue
        if line.strip() == "```":
            examples.extend(commands(block))
            block = None
            continue
        block.append((number, line))
    assert block is None, "a console block is not closed"
    return examples


def roff_text(line):
    """A line of an .EX block as man shows it."""
    text = line.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'")
    return re.sub(r"\\f[BIRP]", "", text)


def man_examples(text):
    """[(line number, command, expected lines)] of the .EX/.EE blocks with prompts of a page."""
    examples, block = [], None
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith(".EX"):
            block = []
        elif line.startswith(".EE"):
            if block and block[0][1].startswith("$ "):
                examples.extend(commands(block))
            block = None
        elif block is not None:
            block.append((number, roff_text(line)))
    return examples


def commands(block):
    """Splits a block's lines into commands, each with the lines it prints."""
    result = []
    for number, line in block:
        if line.startswith("$ "):
            result.append((number, line[2:], []))
        else:
            assert result, f"line {number}: output before any command"
            result[-1][2].append(line)
    return result


def line_matches(pattern, line):
    parts = [re.escape(part) for part in pattern.split(ELLIPSIS)]
    return re.fullmatch(".*".join(parts), line) is not None


def matches(expected, printed):
    """Whether the printed lines are the expected ones, "…" standing for what varies."""
    if not expected:
        return not printed
    head, rest = expected[0], expected[1:]
    if head == ELLIPSIS:
        return any(matches(rest, printed[skip:]) for skip in range(len(printed) + 1))
    return bool(printed) and line_matches(head, printed[0]) and matches(rest, printed[1:])


def fresh_copy(into):
    """The tree as a clone has it: the files git tracks, or everything but builds outside git."""
    listed = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "-z"], capture_output=True)
    if listed.returncode == 0 and listed.stdout:
        for name in listed.stdout.decode().split("\0"):
            if name and (SOURCE / name).is_file():
                (into / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(SOURCE / name, into / name)
    else:
        shutil.copytree(SOURCE, into, dirs_exist_ok=True, symlinks=True,
                        ignore=shutil.ignore_patterns("build*", ".git"))


class ConsoleExamples(unittest.TestCase):
    maxDiff = None

    def run_page(self, page, examples, workdir, env):
        self.assertTrue(examples, f"{page}: no console example found")
        for number, command, expected in examples:
            with self.subTest(page=page, line=number, command=command):
                done = subprocess.run(["bash", "-c", command], cwd=workdir, env=env, timeout=120,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                printed = done.stdout.decode("utf-8", "backslashreplace").splitlines()
                if not matches(expected, printed):
                    self.fail(f"{page}:{number}: $ {command}\n--- shown\n" + "\n".join(expected) +
                              "\n--- printed\n" + "\n".join(printed))

    def environment(self, path_first=None):
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY") and not key.startswith("VORLANE_")}
        env.update(LC_ALL="C.UTF-8", TZ="UTC")
        if path_first:
            env["PATH"] = f"{path_first}:{env.get('PATH', '/usr/bin:/bin')}"
        return env

    def programs_in(self, folder):
        folder.mkdir(exist_ok=True)
        for program in PROGRAMS:
            target = folder / os.path.basename(program)
            if target.exists() or target.is_symlink():
                target.unlink()
            target.symlink_to(os.path.abspath(program))

    def test_the_markdown_pages(self):
        pages = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
        for page in pages:
            examples = markdown_examples(page.read_text(encoding="utf-8"))
            if not examples:
                continue
            with tempfile.TemporaryDirectory() as tmp:
                tree = pathlib.Path(tmp)
                fresh_copy(tree)
                self.programs_in(tree / "build")
                self.run_page(page.relative_to(SOURCE), examples, tree, self.environment())
        self.assertTrue(markdown_examples((SOURCE / "README.md").read_text(encoding="utf-8")),
                        "the README shows no console example")

    def test_the_manual_pages(self):
        for page in sorted((SOURCE / "packaging" / "man").glob("*.1")):
            examples = man_examples(page.read_text(encoding="utf-8"))
            with tempfile.TemporaryDirectory() as tmp:
                tmp = pathlib.Path(tmp)
                shutil.copytree(SOURCE / "examples", tmp / "examples")
                self.programs_in(tmp / "bin")
                self.run_page(page.relative_to(SOURCE), examples, tmp / "examples",
                              self.environment(tmp / "bin"))


class Matching(unittest.TestCase):
    """The comparison itself: what it lets vary, and what it doesn't."""

    def test_what_an_ellipsis_stands_for(self):
        cases = [
            (["a", "b"], ["a", "b"], True),
            (["a", "b"], ["a", "c"], False),
            (["a"], ["a", "b"], False),
            (["a", "…"], ["a", "b", "c"], True),
            (["…", "c"], ["a", "b", "c"], True),
            (["…", "c"], ["a", "b"], False),
            (["took … ms"], ["took 12.5 ms"], True),
            (["took … ms"], ["took 12.5 s"], False),
            (["(3 bytes)"], ["(3 bytes) "], False),
        ]
        for expected, printed, result in cases:
            with self.subTest(expected=expected, printed=printed):
                self.assertEqual(matches(expected, printed), result)

    def test_blocks_are_read_as_written(self):
        page = "text\n```console\n$ echo a\na\n$ true\n```\n```sh\n$ rm -rf /\n```\n"
        self.assertEqual(markdown_examples(page), [(3, "echo a", ["a"]), (5, "true", [])])
        roff = ".EX\n$ vorlane\\-cli \\-\\-info a.gym\nfine\n.EE\n.EX\nno prompt\n.EE\n"
        self.assertEqual(man_examples(roff), [(2, "vorlane-cli --info a.gym", ["fine"])])


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    SOURCE = pathlib.Path(sys.argv[1]).resolve()
    PROGRAMS = sys.argv[2:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
