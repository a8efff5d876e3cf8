import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time
import types

import pytest

from zelkor_installer import constants as C
from zelkor_installer.utils import tilwick

WARNING = (
    "\nWarning: In order to use Varnel Connectors, you'll need to install database-specific "
    "packages. Please use the `--options` flag to specify your database variants."
)


@pytest.fixture
def log(monkeypatch):
    """Events of a stand-in standard output, one per write or flush call."""
    events = []
    stdout = types.SimpleNamespace(
        write=lambda text: events.append(("write", text)),
        flush=lambda: events.append(("flush",)),
    )
    monkeypatch.setattr(tilwick, "sys", types.SimpleNamespace(stdout=stdout))
    return events


def writes(*texts):
    return [e for t in texts for e in (("write", t), ("flush",))]


def test_functions_in_order_with_defaults():
    names = [k for k, v in vars(tilwick).items() if getattr(v, "__module__", "") == tilwick.__name__]
    assert names == [
        "print_with_flush", "handle_keypress", "get_password", "get_char_win", "get_char_unix",
        "get_password_input", "print_message", "handle_process_exit_code",
        "display_progress_animation", "print_warning_base_connector_package_installed",
        "print_additional_dependencies_installed", "print_package_summary", "mask_license_key",
    ]
    assert tilwick.get_password_input.__defaults__ == ("Password: ",)
    assert tilwick.handle_process_exit_code.__defaults__ == (None, None, None, False)
    assert tilwick.display_progress_animation.__defaults__ == (None, None, None, False, False)


@pytest.mark.parametrize("text", ["", "abc", 5])
def test_print_with_flush_passes_text_unchanged(log, text):
    assert tilwick.print_with_flush(text) is None
    assert log == writes(text) and log[0][1] is text


@pytest.mark.parametrize("call, out", [
    (lambda: tilwick.print_message(None), "None\n"),
    (lambda: tilwick.print_message("a\tb"), "a\tb\n"),
    (tilwick.print_warning_base_connector_package_installed, WARNING + "\n"),
    (lambda: tilwick.print_additional_dependencies_installed(set()), ""),
    (lambda: tilwick.print_additional_dependencies_installed([]), ""),
    (lambda: tilwick.print_additional_dependencies_installed(["x"]),
     f"\n{C.ADDITIONAL_DEPS_MESSAGE_PREFIX} (x).\n"),
    (lambda: tilwick.print_additional_dependencies_installed(("b", "a", "b")),
     f"\n{C.ADDITIONAL_DEPS_MESSAGE_PREFIX} (b, a, b).\n"),
])
def test_whole_line_output(capsys, call, out):
    assert call() is None
    assert capsys.readouterr().out == out


@pytest.mark.parametrize("deps", [5, [1], ["a", None]])
def test_additional_dependencies_bad_input_prints_nothing(capsys, deps):
    with pytest.raises(TypeError):
        tilwick.print_additional_dependencies_installed(deps)
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- masked input


@pytest.mark.parametrize("keys, secret, echo", [
    (["a", "b", "\r"], "ab", ["*", "*", "\n"]),
    (["a", "\x7f", "b", "\r"], "b", ["*", "\b \b", "*", "\n"]),
    (["\x08", "\x7f", "\n"], "", ["\n"]),
    (["\r", "x"], "", ["\n"]),
    ([b"a", b"\xc3\xa9", b"\x7f", b"\x01", b"\n"], "a\x01", ["*", "*", "\b \b", "*", "\n"]),
])
def test_get_password_with_scripted_keys(log, keys, secret, echo):
    it = iter(keys)
    assert tilwick.get_password("P: ", lambda: next(it)) == secret
    assert log == writes("P: ", *echo)


@pytest.mark.parametrize("keys, error, stars", [
    (["a", "\x03"], KeyboardInterrupt, 1),
    ([b"a", b"b", b"\x03", "\r"], KeyboardInterrupt, 2),
    (["a", ""], EOFError, 1),
    ([b""], EOFError, 0),
])
def test_get_password_interrupt_and_end_of_input(log, keys, error, stars):
    it = iter(keys)
    with pytest.raises(error):
        tilwick.get_password("P: ", lambda: next(it))
    assert log == writes("P: ", *["*"] * stars, "\n")


