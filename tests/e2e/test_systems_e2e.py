#!/usr/bin/python3
"""What real systems do to vorlane-cli, through the real executable: signals in the middle of a
conversion, FIFOs and devices as outputs, '-' both ways, links, another user's file, a log cut
short while it is read, names holding newlines and escape sequences, a full stdout, and logs whose
output is far larger than the memory a conversion may take. Every case checks what the user sees,
the exit status, the old output, and that the folder holds nothing new.

Usage: test_systems_e2e.py VORLANE_CLI TRUNCATING_READ_LIBRARY EXAMPLES_DIR
"""
import errno
import fcntl
import os
import pathlib
import pty
import resource
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
import zlib

import mido

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from packed_logs import KEY_ON, packed_key_ons  # noqa: E402

CLI = None
TRUNCATING_READ = None
EXAMPLES = None

OLD = b"the old output, which must stay whole"
IS_ROOT = os.geteuid() == 0
NOT_ROOT = "needs root (CI runs as root)"


def run(*args, env=None, **kwargs):
    kwargs.setdefault("capture_output", True)
    return subprocess.run([CLI, *map(str, args)], env=env, timeout=300, **kwargs)


def entries(folder):
    return sorted(os.listdir(folder))


def converted(log_path, tmp):
    """The MIDI file vorlane-cli writes for a log, from a plain run into a file."""
    out = pathlib.Path(tmp) / "reference.mid"
    result = run(log_path, out)
    assert result.returncode == 0, result.stderr
    data = out.read_bytes()
    out.unlink()
    return data


def default_signals():
    # The runner may ignore some (nohup ignores SIGHUP); the program must see the default.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE):
        signal.signal(number, signal.SIG_DFL)


def wait_until(condition, what, timeout=60):
    """Waits for `condition()`, the event itself, not for a length of time."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting until " + what)
        time.sleep(0.005)


def open_in(pid, folder):
    """The files the process holds open in `folder`, as /proc shows them ("#123 (deleted)" for a
    file without a name)."""
    found = []
    prefix = str(folder) + "/"
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith(prefix):
                found.append(target[len(prefix):])
    except FileNotFoundError:
        pass
    return found


def packed_log(prefix, block, count):
    """A headered log of `prefix`, then `block` `count` times, packed as packed_key_ons packs."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = deflate.compress(prefix) + deflate.flush(zlib.Z_FULL_FLUSH)
    segment = deflate.compress(block) + deflate.flush(zlib.Z_FULL_FLUSH)
    last = deflate.flush()
    checksum = zlib.adler32(prefix)
    for _ in range(count):
        checksum = zlib.adler32(block, checksum)
    stream = b"\x78\xda" + first + segment * count + last + struct.pack(">I", checksum)
    unpacked = len(prefix) + len(block) * count
    return b"GYMX" + bytes(32 * 5 + 256) + struct.pack("<II", 0, unpacked) + stream


FM_CHANNELS = (0, 1, 2, 4, 5, 6)


def six_channel_notes(unpacked):
    """A headered, packed log of about `unpacked` bytes: each of the six FM channels keyed off
    and on again every frame, each at its own pitch, with a patch that sounds."""
    setup = b""
    for ch in FM_CHANNELS:
        port, slot = 1 + (ch >> 2), ch & 3
        setup += bytes([port, 0xB0 + slot, 7, port, 0xB4 + slot, 0xC0])
        for op in (0, 4, 8, 12):
            setup += bytes([port, 0x30 + op + slot, 1, port, 0x40 + op + slot, 0, port, 0x50 + op + slot, 31])
        setup += bytes([port, 0xA4 + slot, 0x22, port, 0xA0 + slot, 0x40 + 16 * slot + 8 * (ch >> 2)])
    frame = b"".join(bytes([1, 0x28, ch, 1, 0x28, 0xF0 | ch]) for ch in FM_CHANNELS) + b"\x00"
    block = frame * ((1 << 20) // len(frame))
    return packed_log(setup, block, unpacked // len(block)), len(block) // len(frame)


def midi_chunks(path):
    """The header's fields and each track chunk's length and last bytes, read strictly: chunks
    that fill the file exactly, each track ending with End of Track."""
    with open(path, "rb") as midi:
        assert midi.read(8) == b"MThd\0\0\0\6"
        fmt, count, division = struct.unpack(">HHH", midi.read(6))
        tracks = []
        for _ in range(count):
            tag, length = struct.unpack(">4sI", midi.read(8))
            assert tag == b"MTrk", tag
            start = midi.tell()
            midi.seek(start + length - 3)
            assert midi.read(3) == b"\xff\x2f\x00"
            tracks.append(length)
        assert midi.read(1) == b""
    return fmt, division, tracks


def peak_memory(args):
    """Runs vorlane-cli under GNU time: its exit status, output, and the most memory it held
    (KiB). The rusage of a child of this script would count the copy of the interpreter it was
    forked from."""
    with tempfile.NamedTemporaryFile("r") as report:
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, CLI, *map(str, args)],
                                capture_output=True, timeout=300)
        return result.returncode, result.stdout, result.stderr, int(report.read().split()[-1])


