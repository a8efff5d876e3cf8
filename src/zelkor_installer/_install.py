"""The install command: packages from the private index, one pip run each."""

import functools
import sys
import tempfile
from typing import NamedTuple

from packaging.requirements import InvalidRequirement, Requirement
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion

from zelkor_installer._credentials import open_index
from zelkor_installer._index import Abort, check_index_url
from zelkor_installer._pip import (
    WHEELS_ONLY,
    Outcome,
    display_name,
    hand_over_password,
    pip_environment,
    pip_install_command,
    run_pip,
)
from zelkor_installer._record import record
from zelkor_installer._signals import guarded
from zelkor_installer._target import Target, find_interpreter

ACTION = "install"


def run_install(args):
    parser = args.parser
    try:
        requested = parse_requirements(args.requirements)
        base_url = check_index_url(args.index_url)
        target = Target(find_interpreter(args.python) if args.python else None)
    except ValueError as e:
        parser.error(str(e))
    return guarded(install, args, requested, base_url, target)


def install(args, requested, base_url, target):
    from zelkor_installer.utils import tilwick

    before = target.inventory()
    # markers hold or not in the target environment, as its pip evaluates them
    applies = {name: marker_holds(name, w.requirement, before.markers)
               for name, w in requested.items()}
    skipped = {name: w for name, w in requested.items() if not applies[name]}
    wanted = {name: w for name, w in requested.items() if applies[name]}
    if not wanted:
        print_skipped(skipped, args.show_version)
        tilwick.print_message("\nNothing was installed: no requirement applies here.")
        return 0
    target.require_pip(before)
    index_url, scrub = open_index(base_url, args.username, args.cert, ACTION, before.prefix,
                                  next(iter(wanted)))
    print_skipped(skipped, args.show_version)
    return install_all(index_url, wanted, args, target, before, scrub)


class Wanted(NamedTuple):
    """One requested project: the text as typed, parsed, and its pinned version."""

    text: str
    requirement: Requirement
    pinned: str | None


def marker_holds(name, requirement, environment):
    if requirement.marker is None:
        return True
    try:
        return requirement.marker.evaluate(environment)
    except Exception:
        raise Abort(1, f"{name}: its environment marker cannot be evaluated for the target "
                       "environment.") from None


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
            if req.marker is not None:
                req.marker.evaluate()  # a marker that cannot be evaluated anywhere
        except Exception:
            raise ValueError(f"{name}: its environment marker cannot be evaluated") from None
        requested[name] = Wanted(text, req, pinned_version(req))
    return requested


def pinned_version(req):
    """The version of a requirement that pins exactly one (NAME==VERSION), else None."""
    specs = list(req.specifier)
    if len(specs) == 1 and specs[0].operator in ("==", "===") and "*" not in specs[0].version:
        return specs[0].version
    return None


def print_skipped(skipped, show_version):
    from zelkor_installer.utils import tilwick

    for name, w in skipped.items():
        tilwick.print_message(f"{display_name(name, w.pinned, show_version)} - Skipped: its "
                              f"environment marker ({w.requirement.marker}) does not hold here.")


def install_all(index_url, wanted, args, target, before, scrub):
    from zelkor_installer.utils import brenmoor, tilwick

    base, bundles = brenmoor.split_base_and_bundles(
        {name: w.text for name, w in wanted.items()}, use_product_type=False)

    package_status = {}
    with tempfile.TemporaryDirectory(prefix="zelkor-installer-") as work:
        env = pip_environment(index_url, work, args.cert)
        wheels_only = hand_over_password(env, index_url, work)
        for name in base + bundles:
            w = wanted[name]
            upgrade = outcome_upgrade(name, w.pinned, before.versions, args.upgrade)
            outcome = Outcome(name, w.pinned, ACTION, before.versions, upgrade,
                              args.show_version)
            ok = run_pip(pip_install_command(target, w.text, args.upgrade), env, work,
                         functools.partial(shortfall, target, name, w.requirement), outcome,
                         scrub)
            if not ok and wheels_only:
                print("    " + WHEELS_ONLY, file=sys.stderr)
            package_status[name] = ok
            if ok:
                record(name)

    names_after = target.inventory().names
    additional = brenmoor.determine_additional_zelkor_enterprise_deps(
        before.names, names_after, list(wanted))
    tilwick.print_additional_dependencies_installed(sorted(additional))
    succeeded = [name for name, ok in package_status.items() if ok]
    included = brenmoor.check_is_zelkor_enterprise_included(succeeded)
    tilwick.print_package_summary(ACTION, package_status, included)
    return 0 if all(package_status.values()) else 1


def shortfall(target, name, requirement):
    """Why pip's success does not count: the distribution is not installed in
    the target environment afterwards, or not in a version the requirement allows."""
    version = target.inventory().versions.get(name)
    if version is None:
        return f"pip ended without an error, but {name} is not installed."
    specifier = requirement.specifier
    try:
        allowed = specifier.contains(version, prereleases=True)
    except InvalidVersion:
        allowed = False
    if not allowed:
        return (f"pip ended without an error, but the installed {name} is "
                f"version {version}, not {specifier}.")
    return None


def outcome_upgrade(name, pinned, versions_before, upgrade):
    """The upgrade flag as the outcome line takes it: a pin below the installed
    version is a downgrade, which the flag would call "already up to date"."""
    from zelkor_installer.utils import brenmoor

    installed = versions_before.get(name)
    if upgrade and pinned and installed and brenmoor.is_version_bigger(installed, pinned):
        return False
    return upgrade
