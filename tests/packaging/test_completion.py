#!/usr/bin/python3
"""Completes vorlane-cli command lines with packaging/completion/vorlane-cli, sourced in bash with
bash-completion, in a folder of files of each kind, and checks what bash would offer.

Usage: test_completion.py COMPLETION_FILE VORLANE_CLI
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from test_man_pages import help_options  # noqa: E402

COMPLETION = None
CLI = None

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

# What bash sets before it calls the function: the words of the line, the last one being
# completed. Only the folder's entries below can be offered as files.
FILES = ["a.gym", "b.VGM", "c.vgz", "d.mid", "e.txt", "-x.gym"]
FOLDERS = ["sub"]
LOGS = {"a.gym", "b.VGM", "c.vgz", "sub"}
CASES = [
    # (name, words, offered)
    ("long options by prefix", ["--f"], {"--faithful"}),
    ("the vibrato as Modulation", ["--m"], {"--modulation"}),
    ("the three --no- options", ["--no-"], {"--no-bends", "--no-levels", "--no-patches"}),
    ("the input: logs of the three kinds and folders", [""], LOGS),
    ("the input by prefix", ["a"], {"a.gym"}),
    ("the output of a single conversion: MIDI files and folders", ["a.gym", ""], {"d.mid", "sub"}),
    ("a tempo's value is not the input", ["--faithful", "--tempo", "120", "a.gym", ""],
     {"d.mid", "sub"}),
    ("-o takes only folders", ["-o", ""], {"sub"}),
    ("-o at the end of a bundle takes only folders", ["-qo", ""], {"sub"}),
    ("a folder attached to -o makes a batch", ["-osub", "a.gym", ""], LOGS),
    ("a bundle's -j takes the next word", ["-qj", "2", "a.gym", ""], {"d.mid", "sub"}),
    ("--output-dir takes only folders", ["--output-dir", ""], {"sub"}),
    ("--output-dir= takes only folders", ["--output-dir="], {"sub"}),
    ("--output-dir= by prefix", ["--output-dir=s"], {"sub"}),
    ("a batch's every file is a log", ["-o", "sub", "a.gym", ""], LOGS),
    ("--info's every file is a log", ["--info", "a.gym", ""], LOGS),
    ("--tempo's value is left free", ["--faithful", "--tempo", ""], set()),
    ("after the end of options a dash begins a file", ["--", "-"], {"-x.gym"}),
    ("nothing after --version", ["--version", ""], set()),
]

# Runs the completion function as bash's programmable completion would, then prints each reply
# on a line of its own.
DRIVER = r'''
source "$1" || exit 1
source "$2" || exit 1
COMP_LINE=$3
COMP_POINT=${#COMP_LINE}
shift 3
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
compopt() { :; }  # only works while bash itself is completing
_vorlane_cli vorlane-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def complete(completion, folder, words):
    # bash splits "--output-dir=" at the "=" as COMP_WORDBREAKS says; the function joins it again.
    split = []
    for word in ["vorlane-cli"] + words:
        if word.startswith("--") and "=" in word:
            name, value = word.split("=", 1)
            split += [name, "=", value]
        else:
            split.append(word)
    line = " ".join(["vorlane-cli"] + words)
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver",
                             BASH_COMPLETION, completion, line] + split,
                            cwd=folder, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"bash failed ({result.returncode}): {result.stderr}")
    return {line for line in result.stdout.splitlines() if line}


class CompletionTest(unittest.TestCase):
    def test_each_command_line(self):
        self.assertTrue(os.path.exists(BASH_COMPLETION), f"{BASH_COMPLETION} is missing: "
                        "install bash-completion (scripts/deps.sh test)")
        with tempfile.TemporaryDirectory() as folder:
            for name in FILES:
                pathlib.Path(folder, name).write_bytes(b"")
            for name in FOLDERS:
                pathlib.Path(folder, name).mkdir()
            for name, words, offered in CASES:
                with self.subTest(name, line=" ".join(["vorlane-cli"] + words) + "<TAB>"):
                    self.assertEqual(complete(COMPLETION, folder, words), offered)

    def test_every_long_option_of_help(self):
        printed = subprocess.run([CLI, "--help"], capture_output=True, text=True, check=True).stdout
        long_options = {option for option in help_options(printed) if option.startswith("--")}
        self.assertIn("--faithful", long_options, "reading the options of --help went wrong")
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(complete(COMPLETION, folder, ["--"]), long_options)


if __name__ == "__main__":
    COMPLETION = os.path.abspath(sys.argv[1])
    CLI = sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
