"""Fixed-input rows for tilwick.  Output goes to a sink; the clock, the
terminal and the Windows console are stand-ins that answer at once, so a row
costs only the function's own steps."""

import contextlib
import itertools
import sys
import types

from run import Case, Leak, patch

KEYS = "s3cr\x7fet!\r"  # typed, one backspace, Enter: one get_password call reads them all


class _NoSleep:
    @staticmethod
    def sleep(seconds):
        pass


class _Proc:
    """Runs for three polls, then has ended with status 0."""

    returncode = 0

    def __init__(self):
        self.polls = 0

    def poll(self):
        self.polls += 1
        return None if self.polls < 4 else 0


class _Terminal:
    """Standard input on a terminal, the keys cycling."""

    def __init__(self, keys, tty=True):
        self.keys = itertools.cycle(keys)
        self.tty = tty

    def read(self, n):
        return next(self.keys)

    def fileno(self):
        return 0

    def isatty(self):
        return self.tty


def _module(name, **attrs):
    m = types.ModuleType(name)
    vars(m).update(attrs)
    return m


_MODES = [0, 0, 0, 0, 0, 0, []]
TERMIOS = _module("termios", TCSANOW=0, TCSADRAIN=1, tcgetattr=lambda fd: _MODES,
                  tcsetattr=lambda fd, when, mode: None)
TTY = _module("tty", setraw=lambda fd, when=2: None, setcbreak=lambda fd, when=2: None)


@contextlib.contextmanager
def _stand_ins(stdin=None, **modules):
    """Process-wide stand-ins: modules an import inside a function finds, standard input."""
    saved = {name: sys.modules.get(name) for name in modules}
    saved_stdin = sys.stdin
    sys.modules.update(modules)
    if stdin is not None:
        sys.stdin = stdin
    try:
        yield
    finally:
        sys.stdin = saved_stdin
        for name, m in saved.items():
            if m is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = m


def terminal(keys, tty=True):
    return lambda: _stand_ins(stdin=_Terminal(keys, tty), termios=TERMIOS, tty=TTY)


def console(keys):
    return lambda: _stand_ins(msvcrt=_module("msvcrt", getch=itertools.cycle(keys).__next__))


DONE = {"done": types.SimpleNamespace(returncode=0)}
FAILED = {"failed": types.SimpleNamespace(returncode=1)}
Q = {"quiet": True}

CASES = [
    Case("print_with_flush", "f('abc')", **Q),
    Case("handle_keypress(character)", "f('x', 'secr')", **Q),
    Case("handle_keypress(backspace)", "f('\\x7f', 'secr')", **Q),
    Case("get_password(scripted keys)", f"f('Password: ', iter({KEYS!r}).__next__)", **Q),
    Case("get_password(bytes keys)", "f('Password: ', iter(BYTE_KEYS).__next__)",
         env={"BYTE_KEYS": [bytes([k]) for k in KEYS.encode()]}, **Q),
    Case("get_char_win(arrow key, then a key)", "f()", context=console([b"\xe0", b"H", b"k"])),
    Case("get_char_unix", "f()", context=terminal("k")),
    Case("get_password_input(terminal)", "f()", context=terminal(KEYS), **Q),
    Case("get_password_input(no terminal)", "f()", context=terminal(KEYS, tty=False), **Q),
    Case("print_message", "f('abc')", **Q),
    Case("handle_process_exit_code(already installed)",
         "f(done, 'pkg', 'pkg (version 2.0)', '2.0', 'install', {'pkg': '2.0'}, False)",
         env=DONE, **Q),
    Case("handle_process_exit_code(download)", "f(done, 'pkg', 'pkg', None, 'download')",
         env=DONE, **Q),
    Case("handle_process_exit_code(download, error)", "f(failed, 'pkg', 'pkg', None, 'download')",
         env=FAILED, **Q),
    Case("display_progress_animation(4 frames)",
         "f(Proc(), 'pkg', '2.0', 'download', None, False, True)",
         env={"Proc": _Proc}, **patch(time=_NoSleep()), **Q),
    Case("print_warning_base_connector_package_installed", "f()", **Q),
    Case("print_additional_dependencies_installed", "f(['a', 'b'])", **Q),
    Case("print_additional_dependencies_installed(empty)", "f([])"),
    Case("print_package_summary", "f('install', {'a': True, 'b': 1}, True)", **Q),
    Case("mask_license_key(user info)", "f('https://User:s3cret@Host.Example:8443/simple/')"),
    Case("mask_license_key(none)", "f('https://host.example/simple/')"),
    # calls that fail
    Case("print_with_flush(unknown keyword): binding", "f('abc', end='')", catch="TypeError",
         binding=True),
    Case("print_additional_dependencies_installed(None): no len", "f(None)", catch="TypeError"),
    Case("get_password(Ctrl-C)", "f('Password: ', iter('ab\\x03').__next__)",
         catch="KeyboardInterrupt", **Q),
]