class Case(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = pathlib.Path(self._tmp.name)
        self.out_dir = self.tmp / "out"
        self.out_dir.mkdir()
        self.scale = EXAMPLES / "scale.gym"

    def tearDown(self):
        self._tmp.cleanup()

    def assertUntouched(self, before, old=None, name="old.mid"):
        self.assertEqual(entries(self.out_dir), before, "the folder holds something new")
        if old is not None:
            self.assertEqual((self.out_dir / name).read_bytes(), old)


class Signals(Case):
    """A signal at several moments of a conversion whose input is a FIFO fed bit by bit, so that it
    lands while the conversion waits for more: the old output stays whole, nothing new remains, and
    the process ends with the signal's own status."""

    LOG = (KEY_ON + b"\x00") * (1 << 19)  # 2 MiB of key-ons and frames

    def interrupt(self, number, moment, named, faithful=False):
        fifo = self.tmp / "in.gym"
        os.mkfifo(fifo)
        old = self.out_dir / "old.mid"
        old.write_bytes(OLD)
        before = entries(self.out_dir)
        env = dict(os.environ)
        if named:
            env["VORLANE_NAMED_TEMPORARY_FILES"] = "1"
        args = [CLI] + (["--faithful"] if faithful else []) + [str(fifo), str(old)]
        process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=default_signals)
        feed = open(fifo, "wb", buffering=0)  # waits for the program to open its end
        try:
            # The temporary file exists before the log is read.
            wait_until(lambda: open_in(process.pid, self.out_dir), "the output's temporary file is made")
            sent = {"before any command": 0, "halfway": len(self.LOG) // 2,
                    "all but the last bytes": len(self.LOG) - 100}[moment]
            feed.write(self.LOG[:sent])  # returns once the program has read nearly all of it
            if named:
                self.assertEqual(len(entries(self.out_dir)), len(before) + 1,
                                 "the named temporary file is there to be removed")
            else:
                self.assertEqual(entries(self.out_dir), before, "the temporary file has no name")
            process.send_signal(number)
            process.wait(timeout=60)
        finally:
            try:
                feed.close()
            except BrokenPipeError:
                pass
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, -number, process.stderr.read())
        self.assertUntouched(before, OLD)

    def test_each_signal_at_each_moment_leaves_the_old_output_and_nothing_else(self):
        for named in (False, True):
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                for moment in ("before any command", "halfway", "all but the last bytes"):
                    with self.subTest(named=named, signal=number.name, moment=moment):
                        self.interrupt(number, moment, named)
                        os.unlink(self.tmp / "in.gym")

    def test_kill_leaves_nothing_when_the_temporary_file_has_no_name(self):
        # A named temporary file can't outlive SIGKILL's lack of warning; an unnamed one can't
        # outlive the process at all.
        for moment in ("before any command", "halfway", "all but the last bytes"):
            with self.subTest(moment=moment):
                self.interrupt(signal.SIGKILL, moment, named=False)
                os.unlink(self.tmp / "in.gym")

    def test_the_faithful_conversion_takes_the_same_path(self):
        for named in (False, True):
            with self.subTest(named=named):
                self.interrupt(signal.SIGTERM, "halfway", named, faithful=True)
                os.unlink(self.tmp / "in.gym")


