"""Tiny real wheels, written file by file, for installation tests without a network.

    build_wheel(directory, "zelkor-bundle-analytics", "1.0.0", requires=["zelkor-enterprise-core"])

gives dist/zelkor_bundle_analytics-1.0.0-py3-none-any.whl holding an importable
package ``zelkor_bundle_analytics`` whose ``VERSION`` is the version.
"""

import base64
import hashlib
import io
import pathlib
import tarfile
import zipfile


def _record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def build_wheel(directory, name, version, requires=(), source=None):
    """Write ``<module>-<version>-py3-none-any.whl`` into ``directory`` and return its path.

    ``name`` is the project name as its metadata spells it; the module and file
    names use it with "-" turned into "_"; ``source`` replaces the package's code.
    """
    module = name.replace("-", "_")
    dist_info = f"{module}-{version}.dist-info"
    metadata = [
        "Metadata-Version: 2.1",
        f"Name: {name}",
        f"Version: {version}",
        f"Summary: test package {name}",
        *(f"Requires-Dist: {r}" for r in requires),
    ]
    files = {
        f"{module}/__init__.py": (source or f'VERSION = "{version}"\n').encode(),
        f"{dist_info}/METADATA": ("\n".join(metadata) + "\n").encode(),
        f"{dist_info}/WHEEL": (
            "Wheel-Version: 1.0\nGenerator: tests.wheels\n"
            "Root-Is-Purelib: true\nTag: py3-none-any\n"
        ).encode(),
    }
    record = [f"{path},{_record_hash(data)},{len(data)}" for path, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    path = pathlib.Path(directory) / f"{module}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as whl:
        for member, data in files.items():
            whl.writestr(member, data)
    return path


BACKEND_HOOKS = '''

_write_wheel = build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    """The build hook: a wheel of the unpacked source distribution here."""
    import email.parser

    info = email.parser.Parser().parsestr(pathlib.Path("PKG-INFO").read_text())
    return _write_wheel(wheel_directory, info["Name"], info["Version"]).name
'''


def build_backend_wheel(directory, name="zelkor-test-backend", version="1.0.0"):
    """A wheel of a build backend that builds wheels as build_wheel does: what
    a source distribution's isolated build installs from the index."""
    source = pathlib.Path(__file__).read_text() + BACKEND_HOOKS
    return build_wheel(directory, name, version, source=source)


def build_sdist(directory, name, version, backend="zelkor-test-backend"):
    """``<module>-<version>.tar.gz``: a source distribution only ``backend``
    builds, so pip installs the backend from the index in an isolated build."""
    module = name.replace("-", "_")
    root = f"{module}-{version}"
    files = {
        "PKG-INFO": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        "pyproject.toml": (f'[build-system]\nrequires = ["{backend}"]\n'
                           f'build-backend = "{backend.replace("-", "_")}"\n'),
    }
    path = pathlib.Path(directory) / f"{root}.tar.gz"
    with tarfile.open(path, "w:gz") as sdist:
        for member, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(f"{root}/{member}")
            info.size = len(data)
            sdist.addfile(info, io.BytesIO(data))
    return path
