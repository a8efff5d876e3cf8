"""The install command: packages from the private index, one pip run each."""

import contextlib
import os
import subprocess
import sys
import tempfile
from typing import NamedTuple

from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import canonicalize_name

from zelkor_installer._credentials import read_password
from zelkor_installer._index import (
    Abort,
    check_credentials,
    check_index,
    check_index_url,
    check_user_name,
    credentials_of,
    url_with_credentials,
)
from zelkor_installer._outside import Scrubber
from zelkor_installer._pip import (
    PIP_TAIL_LINES,
    CheckedRun,
    end_child,
    installed_versions,
    pip_command,
    pip_environment,
    print_outcome_line,
    stdout_is_terminal,
    tail,
)
from zelkor_installer._record import record
from zelkor_installer._signals import (
    STOP_MESSAGES,
    catch_stop_signals,
    restore_signals,
    stop_signal_of,
)

ACTION = "install"


def run_install(args):
    parser = args.install_parser
    try:
        requested = parse_requirements(args.requirements)
        base_url = check_index_url(args.index_url)
    except ValueError as e:
        parser.error(str(e))

    from zelkor_installer.utils import tilwick

    previous = catch_stop_signals()
    try:
        skipped = {name: w for name, w in requested.items() if not w.applies}
        wanted = {name: w for name, w in requested.items() if w.applies}
        if not wanted:
            print_skipped(skipped, args.show_version)
            tilwick.print_message("\nNothing was installed: no requirement applies here.")
            return 0
        if args.user is not None:
            check_user_name(args.user)  # before a password is asked for in vain
            password = read_password()
            check_credentials(args.user, password)
            index_url = url_with_credentials(base_url, args.user, password)
        else:
            index_url = base_url
            check_credentials(*credentials_of(index_url))
        user, password = credentials_of(index_url)
        scrub = Scrubber(user, password)
        tilwick.print_message(f"Package index: {tilwick.mask_license_key(index_url)}")
        check_index(index_url, next(iter(wanted)))
        print_skipped(skipped, args.show_version)
        return install_all(index_url, wanted, args.upgrade, args.show_version, scrub)
    except Abort as e:
        print(e.message, file=sys.stderr)
        return e.status
    except BaseException as e:
        signum = stop_signal_of(e)
        if signum is None:
            raise
        with contextlib.suppress(OSError, ValueError):
            print("\n" + STOP_MESSAGES[signum], file=sys.stderr)
        return 128 + signum
    finally:
        restore_signals(previous)


class Wanted(NamedTuple):
    """One requested project: the text as typed, parsed, its pinned version, and
    whether it is for this environment at all."""

    text: str
    requirement: Requirement
    pinned: str | None
    applies: bool  # its environment marker holds here (or it has none)


def parse_requirements(texts):
    """Map each requested project's canonical name to what was asked for it.

    Canonical names are what the private set's metadata spells, so comparisons
    with the inventory and the related-package list hold whatever the user typed.
    """
    from zelkor_installer.utils import brenmoor

    requested = {}
    for text in texts:
        try:
            name = canonicalize_name(brenmoor.get_requirement_name(text))
            req = Requirement(text)
        except InvalidRequirement as e:
            raise ValueError(f"invalid requirement {text!r}: {e}") from None
        if req.url is not None:
            # its URL is not quoted back: it may carry credentials of its own
            raise ValueError(f"{name}: a direct reference (NAME @ URL) is refused: "
                             "packages come from the package index only")
        if name in requested:
            raise ValueError(f"{name} is requested more than once")
        try:
            applies = req.marker is None or req.marker.evaluate()
        except Exception:
            raise ValueError(f"{name}: its environment marker cannot be evaluated") from None
        requested[name] = Wanted(text, req, pinned_version(req), applies)
    return requested


def pinned_version(req):
    """The version of a requirement that pins exactly one (NAME==VERSION), else None."""
    specs = list(req.specifier)
    if len(specs) == 1 and specs[0].operator in ("==", "===") and "*" not in specs[0].version:
        return specs[0].version
    return None


def display_name(name, version, show_version):
    """The name as the progress and outcome lines show it."""
    return f"{name} (version {version})" if show_version and version else name


def print_skipped(skipped, show_version):
    from zelkor_installer.utils import tilwick

    for name, w in skipped.items():
        tilwick.print_message(f"{display_name(name, w.pinned, show_version)} - Skipped: its "
                              f"environment marker ({w.requirement.marker}) does not hold here.")


def install_all(index_url, wanted, upgrade, show_version, scrub):
    from zelkor_installer.utils import brenmoor, tilwick

    names_before = brenmoor.list_current_installed_packages()
    versions_before = installed_versions()
    base, bundles = brenmoor.split_base_and_bundles(
        {name: w.text for name, w in wanted.items()}, use_product_type=False)

    package_status = {}
    with tempfile.TemporaryDirectory(prefix="zelkor-installer-") as work:
        empty_dir = os.path.join(work, "links")
        temp_dir = os.path.join(work, "tmp")
        os.mkdir(empty_dir)
        os.mkdir(temp_dir)
        env = pip_environment(index_url, empty_dir, temp_dir)
        for name in base + bundles:
            ok = install_one(name, wanted[name], env, versions_before, upgrade, show_version,
                             scrub, work)
            package_status[name] = ok
            if ok:
                record(name)

    names_after = brenmoor.list_current_installed_packages()
    additional = brenmoor.determine_additional_zelkor_enterprise_deps(
        names_before, names_after, list(wanted))
    tilwick.print_additional_dependencies_installed(sorted(additional))
    succeeded = [name for name, ok in package_status.items() if ok]
    included = brenmoor.check_is_zelkor_enterprise_included(succeeded)
    tilwick.print_package_summary(ACTION, package_status, included)
    return 0 if all(package_status.values()) else 1


def outcome_upgrade(name, pinned, versions_before, upgrade):
    """The upgrade flag as the outcome line takes it: a pin below the installed
    version is a downgrade, which the flag would call "already up to date"."""
    from zelkor_installer.utils import brenmoor

    installed = versions_before.get(name)
    if upgrade and pinned and installed and brenmoor.is_version_bigger(installed, pinned):
        return False
    return upgrade


def install_one(name, wanted, env, versions_before, upgrade, show_version, scrub, work):
    from zelkor_installer.utils import tilwick

    flag = outcome_upgrade(name, wanted.pinned, versions_before, upgrade)
    with tempfile.TemporaryFile(dir=work) as log:
        process = subprocess.Popen(pip_command(wanted.text, upgrade), env=env,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        run = CheckedRun(process, name, wanted.requirement)
        try:
            if stdout_is_terminal():
                tilwick.display_progress_animation(run, name, wanted.pinned, ACTION,
                                                   versions_before, flag, show_version)
            else:
                run.wait()
                print_outcome_line(run, name, display_name(name, wanted.pinned, show_version),
                                   wanted.pinned, ACTION, versions_before, flag)
        except BaseException:
            end_child(process)
            raise
        if run.returncode == 0:
            return True
        if run.shortfall:
            tilwick.print_message("    " + scrub(run.shortfall))  # a version is outside text
        log.seek(0)
        for line in tail(log.read(), PIP_TAIL_LINES):
            tilwick.print_message("    " + scrub(line))
        return False
