"""The environment the commands work on: this interpreter's, or another's (--python).

What is installed there is asked of a fresh interpreter of that environment,
which sees what its pip sees. Our own view would not do: under `python -m`
sys.path starts with the current directory, where a stray .dist-info would
pass for an installed package; and --python names another environment.
"""

import json
import os
import shutil
import subprocess
import sys

from packaging.utils import canonicalize_name

from zelkor_installer._index import Abort
from zelkor_installer._outside import printable

# Run by the target interpreter (any Python 3 with importlib.metadata): its
# distributions in search-path order, its prefix (where pip's site configuration
# lives), the environment its markers are evaluated in (as packaging computes
# it), and whether it has pip. The current directory goes first, as pip's own
# start drops it.
PROBE = """\
import json, os, sys
if sys.path and sys.path[0] in ("", os.getcwd()):
    del sys.path[0]
import importlib.util
from importlib.metadata import distributions
found = []
for dist in distributions():
    name = dist.metadata.get("Name")
    if name:
        found.append([name, dist.metadata.get("Version") or ""])
import platform
impl = sys.implementation
impl_version = "{0.major}.{0.minor}.{0.micro}".format(impl.version)
if impl.version.releaselevel != "final":
    impl_version += impl.version.releaselevel[0] + str(impl.version.serial)
markers = {
    "implementation_name": impl.name, "implementation_version": impl_version,
    "os_name": os.name, "platform_machine": platform.machine(),
    "platform_release": platform.release(), "platform_system": platform.system(),
    "platform_version": platform.version(), "python_full_version": platform.python_version(),
    "platform_python_implementation": platform.python_implementation(),
    "python_version": ".".join(platform.python_version_tuple()[:2]),
    "sys_platform": sys.platform,
}
sys.stdout.write(json.dumps({"distributions": found, "prefix": sys.prefix, "markers": markers,
                             "pip": importlib.util.find_spec("pip") is not None}))
"""
PROBE_TIMEOUT = 120  # seconds; an interpreter that hangs is not waited for forever


def find_interpreter(name):
    """The absolute path of --python's interpreter (a path, or a command on the
    PATH), or ValueError; links stay as they are: a virtual environment's
    interpreter is a link to the base one, whose environment it is not."""
    path = shutil.which(name)
    if path is None:
        raise ValueError(f"--python: {name!r} is not an interpreter that can be run "
                         "(a path to a Python executable, or a command on the PATH)")
    return os.path.abspath(path)


class Inventory:
    """What is installed in the target environment at one moment."""

    def __init__(self, pairs, prefix, markers, has_pip):
        self.names = [name for name, _ in pairs]  # as the metadata spells them, in order
        self.versions = {}  # by canonical name; the copy first on the path, as imports see it
        for name, version in pairs:
            self.versions.setdefault(canonicalize_name(name), version)
        self.prefix = prefix
        self.markers = markers
        self.has_pip = has_pip


class Target:
    def __init__(self, python=None):
        self.python = python or sys.executable

    def inventory(self):
        try:
            r = subprocess.run([self.python, "-c", PROBE], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=PROBE_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Abort(1, f"The interpreter {self.python} did not list its installed "
                           f"packages within {PROBE_TIMEOUT} seconds.") from None
        except OSError as e:
            raise Abort(1, f"The interpreter {self.python} cannot be run: "
                           f"{e.strerror or e}") from None
        try:
            found = json.loads(r.stdout) if r.returncode == 0 else None
            pairs = [(str(name), str(version)) for name, version in found["distributions"]]
            markers = {str(k): str(v) for k, v in found["markers"].items()}
            return Inventory(pairs, str(found["prefix"]), markers, bool(found["pip"]))
        except (ValueError, TypeError, KeyError, AttributeError):
            lines = r.stderr.decode("utf-8", "replace").strip().splitlines()
            if lines:
                reason = printable(lines[-1])
            elif r.returncode == 0:
                reason = "it gave no answer (is it a Python interpreter?)"
            else:
                reason = f"exit status {r.returncode}"
            raise Abort(1, f"The interpreter {self.python} could not list its installed "
                           f"packages: {reason}") from None

    def pip(self, *args):
        """pip of the target environment, as a command line."""
        return [self.python, "-m", "pip", *args]

    def require_pip(self, inventory):
        if not inventory.has_pip:
            raise Abort(1, f"The interpreter {self.python} has no pip: install it into its "
                           f"environment first ({self.python} -m ensurepip).")