class Outputs(Case):
    """Outputs that aren't regular files are written to, never replaced; links are followed."""

    def test_a_fifo_is_written_to_and_stays_a_fifo(self):
        fifo = self.out_dir / "pipe.mid"
        os.mkfifo(fifo)
        received = {}
        reader = threading.Thread(target=lambda: received.setdefault("bytes", fifo.read_bytes()))
        reader.start()
        result = run(self.scale, fifo)
        reader.join(timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), f"{self.scale} -> {fifo} (213 bytes)\n")
        self.assertEqual(received["bytes"], converted(self.scale, self.tmp))
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(entries(self.out_dir), ["pipe.mid"])

    def test_a_failed_conversion_sends_nothing_to_a_fifo(self):
        cut = self.tmp / "cut.gym"
        cut.write_bytes(b"\x00\x01\x28")
        fifo = self.out_dir / "pipe.mid"
        os.mkfifo(fifo)
        received = {}
        reader = threading.Thread(target=lambda: received.setdefault("bytes", fifo.read_bytes()))
        reader.start()
        result = run(cut, fifo)
        reader.join(timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         f"vorlane-cli: {cut}: the log ends inside a command (0x01 at byte 1) (error 201)\n")
        self.assertEqual(received["bytes"], b"")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_dev_null_and_a_link_to_it_stay_the_device(self):
        null_before = os.stat("/dev/null")
        (self.out_dir / "null.mid").symlink_to("/dev/null")
        for output in ("/dev/null", self.out_dir / "null.mid"):
            with self.subTest(output=str(output)):
                result = run(self.scale, output)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(), f"{self.scale} -> {output} (213 bytes)\n")
        null_after = os.stat("/dev/null")
        self.assertTrue(stat.S_ISCHR(null_after.st_mode))
        self.assertEqual((null_after.st_ino, null_after.st_rdev), (null_before.st_ino, null_before.st_rdev))
        self.assertTrue((self.out_dir / "null.mid").is_symlink())
        self.assertEqual(entries(self.out_dir), ["null.mid"])

    @unittest.skipUnless(IS_ROOT, NOT_ROOT)
    def test_a_character_device_in_the_folder_stays_a_device(self):
        device = self.out_dir / "null.mid"
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        result = run(self.scale, device)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(stat.S_ISCHR(os.lstat(device).st_mode))
        self.assertEqual(os.lstat(device).st_rdev, os.makedev(1, 3))
        self.assertEqual(entries(self.out_dir), ["null.mid"])

    def test_a_link_is_followed_and_stays(self):
        (self.tmp / "elsewhere").mkdir()
        target = self.tmp / "elsewhere" / "real.mid"
        target.write_bytes(OLD)
        os.chmod(target, 0o640)
        link = self.out_dir / "link.mid"
        link.symlink_to(target)
        result = run(self.scale, link)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(target.read_bytes(), converted(self.scale, self.tmp))
        self.assertEqual(os.readlink(link), str(target))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertEqual(entries(self.out_dir), ["link.mid"])
        self.assertEqual(entries(self.tmp / "elsewhere"), ["real.mid"])

    def test_a_dangling_link_creates_its_target(self):
        link = self.out_dir / "link.mid"
        link.symlink_to("made.mid")
        result = run(self.scale, link)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.out_dir / "made.mid").read_bytes(), converted(self.scale, self.tmp))
        self.assertTrue(link.is_symlink())
        self.assertEqual(entries(self.out_dir), ["link.mid", "made.mid"])

    def test_a_loop_of_links_is_a_clear_error(self):
        (self.out_dir / "a.mid").symlink_to("b.mid")
        (self.out_dir / "b.mid").symlink_to("a.mid")
        result = run(self.scale, self.out_dir / "a.mid")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         f"vorlane-cli: {self.out_dir / 'a.mid'}: cannot create the file: its symbolic links go "
                         "round in a loop, or through more than 40 links (error 403)\n")
        self.assertEqual(entries(self.out_dir), ["a.mid", "b.mid"])

    @unittest.skipUnless(IS_ROOT, NOT_ROOT)
    def test_another_users_file_keeps_its_owner_group_and_mode(self):
        theirs = self.out_dir / "theirs.mid"
        theirs.write_bytes(OLD)
        os.chown(theirs, 65534, 65534)
        os.chmod(theirs, 0o640)
        result = run(self.scale, theirs)
        self.assertEqual(result.returncode, 0, result.stderr)
        info = os.stat(theirs)
        self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), (65534, 65534, 0o640))
        self.assertEqual(theirs.read_bytes(), converted(self.scale, self.tmp))
        self.assertEqual(entries(self.out_dir), ["theirs.mid"])


