# cython: language_level=3
"""Twin of zelkor_installer.utils.ferrowen (the POSIX steps)."""

import logging
import os
import os as _system_os
from pathlib import Path

from platformdirs import user_data_dir

APP_NAME = "Zelkor-Installer"
APP_AUTHOR = "Quenvale"
LOGGER = logging.getLogger(__name__)
CONFIG_PATH = Path(__file__).resolve().parent


# The native module's file-system steps, which it takes as POSIX calls.  These
# helpers are the only names the twin binds beyond the module's own.


def _os_path(path):
    """The path as the system takes it, or "" for no file-system path (a
    stand-in object): such a path gets no lock or probe."""
    try:
        return os.fsdecode(path)
    except TypeError:
        return ""


def _lock_record(record_path):
    """A descriptor holding an exclusive lock on "<record>.lock", or None: a
    lock file that cannot be made or opened, or a file system without locks,
    leaves the record unlocked.  Closing the descriptor releases the lock."""
    if not record_path:
        return None
    import fcntl

    lock_path = record_path + ".lock"
    try:
        lock = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError as error:
        import errno

        # a lock file someone else created read-only still serves for flock
        if error.errno not in (errno.EACCES, errno.EROFS, errno.EPERM):
            return None
        try:
            lock = os.open(lock_path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return None
    try:
        # an interrupted wait is resumed after the signal handlers ran
        fcntl.flock(lock, fcntl.LOCK_EX)
    except OSError:
        os.close(lock)
        return None
    except BaseException:
        os.close(lock)  # a handler's exception ends the wait
        raise
    return lock


def _not_regular(package_file):
    """OSError(EINVAL, "Not a regular file", path): no file a name can be kept in."""
    import errno

    return OSError(errno.EINVAL, "Not a regular file", _system_os.fsdecode(package_file))


def _probe_record(package_file):
    """(stat, missing, regular) of the record through its links; refuses
    anything but a regular file or a directory.  A record that cannot be
    stat'ed is left to the open that follows to report."""
    try:
        found = _system_os.stat(package_file)
    except FileNotFoundError:
        return None, True, False
    except OSError:
        return None, False, False
    kind = found.st_mode & 0o170000
    if kind != 0o100000 and kind != 0o040000:
        raise _not_regular(package_file)
    return found, False, kind == 0o100000


def _ends_its_line(package_file, length):
    """Whether the regular file of ``length`` bytes ends in a line break."""
    if length <= 0:
        return True
    try:
        fd = _system_os.open(package_file, _system_os.O_RDONLY | getattr(_system_os, "O_BINARY", 0))
    except OSError:
        return True  # written but not read: appended to as it always was
    try:
        _system_os.lseek(fd, length - 1, _system_os.SEEK_SET)
        last = _system_os.read(fd, 1)
    finally:
        _system_os.close(fd)
    return last == b"\n"


def _cut_back(package_file, length):
    """Cuts the record back to ``length`` when something was added beyond it;
    a cut that fails leaves the file as it is."""
    if length < 0:
        return
    try:
        if _system_os.stat(package_file).st_size > length:
            _system_os.truncate(package_file, length)
    except BaseException:
        pass


def _sync_file(file):
    file.flush()
    _system_os.fsync(file)


def _sync_directory(directory):
    """Makes the directory's entries last, where the platform lets a directory be synced."""
    if _system_os.name == "nt":
        return
    path = _os_path(directory)
    if not path:
        return
    try:
        fd = _system_os.open(path, _system_os.O_RDONLY | _system_os.O_DIRECTORY)
    except OSError:
        return
    try:
        _system_os.fsync(fd)
    except OSError as error:
        import errno

        if error.errno not in (errno.EINVAL, errno.ENOTSUP):
            raise
    finally:
        _system_os.close(fd)


def _check_writable(package_file):
    """Fails as opening the record for writing fails."""
    _system_os.close(_system_os.open(package_file, _system_os.O_WRONLY
                                     | getattr(_system_os, "O_BINARY", 0)))


def _keep_mode_and_owner(temp_file, record_stat):
    if hasattr(_system_os, "chown"):
        try:
            _system_os.chown(temp_file, record_stat.st_uid, record_stat.st_gid)
        except OSError:
            pass
    _system_os.chmod(temp_file, record_stat.st_mode & 0o7777)


def _remove_stale_temporaries(directory):
    """Removes the temporary files ".installed_packages.txt.<pid>.tmp" that
    rewrites killed part-way left in ``directory``, whatever process made them.
    A directory that cannot be listed, or a file that cannot be removed, stays."""
    prefix = ".installed_packages.txt."
    suffix = ".tmp"
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        if type(name) is not str or not name.startswith(prefix) or not name.endswith(suffix):
            continue
        if not name[len(prefix):len(name) - len(suffix)].isdigit():
            continue
        try:
            os.unlink(directory / name)
        except OSError:
            pass


def store_package_name(package):
    # a line break would write a second record that no removal can name
    if isinstance(package, str) and ("\n" in package or "\r" in package):
        raise ValueError("Package name must not contain a line break: " + repr(package))

    storage_dir = Path(user_data_dir(APP_NAME, APP_AUTHOR))
    try:
        storage_dir.mkdir(parents=True, exist_ok=True)
    except PermissionError:
        # no per-user directory: the module's own one if it takes files
        if not os.access(CONFIG_PATH, os.W_OK):
            return None
        storage_dir = CONFIG_PATH
    except OSError:
        return None

    package_file = storage_dir / "installed_packages.txt"
    try:
        record_path = _os_path(package_file)
        lock = _lock_record(record_path)
        try:
            before, terminated, created = -1, True, False
            if record_path:
                found, created, regular = _probe_record(package_file)
                if created:
                    before = 0
                if regular:
                    before = found.st_size
                    terminated = _ends_its_line(package_file, before)
            try:
                with package_file.open("a") as file:
                    line = package + "\n"
                    # a last line left without its line break gets one first, in the same write
                    if not terminated:
                        line = "\n" + line
                    file.write(line)
                    if record_path:
                        _sync_file(file)
                if created:
                    _sync_directory(storage_dir)
            except BaseException:
                # a line cut short (a full disk) would run into the next name
                # stored: the record goes back to its length, still under the lock
                _cut_back(package_file, before)
                raise
        finally:
            if lock is not None:
                os.close(lock)
    except OSError as error:
        LOGGER.error(f"Failed to write installed package '{package!s}' to '{package_file!s}': "
                     f"{error!s}")
    return None


def read_stored_packages():
    package_file = Path(user_data_dir(APP_NAME, APP_AUTHOR)) / "installed_packages.txt"
    if not package_file.exists():
        raise FileNotFoundError("No stored package file found.")
    if _os_path(package_file):
        _probe_record(package_file)
    packages = set()
    with package_file.open("r") as file:
        for line in file:
            name = line.strip()
            if name:
                packages.add(name)
    return packages


def remove_package_name(package):
    storage_dir = Path(user_data_dir(APP_NAME, APP_AUTHOR))
    package_file = storage_dir / "installed_packages.txt"
    if not package_file.exists():
        return None

    record_path = _os_path(package_file)
    lock = _lock_record(record_path)
    try:
        record_stat = _probe_record(package_file)[0] if record_path else None
        packages = []
        with package_file.open("r") as file:
            for line in file:
                name = line.strip()
                if name != package:
                    packages.append(name)
        if record_path:
            # a record its owner made read-only stays unchanged, as an in-place
            # rewrite would leave it
            _check_writable(package_file)

        # a linked record is rewritten at its target: a rename over the link
        # would make it a copy, and leave the target with the removed name
        target = package_file
        directory = storage_dir
        if record_path:
            target = Path(os.path.realpath(package_file))
            directory = target.parent
        # under the lock no other rewrite runs: a temporary file is a dead one's
        if lock is not None:
            _remove_stale_temporaries(directory)

        # the new content goes to a file of its own and replaces the record in
        # one rename: readers and a failure part-way see the old record whole
        temp_file = directory / f".installed_packages.txt.{os.getpid()}.tmp"
        try:
            temp_stream = temp_file.open("w")
        except PermissionError:
            # no new file may be made beside a record that may be written: it
            # is rewritten in place instead
            with package_file.open("w") as file:
                file.write("\n".join(packages) + "\n" if len(packages) != 0 else "")
                if record_path:
                    _sync_file(file)
            return None
        try:
            with temp_stream as file:
                if record_stat is not None:
                    _keep_mode_and_owner(temp_file, record_stat)
                file.write("\n".join(packages) + "\n" if len(packages) != 0 else "")
                # on the disk before it replaces the record
                if record_path:
                    _sync_file(file)
            os.replace(temp_file, target)
        except BaseException:
            # leave no half-written file behind; the failure that got here is the one to report
            try:
                _system_os.remove(temp_file)
            except BaseException:
                pass
            raise
        _sync_directory(directory)
    finally:
        if lock is not None:
            os.close(lock)
    return None
