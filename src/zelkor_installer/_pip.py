"""The pip child: its environment, its command line, how its end is read and shown."""

import contextlib
import importlib
import io
import os
import subprocess
import sys

from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion

PIP_TAIL_LINES = 12  # lines of pip's output shown when a package fails
CHILD_GRACE = 10  # seconds pip has to end once asked to


def pip_environment(index_url, empty_dir, temp_dir):
    """The child's environment: the index as the only source of packages.

    pip skips empty settings, so the extra index and the wheel directories that
    its configuration files may name are overridden with harmless values: the
    same index again, and a directory that holds nothing. pip's own temporary
    files go into our temporary directory, so that they go with it even when
    pip is ended before it can remove them.
    """
    env = dict(os.environ)
    env["PIP_INDEX_URL"] = index_url
    env["PIP_EXTRA_INDEX_URL"] = index_url
    env["PIP_FIND_LINKS"] = empty_dir
    env.pop("PIP_NO_INDEX", None)
    for name in ("TMPDIR", "TEMP", "TMP"):
        env[name] = temp_dir
    return env


def pip_command(requirement, upgrade):
    # the index URL travels in the environment: a command line is public
    cmd = [sys.executable, "-m", "pip", "install", "--no-input", "--disable-pip-version-check"]
    if upgrade:
        cmd.append("--upgrade")
    cmd.append(requirement)
    return cmd


def installed_versions():
    """The version map keyed by canonical name, as the requested names are."""
    from zelkor_installer.utils import brenmoor

    versions = brenmoor.list_current_installed_packages_with_their_version()
    return {canonicalize_name(name): version for name, version in versions.items()}


class CheckedRun:
    """The pip child as the outcome line reads it: pip's success counts only
    when the distribution is installed afterwards, in a version the requirement
    allows (pip also ends with 0 after a dry run or an install elsewhere)."""

    def __init__(self, process, name, requirement):
        self.process = process
        self.name = name
        self.requirement = requirement
        self.returncode = None
        self.shortfall = None  # why pip's success does not count

    def poll(self):
        if self.returncode is None and self.process.poll() is not None:
            code = self.process.returncode
            if code == 0:
                self.shortfall = self.missing()
                if self.shortfall:
                    code = 1
            self.returncode = code
        return self.returncode

    def wait(self):
        self.process.wait()
        return self.poll()

    def missing(self):
        importlib.invalidate_caches()
        version = installed_versions().get(self.name)
        if version is None:
            return f"pip ended without an error, but {self.name} is not installed."
        specifier = self.requirement.specifier
        try:
            allowed = specifier.contains(version, prereleases=True)
        except InvalidVersion:
            allowed = False
        if not allowed:
            return (f"pip ended without an error, but the installed {self.name} is "
                    f"version {version}, not {specifier}.")
        return None


def stdout_is_terminal():
    try:
        return sys.stdout.isatty()
    except (AttributeError, ValueError):
        return False


def print_outcome_line(*args):
    """The outcome line without the progress line's frames: its leading "\\r"
    would only overwrite a frame, and in a pipe or a log file there is none."""
    from zelkor_installer.utils import tilwick

    line = io.StringIO()
    with contextlib.redirect_stdout(line):
        tilwick.handle_process_exit_code(*args)
    sys.stdout.write(line.getvalue().removeprefix("\r"))
    sys.stdout.flush()


def end_child(process):
    """End pip, which holds the credentials in its environment."""
    with contextlib.suppress(OSError):
        process.terminate()
    try:
        process.wait(CHILD_GRACE)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# pip's notes on where it looks only echo our own settings (the index twice)
PIP_PLUMBING = ("Looking in indexes:", "Looking in links:")


def tail(output, count):
    lines = [line.rstrip() for line in output.decode("utf-8", errors="replace").splitlines()]
    return [line for line in lines if line.strip() and not line.startswith(PIP_PLUMBING)][-count:]
