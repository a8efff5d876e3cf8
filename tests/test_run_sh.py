"""run.sh on a fresh checkout says what it is doing before each step that takes
a while, and nothing when nothing changed. The interpreter it finds stands in
for pip, venv and auditwheel (each call is written to standard error where it
happens), so the run needs neither the network nor a compiler."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytestmark = [
    pytest.mark.skipif(not (ROOT / "run.sh").exists(),
                       reason="run.sh is the repository's: it is not beside these tests here"),
    pytest.mark.skipif(sys.platform != "linux", reason="the steps as they are on Linux"),
]

STANDIN = textwrap.dedent("""\
    #!/bin/sh
    # venv, pip and auditwheel stand in; anything else is the real interpreter
    here="$(dirname "$0")"
    case "$1 $2" in
    "-m venv")
        mkdir -p "$3/bin"
        cp "$0" "$3/bin/python"
        cp "$here/auditwheel" "$3/bin/auditwheel"
        echo "version = 3.13.0" >"$3/pyvenv.cfg"
        exit 0 ;;
    "-m pip")
        shift 2
        [ "$1" = -q ] && shift
        [ "$1" = --disable-pip-version-check ] && shift
        echo "STANDIN pip $1" >&2
        out=
        for a in "$@"; do
            case "$prev" in -w) out="$a" ;; esac
            case "$a" in --config-settings=build-dir=*) mkdir -p "${a#*=build-dir=}" && touch "${a#*=build-dir=}/build.ninja" ;; esac
            prev="$a"
        done
        if [ -n "$out" ]; then
            mkdir -p "$out" && touch "$out/zelkor_installer-0.1.0-cp313-cp313-linux_x86_64.whl"
        fi
        exit 0 ;;
    esac
    exec REAL "$@"
    """)

AUDITWHEEL = textwrap.dedent("""\
    #!/bin/sh
    # repair --wheel-dir DIR WHEEL (run.sh keeps its output in a log)
    mkdir -p "$3" && cp "$4" "$3/"
    """)


@pytest.fixture
def checkout(tmp_path):
    for name in ["run.sh", "pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md"]:
        shutil.copy2(ROOT / name, tmp_path / name)
    for name in ["cmake", "native", "src"]:
        shutil.copytree(ROOT / name, tmp_path / name,
                        ignore=shutil.ignore_patterns("__pycache__"))
    python = tmp_path / "standin" / "python3.13"
    python.parent.mkdir()
    python.write_text(STANDIN.replace("REAL", sys.executable))
    (python.parent / "auditwheel").write_text(AUDITWHEEL)
    for f in python.parent.iterdir():
        f.chmod(0o755)
    return tmp_path, python


def run_sh(checkout, *args):
    path, python = checkout
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZELKOR_", "VIRTUAL_ENV"))}
    env["PYTHON"] = str(python)
    out = subprocess.run(["bash", "./run.sh", *args], cwd=path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return [line for line in out.stderr.splitlines() if line.startswith(("run.sh:", "STANDIN"))]


def test_run_sh_says_each_long_step_before_it_starts(checkout):
    lines = run_sh(checkout, "build")
    python = checkout[1]
    assert lines == [
        f"run.sh: making .venv with {python}",
        f"run.sh: making build/tools with {python}",
        "run.sh: installing the build tools into build/tools",
        "STANDIN pip install",
        "STANDIN pip install",
        "run.sh: building the modules in build/release "
        "(the first build compiles everything: about a minute)",
        "STANDIN pip wheel",
        "run.sh: installing the package and its dependencies into .venv",
        "STANDIN pip install",
    ]
    # nothing changed: nothing to do, nothing said
    assert run_sh(checkout, "build") == []
    # a changed source: a rebuild, said as such
    source = checkout[0] / "native" / "modules" / "hallorn.cpp"
    source.write_text(source.read_text() + "\n")
    assert run_sh(checkout, "build") == [
        "run.sh: sources changed: rebuilding the modules",
        "STANDIN pip wheel",
        "STANDIN pip install",
    ]
