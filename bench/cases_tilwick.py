"""Fixed-input timings for tilwick; output goes to a sink that discards it."""

import sys

from run import Case
from zelkor_installer.utils import tilwick


import os

_saved = []


def _quiet():
    # a real text stream, as standard output is, writing to nowhere
    _saved.append(sys.stdout)
    sys.stdout = open(os.devnull, "w")


def _loud():
    sys.stdout.close()
    sys.stdout = _saved.pop()


def py_print_with_flush(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def py_print_message(message):
    print(message)


def py_print_additional_dependencies_installed(additional_dependencies):
    if len(additional_dependencies) == 0:
        return
    prefix = "The following related packages were installed as dependencies"
    message = f"{prefix} ({', '.join(additional_dependencies)})."
    py_print_message("\n" + message)


CASES = [
    Case("print_with_flush", "f('abc')", tilwick.print_with_flush, py_print_with_flush,
         setup=_quiet, teardown=_loud),
    Case("print_message", "f('abc')", tilwick.print_message, py_print_message,
         setup=_quiet, teardown=_loud),
    Case("print_additional_dependencies_installed", "f(['a', 'b'])",
         tilwick.print_additional_dependencies_installed,
         py_print_additional_dependencies_installed, setup=_quiet, teardown=_loud),
    Case("print_additional_dependencies_installed(empty)", "f([])",
         tilwick.print_additional_dependencies_installed,
         py_print_additional_dependencies_installed),
]


# ------------------------------------------------ input, outcome, progress, summary

import time as _time_module  # noqa: E402
import types  # noqa: E402
from urllib.parse import urlparse, urlunparse  # noqa: E402

from zelkor_installer.constants import (  # noqa: E402
    ACTION_ERROR_MESSAGE,
    ACTION_SUCCESS_ALREADY_INSTALLED,
    ACTION_SUCCESS_ALREADY_UPDATED,
    ACTION_SUCCESS_MESSAGE,
    BACKSPACE_KEYS,
    ENTER_KEY,
    NEWLINE_KEY,
    SUMMARY_PARTIAL_SUCCESS_MESSAGE,
    SUMMARY_SUCCESS_MESSAGE,
    SUMMARY_WARNING_MESSAGE,
    ExitCode,
)
from zelkor_installer.utils.brenmoor import is_version_bigger, is_version_equal  # noqa: E402


def py_handle_keypress(character, password):
    if character in BACKSPACE_KEYS:
        if password:
            password = password[:-1]
            py_print_with_flush("\b \b")
    else:
        password += character
        py_print_with_flush("*")
    return password


def py_get_password(prompt, get_char_func):
    py_print_with_flush(prompt)
    password = ""
    while True:
        char = get_char_func()
        if isinstance(char, bytes):
            char = char.decode("utf-8")
        if char == ENTER_KEY or char == NEWLINE_KEY:
            py_print_with_flush("\n")
            break
        if char == "\x03":
            py_print_with_flush("\n")
            raise KeyboardInterrupt
        if char == "":
            py_print_with_flush("\n")
            raise EOFError
        password = py_handle_keypress(char, password)
    return password


def py_handle_process_exit_code(process, package, printable_package, version=None, action=None,
                                installed_packages=None, upgrade=False):
    if process.returncode == ExitCode.SUCCESS:
        message = ACTION_SUCCESS_MESSAGE.get(action)
        if action == "install":
            installed_version = installed_packages.get(package) if installed_packages else None
            if installed_version:
                bigger = is_version_bigger(installed_version, version)
                equal = is_version_equal(installed_version, version)
                if upgrade and (bigger or equal):
                    message = ACTION_SUCCESS_ALREADY_UPDATED.get(action)
                elif equal:
                    message = ACTION_SUCCESS_ALREADY_INSTALLED.get(action)
    else:
        process.returncode >= ExitCode.ERROR
        message = ACTION_ERROR_MESSAGE.get(action)
    sys.stdout.write(f"\r{printable_package} - {message}\n")
    sys.stdout.flush()


class _NoSleep:
    """A clock that returns at once, so a frame costs only its own work."""

    @staticmethod
    def sleep(seconds):
        pass


time = _NoSleep()  # what the twin's `time.sleep` finds


class _Proc:
    """Runs for three polls, then has ended with status 0."""

    returncode = 0

    def __init__(self):
        self.polls = 0

    def poll(self):
        self.polls += 1
        return None if self.polls < 4 else 0


def py_display_progress_animation(process, package, version=None, action=None,
                                  installed_packages=None, upgrade=False, show_version=False):
    display_name = f"{package} (version {version})" if show_version and version else package
    frames = [f"{display_name} .  ", f"{display_name} .. ", f"{display_name} ..."]
    i = 0
    while True:
        sys.stdout.write(f"\r{frames[i]}")
        sys.stdout.flush()
        time.sleep(0.3)
        if process.poll() is not None:
            py_handle_process_exit_code(process, package, display_name, version, action,
                                        installed_packages, upgrade)
            return
        i = (i + 1) % 3


def py_print_package_summary(action, package_status, zelkor_included):
    all_success = all(package_status.values())
    if all_success and zelkor_included:
        message = SUMMARY_SUCCESS_MESSAGE[action]
    elif all_success and not zelkor_included:
        message = SUMMARY_PARTIAL_SUCCESS_MESSAGE[action]
    else:
        message = SUMMARY_WARNING_MESSAGE[action]
    py_print_message("\n" + message)


def py_mask_license_key(url):
    parsed = urlparse(url)
    if parsed.username:
        netloc = f"{parsed.username}:****@{parsed.hostname}"
    elif parsed.password:
        netloc = f":****@{parsed.hostname}"
    else:
        return url
    return urlunparse(parsed._replace(netloc=netloc))


def _quiet_no_sleep():
    _quiet()
    tilwick.time = _NoSleep()


def _loud_real_sleep():
    tilwick.time = _time_module
    _loud()


_DONE = types.SimpleNamespace(returncode=0)

CASES += [
    Case("get_password(scripted keys)", "f('Password: ', iter('s3cr\\x7fet!\\r').__next__)",
         tilwick.get_password, py_get_password, setup=_quiet, teardown=_loud),
    Case("handle_process_exit_code(already installed)",
         "f(done, 'pkg', 'pkg (version 2.0)', '2.0', 'install', {'pkg': '2.0'}, False)",
         tilwick.handle_process_exit_code, py_handle_process_exit_code, env={"done": _DONE},
         setup=_quiet, teardown=_loud),
    Case("handle_process_exit_code(download)", "f(done, 'pkg', 'pkg', None, 'download')",
         tilwick.handle_process_exit_code, py_handle_process_exit_code, env={"done": _DONE},
         setup=_quiet, teardown=_loud),
    Case("display_progress_animation(4 frames)",
         "f(Proc(), 'pkg', '2.0', 'download', None, False, True)",
         tilwick.display_progress_animation, py_display_progress_animation,
         env={"Proc": _Proc}, setup=_quiet_no_sleep, teardown=_loud_real_sleep),
    Case("print_package_summary", "f('install', {'a': True, 'b': 1}, True)",
         tilwick.print_package_summary, py_print_package_summary, setup=_quiet, teardown=_loud),
    Case("mask_license_key(user info)", "f('https://User:s3cret@Host.Example:8443/simple/')",
         tilwick.mask_license_key, py_mask_license_key),
    Case("mask_license_key(none)", "f('https://host.example/simple/')",
         tilwick.mask_license_key, py_mask_license_key),
]