@pytest.mark.parametrize("keys, key, left", [
    ([b"a", b"b"], b"a", 1),
    ([b"\xe0", b"H", b"\x00", b";", b"x"], b"x", 0),
    ([b"\xff", b"\x80", b"\r", b"y"], b"\r", 1),
])
def test_get_char_win_skips_keys_without_text(monkeypatch, keys, key, left):
    it = iter(keys)
    monkeypatch.setitem(sys.modules, "msvcrt", types.SimpleNamespace(getch=lambda: next(it)))
    assert tilwick.get_char_win() == key
    assert len(list(it)) == left


@pytest.mark.parametrize("platform, tty, reader", [
    ("win32", True, "get_char_win"),
    ("linux", False, "get_char_unix"),
    ("darwin", False, "get_char_unix"),
])
def test_get_password_input_picks_reader(monkeypatch, platform, tty, reader):
    monkeypatch.setattr(tilwick, "sys", types.SimpleNamespace(
        platform=platform, stdin=types.SimpleNamespace(isatty=lambda: tty)))
    monkeypatch.setattr(tilwick, "get_password", lambda prompt, f: (prompt, f))
    monkeypatch.setattr(tilwick, reader, object())
    assert tilwick.get_password_input() == ("Password: ", getattr(tilwick, reader))


# -------------------------------------------------------------- outcome line

PKG = "pkg"


@pytest.mark.parametrize("code, action, installed, upgrade, bigger, equal, table, compared", [
    (0, "download", {PKG: "1.0"}, True, True, True, C.ACTION_SUCCESS_MESSAGE, False),
    (0, None, {PKG: "1.0"}, True, True, True, {}, False),
    (0, "install", None, True, True, True, C.ACTION_SUCCESS_MESSAGE, False),
    (0, "install", {}, True, True, True, C.ACTION_SUCCESS_MESSAGE, False),
    (0, "install", {PKG: ""}, True, True, True, C.ACTION_SUCCESS_MESSAGE, False),
    (0, "install", {"Pkg 2.0": "1.0"}, True, True, True, C.ACTION_SUCCESS_MESSAGE, False),
    (0, "install", {PKG: "1.0"}, True, True, False, C.ACTION_SUCCESS_ALREADY_UPDATED, True),
    (0, "install", {PKG: "1.0"}, 1, False, True, C.ACTION_SUCCESS_ALREADY_UPDATED, True),
    (0, "install", {PKG: "1.0"}, False, False, True, C.ACTION_SUCCESS_ALREADY_INSTALLED, True),
    (0, "install", {PKG: "1.0"}, False, True, False, C.ACTION_SUCCESS_MESSAGE, True),
    (0, "install", {PKG: "1.0"}, True, False, False, C.ACTION_SUCCESS_MESSAGE, True),
    (1, "install", {PKG: "1.0"}, True, True, True, C.ACTION_ERROR_MESSAGE, False),
    (2, "download", None, False, False, False, C.ACTION_ERROR_MESSAGE, False),
    (-15, "install", None, False, False, False, C.ACTION_ERROR_MESSAGE, False),
])
def test_outcome_line_selection(monkeypatch, log, code, action, installed, upgrade, bigger,
                                equal, table, compared):
    calls = []
    monkeypatch.setattr(tilwick, "is_version_bigger", lambda *a: calls.append(("bigger", *a)) or bigger)
    monkeypatch.setattr(tilwick, "is_version_equal", lambda *a: calls.append(("equal", *a)) or equal)
    proc = types.SimpleNamespace(returncode=code)
    tilwick.handle_process_exit_code(proc, PKG, "Pkg 2.0", "2.0", action, installed, upgrade)
    assert log == writes(f"\rPkg 2.0 - {table.get(action)}\n")
    assert calls == ([("bigger", "1.0", "2.0"), ("equal", "1.0", "2.0")] if compared else [])


@pytest.mark.parametrize("code, reads", [(0, 1), (1, 2), (-9, 2)])
def test_outcome_reads_return_code_per_test(log, code, reads):
    seen = []

    class Proc:
        @property
        def returncode(self):
            seen.append(code)
            return code

    tilwick.handle_process_exit_code(Proc(), PKG, PKG, None, "install", {PKG: "1.0"}, True)
    assert len(seen) == reads
    # no requested version: nothing compares bigger or equal to it, upgrade or not
    message = "Installed successfully." if code == 0 else "Installation failed."
    assert log == writes(f"\r{PKG} - {message}\n")


