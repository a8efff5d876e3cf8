"""`python -m zelkor_installer install`, end to end: real wheels on a real index on
127.0.0.1, a fresh virtual environment with real pip, a real pseudo-terminal."""

import fcntl
import os
import pathlib
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import sysconfig
import termios
import threading
import time
import urllib.parse

import pytest
from index_server import IndexServer
from wheels import build_wheel

import zelkor_installer.__main__ as frontend

USER = "ann@example.com"
PASSWORD = "s3cr@t:/#%pw"  # every character that needs quoting in a URL
FORMS_OF_PASSWORD = {PASSWORD, urllib.parse.quote(PASSWORD, safe=""), urllib.parse.quote(PASSWORD)}
SUMMARY_OK = "\nZelkor Enterprise was installed successfully.\n"
SUMMARY_WARN = "\nSome packages could not be installed. Please check the messages above.\n"
RELATED = "The following related packages were installed as dependencies"


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="session")
def wheel_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("wheels")
    build_wheel(d, "zelkor-enterprise", "1.0.0")
    build_wheel(d, "zelkor-enterprise", "1.1.0")
    build_wheel(d, "zelkor-enterprise-core", "1.0.0")
    build_wheel(d, "zelkor-bundle-analytics", "1.0.0", requires=["zelkor-enterprise-core"])
    # its dependency is on no index, so pip must fail
    build_wheel(d, "zelkor-bundle-reporting", "1.0.0", requires=["zelkor-missing-dependency"])
    return d


@pytest.fixture(scope="session")
def decoy_dir(tmp_path_factory):
    """A newer zelkor-enterprise that must never be taken from anywhere but the index."""
    d = tmp_path_factory.mktemp("decoy")
    build_wheel(d, "zelkor-enterprise", "9.0.0")
    return d


SITECUSTOMIZE = '''\
import os
_log = os.environ.get("ZELKOR_TEST_CMDLINE_LOG")
if _log:
    with open("/proc/self/cmdline", "rb") as f:
        _cmd = f.read().rstrip(b"\\0").split(b"\\0")
    with open(_log, "ab") as f:
        f.write(b" ".join(_cmd) + b"\\n")
'''


@pytest.fixture(scope="session")
def template_venv(tmp_path_factory):
    """A fresh venv with pip from ensurepip that sees this environment's packages
    (zelkor_installer, packaging, platformdirs) through a site directory, and
    logs the command line of every interpreter started in it."""
    root = tmp_path_factory.mktemp("template") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True, timeout=300)
    py = root / "bin" / "python"
    purelib = subprocess.run([str(py), "-c",
                              "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                             check=True, capture_output=True, text=True).stdout.strip()
    ours = {sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]}
    lines = "".join(f"import site; site.addsitedir({d!r})\n" for d in sorted(ours))
    pathlib.Path(purelib, "zz_zelkor_test_env.pth").write_text(lines)
    pathlib.Path(purelib, "sitecustomize.py").write_text(SITECUSTOMIZE)
    return root


@pytest.fixture
def venv(template_venv, tmp_path):
    root = tmp_path / "venv"
    shutil.copytree(template_venv, root, symlinks=True)
    return root


@pytest.fixture
def index(wheel_dir):
    with IndexServer(wheel_dir) as server:
        yield server


@pytest.fixture
def auth_index(wheel_dir):
    with IndexServer(wheel_dir, auth=(USER, PASSWORD)) as server:
        yield server


def child_env(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "ZELKOR_"))}
    env.update(XDG_DATA_HOME=str(tmp_path / "data"), PIP_NO_CACHE_DIR="1",
               ZELKOR_TEST_CMDLINE_LOG=str(tmp_path / "cmdlines.log"))
    env.update(extra)
    return env


def run_install(venv, tmp_path, *args, **extra_env):
    r = subprocess.run(
        [str(venv / "bin" / "python"), "-m", "zelkor_installer", "install", *args],
        env=child_env(tmp_path, **extra_env), stdin=subprocess.DEVNULL, cwd=tmp_path,
        capture_output=True, timeout=300)
    # decoded by hand: text mode would turn the progress line's "\r" into "\n"
    r.stdout, r.stderr = r.stdout.decode(), r.stderr.decode()
    return r