class _Done:
    """A finished process."""

    def __init__(self, returncode):
        self.returncode = returncode

    def poll(self):
        return self.returncode


def _keys(*seq):
    it = iter(seq)
    return lambda: next(it)


# tests/test_fuzz.py: the arity arbitrary arguments are drawn for (0: only
# that arguments are refused), or where the function is driven instead
FUZZ = {"print_with_flush": 1, "handle_keypress": 2,
        "get_password": "keys drawn by test_masked_input_with_arbitrary_keys",
        "get_char_win": 0, "get_char_unix": 0, "get_password_input": 1, "print_message": 1,
        "handle_process_exit_code": 7, "display_progress_animation": 7,
        "print_warning_base_connector_package_installed": 0,
        "print_additional_dependencies_installed": 1, "print_package_summary": 3,
        "mask_license_key": 1}

# tests/test_leaks.py, in the tests' sandbox (output to nowhere, no sleeps)
LEAKS = [
    Leak("print_with_flush", "print_with_flush", lambda: ("abc",)),
    Leak("print_with_flush/bad", "print_with_flush", lambda: (5,), TypeError),
    Leak("handle_keypress", "handle_keypress", lambda: ("a", "pw")),
    Leak("handle_keypress/back", "handle_keypress", lambda: ("\x7f", "pw")),
    Leak("handle_keypress/bad", "handle_keypress", lambda: ("a", None), TypeError),
    Leak("get_password", "get_password", lambda: ("P: ", _keys("a", b"b", "\x7f", "c", "\r"))),
    Leak("get_password/ctrl-c", "get_password", lambda: ("P: ", _keys("a", "\x03")),
         KeyboardInterrupt),
    Leak("get_password/eof", "get_password", lambda: ("P: ", _keys("a", "")), EOFError),
    Leak("get_password/raises", "get_password", lambda: ("P: ", _keys()), StopIteration),
    Leak("get_char_win", "get_char_win", context=console([b"\xe0", b"H", b"k", b"\xff"])),
    Leak("get_char_unix", "get_char_unix", context=terminal("k")),
    Leak("get_password_input", "get_password_input", lambda: ("P: ",), context=terminal(KEYS)),
    Leak("get_password_input/ctrl-c", "get_password_input", raises=KeyboardInterrupt,
         context=terminal("a\x03")),
    Leak("print_message", "print_message", lambda: ("line",)),
    Leak("handle_process_exit_code", "handle_process_exit_code",
         lambda: (_Done(0), "p", "p (version 1.0)", "1.0", "install", {"p": "1.0"}, True)),
    Leak("handle_process_exit_code/error", "handle_process_exit_code",
         lambda: (_Done(1), "p", "p", None, "download")),
    Leak("handle_process_exit_code/bad", "handle_process_exit_code",
         lambda: (object(), "p", "p"), AttributeError),
    Leak("display_progress_animation", "display_progress_animation",
         lambda: (_Done(0), "pkg", "2.0", "download", None, False, True)),
    Leak("display_progress_animation/bad", "display_progress_animation",
         lambda: (object(), "pkg"), AttributeError),
    Leak("print_warning", "print_warning_base_connector_package_installed"),
    Leak("print_additional", "print_additional_dependencies_installed", lambda: (["a", "b"],)),
    Leak("print_additional/bad", "print_additional_dependencies_installed", lambda: ([1],),
         TypeError),
    Leak("print_additional/nolen", "print_additional_dependencies_installed", lambda: (5,),
         TypeError),
    Leak("print_package_summary", "print_package_summary", lambda: ("install", {"a": 1}, True)),
    Leak("print_package_summary/bad", "print_package_summary", lambda: ("nope", {}, True),
         KeyError),
    Leak("mask_license_key", "mask_license_key", lambda: ("https://u:p@Host:8080/s?q#f",)),
    Leak("mask_license_key/plain", "mask_license_key", lambda: ("https://host/",)),
    Leak("mask_license_key/bad", "mask_license_key", lambda: ("http://[::1/",), ValueError),
    # binding errors
    Leak("binding/unexpected", "print_message", lambda: ("x", "y"), TypeError),
]