# --------------------------------------------------------- progress animation


class FakeTime:
    """Counts sleeps without sleeping; the child ends during sleep `end_at`."""

    def __init__(self, log, end_at, end):
        self.log, self.end_at, self.end, self.n = log, end_at, end, 0

    def sleep(self, seconds):
        self.log.append(("sleep", seconds))
        self.n += 1
        if self.n == self.end_at:
            self.end()


class Polled:
    def __init__(self, proc, log):
        self.proc, self.log = proc, log

    def poll(self):
        self.log.append(("poll", self.proc.poll()))
        return self.log[-1][1]

    @property
    def returncode(self):
        return self.proc.returncode


def ender(proc, how):
    def end():
        if how == "signal":
            proc.send_signal(signal.SIGTERM)
        else:
            proc.stdin.write(f"{how}\n")
            proc.stdin.close()
        proc.wait()
    return end


@pytest.mark.parametrize("end_at, how, show, version, name, message", [
    (0, "0", False, "2.0", "pkg", "Installed successfully."),
    (4, "1", False, None, "pkg", "Installation failed."),
    (4, "signal", True, "", "pkg", "Installation failed."),
    (2, "0", True, "2.0", "pkg (version 2.0)", "Installed successfully."),
    (3, "0", True, None, "pkg", "Installed successfully."),
])
def test_progress_animation_until_child_ends(monkeypatch, log, end_at, how, show, version, name,
                                             message):
    child = subprocess.Popen([sys.executable, "-c", "import sys; sys.exit(int(input()))"],
                             stdin=subprocess.PIPE, text=True)
    try:
        end = ender(child, how)
        if end_at == 0:
            end()
        monkeypatch.setattr(tilwick, "time", FakeTime(log, end_at, end))
        tilwick.display_progress_animation(Polled(child, log), "pkg", version, "install", None,
                                           False, show)
    finally:
        child.kill()
        child.wait()
    frames = [f"\r{name} .  ", f"\r{name} .. ", f"\r{name} ..."]
    steps = max(end_at, 1)
    expected = []
    for i in range(steps):
        polled = None if i < steps - 1 else child.returncode
        expected += writes(frames[i % 3]) + [("sleep", 0.3), ("poll", polled)]
    assert log == expected + writes(f"\r{name} - {message}\n")
    assert child.returncode == (-signal.SIGTERM if how == "signal" else int(how))


# ------------------------------------------------------------ closing verdict


@pytest.mark.parametrize("status, included, table", [
    ({}, True, C.SUMMARY_SUCCESS_MESSAGE),
    ({}, 0, C.SUMMARY_PARTIAL_SUCCESS_MESSAGE),
    ({"a": True, "b": "ok"}, True, C.SUMMARY_SUCCESS_MESSAGE),
    ({"a": 1}, None, C.SUMMARY_PARTIAL_SUCCESS_MESSAGE),
    ({"a": 1, "b": 0}, True, C.SUMMARY_WARNING_MESSAGE),
    ({"a": ""}, False, C.SUMMARY_WARNING_MESSAGE),
    ({"a": None}, True, C.SUMMARY_WARNING_MESSAGE),
])
@pytest.mark.parametrize("action", ["install", "download"])
def test_package_summary(capsys, status, included, table, action):
    tilwick.print_package_summary(action, status, included)
    assert capsys.readouterr().out == "\n" + table[action] + "\n"


def test_package_summary_unknown_action_prints_nothing(capsys):
    with pytest.raises(KeyError):
        tilwick.print_package_summary("build", {}, True)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("url, masked", [
    ("https://User:s3cret@Mixed.Example.COM:8443/simple/?q=1#top",
     "https://User:****@mixed.example.com/simple/?q=1#top"),
    ("https://us%40er:s3cret@[::1]:8080/x", "https://us%40er:****@::1/x"),
    ("https://user:s3cret@host:nope/x", "https://user:****@host/x"),
    ("https://user@host/simple", "https://user:****@host/simple"),
    ("https://:s3cret@Host:99/simple?k=v", "https://:****@host/simple?k=v"),
    ("https://user:p@ss:s3cret@host/", "https://user:****@host/"),
])
def test_mask_license_key(url, masked):
    assert tilwick.mask_license_key(url) == masked
    assert "s3cret" not in masked


