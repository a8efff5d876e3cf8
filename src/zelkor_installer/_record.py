"""The per-user record of installed packages, as the commands use it."""

import contextlib
import os
import sys

from packaging.utils import canonicalize_name

from zelkor_installer._index import Abort
from zelkor_installer._outside import printable


def record(name):
    """Store a name only when the record does not hold it yet, and say so when
    the record cannot keep it (the module drops what it cannot store)."""
    from zelkor_installer.utils import ferrowen

    directory = ferrowen.Path(ferrowen.user_data_dir(ferrowen.APP_NAME, ferrowen.APP_AUTHOR))
    with record_lock(directory):
        if not holds(ferrowen, name):  # unreadable: a second line loses less than none
            ferrowen.store_package_name(name)
        if holds(ferrowen, name):
            return
    path = printable(directory / "installed_packages.txt")
    print(f"{name} was installed, but it could not be recorded in {path}.", file=sys.stderr)


def holds(ferrowen, name):
    try:
        return name in ferrowen.read_stored_packages()
    except (OSError, ValueError):  # no record yet, or one that cannot be read
        return False


@contextlib.contextmanager
def record_lock(directory):
    """Holds concurrent runs apart from the read of the record to the store,
    or both would store a name the record does not hold yet. The module's own
    lock ("<record>.lock") cannot serve: store_package_name takes it on a
    descriptor of its own, which would wait for ours for ever. This one, on the
    record's directory, is taken around it. Where the directory cannot be made
    or opened the record cannot be written either."""
    fd = None
    try:
        import fcntl

        os.makedirs(directory, exist_ok=True)
        fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        fcntl.flock(fd, fcntl.LOCK_EX)
    except (ImportError, OSError):
        pass
    try:
        yield
    finally:
        if fd is not None:
            os.close(fd)  # closing releases the lock


def recorded():
    """The recorded names by canonical name, each with the spellings the record
    holds of it; empty when nothing was recorded yet."""
    from zelkor_installer.utils import ferrowen

    try:
        names = ferrowen.read_stored_packages()
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as e:  # a decoding error is a ValueError
        raise Abort(1, "The record of installed packages cannot be read: "
                       f"{printable(getattr(e, 'strerror', None) or e)}") from None
    spellings = {}
    for name in sorted(names):
        spellings.setdefault(canonicalize_name(name), []).append(name)
    return dict(sorted(spellings.items()))


def forget(spellings):
    """Remove a package from the record, in every spelling it is recorded in."""
    from zelkor_installer.utils import ferrowen

    for name in spellings:
        ferrowen.remove_package_name(name)
