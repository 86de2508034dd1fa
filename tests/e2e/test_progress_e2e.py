#!/usr/bin/env python3
"""The progress line of vorlane-cli: drawn in place on a terminal, never into a pipe or with
--quiet, and cleared when done. Run as: test_progress_e2e.py VORLANE_CLI"""

import os
import pty
import subprocess
import sys
import tempfile

CLEAR = b"\r\x1b[K"


def run(cli, args, stderr_on_terminal):
    """Runs the program; returns (status, stdout bytes, stderr bytes)."""
    if not stderr_on_terminal:
        done = subprocess.run([cli] + args, capture_output=True, timeout=120)
        return done.returncode, done.stdout, done.stderr
    master, slave = pty.openpty()
    proc = subprocess.Popen([cli] + args, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        seen += chunk
    out = proc.stdout.read()
    proc.wait(timeout=120)
    os.close(master)
    return proc.returncode, out, seen


def main():
    cli = sys.argv[1]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        note = bytes.fromhex("01 A4 24 01 A0 3B 01 28 F0 00 00 01 28 00")
        inputs = []
        for i in range(40):
            path = os.path.join(tmp, "song%02d.gym" % i)
            with open(path, "wb") as f:
                f.write(note * (2000 + 500 * i))
            inputs.append(path)
        out_dir = os.path.join(tmp, "out")
        os.mkdir(out_dir)

        status, out, err = run(cli, ["-j", "2", "-o", out_dir] + inputs, True)
        check(status == 0, "batch on a terminal exits 0, not %d" % status)
        check(b"of 40 files" in err, "the terminal shows files done of all: %r" % err[:200])
        check(b"/s" in err, "the terminal shows bytes a second: %r" % err[:200])
        check(err.endswith(CLEAR), "the line is cleared at the end: %r" % err[-40:])
        check(out.count(b" -> ") == 40, "every file is reported on stdout")
        check(b"\r" not in out, "stdout carries no progress")

        status, out, err = run(cli, ["-j", "2", "-o", out_dir] + inputs, False)
        check(status == 0 and err == b"", "a pipe gets no progress: %r" % err[:200])
        check(out.count(b" -> ") == 40, "the report is the same into a pipe")

        status, out, err = run(cli, ["--quiet", "-o", out_dir] + inputs, True)
        check(status == 0 and err == b"" and out == b"", "--quiet prints nothing: %r %r" % (out[:80], err[:80]))

        # A single conversion that is over at once shows none either.
        status, out, err = run(cli, [inputs[0], os.path.join(tmp, "one.mid")], True)
        check(status == 0 and b"\r" not in err, "a short single conversion shows no progress: %r" % err)

    for failure in failures:
        print("FAIL:", failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