def record_of(tmp_path):
    path = tmp_path / "data" / "Zelkor-Installer" / "installed_packages.txt"
    return path.read_text().splitlines() if path.exists() else None


def installed_version(venv, module):
    r = subprocess.run([str(venv / "bin" / "python"), "-c",
                        f"import {module}; print({module}.VERSION)"],
                       capture_output=True, text=True, cwd=venv.parent,
                       env=child_env(venv.parent, ZELKOR_TEST_CMDLINE_LOG=""))
    return r.stdout.strip() if r.returncode == 0 else None


def assert_no_password(*texts):
    for text in texts:
        for form in FORMS_OF_PASSWORD:
            assert form not in text


def assert_no_traceback(result):
    assert "Traceback" not in result.stdout + result.stderr


# ---------------------------------------------------------------- URL handling

@pytest.mark.parametrize("user, password", [
    ("ann@example.com", PASSWORD),
    ("plain", "x"),
    ("us:er/#?", "%41%"),  # percent signs must not be decoded twice
    ("ann", ""),
])
@pytest.mark.parametrize("url", [
    "https://index.example.com/simple/",
    "http://old:creds@127.0.0.1:8080/simple",
])
def test_credentials_survive_the_url(url, user, password):
    with_creds = frontend.url_with_credentials(url, user, password)
    assert frontend.credentials_of(with_creds) == (user, password)
    parts = urllib.parse.urlsplit(with_creds)
    original = urllib.parse.urlsplit(url)
    assert (parts.scheme, parts.hostname, parts.port, parts.path) == (
        original.scheme, original.hostname, original.port, original.path)
    bare = frontend.url_without_credentials(with_creds)
    assert "@" not in bare and "old" not in bare


@pytest.mark.parametrize("url, page", [
    ("http://u:p@127.0.0.1:81/simple/", "http://127.0.0.1:81/simple/zelkor-enterprise/"),
    ("http://127.0.0.1/simple", "http://127.0.0.1/simple/zelkor-enterprise/"),
    ("https://h/", "https://h/zelkor-enterprise/"),
])
def test_project_page_carries_no_credentials(url, page):
    assert frontend.project_page_url(url, "zelkor-enterprise") == page


@pytest.mark.parametrize("text, version", [
    ("zelkor-enterprise==1.0.0", "1.0.0"),
    ("zelkor-enterprise===1.0.0", "1.0.0"),
    ("zelkor-enterprise[extra]==2.0 ; python_version > '3'", "2.0"),
    ("zelkor-enterprise==1.*", None),
    ("zelkor-enterprise>=1.0", None),
    ("zelkor-enterprise>=1.0,==1.2", None),
    ("zelkor-enterprise", None),
])
def test_pinned_version(text, version):
    from packaging.requirements import Requirement

    assert frontend.pinned_version(Requirement(text)) == version


def test_secret_is_hidden_in_every_spelling():
    quoted, path_quoted = urllib.parse.quote(PASSWORD, safe=""), urllib.parse.quote(PASSWORD)
    line = f"GET http://u:{quoted}@h/ {PASSWORD} {path_quoted}"
    hidden = frontend.hide_secret(line, PASSWORD)
    assert_no_password(hidden)
    assert hidden.count("****") == 3


# ---------------------------------------------------------------- command line

@pytest.mark.parametrize("args, message", [
    (["zelkor-enterprise"], "the following arguments are required: --index-url"),
    (["--index-url", "ftp://127.0.0.1/simple/", "zelkor-enterprise"], "http:// or https://"),
    (["--index-url", "http:///simple/", "zelkor-enterprise"], "http:// or https://"),
    (["--index-url", "http://127.0.0.1:port/", "zelkor-enterprise"], "invalid index URL"),
    (["--index-url", "http://127.0.0.1/", "zelkor enterprise!"], "invalid requirement"),
    (["--index-url", "http://127.0.0.1/", "zelkor-enterprise", "Zelkor_Enterprise==1.0"],
     "zelkor-enterprise is requested more than once"),
    (["--index-url", "http://127.0.0.1/"], "the following arguments are required: REQUIREMENT"),
])
def test_bad_arguments_exit_2(tmp_path, args, message):
    r = subprocess.run([sys.executable, "-m", "zelkor_installer", "install", *args],
                       capture_output=True, text=True, env=child_env(tmp_path), timeout=60,
                       cwd=tmp_path)
    assert r.returncode == 2
    assert message in r.stderr
    assert r.stderr.startswith("usage:")
    assert_no_traceback(r)


