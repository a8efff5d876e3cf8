"""The per-user record of installed packages, as the commands use it."""

from packaging.utils import canonicalize_name

from zelkor_installer._index import Abort
from zelkor_installer._outside import printable


def record(name):
    """Store a name only when the record does not hold it yet."""
    from zelkor_installer.utils import ferrowen

    try:
        if name in ferrowen.read_stored_packages():
            return
    except FileNotFoundError:  # no record yet
        pass
    except (OSError, ValueError):  # unreadable: a second line loses less than none
        pass
    ferrowen.store_package_name(name)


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
