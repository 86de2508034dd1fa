#!/usr/bin/python3
"""The real window under a real X server (Xvfb) and a window manager (openbox), driven by
keystrokes alone (xdotool): what the offscreen platform of the Qt tests can't show, such as a
dialog's completion list left on the screen or the keyboard not coming back to the window.

Usage: test_window_x11.py VORLANE VORLANE_CLI
Exits 77 (a skip to CTest) only when no X server can start here.
"""
import contextlib
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
WAIT_SECONDS = 15

OPEN_TITLE = "Select a .GYM file"
SAVE_TITLE = "Select or Create a .MID file"

# Key on and off of a middle C on channel 1, a frame apart: a log with a note in it.
LOG = bytes.fromhex("01a422 01a069 0128f0 00 012800 00")
# Three frames, then a register write cut after its register.
CUT_LOG = bytes.fromhex("00 00 00 01 28")
# What a window destroyed mid-conversion must leave in place.
OLD = b"the old output, which must stay whole"
# How soon a window destroyed from outside must have ended the program.
END_SECONDS = 2


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(what, probe, seconds=WAIT_SECONDS):
    """Polls `probe` until it returns something true, which is returned; fails naming `what`."""
    deadline = time.monotonic() + seconds
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.05)


class Display:
    """A private X server with a window manager, and a private home for what runs on it."""

    def __init__(self, folder, stack):
        self.folder = folder
        self.stack = stack
        home = folder / "home"
        runtime = folder / "runtime"
        for sub in (".config", ".local/share", ".local/state", ".cache"):
            (home / sub).mkdir(parents=True)
        runtime.mkdir(mode=0o700)
        self.home = home
        # Nothing of the desktop the tests run from: its settings, its session bus, its platform.
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("QT_", "XDG_", "DBUS_", "WAYLAND_", "DISPLAY"))}
        self.env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                        XDG_DATA_HOME=str(home / ".local/share"),
                        XDG_STATE_HOME=str(home / ".local/state"),
                        XDG_CACHE_HOME=str(home / ".cache"), XDG_RUNTIME_DIR=str(runtime),
                        QT_QPA_PLATFORM="xcb", DBUS_SESSION_BUS_ADDRESS="disabled:")
        self.start_server()
        for tool in ("openbox", "xdotool", "xprop"):
            expect(shutil.which(tool), f"{tool} is not installed (scripts/deps.sh test installs it)")
        self.spawn("openbox", ["openbox", "--sm-disable"])
        wait_until("the window manager", lambda: "window id" in self.run(
            "xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False))

    def start_server(self):
        xvfb = shutil.which("Xvfb")
        if not xvfb:
            raise Skip("no X server can start here: Xvfb is not installed "
                       "(scripts/deps.sh test installs it)")
        # The server picks a free display number itself and writes it to the pipe, so that
        # runs side by side don't clash.
        read_end, write_end = os.pipe()
        with os.fdopen(read_end, "rb") as pipe:
            server = self.spawn("xvfb", [xvfb, "-displayfd", str(write_end), "-nolisten", "tcp",
                                         "-screen", "0", "1024x768x24", "-dpi", "96"],
                                pass_fds=(write_end,))
            os.close(write_end)
            ready, _, _ = select.select([pipe], [], [], WAIT_SECONDS)
            number = pipe.readline().strip() if ready else b""
        if not number:
            server.terminate()
            server.wait()
            log = (self.folder / "xvfb.log").read_text(errors="replace").strip().splitlines()
            raise Skip(f"no X server can start here: {log[-1] if log else 'Xvfb said nothing'}")
        self.env["DISPLAY"] = f":{number.decode()}"

    def spawn(self, name, command, **options):
        """Starts `command` with its output in NAME.log; it ends with the display."""
        log = self.stack.enter_context(open(self.folder / f"{name}.log", "wb"))
        process = subprocess.Popen(command, env=self.env, cwd=self.folder, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log, **options)
        self.stack.callback(self.end, process)
        return process

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def run(self, *command, check=True):
        done = subprocess.run(command, env=self.env, capture_output=True, text=True,
                              timeout=WAIT_SECONDS)
        if check and done.returncode != 0:
            raise Failure(f"{' '.join(command)} failed: {done.stderr.strip()}")
        return done.stdout

    def key(self, *keys):
        self.run("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, text):
        self.run("xdotool", "type", "--delay", "30", text)


class Window:
    """The running program and what of it is on the screen."""

    def __init__(self, display, program, *args):
        self.display = display
        self.process = display.spawn("vorlane", [program, *args])
        self.main = wait_until("the main window", lambda: self.titled("Vorlane"))[0]
        self.wait_active(self.main, "the main window")

    def search(self, *conditions):
        out = self.display.run("xdotool", "search", "--all", "--onlyvisible", "--pid",
                               str(self.process.pid), *conditions, check=False)
        return [int(word) for word in out.split()]

    def visible(self):
        """Every window of the program that is on the screen."""
        return self.search("--classname", "^vorlane$")

    def titled(self, title):
        return self.search("--name", f"^{title}$")

    def name(self, window):
        return self.display.run("xdotool", "getwindowname", str(window), check=False).strip()

    def describe(self, windows):
        def geometry(window):
            out = self.display.run("xdotool", "getwindowgeometry", str(window), check=False)
            return " ".join(line.split(":", 1)[1].strip() for line in out.splitlines()[1:])
        return ", ".join(f"{w:#x} \"{self.name(w)}\" {geometry(w)}" for w in windows) or "none"

    def active(self):
        out = self.display.run("xdotool", "getactivewindow", check=False).strip()
        return int(out) if out else None

    def wait_active(self, window, what):
        try:
            wait_until(f"{what} to be the active window", lambda: self.active() == window)
        except Failure as failure:
            focus = self.display.run("xdotool", "getwindowfocus", check=False).strip()
            raise Failure(f"{failure}; the active window is {self.active()}, the focus {focus}, "
                          f"shown: {self.describe(self.visible())}") from None

    def wait_dialog(self, title, behind=None):
        """The window of `title` in front of `behind` (the main window unless given), once it
        is the active one."""
        behind = behind or self.main
        window = wait_until(f"the window \"{title}\"",
                            lambda: [w for w in self.titled(title) if w != behind])[0]
        self.wait_active(window, f"the window \"{title}\"")
        return window

    def wait_completion_list(self, dialog):
        """The list of completions for what was typed into the dialog's name field."""
        return wait_until(f"the completion list in \"{self.name(dialog)}\"",
                          lambda: [w for w in self.visible() if w not in (self.main, dialog)])

    def wait_only_main(self, after):
        """Waits until every other window is gone and the main window is the active one."""
        try:
            wait_until("nothing but the main window on the screen",
                       lambda: self.visible() == [self.main])
        except Failure as failure:
            left = [w for w in self.visible() if w != self.main]
            raise Failure(f"{failure}; after {after}, still shown: {self.describe(left)}") from None
        self.wait_active(self.main, f"the main window after {after}")


def save_as(display, window, name, question, completion=False):
    """Types `name` into the Save dialog the keyboard just opened and answers Alt+Y to the
    `question` ("create", "replace") that follows; the keyboard is back on the main window."""
    dialog = window.wait_dialog(SAVE_TITLE)
    display.type(name)
    if completion:
        window.wait_completion_list(dialog)
    display.key("Return")
    window.wait_dialog(SAVE_TITLE, behind=dialog)
    display.key("alt+y")
    window.wait_only_main(f"Alt+Y to the {question} question")


def drive(display, vorlane, cli):
    home = display.home
    (home / "in.gym").write_bytes(LOG)
    (home / "cut.gym").write_bytes(CUT_LOG)
    expected = display.folder / "expected.mid"
    subprocess.run([cli, str(home / "in.gym"), str(expected)], check=True, capture_output=True)
    output = home / "out.mid"

    def converted():
        return output.exists() and output.read_bytes() == expected.read_bytes()

    window = Window(display, vorlane)

    # The input through the Open dialog, Enter while the completion list is up. The focus
    # starts in the input box; the dialog starts in the home folder.
    display.key("Tab", "space")
    dialog = window.wait_dialog(OPEN_TITLE)
    display.type("in.gym")
    window.wait_completion_list(dialog)
    display.key("Return")
    window.wait_only_main("Enter in the Open dialog")

    # A new output through the Save dialog: the keyboard is back on the first browse button.
    display.key("Tab", "Tab", "space")
    save_as(display, window, "out.mid", "create")
    expect(not output.exists(), "choosing the output wrote it")

    display.key("alt+c")
    wait_until("the output, as the command line writes it", converted)

    # The same output again, its name in the completion list at Enter: the replace question
    # gets the keyboard.
    display.key("alt+m", "Tab", "space")
    save_as(display, window, "out.mid", "replace", completion=True)
    expect(converted(), "choosing the output changed it")

    # A cut log: one message box, the output as it was, and the window goes on.
    display.key("alt+g", "Tab", "space")
    dialog = window.wait_dialog(OPEN_TITLE)
    display.type("cut.gym")
    window.wait_completion_list(dialog)
    display.key("Return")
    window.wait_only_main("Enter in the Open dialog, the second time")
    display.key("alt+c")
    box = window.wait_dialog("Vorlane")
    others = [w for w in window.visible() if w != window.main]
    expect(others == [box], f"one message box, not: {window.describe(others)}")
    expect(converted(), "a failed conversion changed the output")
    display.key("Escape")
    window.wait_only_main("Escape to the message box")

    # Escape closes the completion list, then the dialog.
    display.key("alt+g", "Tab", "space")
    dialog = window.wait_dialog(OPEN_TITLE)
    display.type("in")
    window.wait_completion_list(dialog)
    display.key("Escape", "Escape")
    window.wait_only_main("Escape in the Open dialog")

    # The dialog's Open button by its key, the list up: the good log is the input again.
    display.key("alt+g", "Tab", "space")
    dialog = window.wait_dialog(OPEN_TITLE)
    display.type("in.gym")
    window.wait_completion_list(dialog)
    display.key("alt+o")
    window.wait_only_main("Alt+O in the Open dialog")
    output.unlink()
    display.key("alt+c")
    wait_until("the output written again", converted)

    display.key("alt+x")
    try:
        status = window.process.wait(WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        raise Failure(f"Alt+X didn't end the program; shown: {window.describe(window.visible())}") from None
    expect(status == 0, f"the program ended with status {status}")


def expect_ended(window, what, seconds=END_SECONDS):
    try:
        status = window.process.wait(seconds)
    except subprocess.TimeoutExpired:
        raise Failure(f"the program still runs {seconds} s after {what}") from None
    expect(status == 0, f"the program ended with status {status} after {what}")


class SlowLog(threading.Thread):
    """Writes key-ons into a FIFO that the window converts from, a piece every few hundredths
    of a second, as long as its reader reads, or only the first piece (`stall`): a conversion
    that goes on until the test ends it."""

    PIECE = bytes.fromhex("0128f0") * 20000

    def __init__(self, fifo, stall):
        super().__init__(daemon=True)
        self.fifo = fifo
        self.stall = stall
        self.flowing = threading.Event()
        self.done = threading.Event()
        self.pieces = 0  # written whole

    def run(self):
        try:
            with open(self.fifo, "wb", buffering=0) as log:  # waits for the window to open it
                log.write(self.PIECE)
                self.pieces += 1
                self.flowing.set()
                while not self.done.wait(0.02):
                    if not self.stall:
                        log.write(self.PIECE)
                        self.pieces += 1
        except BrokenPipeError:
            pass  # the window ended, as it should
        finally:
            self.flowing.set()


def start_slow_conversion(display, vorlane, fifo, stall):
    """The window converting from `fifo` into old.mid, which it replaces, and the log flowing
    into it."""
    window = Window(display, vorlane, str(fifo))
    display.key("alt+m", "Tab", "space")
    save_as(display, window, "old.mid", "replace")
    log = SlowLog(fifo, stall)
    log.start()
    display.key("alt+c")
    expect(log.flowing.wait(WAIT_SECONDS), "the conversion didn't open its input")
    time.sleep(0.3)
    expect(window.process.poll() is None, "the program ended in the middle of the conversion")
    return window, log


def exit_mid_conversion(display, vorlane, cli):
    """Alt+X while a conversion runs waits for it, as keys did while it held the window: the
    file is written whole, then the program ends."""
    home = display.home
    fifo = home / "slow.gym"
    output = home / "old.mid"
    output.write_bytes(OLD)
    window, log = start_slow_conversion(display, vorlane, fifo, stall=False)
    display.key("alt+x")
    time.sleep(0.3)
    expect(window.process.poll() is None, "Alt+X ended the program before its conversion")
    log.done.set()
    log.join(WAIT_SECONDS)
    expect_ended(window, "Alt+X and the end of its log", WAIT_SECONDS)
    whole = display.folder / "whole.gym"
    whole.write_bytes(SlowLog.PIECE * log.pieces)
    expected = display.folder / "whole.mid"
    subprocess.run([cli, str(whole), str(expected)], check=True, capture_output=True)
    expect(output.read_bytes() == expected.read_bytes(), "the output isn't the whole log's file")


def destroyed_from_outside(display, vorlane):
    """The window destroyed by another X client ends the program, as Exit does: idle, and in the
    middle of a conversion, which stops and leaves the old output, whether its input flows or
    waits."""
    home = display.home
    window = Window(display, vorlane)
    display.run("xdotool", "windowclose", str(window.main))
    expect_ended(window, "its idle window was destroyed")

    fifo = home / "slow.gym"
    output = home / "old.mid"
    for stall in (False, True):
        output.write_bytes(OLD)
        before = sorted(os.listdir(home))
        window, log = start_slow_conversion(display, vorlane, fifo, stall)
        try:
            display.run("xdotool", "windowclose", str(window.main))
            # One that waits for its input is given a second to hear the stop.
            expect_ended(window, f"its window was destroyed mid-conversion (input {'waiting' if stall else 'flowing'})",
                         END_SECONDS + (1 if stall else 0))
        finally:
            log.done.set()
            log.join(WAIT_SECONDS)
        expect(output.read_bytes() == OLD, "a conversion stopped by the window's end changed the output")
        expect(sorted(os.listdir(home)) == before, f"the folder changed: {sorted(os.listdir(home))}")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    vorlane, cli = (pathlib.Path(arg).resolve() for arg in argv[1:])
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vorlane-x11-"))
    try:
        with contextlib.ExitStack() as stack:
            display = Display(folder, stack)
            drive(display, vorlane, cli)
            os.mkfifo(display.home / "slow.gym")
            destroyed_from_outside(display, vorlane)
            exit_mid_conversion(display, vorlane, cli)
    except Skip as skip:
        print(f"skipped: {skip}")
        return SKIP
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        log = folder / "vorlane.log"
        if log.exists() and log.stat().st_size:
            print("the program said:\n" + log.read_text(errors="replace"), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