class StandardStreams(Case):
    """'-' is standard input as INPUT and standard output as OUTPUT; a file named '-' is ./-."""

    def test_a_log_piped_in(self):
        for log in (self.scale, EXAMPLES / "headered_packed.gym"):
            with self.subTest(log=log.name):
                out = self.out_dir / "song.mid"
                result = run("-", out, input=log.read_bytes())
                self.assertEqual(result.returncode, 0, result.stderr)
                expected = converted(log, self.tmp)
                self.assertEqual(result.stdout.decode(), f"- -> {out} ({len(expected)} bytes)\n")
                self.assertEqual(out.read_bytes(), expected)

    def test_a_gzip_file_piped_in_is_unpacked_as_it_comes(self):
        packed = zlib.compressobj(9, zlib.DEFLATED, 31)
        gz = packed.compress(self.scale.read_bytes()) + packed.flush()
        out = self.out_dir / "song.mid"
        result = run("-", out, input=gz)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(out.read_bytes(), converted(self.scale, self.tmp))

    def test_the_midi_file_on_standard_output_and_the_report_on_stderr(self):
        for args, stdin in (([self.scale, "-"], None), (["-", "-"], self.scale.read_bytes())):
            with self.subTest(args=args):
                result = run(*args, input=stdin)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, converted(self.scale, self.tmp))
                self.assertEqual(result.stderr.decode(), f"{args[0]} -> - (213 bytes)\n")

    def test_info_of_standard_input(self):
        result = run("--info", "-", input=self.scale.read_bytes())
        self.assertEqual(result.returncode, 0, result.stderr)
        size = os.path.getsize(os.path.join(EXAMPLES, "scale.gym"))
        self.assertEqual(result.stdout.decode().splitlines()[:2], ["-", "  header: none, a bare log of %d bytes" % size])

    def test_a_file_named_dash_is_dot_slash_dash(self):
        (self.tmp / "-").write_bytes(self.scale.read_bytes())
        result = run("./-", "./-.mid", cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.tmp / "-.mid").read_bytes(), converted(self.scale, self.tmp))

    def test_a_terminal_is_not_sent_midi_bytes(self):
        # However the terminal is named: as standard output, through /dev/stdout, as the
        # controlling terminal, by its own name, or through a link.
        controller, terminal = pty.openpty()
        link = self.out_dir / "term.mid"
        link.symlink_to(os.ttyname(terminal))

        def on_the_terminal():
            os.setsid()
            fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)

        standard = "standard output is a terminal; send it to a file or a pipe"
        named = "this is a terminal; send the output to a file or a pipe"
        cases = [("-", terminal, standard), ("/dev/stdout", terminal, named),
                 ("/dev/tty", subprocess.PIPE, named), (os.ttyname(terminal), subprocess.PIPE, named),
                 (link, subprocess.PIPE, named)]
        try:
            for output, stdout, message in cases:
                with self.subTest(output=str(output)):
                    result = run(self.scale, output, stdout=stdout, stderr=subprocess.PIPE,
                                 capture_output=False, preexec_fn=on_the_terminal, pass_fds=(terminal,))
                    os.set_blocking(controller, False)
                    try:
                        shown = os.read(controller, 1 << 16)
                    except OSError:
                        shown = b""
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.decode(), f"vorlane-cli: {output}: {message} (error 403)\n")
                    self.assertNotIn(b"MThd", shown)
                    self.assertEqual(result.stdout or b"", b"")
        finally:
            os.close(terminal)
            os.close(controller)
        self.assertTrue(link.is_symlink())
        self.assertEqual(entries(self.out_dir), ["term.mid"])


