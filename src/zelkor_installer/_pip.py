"""The pip child: its environment, its command line, how its end is read and shown."""

import contextlib
import io
import os
import shlex
import subprocess
import sys
import tempfile
import urllib.parse
from typing import NamedTuple

from zelkor_installer._credentials import PASSWORD_ENV
from zelkor_installer._index import (
    Abort,
    credentials_of,
    url_with_credentials,
    url_without_credentials,
)

PIP_TAIL_LINES = 12  # lines of pip's output shown when a package fails
CHILD_GRACE = 10  # seconds pip has to end once asked to


def pip_environment(index_url, work, cert=None):
    """The child's environment: the index as the only source of packages, its
    two folders made in the run's private folder `work`, and --cert as pip
    must see it.

    pip skips empty settings, so the extra index and the wheel directories that
    its configuration files may name are overridden with harmless values: the
    same index again, and a directory that holds nothing. pip's own temporary
    files go into our temporary directory, so that they go with it even when
    pip is ended before it can remove them.
    """
    from zelkor_installer._trust import with_cert

    empty_dir = os.path.join(work, "links")
    temp_dir = os.path.join(work, "tmp")
    os.mkdir(empty_dir)
    os.mkdir(temp_dir)
    env = dict(os.environ)
    env["PIP_INDEX_URL"] = index_url
    env["PIP_EXTRA_INDEX_URL"] = index_url
    env["PIP_FIND_LINKS"] = empty_dir
    env.pop("PIP_NO_INDEX", None)
    for name in ("TMPDIR", "TEMP", "TMP"):
        env[name] = temp_dir
    return with_cert(env, cert)


PIP_PASSWORD_ENV = "ZELKOR_INSTALLER_INDEX_PASSWORD"
WHEELS_ONLY = ("Only wheels are installed in this run: the password helper cannot run "
               "here (a temporary directory mounted noexec), and building a source "
               "distribution would put the password on a command line.")

# Answers pip's "keyring get SERVICE USER" with the password from the
# environment, for this index's address and user only.
KEYRING_HELPER = """\
import os, sys
from urllib.parse import unquote
args = sys.argv[1:]
if (len(args) == 3 and args[0] == "get" and args[2] == {user!a}
        and (args[1].lower() == {netloc!a} or args[1].lower().startswith({origin!a}))):
    sys.stdout.buffer.write(unquote(os.environ[{variable!a}]).encode())
else:
    sys.exit(1)
"""


def hand_over_password(env, index_url, work):
    """Take the password out of pip's index URL: for a source package pip
    starts a second pip for the build requirements with the index URL on its
    command line, which every local user can read. pip gets the URL with the
    user name only, and asks for the password, as it would ask a keyring, of a
    helper that reads it from the environment, which pip's children inherit.

    Where the helper cannot run (no POSIX shell, a temporary directory mounted
    noexec), the password stays in the URL and pip builds no source package:
    True, only wheels are installed."""
    user, password = credentials_of(index_url)
    if not password:
        return False
    helper_dir = os.path.join(work, "keyring")
    helper = os.path.join(helper_dir, "keyring")
    if os.name == "posix":
        parts = urllib.parse.urlsplit(url_without_credentials(index_url))
        code = KEYRING_HELPER.format(user=user, netloc=parts.netloc.lower(),
                                     origin=f"{parts.scheme}://{parts.netloc}/".lower(),
                                     variable=PIP_PASSWORD_ENV)
        os.mkdir(helper_dir, 0o700)
        with open(helper, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} -I -S -c "
                    f"{shlex.quote(code)} \"$@\"\n")
        os.chmod(helper, 0o700)
    if not os.access(helper, os.X_OK):
        env["PIP_ONLY_BINARY"] = ":all:"
        return True
    bare = url_with_credentials(url_without_credentials(index_url), user, None)
    env["PIP_INDEX_URL"] = env["PIP_EXTRA_INDEX_URL"] = bare
    env["PIP_KEYRING_PROVIDER"] = "subprocess"
    env["PATH"] = helper_dir + os.pathsep + env.get("PATH", os.defpath)
    env[PIP_PASSWORD_ENV] = urllib.parse.quote(password, safe="")
    env.pop(PASSWORD_ENV, None)  # one copy is enough
    return False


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
        try:
            process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=log)
        except OSError as e:  # an environment beyond the kernel's limit, say
            raise Abort(1, f"pip could not be started: {e.strerror or e}.") from None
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
        # masked whole: a password echoed across a line break is split below
        output = scrub.hide(log.read().decode("utf-8", errors="replace"))
        for line in tail(output, PIP_TAIL_LINES):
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
    lines = [line.rstrip() for line in output.splitlines()]
    return [line for line in lines if line.strip() and not line.startswith(PIP_PLUMBING)][-count:]
