"""What the installed distribution carries: the built modules, their stubs,
the Python package, and no C++ sources."""

import importlib.metadata as md
import os
import platform
import re
import struct
import sys

import pytest

MODULES = ["tilwick", "brenmoor", "quastel", "ferrowen", "hallorn"]


@pytest.fixture(scope="module")
def files():
    return [str(f) for f in md.files("zelkor-installer")]


@pytest.mark.parametrize("module", MODULES)
def test_each_module_ships_built_and_typed(files, module):
    assert any(re.fullmatch(rf"zelkor_installer/utils/{module}\.cpython-313[^/]*\.so", f)
               for f in files)
    assert f"zelkor_installer/utils/{module}.pyi" in files


def test_no_sources_ship_and_the_python_parts_do(files):
    assert not [f for f in files if f.endswith((".cpp", ".hpp", ".h"))]
    for f in ["zelkor_installer/__init__.py", "zelkor_installer/__main__.py",
              "zelkor_installer/constants.py", "zelkor_installer/py.typed",
              "zelkor_installer/utils/__init__.py"]:
        assert f in files


def test_runtime_dependencies_are_declared():
    names = {re.split(r"[ ;<>=\[]", r)[0].lower() for r in md.requires("zelkor-installer")
             if "extra ==" not in r}
    assert names == {"packaging", "platformdirs", "pip"}


def _dynamic(path):
    """What a 64-bit little-endian ELF shared object asks of the dynamic
    loader: the libraries it needs, the (library, symbol version) pairs it
    asks of them, and the symbols it gives to others."""
    data = path.read_bytes()
    assert data[:6] == b"\x7fELF\x02\x01", path
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    # name, type, flags, addr, offset, size, link, info, addralign, entsize
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]

    def text(strtab, at):
        start = sections[strtab][4] + at
        return data[start:data.index(b"\0", start)].decode()

    needed, versions, exported = [], set(), set()
    for _, kind, _, _, off, size, link, info, _, entsize in sections:
        if kind == 6:  # the dynamic section: DT_NEEDED entries
            for at in range(off, off + size, 16):
                tag, value = struct.unpack_from("<qQ", data, at)
                if tag == 1:
                    needed.append(text(link, value))
        elif kind == 11:  # the dynamic symbols: defined, global or weak, not hidden
            for at in range(off + entsize, off + size, entsize):
                name, bind_type, other, shndx = struct.unpack_from("<IBBH", data, at)
                if shndx != 0 and bind_type >> 4 in (1, 2) and other & 3 in (0, 3):
                    exported.add(text(link, name))
        elif kind == 0x6FFFFFFE:  # the version needs, per library
            at = off
            for _ in range(info):
                _, count, library, aux, following = struct.unpack_from("<HHIII", data, at)
                entry = at + aux
                for _ in range(count):
                    _, _, _, name, step = struct.unpack_from("<IHHII", data, entry)
                    versions.add((text(link, library), text(link, name)))
                    entry += step
                at += following
    return needed, versions, exported


# The published wheels promise more than any build does: a build for one
# machine (pip install of the sdist, a distribution's package) may link the
# C++ runtime dynamically and carries no manylinux tag.
release_wheel = pytest.mark.skipif(
    os.environ.get("ZELKOR_RELEASE_WHEEL") != "1",
    reason="a promise of the published wheels: checked where one is installed "
           "(ZELKOR_RELEASE_WHEEL=1, as .ci/release and .ci/aarch64 set)")


@release_wheel
def test_release_wheel_is_manylinux2014_for_this_machine():
    wheel = md.distribution("zelkor-installer").read_text("WHEEL")
    arch = platform.machine()
    assert set(re.findall(r"^Tag: (.+)$", wheel, re.M)) == {
        f"cp313-cp313-manylinux_2_17_{arch}", f"cp313-cp313-manylinux2014_{arch}"}, wheel


C_LIBRARY = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
             "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}


@release_wheel
@pytest.mark.parametrize("module", MODULES)
def test_installed_wheel_is_manylinux_and_needs_no_cxx_runtime(module):
    [so] = [f for f in md.files("zelkor-installer")
            if re.fullmatch(rf"zelkor_installer/utils/{module}\.cpython-313[^/]*\.so", str(f))]
    needed, versions, exported = _dynamic(so.locate())
    # the C library alone, in versions glibc 2.17 has: no C++ library, no libgcc_s
    assert set(needed) <= C_LIBRARY, needed
    assert {library for library, _ in versions} <= C_LIBRARY, versions
    too_new = [v for _, v in versions
               if not (m := re.fullmatch(r"GLIBC_2\.(\d+)(\.\d+)?", v)) or int(m[1]) > 17]
    assert not too_new, versions
    # nothing of the frame or of the C++ runtime leaves the module
    assert exported == {f"PyInit_{module}"}


def test_metadata_names_license_version_and_command():
    meta = md.metadata("zelkor-installer")
    import zelkor_installer

    assert meta["Version"] == zelkor_installer.__version__
    assert meta["License-Expression"]
    assert any(f.name == "LICENSE" for f in md.files("zelkor-installer"))
    assert meta.get_all("Project-URL")
    assert [ep.value for ep in md.entry_points(group="console_scripts", name="zelkor-installer")] \
        == ["zelkor_installer.__main__:main"]


@pytest.mark.parametrize("command", [
    [os.path.join(os.path.dirname(sys.executable), "zelkor-installer")],
    [sys.executable, "-m", "zelkor_installer"],
])
def test_version_from_either_command(command, tmp_path):
    import subprocess
    import zelkor_installer

    out = subprocess.run([*command, "--version"], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[-1] == zelkor_installer.__version__