@pytest.mark.parametrize("url", ["https://host/simple", "https://:@host/", "https://@host/", "x"])
def test_mask_license_key_without_secret_returns_argument(url):
    assert tilwick.mask_license_key(url) is url


def test_mask_license_key_bad_url():
    with pytest.raises(ValueError):
        tilwick.mask_license_key("https://u:p@[::1/x")


# ----------------------------------------------------------- real terminal

PRELUDE = """
import json, os, sys
from zelkor_installer.utils import tilwick
def report(run):
    try:
        out = {"result": run()}
    except BaseException as e:
        out = {"error": type(e).__name__}
    with open(sys.argv[1], "w") as f:
        json.dump(out, f)
"""


class Terminal:
    """A child interpreter whose stdin and stdout are the slave of a pseudo-terminal.
    argv[2] of the child reads what the test sends on go_w, argv[3] writes to back_r."""

    def __init__(self, tmp_path, code, job=False):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.slave)
        self.go_r, self.go_w = os.pipe()
        self.back_r, self.back_w = os.pipe()
        self.result = tmp_path / "result.json"
        self.screen = b""
        if job:
            # a job of this session, as a shell starts one: its process group
            # is not orphaned, so a stop signal stops it
            where = dict(process_group=0)
        else:
            # the pty as controlling terminal, so Ctrl-C in a cooked moment is a signal
            where = dict(start_new_session=True,
                         preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.child = subprocess.Popen(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(code), str(self.result),
             str(self.go_r), str(self.back_w)],
            stdin=self.slave, stdout=self.slave, stderr=subprocess.PIPE,
            pass_fds=(self.go_r, self.back_w),
            env=dict(os.environ, PYTHONIOENCODING="utf-8:strict"), **where)

    def until(self, done):
        deadline = time.monotonic() + 30  # a hang guard, not a speed check
        while not done():
            if select.select([self.master], [], [], 0.01)[0]:
                self.screen += os.read(self.master, 1024)
            else:
                assert time.monotonic() < deadline and self.child.poll() is None, self.screen

    def queued(self):
        return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0]

    def raw(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ISIG

    def finish(self):
        try:
            self.child.wait(timeout=30)
        finally:
            self.child.kill()
            self.child.wait()
            while select.select([self.master], [], [], 0)[0]:
                self.screen += os.read(self.master, 1024)
            after = termios.tcgetattr(self.slave)
            for fd in (self.master, self.slave, self.go_r, self.go_w, self.back_r, self.back_w):
                os.close(fd)
        assert after == self.before
        return json.loads(self.result.read_text())


@pytest.mark.parametrize("typed, ahead, outcome", [
    (b"xyz", b"", {"result": ["x", "y"]}),
    (b"x", b"y", {"result": ["x", "y"]}),
    (b"\xff", b"", {"error": "UnicodeDecodeError"}),
])
def test_get_char_unix_keeps_typed_ahead_keys(tmp_path, typed, ahead, outcome):
    term = Terminal(tmp_path, """
        os.read(int(sys.argv[2]), 1)
        report(lambda: [tilwick.get_char_unix(), tilwick.get_char_unix()])
    """)
    os.write(term.master, typed)  # queued while the terminal is still cooked
    term.until(lambda: term.screen.endswith(typed))
    os.write(term.go_w, b"g")
    if ahead:
        term.until(term.raw)
        os.write(term.master, ahead)
    assert term.finish() == outcome


PAUSE_AFTER_FIRST_STAR = """
    import select, signal
    # a Ctrl-C that lands before the wait below begins must still end it: a
    # plain read started after the signal would wait for ever
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    shown = []
    def show(text, print_with_flush=tilwick.print_with_flush):
        print_with_flush(text)
        if text == "*" and not shown:
            shown.append(text)
            # keys typed now arrive between two reads
            if int(sys.argv[2]) in select.select([int(sys.argv[2]), wake_r], [], [])[0]:
                os.read(int(sys.argv[2]), 1)
    tilwick.print_with_flush = show
    report(lambda: tilwick.get_password_input("Pw: "))
"""


@pytest.mark.parametrize("first, between, outcome, screen", [
    (b"ab\x7fc\r", b"", {"result": "ac"}, b"**\b \b*\r\n"),
    (b"s3 cr3t!\n", b"", {"result": "s3 cr3t!"}, b"********\r\n"),
    (b"a", b"bc\x7fd\r", {"result": "abd"}, b"***\b \b*\r\n"),
    (b"ab\x03", b"", {"error": "KeyboardInterrupt"}, b"**\r\n"),
    (b"a", b"b\x03", {"error": "KeyboardInterrupt"}, b"*"),
    (b"\xff", b"", {"error": "UnicodeDecodeError"}, b""),
])
def test_get_password_input_on_terminal(tmp_path, first, between, outcome, screen):
    term = Terminal(tmp_path, PAUSE_AFTER_FIRST_STAR)
    term.until(lambda: term.screen == b"Pw: " and term.raw())
    os.write(term.master, first)  # one burst, as a paste delivers it
    if screen.startswith(b"*"):
        term.until(lambda: term.screen.startswith(b"Pw: *"))
    os.write(term.master, between)
    if b"\x03" not in between:  # Ctrl-C between two reads ends the pause by a signal
        if between:
            term.until(lambda: term.queued() == len(between))
        os.write(term.go_w, b"g")
    assert term.finish() == outcome
    assert term.screen == b"Pw: " + screen


STOPPED_AND_CONTINUED = """
    import signal
    continued = []
    def before(signum, frame):  # the caller's own handler
        continued.append(signum)
        os.write(int(sys.argv[3]), b"c")
    signal.signal(signal.SIGCONT, before)
    report(lambda: [tilwick.get_password_input("Pw: "), continued,
                    signal.getsignal(signal.SIGCONT) is before])
"""


def test_get_password_input_stays_without_echo_after_stop_and_continue(tmp_path):
    term = Terminal(tmp_path, STOPPED_AND_CONTINUED, job=True)
    term.until(lambda: term.screen == b"Pw: " and term.raw())
    os.write(term.master, b"ab")
    term.until(lambda: term.screen == b"Pw: **" and term.raw())
    os.kill(term.child.pid, signal.SIGTSTP)

    def stopped():
        pid, status = os.waitpid(term.child.pid, os.WUNTRACED | os.WNOHANG)
        return pid != 0 and os.WIFSTOPPED(status)

    term.until(stopped)
    # the shell takes the terminal back in its own mode, echo on, then `fg`
    termios.tcsetattr(term.slave, termios.TCSANOW, term.before)
    os.kill(term.child.pid, signal.SIGCONT)
    term.until(lambda: select.select([term.back_r], [], [], 0)[0])
    os.write(term.master, b"cd\r")
    assert term.finish() == {"result": ["abcd", [signal.SIGCONT], True]}
    assert term.screen == b"Pw: ****\r\n"


CONTINUE_HANDLER_DURING_INPUT = """
    import signal, threading
    def before(signum, frame):
        pass
    signal.signal(signal.SIGCONT, before)
    def attempt(ending):
        during = []
        def get_password(prompt, reader):
            handler = signal.getsignal(signal.SIGCONT)
            during.append("before" if handler is before else handler.__qualname__)
            if ending:
                raise ending
            return "s3cret"
        tilwick.get_password = get_password
        try:
            outcome = tilwick.get_password_input()
        except BaseException as e:
            outcome = type(e).__name__
        return [during, outcome, signal.getsignal(signal.SIGCONT) is before]
    def in_thread():
        out = []
        thread = threading.Thread(target=lambda: out.append(attempt(None)))
        thread.start()
        thread.join()
        return out[0]
    report(lambda: [attempt(None), attempt(KeyboardInterrupt), attempt(EOFError),
                    attempt(OSError), in_thread()])
"""


def test_continue_handler_only_while_input_runs_in_main_thread(tmp_path):
    term = Terminal(tmp_path, CONTINUE_HANDLER_DURING_INPUT)
    own = ["get_password_input.<locals>.on_continue"]
    assert term.finish() == {"result": [
        [own, "s3cret", True], [own, "KeyboardInterrupt", True], [own, "EOFError", True],
        [own, "OSError", True], [["before"], "s3cret", True],
    ]}  # fmt: skip