def test_password_needs_terminal_or_variable(tmp_path, auth_index):
    r = subprocess.run([sys.executable, "-m", "zelkor_installer", "install",
                        "--index-url", auth_index.url, "--user", USER, "zelkor-enterprise"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       env=child_env(tmp_path), timeout=60, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.strip().splitlines() == [
        "A password is needed for --user: set ZELKOR_INSTALLER_PASSWORD "
        "or run the command in a terminal."]
    assert auth_index.requests == []  # nothing was asked of the index without credentials


# ---------------------------------------------------------------- index check

UNAUTHORIZED = ("Unauthorized: Authentication failed, please check your credentials: "
                "{'detail': 'Invalid credentials'}.")


@pytest.mark.parametrize("password, first, pages, message", [
    ("wrong" + PASSWORD, "zelkor-enterprise", {}, UNAUTHORIZED),
    (PASSWORD, "zelkor-nowhere", {}, "Not Found: The requested endpoint does not exist."),
    (PASSWORD, "zelkor-enterprise",
     {"/simple/zelkor-enterprise/": (403, "text/html", b"<p>no</p>")},
     "Forbidden: You don\u2019t have permission to access this resource."),
    (PASSWORD, "zelkor-enterprise",
     {"/simple/zelkor-enterprise/": (503, "text/html", b"<html>\n<b>down</b>\n</html>")},
     "Server Error (503): <html> <b>down</b> </html>"),
])
def test_index_errors_end_the_run(tmp_path, wheel_dir, password, first, pages, message):
    with IndexServer(wheel_dir, auth=(USER, PASSWORD), extra_pages=pages) as server:
        r = subprocess.run(
            [sys.executable, "-m", "zelkor_installer", "install", "--index-url", server.url,
             "--user", USER, first, "zelkor-bundle-analytics"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
            env=child_env(tmp_path, ZELKOR_INSTALLER_PASSWORD=password), cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.splitlines() == [message]
    assert_no_traceback(r)
    assert "Installed" not in r.stdout and "failed" not in r.stdout
    # one request, the project page of the first requirement, with the credentials as a header
    assert [path for path, _ in server.requests] == [f"/simple/{first}/"]
    assert server.requests[0][1].startswith("Basic ")
    assert record_of(tmp_path) is None


class ClosingServer:
    """Accepts connections and closes them without a word."""

    def __enter__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.recv(65536)
            conn.close()

    def __exit__(self, *exc):
        self.sock.close()


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


@pytest.mark.parametrize("kind", ["refused", "closed"])
def test_network_errors_end_the_run_in_one_line(tmp_path, kind):
    def run(port):
        url = frontend.url_with_credentials(f"http://127.0.0.1:{port}/simple/", USER, PASSWORD)
        return subprocess.run(
            [sys.executable, "-m", "zelkor_installer", "install", "--index-url", url,
             "zelkor-enterprise"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
            env=child_env(tmp_path), cwd=tmp_path)

    if kind == "refused":
        r = run(free_port())
    else:
        with ClosingServer() as server:
            r = run(server.port)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("Could not reach the package index "
                               "http://ann%40example.com:****@127.0.0.1/simple/: ")
    assert ("refused" if kind == "refused" else "closed") in lines[0].lower()
    assert_no_password(r.stdout, r.stderr)
    assert_no_traceback(r)


def redirect(location):
    return (302, "text/html", b"", {"Location": location})


def test_redirect_keeps_credentials_within_the_origin(wheel_dir, tmp_path):
    with IndexServer(tmp_path, extra_pages={"/simple/zelkor-enterprise/": redirect("/moved/"),
                                            "/moved/": (200, "text/html", b"")}) as same:
        frontend.check_index(frontend.url_with_credentials(same.url, USER, PASSWORD),
                             "zelkor-enterprise")
    assert [path for path, _ in same.requests] == ["/simple/zelkor-enterprise/", "/moved/"]
    assert same.requests[0][1] == same.requests[1][1] is not None

    with IndexServer(wheel_dir) as other, \
            IndexServer(tmp_path, extra_pages={
                "/simple/zelkor-enterprise/": redirect(other.url + "zelkor-enterprise/")}) as away:
        frontend.check_index(frontend.url_with_credentials(away.url, USER, PASSWORD),
                             "zelkor-enterprise")
    assert away.requests[0][1].startswith("Basic ")
    assert other.requests == [("/simple/zelkor-enterprise/", None)]


# ---------------------------------------------------------------- installation, end to end

def test_install_with_credentials(venv, tmp_path, auth_index):
    r = run_install(venv, tmp_path, "--index-url", auth_index.url, "--user", USER,
                    "zelkor-bundle-analytics", "zelkor-enterprise",
                    ZELKOR_INSTALLER_PASSWORD=PASSWORD)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""
    out = r.stdout
    assert out.startswith("Package index: http://ann%40example.com:****@127.0.0.1/simple/\n")
    # base packages first, each outcome line replacing its progress line
    first = out.index("\rzelkor-enterprise - Installed successfully.\n")
    second = out.index("\rzelkor-bundle-analytics - Installed successfully.\n")
    assert first < second
    assert out.endswith(f"\n\n{RELATED} (zelkor-enterprise-core).\n{SUMMARY_OK}")
    assert record_of(tmp_path) == ["zelkor-enterprise", "zelkor-bundle-analytics"]
    assert installed_version(venv, "zelkor_enterprise") == "1.1.0"
    assert installed_version(venv, "zelkor_enterprise_core") == "1.0.0"

    # the index saw the first project's page, then pip, every request with credentials
    assert auth_index.requests[0][0] == "/simple/zelkor-bundle-analytics/"
    assert all(header and header.startswith("Basic ") for _, header in auth_index.requests)
    assert any(path.startswith("/files/") for path, _ in auth_index.requests)

    # the password is nowhere: output, masked URL, any command line started in the venv
    cmdlines = (tmp_path / "cmdlines.log").read_text(errors="replace")
    pip_runs = [line for line in cmdlines.splitlines() if " -m pip install " in line]
    assert len(pip_runs) == 2
    assert all("--index-url" not in line and " -i " not in line for line in pip_runs)
    assert_no_password(out, r.stderr, cmdlines)


def test_bundle_alone_is_a_partial_success(venv, tmp_path, index):
    r = run_install(venv, tmp_path, "--index-url", index.url, "zelkor-bundle-analytics")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith(
        "\rzelkor-bundle-analytics - Installed successfully.\n"
        f"\n{RELATED} (zelkor-enterprise-core).\n"
        "\nAll requested packages were installed successfully.\n")
    assert record_of(tmp_path) == ["zelkor-bundle-analytics"]


def test_failed_package_shows_pip_output_and_warns(venv, tmp_path, index):
    r = run_install(venv, tmp_path, "--index-url", index.url,
                    "zelkor-bundle-reporting", "zelkor-enterprise")
    assert r.returncode == 1
    out = r.stdout
    assert "\rzelkor-enterprise - Installed successfully.\n" in out
    failed = out.index("\rzelkor-bundle-reporting - Installation failed.\n")
    tail = out[failed:].split("\n")[1:]
    shown = [line for line in tail if line.startswith("    ")]
    assert 0 < len(shown) <= frontend.PIP_TAIL_LINES
    assert any("zelkor-missing-dependency" in line for line in shown)
    assert not any("Looking in" in line for line in shown)
    assert out.endswith(SUMMARY_WARN)
    assert RELATED not in out
    assert record_of(tmp_path) == ["zelkor-enterprise"]
    assert installed_version(venv, "zelkor_bundle_reporting") is None


def test_versions_upgrade_and_already_installed(venv, tmp_path, index):
    def install(*args):
        r = run_install(venv, tmp_path, "--index-url", index.url, *args)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout

    out = install("--show-version", "zelkor-enterprise==1.0.0")
    assert "\rzelkor-enterprise (version 1.0.0) - Installed successfully.\n" in out
    assert installed_version(venv, "zelkor_enterprise") == "1.0.0"

    out = install("Zelkor_Enterprise==1.0.0")
    assert "\rzelkor-enterprise - Already installed.\n" in out

    out = install("--upgrade", "zelkor-enterprise==1.1.0")
    assert "\rzelkor-enterprise - Installed successfully.\n" in out
    assert installed_version(venv, "zelkor_enterprise") == "1.1.0"

    out = install("--upgrade", "--show-version", "zelkor-enterprise==1.1.0")
    assert "\rzelkor-enterprise (version 1.1.0) - Already up to date.\n" in out
    assert out.endswith(SUMMARY_OK)
    assert record_of(tmp_path) == ["zelkor-enterprise"] * 4


def test_index_is_the_only_source(venv, tmp_path, index, decoy_dir):
    """Neither an extra index nor a wheel directory from the caller's pip settings
    can supply a private name."""
    conf = tmp_path / "pip.conf"
    with IndexServer(decoy_dir) as decoy:
        conf.write_text(f"[global]\nextra-index-url = {decoy.url}\nfind-links = {decoy_dir}\n")
        r = run_install(venv, tmp_path, "--index-url", index.url, "zelkor-enterprise",
                        PIP_CONFIG_FILE=str(conf), PIP_EXTRA_INDEX_URL=decoy.url,
                        PIP_FIND_LINKS=str(decoy_dir))
    assert r.returncode == 0, r.stdout + r.stderr
    assert decoy.requests == []
    assert installed_version(venv, "zelkor_enterprise") == "1.1.0"


# ---------------------------------------------------------------- in a real terminal

def run_in_terminal(cmd, env, cwd, typing, timeout=240):
    """Run cmd with a pseudo-terminal as its controlling terminal.  typing is a list
    of (text shown, keys): each burst of keys is written at once when its text has
    appeared.  Returns (status, output)."""
    master, slave = pty.openpty()

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                            start_new_session=True, preexec_fn=take_terminal)
    os.close(slave)
    out = bytearray()
    typing = list(typing)
    deadline = time.monotonic() + timeout
    try:
        while True:
            ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                pytest.fail(f"no end in {timeout} s; output so far: {bytes(out)!r}")
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the last holder of the terminal has gone
                break
            if not chunk:
                break
            out += chunk
            if typing and typing[0][0] in out:
                os.write(master, typing.pop(0)[1])
        return proc.wait(timeout=30), bytes(out).decode("utf-8", errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


def test_terminal_password_burst_and_progress_line(venv, tmp_path, auth_index):
    status, out = run_in_terminal(
        [str(venv / "bin" / "python"), "-m", "zelkor_installer", "install",
         "--index-url", auth_index.url, "--user", USER, "--show-version",
         "zelkor-enterprise==1.0.0"],
        child_env(tmp_path), tmp_path, [(b"Password: ", PASSWORD.encode() + b"\r")])
    assert status == 0, out
    # pasted in one burst: one star per character, nothing in clear
    assert ("Password: " + "*" * len(PASSWORD) + "\r\n") in out
    assert_no_password(out)
    # frames redrawn in place, never ending the line; the outcome line replaces them
    name = "zelkor-enterprise (version 1.0.0)"
    start = out.index(f"\r{name} .  ")
    end = out.index(f"\r{name} - Installed successfully.\r\n")
    frames = out[start:end]
    assert "\n" not in frames
    assert re.fullmatch(rf"(\r{re.escape(name)} (\.  |\.\. |\.\.\.))+", frames)
    assert out.endswith(SUMMARY_OK.replace("\n", "\r\n"))
    assert installed_version(venv, "zelkor_enterprise") == "1.0.0"


def test_terminal_interrupt_at_prompt(venv, tmp_path, auth_index):
    status, out = run_in_terminal(
        [str(venv / "bin" / "python"), "-m", "zelkor_installer", "install",
         "--index-url", auth_index.url, "--user", USER, "zelkor-enterprise"],
        child_env(tmp_path), tmp_path, [(b"Password: ", b"ab"), (b"**", b"\x03")])
    assert status == 130
    assert "Traceback" not in out and "ab" not in out
    # Ctrl-C arrives as a key while one is read, or as a signal between two keys
    assert out.count("Password entry cancelled.") == 1
    assert out.endswith("Password entry cancelled.\r\n")
    assert auth_index.requests == []
