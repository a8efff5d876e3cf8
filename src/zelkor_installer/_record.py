"""The per-user record of installed packages, as the commands use it."""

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