class ChangingInput(Case):
    """A log another program cuts short while it is read (the preloaded read cuts it right after
    the first chunk): error 105, nothing written. One that grows is read as it was when opened."""

    def run_cut(self, args, log, cut_to):
        env = dict(os.environ)
        env["LD_PRELOAD"] = TRUNCATING_READ
        env["VORLANE_TEST_CUT_FILE"] = str(log)
        env["VORLANE_TEST_CUT_TO"] = str(cut_to)
        # A sanitizer's runtime would insist on being loaded before the preloaded read.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        return run(*args, env=env)

    def test_a_log_cut_short_while_read_is_error_105(self):
        # Read as asked (four chunks or fewer) and read ahead on the second thread (more).
        for size in (4 * 65536, 40 * 65536):
            for faithful in (False, True):
                with self.subTest(size=size, faithful=faithful):
                    log = self.tmp / "cut.gym"
                    log.write_bytes((KEY_ON + b"\x00") * (size // 4))
                    old = self.out_dir / "old.mid"
                    old.write_bytes(OLD)
                    before = entries(self.out_dir)
                    result = self.run_cut((["--faithful"] if faithful else []) + [log, old], log, 1000)
                    self.assertEqual(result.returncode, 1)
                    message = result.stderr.decode()
                    self.assertRegex(message, rf"^vorlane-cli: {log}: the input changed while it was read: it "
                                              rf"ended after \d+ of the {size} bytes it had when it was opened "
                                              r"\(error 105\)\n$")
                    self.assertEqual(result.stdout, b"")
                    self.assertUntouched(before, OLD)

    def test_info_of_a_log_cut_short_while_read(self):
        log = self.tmp / "cut.gym"
        log.write_bytes((KEY_ON + b"\x00") * 65536)
        result = self.run_cut(["--info", log], log, 1000)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertIn("(error 105)", result.stderr.decode())

    def test_a_log_that_grows_is_read_as_it_was_when_opened(self):
        log = self.tmp / "grows.gym"
        original = (KEY_ON + b"\x00") * 65536
        log.write_bytes(original)
        (self.tmp / "copy.gym").write_bytes(original)
        out = self.out_dir / "song.mid"
        result = self.run_cut([log, out], log, len(original) * 2)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.path.getsize(log), len(original) * 2)
        self.assertEqual(out.read_bytes(), converted(self.tmp / "copy.gym", self.tmp))


class Names(Case):
    """A name with a newline or a terminal's escape sequences is printed escaped, on one line."""

    # \xff: not UTF-8 either; U+202E, a right-to-left override, would show what follows reversed.
    ODD = b"two\nlines \x1b[2J\x1b]0;title\x07 \xff \xe2\x80\xaegpj"

    def odd(self, suffix):
        return os.fsencode(str(self.tmp)) + b"/" + self.ODD + suffix

    @staticmethod
    def shown(name):
        for raw, escaped in ((b"\n", b"\\n"), (b"\x1b", b"\\x1B"), (b"\x07", b"\\x07"), (b"\xff", b"\\xFF"),
                             (b"\xe2\x80\xae", b"\\u202E")):
            name = name.replace(raw, escaped)
        return name.decode()

    def test_names_in_errors_reports_info_and_verbose_lines(self):
        good, cut, out = self.odd(b".gym"), self.odd(b" cut.gym"), self.odd(b".mid")
        with open(good, "wb") as f:
            f.write(self.scale.read_bytes())
        with open(cut, "wb") as f:
            f.write(b"\x01\x28")
        cases = [
            ([good, out], 0, "stdout", f"{self.shown(good)} -> {self.shown(out)} (213 bytes)\n"),
            ([cut, out], 1, "stderr",
             f"vorlane-cli: {self.shown(cut)}: the log ends inside a command (0x01 at byte 0) (error 201)\n"),
            ([good, good], 1, "stderr",
             f"vorlane-cli: {self.shown(good)}: the output would replace the input {self.shown(good)} (error 405)\n"),
            ([b"--info", good], 0, "stdout", f"{self.shown(good)}\n  header: none"),
            ([b"--faithful", b"--verbose", good, out], 0, "stderr", f"vorlane-cli: {self.shown(good)}: tempo "),
        ]
        for args, status, stream, start in cases:
            with self.subTest(case=" ".join(map(repr, args))):
                result = subprocess.run([os.fsencode(CLI), *args], capture_output=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                text = result.stdout if stream == "stdout" else result.stderr
                for control in (b"\x1b", b"\x07", b"\xff", b"\xe2\x80\xae"):
                    self.assertNotIn(control, result.stdout + result.stderr)
                self.assertTrue(text.decode().startswith(start), text)
        # Neither the failures nor --info left anything; the conversions wrote the one output.
        self.assertEqual(sorted(os.listdir(os.fsencode(str(self.tmp)))),
                         sorted([self.ODD + b".gym", self.ODD + b" cut.gym", self.ODD + b".mid", b"out"]))


class FullStreams(Case):
    """A report that can't be written is a failure."""

    def test_a_full_standard_output_is_exit_1(self):
        out = self.out_dir / "song.mid"
        cases = [
            (["--info", self.scale], "vorlane-cli: cannot write to standard output: No space left on device\n"),
            (["--help"], "vorlane-cli: cannot write to standard output: No space left on device\n"),
            ([self.scale, out], "vorlane-cli: cannot write to standard output: No space left on device\n"),
            ([self.scale, "-"], "vorlane-cli: -: cannot write the file: No space left on device (error 404)\n"),
        ]
        for args, message in cases:
            with self.subTest(args=[str(a) for a in args]):
                with open("/dev/full", "wb") as full:
                    result = run(*args, stdout=full, stderr=subprocess.PIPE, capture_output=False)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(), message)
        # The conversion whose report failed did write its file.
        self.assertEqual(out.read_bytes(), converted(self.scale, self.tmp))


class Messages(Case):
    """Messages that say what is wrong, and leave nothing behind."""

    def test_outputs_that_cant_be(self):
        (self.tmp / "a-file").write_bytes(OLD)
        cases = [
            ([self.scale, f"{self.out_dir}/new.mid/"], 1,
             f"vorlane-cli: {self.out_dir}/new.mid/: no such folder, and a file's name can't end with '/' (error 402)\n"),
            (["-o", self.tmp / "a-file", self.scale], 1,
             f"vorlane-cli: {self.tmp}/a-file: this is a file, not a folder (error 402)\n"),
        ]
        if IS_ROOT:
            cases.append(([self.scale, "/proc/x.mid"], 1,
                          "vorlane-cli: /proc/x.mid: cannot create the file: the folder /proc does not let "
                          "files be created in it (error 403)\n"))
        for args, status, message in cases:
            with self.subTest(args=[str(a) for a in args]):
                result = run(*args)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr.decode(), message)
                self.assertEqual(entries(self.out_dir), [])
        self.assertEqual((self.tmp / "a-file").read_bytes(), OLD)

    def test_a_long_faithful_conversion_without_room_for_its_tracks_leaves_the_old_output(self):
        # Its tracks pass what they may hold in memory and go to $TMPDIR: a folder that isn't
        # there (or a file) stops the conversion, and nothing on disk changes.
        log = self.tmp / "notes.gym"
        log.write_bytes(six_channel_notes(32 << 20)[0])
        old = self.out_dir / "old.mid"
        old.write_bytes(OLD)
        (self.tmp / "a-file").write_bytes(OLD)
        for folder, reason in ((self.tmp / "missing", "No such file or directory"),
                               (self.tmp / "a-file", "Not a directory")):
            with self.subTest(folder=folder):
                result = run("--faithful", log, old, env={**os.environ, "TMPDIR": str(folder)})
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 f"vorlane-cli: {folder}: cannot make the temporary file in {folder} that "
                                 f"holds what the conversion can't keep in memory: {reason} (error 403)\n")
                self.assertUntouched(["old.mid"], OLD)
        self.assertEqual((self.tmp / "a-file").read_bytes(), OLD)

    def test_a_failed_input_of_a_batch_leaves_its_name_to_the_next(self):
        (self.tmp / "bad").mkdir()
        (self.tmp / "bad" / "song.gym").write_bytes(b"\x01")
        result = run("-o", self.out_dir, self.tmp / "bad" / "song.gym", EXAMPLES / "scale.gym")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(entries(self.out_dir), ["scale.mid"])
        (self.tmp / "good").mkdir()
        (self.tmp / "good" / "song.gym").write_bytes(self.scale.read_bytes())
        result = run("-o", self.out_dir, self.tmp / "bad" / "song.gym", self.tmp / "good" / "song.gym")
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("error 406", result.stderr.decode())
        self.assertEqual((self.out_dir / "song.mid").read_bytes(), converted(self.scale, self.tmp))

    def test_batch_outputs_that_lead_to_one_file_are_written_once(self):
        # x.mid leads to y.mid, made by the first or already there, through a link or a link to
        # a link: the second input is refused as for two inputs of one name.
        (self.tmp / "x.gym").write_bytes(self.scale.read_bytes())
        (self.tmp / "y.gym").write_bytes((EXAMPLES / "chords.gym").read_bytes())
        x_bytes = converted(self.tmp / "x.gym", self.tmp)
        ways = {
            "a link to a file not made yet": lambda: (self.out_dir / "x.mid").symlink_to("y.mid"),
            "a link to a file there": lambda: ((self.out_dir / "y.mid").write_bytes(OLD),
                                               (self.out_dir / "x.mid").symlink_to("y.mid")),
            "a link to a link": lambda: ((self.out_dir / "z.mid").symlink_to("y.mid"),
                                         (self.out_dir / "x.mid").symlink_to("z.mid")),
        }
        for way, make in ways.items():
            for jobs in ("1", "4"):
                with self.subTest(way=way, jobs=jobs):
                    for name in entries(self.out_dir):
                        os.unlink(self.out_dir / name)
                    make()
                    before = entries(self.out_dir)
                    result = run("-j", jobs, "-o", self.out_dir, self.tmp / "x.gym", self.tmp / "y.gym")
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout.decode(),
                                     f"{self.tmp / 'x.gym'} -> {self.out_dir / 'x.mid'} ({len(x_bytes)} bytes)\n")
                    self.assertEqual(result.stderr.decode(),
                                     f"vorlane-cli: {self.tmp / 'y.gym'}: another input of this run already wrote "
                                     f"{self.out_dir / 'y.mid'}; this one was not converted (error 406)\n")
                    self.assertEqual((self.out_dir / "y.mid").read_bytes(), x_bytes)
                    self.assertEqual(sorted(set(before) | {"y.mid"}), entries(self.out_dir))
                    self.assertTrue((self.out_dir / "x.mid").is_symlink())
        # Two names of one file are two outputs: each is replaced by a file of its own.
        for name in entries(self.out_dir):
            os.unlink(self.out_dir / name)
        (self.out_dir / "y.mid").write_bytes(OLD)
        os.link(self.out_dir / "y.mid", self.out_dir / "x.mid")
        result = run("-o", self.out_dir, self.tmp / "x.gym", self.tmp / "y.gym")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.out_dir / "x.mid").read_bytes(), x_bytes)
        self.assertEqual((self.out_dir / "y.mid").read_bytes(), converted(self.tmp / "y.gym", self.tmp))


