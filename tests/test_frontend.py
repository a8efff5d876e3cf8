"""`python -m zelkor_installer install`, end to end: real wheels on a real index on
127.0.0.1, a fresh virtual environment with real pip, a real pseudo-terminal."""

import base64
import fcntl
import html
import itertools
import json
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import sysconfig
import termios
import time
import urllib.parse

import pytest
from index_server import ClosingServer, DripServer, IndexServer
from wheels import build_wheel

from zelkor_installer import _index, _install, _pip
from zelkor_installer._outside import hide_secret

USER = "ann@example.com"
PASSWORD = "s3cr@t:/#%pw"  # every character that needs quoting in a URL
FORMS_OF_PASSWORD = {PASSWORD, urllib.parse.quote(PASSWORD, safe=""), urllib.parse.quote(PASSWORD)}
SUMMARY_OK = "\nZelkor Enterprise was installed successfully.\n"
SUMMARY_WARN = "\nSome packages could not be installed. Please check the messages above.\n"
RELATED = "The following related packages were installed as dependencies"
NOT_LATIN1 = ("The {} holds a character that pip cannot send: pip sends the user name "
              "and password as Latin-1 (ISO 8859-1) text.")
UNAUTHORIZED = ("Unauthorized: Authentication failed, please check your credentials: "
                "{'detail': 'Invalid credentials'}.")
NOT_UTF8 = "The password holds a byte that is not UTF-8 text: it cannot be used."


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
    with_creds = _index.url_with_credentials(url, user, password)
    assert _index.credentials_of(with_creds) == (user, password)
    parts = urllib.parse.urlsplit(with_creds)
    original = urllib.parse.urlsplit(url)
    assert (parts.scheme, parts.hostname, parts.port, parts.path) == (
        original.scheme, original.hostname, original.port, original.path)
    bare = _index.url_without_credentials(with_creds)
    assert "@" not in bare and "old" not in bare


@pytest.mark.parametrize("url, page", [
    ("http://u:p@127.0.0.1:81/simple/", "http://127.0.0.1:81/simple/zelkor-enterprise/"),
    ("http://127.0.0.1/simple", "http://127.0.0.1/simple/zelkor-enterprise/"),
    ("https://h/", "https://h/zelkor-enterprise/"),
])
def test_project_page_carries_no_credentials(url, page):
    assert _index.project_page_url(url, "zelkor-enterprise") == page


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

    assert _install.pinned_version(Requirement(text)) == version


def test_secret_is_hidden_in_every_spelling():
    quoted, path_quoted = urllib.parse.quote(PASSWORD, safe=""), urllib.parse.quote(PASSWORD)
    line = f"GET http://u:{quoted}@h/ {PASSWORD} {path_quoted}"
    hidden = hide_secret(line, PASSWORD)
    assert_no_password(hidden)
    assert hidden.count("****") == 3


# ---------------------------------------------------------------- command line

