"""The pip child: its environment, its command line, how its end is read and shown."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
from typing import NamedTuple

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


def pip_install_command(target, requirement, upgrade):
    # the index URL travels in the environment: a command line is public
    cmd = target.pip("install", "--no-input", "--disable-pip-version-check")
    if upgrade:
        cmd.append("--upgrade")
    cmd.append(requirement)
    return cmd


class CheckedRun:
    """The pip child as the outcome line reads it: pip's success counts only
    when `check`, asked once pip has ended, finds nothing amiss (pip also ends
    with 0 after a dry run or an install elsewhere); what it finds is the
    shortfall."""

    def __init__(self, process, check):
        self.process = process
        self.check = check
        self.returncode = None
        self.shortfall = None  # why pip's success does not count

    def poll(self):
        if self.returncode is None and self.process.poll() is not None:
            code = self.process.returncode
            if code == 0:
                self.shortfall = self.check()
                if self.shortfall:
                    code = 1
            self.returncode = code
        return self.returncode

    def wait(self):
        self.process.wait()
        return self.poll()


class Outcome(NamedTuple):
    """What the progress and outcome lines of one package show."""

    name: str
    version: str | None
    action: str
    versions_before: dict
    upgrade: bool
    show_version: bool


def display_name(name, version, show_version):
    """The name as the progress and outcome lines show it."""
    return f"{name} (version {version})" if show_version and version else name


def run_pip(command, env, work, check, outcome, scrub):
    """One pip child, shown by its progress line on a terminal and its outcome
    line; when it fails, what went wrong goes to standard error. True when it
    succeeded."""
    from zelkor_installer.utils import tilwick

    o = outcome
    with tempfile.TemporaryFile(dir=work) as log:
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log)
        run = CheckedRun(process, check)
        try:
            if stdout_is_terminal():
                tilwick.display_progress_animation(run, o.name, o.version, o.action,
                                                   o.versions_before, o.upgrade, o.show_version)
            else:
                run.wait()
                print_outcome_line(run, o.name, display_name(o.name, o.version, o.show_version),
                                   o.version, o.action, o.versions_before, o.upgrade)
        except BaseException:
            end_child(process)
            raise
        if run.returncode == 0:
            return True
        sys.stdout.flush()  # the outcome line stands before its detail
        if run.shortfall:
            print("    " + scrub(run.shortfall), file=sys.stderr)  # a version is outside text
        log.seek(0)
        for line in tail(log.read(), PIP_TAIL_LINES):
            print("    " + scrub(line), file=sys.stderr)
        return False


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
