"""The list command: the recorded packages, as installed in the target
environment, and with --outdated the newest version on the index."""

import contextlib
import os
import sys
import tempfile

from zelkor_installer._credentials import open_index
from zelkor_installer._index import check_index_url
from zelkor_installer._pip import pip_environment
from zelkor_installer._record import recorded
from zelkor_installer._signals import guarded
from zelkor_installer._target import Target, find_interpreter

NOT_INSTALLED = "not installed"
UNKNOWN = "unknown"  # the index gave no version


def run_list(args):
    try:
        target = Target(find_interpreter(args.python) if args.python else None)
        base_url = None
        if args.outdated:
            if args.index_url is None:
                raise ValueError("--outdated needs the package index: give it with "
                                 "-i/--index-url")
            base_url = check_index_url(args.index_url)
    except ValueError as e:
        args.parser.error(str(e))
    return guarded(list_packages, args, target, base_url)


def list_packages(args, target, base_url):
    from zelkor_installer.utils import tilwick

    packages = recorded()
    if not packages:
        tilwick.print_message("No packages are recorded: this installer has installed none yet.")
        return 0
    installed = target.inventory().versions
    # a name as the installer records it (canonical), where the record has it so
    rows = [[name if name in spellings else spellings[0], installed.get(name, NOT_INSTALLED)]
            for name, spellings in packages.items()]
    header = ["Package", "Version"]
    if base_url is not None:
        header.append("Latest")
        latest = newest_versions(args, base_url, list(packages))
        for row, name in zip(rows, packages):
            row.append(latest.get(name) or UNKNOWN)
    for line in table([header, *rows]):
        tilwick.print_message(line)
    if base_url is not None:
        print_upgradable(rows)
    return 0


def table(rows):
    """Columns as pip list draws them: left-aligned, a rule under the header."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    rule = ["-" * width for width in widths]
    return [" ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
            for row in [rows[0], rule, *rows[1:]]]


def print_upgradable(rows):
    from zelkor_installer.utils import brenmoor, tilwick

    names = [name for name, installed, latest in rows if installed != NOT_INSTALLED
             and latest != UNKNOWN and brenmoor.is_version_bigger(latest, installed)]
    if names:
        tilwick.print_message(f"\nA newer version is on the index for: {', '.join(names)}.")
    else:
        tilwick.print_message("\nEvery installed package is up to date.")


def newest_versions(args, base_url, names):
    """The newest version of each name on the index, asked of pip (`pip index
    versions`) with the credentials in its environment, never on its command line."""
    from zelkor_installer.utils import brenmoor

    index_url, _ = open_index(base_url, args.username, args.cert, "index", sys.prefix,
                              names[0], missing_ok=True)
    with tempfile.TemporaryDirectory(prefix="zelkor-installer-") as work:
        env = pip_environment(index_url, work, args.cert)
        with environment(env):
            return {name: brenmoor.get_latest_package_version(name) for name in names}


@contextlib.contextmanager
def environment(env):
    """The process environment replaced for a while: the query runs pip with
    ours, and must find the index (and its credentials) there."""
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(env)
    try:
        yield
    finally:
        os.environ.clear()
        os.environ.update(saved)
