"""The uninstall command: pip's uninstall in the target environment, and the
names taken out of the record."""

import functools
import os
import re
import sys
import tempfile

from packaging.utils import canonicalize_name

from zelkor_installer._outside import Scrubber
from zelkor_installer._pip import Outcome, run_pip
from zelkor_installer._record import forget, recorded
from zelkor_installer._signals import guarded
from zelkor_installer._target import Target, find_interpreter

ACTION = "uninstall"
NAME = re.compile(r"[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?")


def run_uninstall(args):
    try:
        target = Target(find_interpreter(args.python) if args.python else None)
        names = []
        for name in args.names:
            if not NAME.fullmatch(name):
                raise ValueError(f"invalid package name {name!r}")
            if canonicalize_name(name) not in names:
                names.append(canonicalize_name(name))
    except ValueError as e:
        args.parser.error(str(e))
    return guarded(uninstall, names, target)


def uninstall(names, target):
    from zelkor_installer.utils import brenmoor, tilwick

    packages = recorded()
    before = target.inventory()
    unknown = [name for name in names if name not in before.versions and name not in packages]
    for name in unknown:
        print(f"{name} is neither installed nor in the record of installed packages.",
              file=sys.stderr)
    wanted = [name for name in names if name not in unknown]
    if not wanted:
        return 1
    if any(name in before.versions for name in wanted):
        target.require_pip(before)

    package_status = {}
    with tempfile.TemporaryDirectory(prefix="zelkor-installer-") as work:
        env = dict(os.environ)
        temp_dir = os.path.join(work, "tmp")
        os.mkdir(temp_dir)
        for name in ("TMPDIR", "TEMP", "TMP"):  # pip's stash goes with ours
            env[name] = temp_dir
        for name in wanted:
            if name in before.versions:
                command = target.pip("uninstall", "--yes", "--no-input",
                                     "--disable-pip-version-check", name)
                outcome = Outcome(name, None, ACTION, before.versions, False, False)
                ok = run_pip(command, env, work, functools.partial(still_installed, target, name),
                             outcome, Scrubber())
            else:
                tilwick.print_message(f"{name} - Not installed; removed from the record.")
                ok = True
            if ok:
                ok = forgotten(name, packages.get(name, []))
            package_status[name] = ok

    succeeded = [name for name, ok in package_status.items() if ok]
    included = brenmoor.check_is_zelkor_enterprise_included(succeeded)
    tilwick.print_package_summary(ACTION, package_status, included)
    return 0 if all(package_status.values()) and not unknown else 1


def still_installed(target, name):
    """Why pip's success does not count: the distribution is still there (a
    second copy on the search path, say)."""
    version = target.inventory().versions.get(name)
    if version is not None:
        return f"pip ended without an error, but {name} is still installed (version {version})."
    return None


def forgotten(name, spellings):
    try:
        forget(spellings)
        return True
    except (OSError, ValueError) as e:
        sys.stdout.flush()
        print(f"    {name} stays in the record of installed packages: it could not be "
              f"rewritten: {getattr(e, 'strerror', None) or e}", file=sys.stderr)
        return False