@pytest.mark.parametrize("args, message", [
    (["zelkor-enterprise"], "the following arguments are required: --index-url"),
    (["--index-url", "ftp://127.0.0.1/simple/", "zelkor-enterprise"], "http:// or https://"),
    (["--index-url", "http:///simple/", "zelkor-enterprise"], "http:// or https://"),
    (["--index-url", "http://127.0.0.1:port/", "zelkor-enterprise"], "invalid index URL"),
    # a password with "/", "#" or "?" unencoded: the parser's own words would quote it
    *[(["--index-url", f"http://user:secret{c}x@127.0.0.1:9/simple/", "zelkor-enterprise"],
       'invalid index URL: it holds "@" after the host; in a user name or password written '
       'into the URL, "/", "?", "#" and "@" must be percent-encoded') for c in "/#?"],
    (["--index-url", "http://user:secret@127.0.0.1:99999/", "zelkor-enterprise"],
     "invalid index URL: its port is not a number from 0 to 65535"),
    (["--index-url", "http://user:secret@[::1/", "zelkor-enterprise"],
     "invalid index URL: the host in square brackets is not a valid IPv6 address"),
    (["--index-url", "http://user:secret\uff03x@127.0.0.1/", "zelkor-enterprise"],
     "invalid index URL: it holds characters that Unicode normalisation turns into"),
    (["--index-url", "http://user:secret@a..b/simple/", "zelkor-enterprise"],
     "invalid index URL: its host name is not a valid domain name"),
    (["--index-url", "http://127.0.0.1/",
      "zelkor-enterprise @ file:///tmp/zelkor_enterprise-9.9.9-py3-none-any.whl"],
     "zelkor-enterprise: a direct reference (NAME @ URL) is refused: "
     "packages come from the package index only"),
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
    assert "secret" not in r.stderr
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


def run_frontend(tmp_path, *args, env=None, **kw):
    """The front end of this environment (no pip run needed), its output as text."""
    return subprocess.run([sys.executable, "-m", "zelkor_installer", *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                          env=env or child_env(tmp_path), cwd=tmp_path, **kw)


@pytest.mark.parametrize("user, password, message", [
    (USER, "p\u20ac", NOT_LATIN1.format("password")),  # pip would crash on it
    (USER, "p\udcffw", NOT_UTF8),  # a byte that was no UTF-8, as the environment gives it
    ("ann\u20ac", "pw", NOT_LATIN1.format("user name")),
    ("a/b", "pw", 'The user name cannot hold "/": pip would take the part before it for '
                  "the host of the index."),
    ("us:er", "pw", 'The user name cannot hold ":": basic authentication ends the user name '
                    'at the first ":".'),
    # right, but pip sends it as Latin-1, where this server takes UTF-8: the check
    # must fail as pip would, before pip runs
    (USER, "p\u00fc", UNAUTHORIZED),
])
def test_credentials_are_checked_as_pip_sends_them(tmp_path, wheel_dir, user, password, message):
    with IndexServer(wheel_dir, auth=(user, password), auth_charset="utf-8") as server:
        r = run_frontend(tmp_path, "install", "--index-url", server.url, "--user", user,
                         "zelkor-enterprise",
                         env=child_env(tmp_path, ZELKOR_INSTALLER_PASSWORD=password))
    assert (r.returncode, r.stderr.splitlines()) == (1, [message])
    # what is refused up front asks nothing of the index
    assert len(server.requests) == (message == UNAUTHORIZED)
    assert "\u20ac" not in r.stderr


def test_nothing_applies_here(tmp_path):
    r = run_frontend(tmp_path, "install", "--index-url", f"http://127.0.0.1:{free_port()}/",
                     "--user", USER, 'zelkor-enterprise; python_version < "3"')
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == ('zelkor-enterprise - Skipped: its environment marker '
                        '(python_version < "3") does not hold here.\n'
                        "\nNothing was installed: no requirement applies here.\n")
    assert record_of(tmp_path) is None


# ---------------------------------------------------------------- index check

def failing_page(status, body, ctype="text/html"):
    return {"/simple/zelkor-enterprise/": (status, ctype, body)}


@pytest.mark.parametrize("password, first, pages, message", [
    ("wrong" + PASSWORD, "zelkor-enterprise", {}, UNAUTHORIZED),
    (PASSWORD, "zelkor-nowhere", {},
     "The package index has no page for zelkor-nowhere ({url}zelkor-nowhere/): "
     "Not Found: The requested endpoint does not exist."),
    (PASSWORD, "zelkor-enterprise", failing_page(403, b"<p>no</p>"),
     "Forbidden: You don\u2019t have permission to access this resource."),
    (PASSWORD, "zelkor-enterprise", failing_page(503, b"<html>\n<b>down</b>\n</html>"),
     "Server Error (503): <html> <b>down</b> </html>"),
    # what would drive the terminal is shown escaped
    (PASSWORD, "zelkor-enterprise",
     failing_page(500, "<p>\x1b]0;pwned\x07\x1b[2J\u009b\u202egone</p>".encode()),
     "Server Error (500): <p>\\x1b]0;pwned\\x07\\x1b[2J\\x9b\\u202egone</p>"),
    # a long page is cut, with a mark
    (PASSWORD, "zelkor-enterprise", failing_page(500, b"x" * 65536),
     ("Server Error (500): " + "x" * 65536)[:300] + " [... cut]"),
    (PASSWORD, "zelkor-enterprise", failing_page(500, b"[" * 100000, "application/json"),
     ("Server Error (500): " + "[" * 65536)[:300] + " [... cut]"),
    (PASSWORD, "zelkor-enterprise",
     failing_page(500, b"<p>down</p>", "text/html; charset=no-such-codec"),
     "Server Error (500): <p>down</p>"),
])
def test_index_errors_end_the_run(tmp_path, wheel_dir, password, first, pages, message):
    with IndexServer(wheel_dir, auth=(USER, PASSWORD), extra_pages=pages) as server:
        r = subprocess.run(
            [sys.executable, "-m", "zelkor_installer", "install", "--index-url", server.url,
             "--user", USER, first, "zelkor-bundle-analytics"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
            env=child_env(tmp_path, ZELKOR_INSTALLER_PASSWORD=password), cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.splitlines() == [message.replace("{url}", server.url)]
    assert_no_traceback(r)
    assert "Installed" not in r.stdout and "failed" not in r.stdout
    # one request, the project page of the first requirement, with the credentials as a header
    assert [path for path, _ in server.requests] == [f"/simple/{first}/"]
    assert server.requests[0][1].startswith("Basic ")
    assert record_of(tmp_path) is None


SECRET = 'p\u00e4\\ss "w<o>rd"&/:%#'  # a form of its own in every escaping


def lower_hex(text):
    return re.sub("%[0-9A-F]{2}", lambda m: m.group().lower(), text)


@pytest.mark.parametrize("user, body, shown", [
    (USER, f"login failed for {USER}:{SECRET}", f"login failed for {USER}:****"),
    (USER, "login failed for " + urllib.parse.quote(SECRET, safe=""), "login failed for ****"),
    (USER, "login failed for " + urllib.parse.quote(SECRET), "login failed for ****"),
    (USER, "login failed for " + lower_hex(urllib.parse.quote(SECRET)), "login failed for ****"),
    (USER, "login failed for Basic "
     + base64.b64encode(f"{USER}:{SECRET}".encode("latin-1")).decode(),
     "login failed for Basic ****"),
    (USER, f"<p>login failed for {html.escape(SECRET)}</p>", "<p>login failed for ****</p>"),
    (USER, json.dumps({"detail": f"login failed for {SECRET}"}),
     "{'detail': 'login failed for ****'}"),
    (USER, "detail: " + json.dumps(SECRET), 'detail: "****"'),
    ("", f"login failed for :{SECRET}", "login failed for :****"),
])
def test_secret_never_shown(tmp_path, user, body, shown):
    pages = failing_page(401, body.encode())
    with IndexServer(tmp_path, extra_pages=pages) as server:
        r = run_frontend(tmp_path, "install", "--index-url", server.url, "--user", user,
                         "zelkor-enterprise",
                         env=child_env(tmp_path, ZELKOR_INSTALLER_PASSWORD=SECRET))
    assert r.returncode == 1
    shown_user = urllib.parse.quote(user, safe="")
    assert r.stdout == f"Package index: http://{shown_user}:****@127.0.0.1/simple/\n"
    assert r.stderr.splitlines() == [
        f"Unauthorized: Authentication failed, please check your credentials: {shown}."]
    assert len(server.requests) == 1


@pytest.mark.parametrize("head", [
    b"",  # the status line never ends
    b"HTTP/1.1 500 Oops\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n",
])
def test_index_check_has_a_deadline(tmp_path, head):
    """A server that sends a byte now and then, never silent long enough for a
    read to time out; the deadline is shortened for the test."""
    code = ("import sys, zelkor_installer._index, zelkor_installer.__main__ as m\n"
            "zelkor_installer._index.INDEX_DEADLINE = 2\n"
            "sys.exit(m.main())")
    with DripServer(head) as server:
        r = subprocess.run([sys.executable, "-c", code, "install", "--index-url", server.url,
                            "zelkor-enterprise"], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=40, env=child_env(tmp_path), cwd=tmp_path)
    assert (r.returncode, r.stderr.splitlines()) == (
        1, [f"The package index {server.url} did not answer within 2 seconds."])


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


@pytest.mark.parametrize("kind", ["refused", "closed"])
def test_network_errors_end_the_run_in_one_line(tmp_path, kind):
    def run(port):
        url = _index.url_with_credentials(f"http://127.0.0.1:{port}/simple/", USER, PASSWORD)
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
        _index.check_index(_index.url_with_credentials(same.url, USER, PASSWORD),
                             "zelkor-enterprise")
    assert [path for path, _ in same.requests] == ["/simple/zelkor-enterprise/", "/moved/"]
    assert same.requests[0][1] == same.requests[1][1] is not None

    with IndexServer(wheel_dir) as other, \
            IndexServer(tmp_path, extra_pages={
                "/simple/zelkor-enterprise/": redirect(other.url + "zelkor-enterprise/")}) as away:
        _index.check_index(_index.url_with_credentials(away.url, USER, PASSWORD),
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
    # base packages first; output to a pipe has outcome lines and no progress frames
    assert out == ("Package index: http://ann%40example.com:****@127.0.0.1/simple/\n"
                   "zelkor-enterprise - Installed successfully.\n"
                   "zelkor-bundle-analytics - Installed successfully.\n"
                   f"\n{RELATED} (zelkor-enterprise-core).\n{SUMMARY_OK}")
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
        "\nzelkor-bundle-analytics - Installed successfully.\n"
        f"\n{RELATED} (zelkor-enterprise-core).\n"
        "\nAll requested packages were installed successfully.\n")
    assert record_of(tmp_path) == ["zelkor-bundle-analytics"]


HOSTILE_REASON = (f"\x1b]0;pwned\x1b[2J login failed for {USER}:{PASSWORD} "
                  f"{urllib.parse.quote(PASSWORD, safe='')} Basic "
                  + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode())


def test_failed_package_shows_pip_output_and_warns(venv, tmp_path, wheel_dir):
    """pip's output is shown for a failed package, with what the index put into
    it (here the reason phrase of a failed download) scrubbed and escaped."""
    core = "/files/zelkor_enterprise_core-1.0.0-py3-none-any.whl"
    pages = {core: ((404, HOSTILE_REASON), "text/html", b"")}
    with IndexServer(wheel_dir, auth=(USER, PASSWORD), extra_pages=pages) as server:
        r = run_install(venv, tmp_path, "--index-url", server.url, "--user", USER,
                        "zelkor-bundle-reporting", "zelkor-enterprise", "zelkor-bundle-analytics",
                        ZELKOR_INSTALLER_PASSWORD=PASSWORD)
    assert r.returncode == 1
    out = r.stdout
    assert "\nzelkor-enterprise - Installed successfully.\n" in out

    def shown_after(outcome):
        lines = out[out.index(f"\n{outcome}\n"):].split("\n")[2:]
        shown = list(itertools.takewhile(lambda line: line.startswith("    "), lines))
        assert 0 < len(shown) <= _pip.PIP_TAIL_LINES
        assert not any("Looking in" in line for line in shown)
        return shown

    shown = shown_after("zelkor-bundle-reporting - Installation failed.")
    assert any("zelkor-missing-dependency" in line for line in shown)
    shown = shown_after("zelkor-bundle-analytics - Installation failed.")
    assert any("\\x1b]0;pwned\\x1b[2J login failed for ann@example.com:**** **** "
               "Basic ****" in line for line in shown), shown
    assert "\x1b" not in out
    assert_no_password(out)
    assert out.endswith(SUMMARY_WARN)
    assert RELATED not in out
    assert record_of(tmp_path) == ["zelkor-enterprise"]
    assert installed_version(venv, "zelkor_bundle_reporting") is None


def test_versions_upgrade_and_already_installed(venv, tmp_path, index):
    def install(*args, status=0, **env):
        r = run_install(venv, tmp_path, "--index-url", index.url, *args, **env)
        assert r.returncode == status, r.stdout + r.stderr
        return r.stdout

    out = install("--show-version", "zelkor-enterprise==1.0.0")
    assert "\nzelkor-enterprise (version 1.0.0) - Installed successfully.\n" in out
    assert installed_version(venv, "zelkor_enterprise") == "1.0.0"

    out = install("Zelkor_Enterprise==1.0.0")
    assert "\nzelkor-enterprise - Already installed.\n" in out

    out = install("--upgrade", "zelkor-enterprise==1.1.0")
    assert "\nzelkor-enterprise - Installed successfully.\n" in out
    assert installed_version(venv, "zelkor_enterprise") == "1.1.0"

    out = install("--upgrade", "--show-version", "zelkor-enterprise==1.1.0")
    assert "\nzelkor-enterprise (version 1.1.0) - Already up to date.\n" in out
    assert out.endswith(SUMMARY_OK)

    # a pin below the installed version is a downgrade, also under --upgrade
    out = install("--upgrade", "zelkor-enterprise==1.0.0")
    assert "\nzelkor-enterprise - Installed successfully.\n" in out
    assert installed_version(venv, "zelkor_enterprise") == "1.0.0"

    # pip ends with 0 and installs nothing (a dry run from the caller's settings):
    # no success; a requirement whose marker does not hold is skipped
    out = install("zelkor-enterprise==1.1.0", 'zelkor-bundle-analytics; python_version < "3"',
                  status=1, PIP_DRY_RUN="1")
    assert out.startswith(
        f"Package index: {index.url}\n"
        'zelkor-bundle-analytics - Skipped: its environment marker (python_version < "3") '
        "does not hold here.\n"
        "zelkor-enterprise - Installation failed.\n"
        "    pip ended without an error, but the installed zelkor-enterprise is version "
        "1.0.0, not ==1.1.0.\n")
    assert out.endswith(SUMMARY_WARN)
    assert installed_version(venv, "zelkor_enterprise") == "1.0.0"
    assert installed_version(venv, "zelkor_bundle_analytics") is None
    # stored once, however often it was installed
    assert record_of(tmp_path) == ["zelkor-enterprise"]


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


def children_of(pid):
    return [int(child) for child in
            pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


@pytest.mark.parametrize("signum, status, line", [
    (signal.SIGTERM, 143, "Terminated."),
    (signal.SIGHUP, 129, "Hangup."),
])
def test_signal_during_install_ends_pip_and_cleans_up(venv, tmp_path, wheel_dir, signum, status,
                                                      line):
    temp = tmp_path / "tmp"
    temp.mkdir()
    # the download hangs, so the signal comes while pip runs
    with IndexServer(wheel_dir, auth=(USER, PASSWORD), hold="/files/") as server:
        proc = subprocess.Popen(
            [str(venv / "bin" / "python"), "-m", "zelkor_installer", "install",
             "--index-url", server.url, "--user", USER, "zelkor-enterprise"],
            env=child_env(tmp_path, ZELKOR_INSTALLER_PASSWORD=PASSWORD, TMPDIR=str(temp)),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=tmp_path)
        pips = []
        try:
            deadline = time.monotonic() + 120
            while not any(path.startswith("/files/") for path, _ in server.requests):
                assert time.monotonic() < deadline and proc.poll() is None
                time.sleep(0.1)
            pips = children_of(proc.pid)
            proc.send_signal(signum)
            out, err = proc.communicate(timeout=60)
            assert pips and not any(alive(pid) for pid in pips)
        finally:
            for pid in [proc.pid, *pips]:
                if alive(pid):  # ours, left running by a fault
                    os.kill(pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == status
    assert err.decode().splitlines()[-1:] == [line]
    assert "Traceback" not in err.decode()
    assert list(temp.iterdir()) == []  # ours and pip's temporary files
    assert record_of(tmp_path) is None


# ---------------------------------------------------------------- in a real terminal

def run_in_terminal(cmd, env, cwd, typing, timeout=240):
    """Run cmd with a pseudo-terminal as its controlling terminal.  typing is a list
    of (text shown, keys): each burst of keys is written at once when its text has
    appeared; keys may instead be a function, called with the process.  Returns
    (status, output), once the terminal's modes are checked to be as before."""
    master, slave = pty.openpty()
    modes = termios.tcgetattr(slave)

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                            start_new_session=True, preexec_fn=take_terminal)
    out = bytearray()
    typing = list(typing)
    deadline = time.monotonic() + timeout
    try:
        # the slave stays open here, so the end shows as the process's, not as EIO
        while True:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                out += os.read(master, 65536)
            elif proc.poll() is not None:
                break
            elif time.monotonic() > deadline:
                pytest.fail(f"no end in {timeout} s; output so far: {bytes(out)!r}")
            if typing and typing[0][0] in out:
                keys = typing.pop(0)[1]
                if callable(keys):
                    keys(proc)
                else:
                    os.write(master, keys)
        assert termios.tcgetattr(slave) == modes, "the terminal's modes were not restored"
        return proc.returncode, bytes(out).decode("utf-8", errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(slave)
        os.close(master)


def test_terminal_password_burst_and_progress_line(venv, tmp_path, wheel_dir):
    # "\u00fc" goes as Latin-1, as pip sends it: the index check must send it so too
    password = PASSWORD + "\u00fc"
    with IndexServer(wheel_dir, auth=(USER, password), auth_charset="latin-1") as server:
        status, out = run_in_terminal(
            [str(venv / "bin" / "python"), "-m", "zelkor_installer", "install",
             "--index-url", server.url, "--user", USER, "--show-version",
             "zelkor-enterprise==1.0.0"],
            child_env(tmp_path), tmp_path, [(b"Password: ", password.encode() + b"\r")])
    assert status == 0, out
    # pasted in one burst: one star per character, nothing in clear
    assert ("Password: " + "*" * len(password) + "\r\n") in out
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
    assert all(header and header.startswith("Basic ") for _, header in server.requests)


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


@pytest.mark.parametrize("io_encoding", [
    None,  # a byte that is no UTF-8 comes as a lone surrogate
    "utf-8:strict",  # it stops the reading with an error that would quote it
])
def test_terminal_password_that_is_no_utf8(tmp_path, auth_index, io_encoding):
    env = child_env(tmp_path, **({"PYTHONIOENCODING": io_encoding} if io_encoding else {}))
    status, out = run_in_terminal(
        [sys.executable, "-m", "zelkor_installer", "install",
         "--index-url", auth_index.url, "--user", USER, "zelkor-enterprise"],
        env, tmp_path, [(b"Password: ", b"Qz\xffJk\r")])
    assert status == 1
    assert out.endswith(f"\r\n{NOT_UTF8}\r\n")
    assert "Traceback" not in out
    assert not any(typed in out for typed in ("Qz", "Jk", "xff", "\udcff", "\ufffd"))
    assert auth_index.requests == []


@pytest.mark.parametrize("signum, status, line", [
    (signal.SIGTERM, 143, "Terminated."),
    (signal.SIGHUP, 129, "Hangup."),
])
def test_terminal_signal_at_prompt(tmp_path, auth_index, signum, status, line):
    """Ended as Ctrl-C ends it: the terminal's modes restored (checked by the
    helper), one line, the signal's status."""
    code, out = run_in_terminal(
        [sys.executable, "-m", "zelkor_installer", "install",
         "--index-url", auth_index.url, "--user", USER, "zelkor-enterprise"],
        child_env(tmp_path), tmp_path,
        [(b"Password: ", b"ab"), (b"**", lambda proc: proc.send_signal(signum))])
    assert code == status
    assert out.endswith(f"Password: **\r\n{line}\r\n")
    assert auth_index.requests == []


# ---------------------------------------------------------------- check

def test_check_to_a_reader_that_has_gone(tmp_path):
    """check | head -1: ends quietly, with pip's status for it."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = subprocess.run([sys.executable, "-m", "zelkor_installer", "check"],
                           stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60,
                           env=child_env(tmp_path), cwd=tmp_path)
    finally:
        os.close(write_end)
    assert (r.returncode, r.stderr) == (1, "")


def fake_uname(tmp_path, status):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if status is not None:
        uname = bin_dir / "uname"
        uname.write_text(f"#!/bin/sh\nexit {status}\n")
        uname.chmod(0o755)
    return str(bin_dir)


@pytest.mark.parametrize("status, reason", [
    (None, "[Errno 2] No such file or directory: 'uname'"),
    (3, "Command '['uname', '-m']' returned non-zero exit status 3."),
])
def test_check_names_the_probe_that_failed(tmp_path, status, reason):
    r = run_frontend(tmp_path, "check",
                     env=child_env(tmp_path, PATH=fake_uname(tmp_path, status)))
    assert r.returncode == 2
    assert r.stderr.splitlines() == [
        f"The system check could not finish: the probe get_architecture failed: {reason}"]
    assert r.stdout.startswith("Verifying system requirements for Zelkor Enterprise: \n")


def test_check_help_says_what_the_statuses_mean(tmp_path):
    r = run_frontend(tmp_path, "check", "--help")
    assert r.returncode == 0
    assert r.stdout.endswith("\nexit status:\n"
                             "  0  this machine meets the requirements\n"
                             "  1  it does not meet them\n"
                             "  2  a probe of the machine could not run "
                             "(or the command line is wrong)\n")