class ManyAtOnce(Case):
    """-j 200 with named temporary files, as where the system has none without a name: the
    conversions that the open files don't allow at once wait for a turn, and none fails."""

    def batch(self, count):
        (self.tmp / "in").mkdir()
        inputs = []
        for i in range(count):
            path = self.tmp / "in" / f"song{i:03}.gym"
            path.write_bytes(self.scale.read_bytes())
            inputs.append(path)
        return inputs

    def test_200_at_once_all_convert_within_the_open_files_allowed(self):
        inputs = self.batch(200)
        expected = converted(self.scale, self.tmp)
        env = dict(os.environ, VORLANE_NAMED_TEMPORARY_FILES="1")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # As the process is started; and with a limit it can't raise, far below 200 outputs.
        for limits in ((soft, hard), (64, 64)):
            with self.subTest(limits=limits):
                for name in entries(self.out_dir):
                    os.unlink(self.out_dir / name)

                def limited():
                    resource.setrlimit(resource.RLIMIT_NOFILE, limits)

                result = run("-q", "-j", "200", "-o", self.out_dir, *inputs, env=env, preexec_fn=limited)
                self.assertEqual((result.returncode, result.stderr.decode()), (0, ""))
                self.assertEqual(entries(self.out_dir), [f"song{i:03}.mid" for i in range(200)])
                for name in entries(self.out_dir):
                    self.assertEqual((self.out_dir / name).read_bytes(), expected, name)

    def test_the_limit_of_open_files_is_raised_to_the_most_allowed(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        most = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
        if most <= 48:
            self.skipTest(f"the hard limit of open files here is {hard}")
        fifo = self.tmp / "in.gym"
        os.mkfifo(fifo)
        process = subprocess.Popen([CLI, "-o", str(self.out_dir), str(fifo)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (48, most)))
        with open(fifo, "wb") as feed:  # waits for the program to open its end
            with open(f"/proc/{process.pid}/limits") as limits:
                line = next(line for line in limits if line.startswith("Max open files"))
            feed.write(self.scale.read_bytes())
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(line.split()[3:5], [str(most), str(most)])


def sanitized():
    """Whether vorlane-cli was built with a sanitizer, whose shadow memory and quarantine would be
    counted as its own."""
    result = subprocess.run(["ldd", CLI], capture_output=True, text=True)
    return any(name in result.stdout for name in ("libasan", "libtsan", "libubsan"))


@unittest.skipUnless(os.access("/usr/bin/time", os.X_OK), "needs GNU time (scripts/deps.sh test)")
class Memory(Case):
    """Memory doesn't follow the log or the MIDI file."""

    LIMIT_KIB = 64 * 1024
    FAITHFUL_LIMIT_KIB = 256 * 1024

    def setUp(self):
        if sanitized():
            self.skipTest("memory is measured without sanitizers, whose own memory would count")
        super().setUp()

    def test_a_packed_gigabyte_of_key_ons(self):
        log = self.tmp / "keyons.gym"
        log.write_bytes(packed_key_ons(1 << 30))
        self.assertLess(log.stat().st_size, 1100000)
        key_ons = (1 << 30) // 3
        out = self.out_dir / "keyons.mid"
        status, stdout, stderr, plain = peak_memory([log, out])
        self.assertEqual(status, 0, stderr)
        size = 22 + 8 * key_ons + 4
        self.assertEqual(stdout.decode(), f"{log} -> {out} ({size} bytes)\n")
        self.assertEqual(out.stat().st_size, size)
        with open(out, "rb") as midi:
            self.assertEqual(midi.read(22)[14:], b"MTrk" + struct.pack(">I", size - 22))
        out.unlink()
        status, stdout, stderr, info = peak_memory(["--info", log])
        self.assertEqual(status, 0, stderr)
        self.assertIn(f"  key-ons: {key_ons} (channel 1: {key_ons})", stdout.decode().splitlines())
        print(f"\npeak memory of the packed 1 GiB key-on log: plain {plain} KiB, --info {info} KiB",
              file=sys.stderr)
        self.assertLess(plain, self.LIMIT_KIB)
        self.assertLess(info, self.LIMIT_KIB)
        self.assertEqual(entries(self.out_dir), [])

    def test_faithful_memory_stays_within_its_budget_on_hundreds_of_mib_of_notes(self):
        # 192 MiB of six-channel notes once held four times that; its tracks now go to files
        # without a name past a few MiB each. The file it writes has every note: its tracks
        # begin as those of the same song cut short, which the strict reader reads.
        log = self.tmp / "notes.gym"
        data, frames_a_block = six_channel_notes(192 << 20)
        log.write_bytes(data)
        self.assertLess(log.stat().st_size, 1 << 20)
        short_log = self.tmp / "short.gym"
        short_data, _ = six_channel_notes(1 << 20)
        short_log.write_bytes(short_data)
        out = self.out_dir / "notes.mid"
        status, stdout, stderr, peak = peak_memory(["--faithful", log, out])
        self.assertEqual(status, 0, stderr)
        print(f"\npeak memory of --faithful on 192 MiB of six-channel notes: {peak} KiB", file=sys.stderr)
        self.assertLess(peak, self.FAITHFUL_LIMIT_KIB)
        short = self.out_dir / "short.mid"
        self.assertEqual(run("--faithful", short_log, short).returncode, 0)
        midi = mido.MidiFile(str(short), clip=False)
        fmt, division, lengths = midi_chunks(out)
        self.assertEqual((fmt, division, len(lengths)), (1, midi.ticks_per_beat, len(midi.tracks)))
        self.assertEqual(len(lengths), 7)  # the conductor and the six FM voices
        notes = [sum(m.type == "note_on" for m in track) for track in midi.tracks[1:]]
        self.assertEqual(notes, [frames_a_block] * 6)
        short_bytes = short.read_bytes()
        # Each voice's track, cut before the short song's last Note On, begins the long one's.
        with open(out, "rb") as big:
            at, short_at = 14, 14
            for i, length in enumerate(lengths):
                short_length = struct.unpack(">I", short_bytes[short_at + 4:short_at + 8])[0]
                body = short_bytes[short_at + 8:short_at + 8 + short_length]
                if i > 0:
                    channel = next(m.channel for m in midi.tracks[i] if m.type == "note_on")
                    cut = body.rfind(bytes([0x90 + channel]))
                    self.assertGreater(cut, 0)
                    big.seek(at + 8)
                    self.assertEqual(big.read(cut), body[:cut], f"track {i}")
                    self.assertGreater(length, 100 * short_length)
                short_at += 8 + short_length
                at += 8 + length
        self.assertEqual(at, out.stat().st_size)

    def test_300_mb_of_silence(self):
        log = self.tmp / "silence.gym"
        with open(log, "wb") as f:
            f.truncate(300_000_000)  # sparse: zeros that take no room
        out = self.out_dir / "silence.mid"
        status, stdout, stderr, plain = peak_memory([log, out])
        self.assertEqual(status, 0, stderr)
        # The frames after the last event reach no event: an empty track.
        self.assertEqual(out.read_bytes(), b"MThd\0\0\0\6\0\0\0\1\0\x1eMTrk\0\0\0\4\0\xff\x2f\0")
        status, stdout, stderr, info = peak_memory(["--info", log])
        self.assertEqual(status, 0, stderr)
        self.assertIn("  frames: 300000000 (1388:53:20.00 at 60 frames a second)", stdout.decode().splitlines())
        self.assertLess(plain, self.LIMIT_KIB)
        self.assertLess(info, self.LIMIT_KIB)


if __name__ == "__main__":
    CLI = sys.argv.pop(1)
    TRUNCATING_READ = sys.argv.pop(1)
    EXAMPLES = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
