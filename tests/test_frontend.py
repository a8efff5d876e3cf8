"""`python -m zelkor_installer install`, end to end: real wheels on a real index on
127.0.0.1, a fresh virtual environment with real pip, a real pseudo-terminal."""

import base64
import contextlib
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
import threading
import time
import urllib.parse

import pytest
from index_server import ClosingServer, DripServer, ForwardProxy, IndexServer
from wheels import build_backend_wheel, build_sdist, build_wheel

from zelkor_installer import _index, _install, _pip, _trust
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
    # a source distribution only: pip builds it with a backend from the index
    build_backend_wheel(d)
    build_sdist(d, "zelkor-source-only", "1.0.0")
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
    return {k: v for k, v in env.items() if v is not None}  # None: a variable unset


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


@pytest.mark.parametrize("url, shown", [
    ("http://bob:pw@127.0.0.1:9/simple/", "http://bob:****@127.0.0.1:9/simple/"),
    ("http://bob:pw@[::1]:8080/simple/?q#f", "http://bob:****@[::1]:8080/simple/?q#f"),
    ("https://bob@Index.Example.com/simple/", "https://bob@Index.Example.com/simple/"),
    ("https://bob:@h/", "https://bob@h/"),
    ("https://:pw@h/", "https://:****@h/"),
    ("https://a%40b:p%3Aw@h:1/", "https://a%40b:****@h:1/"),
    ("https://h:8443/simple/", "https://h:8443/simple/"),
])
def test_shown_url_keeps_what_the_user_acts_on(url, shown):
    assert _index.shown_url(url) == shown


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
    (["zelkor-enterprise"], "the following arguments are required: -i/--index-url"),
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
    # the URL parser would drop it from the password unseen
    (["--index-url", "http://user:sec\tret@127.0.0.1:9/", "zelkor-enterprise"],
     "invalid index URL: it holds a tab or a line break"),
    (["--index-url", "http://127.0.0.1/",
      "zelkor-enterprise @ file:///tmp/zelkor_enterprise-9.9.9-py3-none-any.whl"],
     "zelkor-enterprise: a direct reference (NAME @ URL) is refused: "
     "packages come from the package index only"),
    (["--index-url", "http://127.0.0.1/", "zelkor enterprise!"], "invalid requirement"),
    (["--index-url", "http://127.0.0.1/", "zelkor-enterprise", "Zelkor_Enterprise==1.0"],
     "zelkor-enterprise is requested more than once"),
    (["--index-url", "http://127.0.0.1/"], "the following arguments are required: REQUIREMENT"),
    (["-i", "http://127.0.0.1/", "--python", "/nowhere/python3", "zelkor-enterprise"],
     "--python: '/nowhere/python3' is not an interpreter that can be run"),
    (["list", "--outdated"], "--outdated needs the package index: give it with -i/--index-url"),
    (["uninstall", "zelkor enterprise!"], "invalid package name 'zelkor enterprise!'"),
    (["uninstall", "--python", "no-such-python-here", "zelkor-enterprise"],
     "--python: 'no-such-python-here' is not an interpreter"),
])
def test_bad_arguments_exit_2(tmp_path, args, message):
    command = args if args[0] in ("list", "uninstall") else ["install", *args]
    r = subprocess.run([sys.executable, "-m", "zelkor_installer", *command],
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
        "A password is needed for -u/--username: set ZELKOR_INSTALLER_PASSWORD "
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
    (USER, "\u00e9" * 30000, "The password is longer than 4096 characters: it cannot be used."),
    (USER, "pw\n", "The password begins or ends with a line break, which pip would drop: "
                   "it cannot be used."),
])
def test_credentials_are_checked_as_pip_sends_them(tmp_path, wheel_dir, user, password, message):
    with IndexServer(wheel_dir, auth=(user, password), auth_charset="utf-8") as server:
        # a project the index lacks: credentials let through by a fault install
        # nothing into this environment
        r = run_frontend(tmp_path, "install", "--index-url", server.url, "--user", user,
                         "zelkor-nowhere",
                         env=child_env(tmp_path, ZELKOR_INSTALLER_PASSWORD=password))
    assert (r.returncode, r.stderr.splitlines()) == (1, [message])
    # what is refused up front asks nothing of the index
    assert len(server.requests) == (message == UNAUTHORIZED)
    assert "\u20ac" not in r.stderr and "\u00e9" not in r.stderr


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


SECRET = 'p\u00e4\\ss "w<o> rd"&/:%#'  # a form of its own in every escaping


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
    # its whitespace given back otherwise: shown folded, it would be whole again
    (USER, "login failed for " + SECRET.replace(" ", "\n \t"), "login failed for ****"),
    (USER, json.dumps({"detail": "login failed for " + SECRET.replace(" ", "\n")}),
     "{'detail': 'login failed for ****'}"),
    (USER, "login failed for " + urllib.parse.quote_plus(SECRET, safe=""),
     "login failed for ****"),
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
    assert r.stdout == f"Package index: http://{shown_user}:****@127.0.0.1:{server.port}/simple/\n"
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
        port = free_port()
        r = run(port)
    else:
        with ClosingServer() as server:
            port = server.port
            r = run(port)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("Could not reach the package index "
                               f"http://ann%40example.com:****@127.0.0.1:{port}/simple/: ")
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
    # pip's and twine's spellings of the options
    r = run_install(venv, tmp_path, "-i", auth_index.url, "-u", USER,
                    "zelkor-bundle-analytics", "zelkor-enterprise",
                    ZELKOR_INSTALLER_PASSWORD=PASSWORD)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""
    out = r.stdout
    # base packages first; output to a pipe has outcome lines and no progress frames
    assert out == (f"Package index: http://ann%40example.com:****@127.0.0.1:{auth_index.port}"
                   "/simple/\n"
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
    # the outcome and summary lines on stdout, what went wrong on stderr
    out = r.stdout
    assert out == (f"Package index: http://ann%40example.com:****@127.0.0.1:{server.port}/simple/\n"
                   "zelkor-enterprise - Installed successfully.\n"
                   "zelkor-bundle-analytics - Installation failed.\n"
                   f"zelkor-bundle-reporting - Installation failed.\n{SUMMARY_WARN}")
    shown = r.stderr.splitlines()
    assert 0 < len(shown) <= 2 * _pip.PIP_TAIL_LINES
    assert all(line.startswith("    ") and "Looking in" not in line for line in shown)
    missing = [i for i, line in enumerate(shown) if "zelkor-missing-dependency" in line]
    hostile = [i for i, line in enumerate(shown) if
               "\\x1b]0;pwned\\x1b[2J login failed for ann@example.com:**** **** Basic ****"
               in line]
    assert missing and hostile and max(hostile) < min(missing), shown
    assert "\x1b" not in out + r.stderr
    assert_no_password(out, r.stderr)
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

    out = install("-U", "zelkor-enterprise==1.1.0")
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
    r = run_install(venv, tmp_path, "-i", index.url, "zelkor-enterprise==1.1.0",
                    'zelkor-bundle-analytics; python_version < "3"', PIP_DRY_RUN="1")
    out = r.stdout
    assert r.returncode == 1
    assert out.startswith(
        f"Package index: {index.url}\n"
        'zelkor-bundle-analytics - Skipped: its environment marker (python_version < "3") '
        "does not hold here.\n"
        "zelkor-enterprise - Installation failed.\n")
    assert r.stderr.startswith(
        "    pip ended without an error, but the installed zelkor-enterprise is version "
        "1.0.0, not ==1.1.0.\n")
    assert out.endswith(SUMMARY_WARN)
    assert installed_version(venv, "zelkor_enterprise") == "1.0.0"
    assert installed_version(venv, "zelkor_bundle_analytics") is None
    # stored once, however often it was installed
    assert record_of(tmp_path) == ["zelkor-enterprise"]


def test_a_dist_info_in_the_working_directory_is_no_install(venv, tmp_path, index):
    """pip leaves the current directory out; so does the check after it, even
    under `python -m`, whose sys.path starts there."""
    stray = tmp_path / "zelkor_enterprise_core-1.0.0.dist-info"
    stray.mkdir()
    (stray / "METADATA").write_text("Metadata-Version: 2.1\nName: zelkor-enterprise-core\n"
                                    "Version: 1.0.0\n")
    r = run_install(venv, tmp_path, "-i", index.url, "zelkor-enterprise-core", PIP_DRY_RUN="1")
    assert r.returncode == 1
    assert "\nzelkor-enterprise-core - Installation failed.\n" in r.stdout
    assert r.stderr.startswith(
        "    pip ended without an error, but zelkor-enterprise-core is not installed.\n")
    assert record_of(tmp_path) is None


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """A certificate authority of its own and a certificate it issued for localhost."""
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    d = tmp_path_factory.mktemp("tls")
    (d / "ext.cnf").write_text(
        "[req]\ndistinguished_name = dn\n[dn]\n"
        "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
        "subjectKeyIdentifier = hash\n"
        "[server]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, "
        "digitalSignature, keyEncipherment\nextendedKeyUsage = serverAuth\n"
        "subjectAltName = DNS:localhost\nsubjectKeyIdentifier = hash\n"
        "authorityKeyIdentifier = keyid\n"
        "[client]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, "
        "digitalSignature\nextendedKeyUsage = clientAuth\nsubjectKeyIdentifier = hash\n"
        "authorityKeyIdentifier = keyid\n")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=60)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=Zelkor Test CA", "-config", "ext.cnf",
            "-extensions", "ca")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out",
            "other.pem", "-days", "2", "-subj", "/CN=Another CA", "-config", "ext.cnf",
            "-extensions", "ca")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
            "server.csr", "-subj", "/CN=localhost", "-config", "ext.cnf")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf",
            "-extensions", "server")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "client.key", "-out",
            "client.csr", "-subj", "/CN=ann", "-config", "ext.cnf")
    openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "client.crt", "-days", "2", "-extfile", "ext.cnf",
            "-extensions", "client")
    # pip takes the key and the certificate in one file
    (d / "client.pem").write_text((d / "client.key").read_text() + (d / "client.crt").read_text())
    return {name: str(d / name) for name in ("ca.pem", "other.pem", "server.pem", "server.key",
                                             "client.pem")}


@pytest.mark.parametrize("trust", ["PIP_CERT", "pip.conf", "--cert", "PIP_TRUSTED_HOST", None,
                                   "overruled", "client", "no client"])
def test_https_index_with_a_ca_of_its_own(venv, tmp_path, wheel_dir, tls_files, trust):
    """The index check trusts what pip trusts; without the CA it fails in one line."""
    ca = tls_files["ca.pem"]
    env, args = {"PIP_CERT": None, "REQUESTS_CA_BUNDLE": None, "CURL_CA_BUNDLE": None}, []
    if trust == "PIP_CERT":
        env["PIP_CERT"] = ca
    elif trust == "PIP_TRUSTED_HOST":  # no certificate check at all
        env["PIP_TRUSTED_HOST"] = "localhost"
    elif trust in ("client", "no client"):  # the index wants a client certificate
        env["PIP_CERT"] = ca
        if trust == "client":
            env["PIP_CLIENT_CERT"] = tls_files["client.pem"]
    elif trust == "overruled":  # requests, under pip, takes this bundle instead
        env.update(PIP_CERT=ca, CURL_CA_BUNDLE=tls_files["other.pem"])
    elif trust == "pip.conf":
        conf = tmp_path / "pip.conf"
        conf.write_text(f"[global]\ncert = {ca}\n")
        env["PIP_CONFIG_FILE"] = str(conf)
    elif trust == "--cert":
        args = ["--cert", ca]
    tls = (tls_files["server.pem"], tls_files["server.key"])
    client_ca = ca if trust in ("client", "no client") else None
    with IndexServer(wheel_dir, auth=(USER, PASSWORD), tls=tls, client_ca=client_ca) as server:
        # by name: pip's certificate check refuses an IP address with its system trust
        url = server.url.replace("127.0.0.1", "localhost")
        r = run_install(venv, tmp_path, "-i", url, "-u", USER, *args, "zelkor-enterprise",
                        ZELKOR_INSTALLER_PASSWORD=PASSWORD, **env)
    assert_no_traceback(r)
    if trust in (None, "overruled"):
        assert (r.returncode, r.stderr.splitlines()) == (1, [
            f"The certificate of the package index https://ann%40example.com:****@localhost:"
            f"{server.port}/simple/ cannot be trusted: unable to get local issuer certificate. "
            "pip trusts the certificate authorities given with --cert, PIP_CERT or cert in its "
            "configuration."])
        assert server.requests == []
    elif trust == "no client":
        lines = r.stderr.splitlines()
        assert r.returncode == 1 and len(lines) == 1
        # the server's TLS 1.3 alert may be lost to the reset of its closing socket
        shown = f"https://ann%40example.com:****@localhost:{server.port}/simple/"
        assert lines[0].startswith((f"The TLS connection to the package index {shown} failed: ",
                                    f"Could not reach the package index {shown}: ")), lines
    else:
        assert r.returncode == 0, r.stdout + r.stderr
        assert installed_version(venv, "zelkor_enterprise") == "1.1.0"
        assert server.requests[0][0] == "/simple/zelkor-enterprise/"


def test_pip_settings_in_pips_order(tmp_path, monkeypatch):
    """[global], then the command's section, then PIP_* variables; requests lets
    its CA bundle variables overrule them all; --cert overrules everything."""
    for name in os.environ:
        if name.startswith("PIP_") or name in _trust.CA_BUNDLE_VARIABLES:
            monkeypatch.delenv(name)
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"):
        monkeypatch.setenv(name, str(tmp_path / "nothing"))
    conf = tmp_path / "pip.conf"
    conf.write_text("[global]\ncert = g\nproxy = http://g\ntrusted_host = a\n"
                    "[install]\ncert = i\n[index]\nproxy = http://x\n")
    monkeypatch.setenv("PIP_CONFIG_FILE", str(conf))

    def values(**kw):
        return {k: v.value for k, v in _trust.pip_settings("install", str(tmp_path), **kw).items()}

    assert values() == {"cert": "i", "proxy": "http://g", "trusted-host": "a"}
    monkeypatch.setenv("PIP_TRUSTED_HOST", "b:8443 c")
    monkeypatch.setenv("PIP_CERT", "e")
    assert values() == {"cert": "e", "proxy": "http://g", "trusted-host": "b:8443 c"}
    monkeypatch.setenv("CURL_CA_BUNDLE", "curl")
    assert values()["cert"] == "curl"
    assert values(cert="mine")["cert"] == "mine"
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)  # pip reads no file then
    assert values() == {"cert": "curl", "trusted-host": "b:8443 c"}


@pytest.mark.parametrize("hosts, url, trusted", [
    ("h", "https://h:1/simple/", True),
    ("h:2", "https://h:1/simple/", False),
    ("x h:1", "https://h:1/simple/", True),
    ("[::1]:8443", "https://[::1]:8443/", True),
    ("h:port", "https://h/", False),
    ("other", "https://h/", False),
])
def test_trusted_hosts_as_pip_matches_them(hosts, url, trusted):
    assert _trust.trusted(url, hosts) is trusted


@pytest.mark.parametrize("setting", ["PIP_PROXY", "http_proxy"])
def test_the_index_is_reached_through_pips_proxy(venv, tmp_path, index, setting):
    with ForwardProxy() as proxy:
        r = run_install(venv, tmp_path, "-i", index.url, "zelkor-enterprise",
                        **{setting: proxy.url})
    assert r.returncode == 0, r.stdout + r.stderr
    # the check first, then pip, both through the proxy
    assert proxy.requests[:2] == [index.url + "zelkor-enterprise/"] * 2
    assert len(proxy.requests) == len(index.requests)


@pytest.fixture(scope="session")
def other_venv(tmp_path_factory):
    """A virtual environment, with pip, of a Python other than this one."""
    for name in ("python3.12", "python3.11", "python3.10"):
        python = shutil.which(name)
        if python and subprocess.run([python, "-c", "import ensurepip"],
                                     capture_output=True).returncode == 0:
            root = tmp_path_factory.mktemp("other") / "venv"
            subprocess.run([python, "-m", "venv", str(root)], check=True, timeout=300)
            return root
    pytest.skip("needs a second Python (3.10 to 3.12)")


def test_python_of_another_version(other_venv, tmp_path, index):
    """--python: that interpreter's pip installs, and its markers decide."""
    r = subprocess.run([sys.executable, "-m", "zelkor_installer", "install",
                        "--python", str(other_venv / "bin" / "python"), "-i", index.url,
                        'zelkor-enterprise; python_version < "3.13"',
                        'zelkor-bundle-analytics; python_version >= "3.13"'],
                       env=child_env(tmp_path), stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=300, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (f"Package index: {index.url}\n"
                        "zelkor-bundle-analytics - Skipped: its environment marker "
                        '(python_version >= "3.13") does not hold here.\n'
                        f"zelkor-enterprise - Installed successfully.\n{SUMMARY_OK}")
    assert installed_version(other_venv, "zelkor_enterprise") == "1.1.0"
    assert record_of(tmp_path) == ["zelkor-enterprise"]


def test_python_list_and_uninstall(venv, tmp_path, auth_index):
    """--python puts packages into another environment, where list and uninstall
    find them; the record is read and updated."""
    target = str(venv / "bin" / "python")

    def run(*args, status=0, password=PASSWORD, python=sys.executable):
        r = subprocess.run([python, "-m", "zelkor_installer", *args],
                           env=child_env(tmp_path, ZELKOR_INSTALLER_PASSWORD=password),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=300, cwd=tmp_path)
        assert r.returncode == status, r.stdout + r.stderr
        assert_no_traceback(r)
        assert_no_password(r.stdout, r.stderr)
        return r

    assert run("list").stdout == "No packages are recorded: this installer has installed none yet.\n"
    r = run("install", "--python", target, "-i", auth_index.url, "-u", USER,
            "zelkor-enterprise==1.0.0", "zelkor-bundle-analytics")
    # the related package is found in that environment's inventory
    assert r.stdout.endswith(f"\n{RELATED} (zelkor-enterprise-core).\n{SUMMARY_OK}")
    assert installed_version(venv, "zelkor_enterprise") == "1.0.0"
    assert subprocess.run([sys.executable, "-c", "import zelkor_enterprise"], cwd=tmp_path,
                          capture_output=True).returncode == 1  # not into ours

    assert run("list", "--python", target).stdout == (
        "Package                 Version\n"
        "----------------------- -------\n"
        "zelkor-bundle-analytics 1.0.0\n"
        "zelkor-enterprise       1.0.0\n")
    assert "\nzelkor-enterprise       not installed\n" in run("list").stdout

    outdated = ["list", "--outdated", "--python", target, "-i", auth_index.url, "-u", USER]
    # run from that environment, so that its pip's command lines are logged
    assert run(*outdated, python=target).stdout == (
        f"Package index: http://ann%40example.com:****@127.0.0.1:{auth_index.port}/simple/\n"
        "Package                 Version Latest\n"
        "----------------------- ------- ------\n"
        "zelkor-bundle-analytics 1.0.0   1.0.0\n"
        "zelkor-enterprise       1.0.0   1.1.0\n"
        "\nA newer version is on the index for: zelkor-enterprise.\n")
    assert run(*outdated, status=1, password="wrong").stderr.splitlines() == [UNAUTHORIZED]
    cmdlines = (tmp_path / "cmdlines.log").read_text(errors="replace")
    assert cmdlines.count(" -m pip index versions ") == 2
    assert_no_password(cmdlines)

    record = tmp_path / "data" / "Zelkor-Installer" / "installed_packages.txt"
    record.write_text(record.read_text() + "zelkor-bundle-reporting\n")  # gone since
    r = run("uninstall", "--python", target, "Zelkor_Enterprise", "zelkor-bundle-reporting",
            "zelkor-nowhere", status=1)
    assert r.stderr == "zelkor-nowhere is neither installed nor in the record of installed packages.\n"
    assert r.stdout == ("zelkor-enterprise - Uninstalled successfully.\n"
                        "zelkor-bundle-reporting - Not installed; removed from the record.\n"
                        "\nZelkor Enterprise was uninstalled successfully.\n")
    assert record_of(tmp_path) == ["zelkor-bundle-analytics"]
    assert installed_version(venv, "zelkor_enterprise") is None
    assert installed_version(venv, "zelkor_bundle_analytics") == "1.0.0"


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


def command_lines_below(pid):
    """The command lines of the processes below pid, as they stand now."""
    children = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:  # ended meanwhile
            continue
        parent = int(text[text.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(stat.parent.name))
    lines, below = [], list(children.get(pid, []))
    while below:
        child = below.pop()
        below += children.get(child, [])
        with contextlib.suppress(OSError):
            lines.append(pathlib.Path(f"/proc/{child}/cmdline").read_bytes()
                         .replace(b"\0", b" ").decode(errors="replace"))
    return lines


def test_source_package_puts_no_password_on_a_command_line(venv, tmp_path, auth_index):
    """An sdist is built in an isolated environment, whose build backend pip
    installs with a pip of its own, handed pip's index settings as arguments:
    no process below the front end may carry the password on its command line."""
    proc = subprocess.Popen(
        [str(venv / "bin" / "python"), "-m", "zelkor_installer", "install",
         "--index-url", auth_index.url, "--user", USER, "zelkor-source-only"],
        env=child_env(tmp_path, ZELKOR_INSTALLER_PASSWORD=PASSWORD), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    seen, done = set(), threading.Event()

    def watch():
        while not done.is_set():
            seen.update(command_lines_below(proc.pid))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        out, err = proc.communicate(timeout=300)
    finally:
        done.set()
        watcher.join()
    assert proc.returncode == 0, out + err
    assert "\nzelkor-source-only - Installed successfully.\n" in out.decode()
    assert installed_version(venv, "zelkor_source_only") == "1.0.0"
    # the build's own pip ran while watched, and was logged by the venv
    cmdlines = (tmp_path / "cmdlines.log").read_text(errors="replace")
    assert any("--ignore-installed" in line for line in seen)
    assert any("--ignore-installed" in line for line in cmdlines.splitlines())
    assert_no_password(out.decode(), err.decode(), cmdlines, *seen)


@pytest.fixture
def noexec_dir(tmp_path):
    """A temporary directory where no program may run, as hardened systems mount /tmp."""
    d = tmp_path / "noexec"
    d.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec", "tmpfs", str(d)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a file system needs privileges")
    try:
        yield d
    finally:
        subprocess.run(["umount", str(d)], check=True)


def test_only_wheels_where_the_password_helper_cannot_run(venv, tmp_path, auth_index,
                                                         noexec_dir):
    r = run_install(venv, tmp_path, "--index-url", auth_index.url, "--user", USER,
                    "zelkor-enterprise", "zelkor-source-only",
                    ZELKOR_INSTALLER_PASSWORD=PASSWORD, TMPDIR=str(noexec_dir))
    assert r.returncode == 1
    assert "\nzelkor-enterprise - Installed successfully.\n" in r.stdout
    assert "zelkor-source-only - Installation failed.\n" in r.stdout
    assert r.stderr.endswith(
        "\n    Only wheels are installed in this run: the password helper cannot run "
        "here (a temporary directory mounted noexec), and building a source "
        "distribution would put the password on a command line.\n")
    assert installed_version(venv, "zelkor_source_only") is None
    cmdlines = (tmp_path / "cmdlines.log").read_text(errors="replace")
    assert not any("--ignore-installed" in line for line in cmdlines.splitlines())
    assert_no_password(r.stdout, r.stderr, cmdlines)


@pytest.mark.parametrize("source, password", [
    ("url", "Xyzzy-Part1 Plugh-Part2"),  # pip splits its index setting at whitespace
    ("variable", " Xyzzy-Part1\tPlugh-Part2 "),
])
def test_password_with_whitespace(venv, tmp_path, wheel_dir, source, password):
    with IndexServer(wheel_dir, auth=("ann", password)) as server:
        if source == "url":
            url = server.url.replace("http://", f"http://ann:{password}@")
            r = run_install(venv, tmp_path, "--index-url", url, "zelkor-enterprise")
        else:
            r = run_install(venv, tmp_path, "--index-url", server.url, "--user", "ann",
                            "zelkor-enterprise", ZELKOR_INSTALLER_PASSWORD=password)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "\nzelkor-enterprise - Installed successfully.\n" in r.stdout
    # the front end's own command line holds what the user wrote into it
    pips = [line for line in (tmp_path / "cmdlines.log").read_text(errors="replace").splitlines()
            if "zelkor_installer" not in line]
    assert not any(part in text for part in ("Xyzzy", "Plugh")
                   for text in (r.stdout, r.stderr, *pips))


# store_package_name slowed down, so that the runs' reads of the record meet
SLOW_STORE = """\
import sys, time
from zelkor_installer.utils import ferrowen
store = ferrowen.store_package_name
ferrowen.store_package_name = lambda name: (time.sleep(0.5), store(name))[1]
import zelkor_installer.__main__ as m
sys.exit(m.main())
"""


def test_concurrent_installs_record_a_name_once(venv, tmp_path, index):
    assert run_install(venv, tmp_path, "--index-url", index.url, "zelkor-enterprise"
                       ).returncode == 0
    record = tmp_path / "data" / "Zelkor-Installer" / "installed_packages.txt"
    for _ in range(3):
        record.unlink()
        runs = [subprocess.Popen(
            [str(venv / "bin" / "python"), "-c", SLOW_STORE, "install",
             "--index-url", index.url, "zelkor-enterprise"],
            env=child_env(tmp_path), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, cwd=tmp_path) for _ in range(4)]
        for run in runs:
            out, err = run.communicate(timeout=300)
            assert run.returncode == 0, out + err
        assert record_of(tmp_path) == ["zelkor-enterprise"]


def test_name_the_record_cannot_keep_is_reported(venv, tmp_path, index):
    data = tmp_path / "data"
    data.write_text("")  # the data directory is a file: no record can be made in it
    r = run_install(venv, tmp_path, "--index-url", index.url, "zelkor-enterprise")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "\nzelkor-enterprise - Installed successfully.\n" in r.stdout
    assert r.stderr.splitlines() == [
        "zelkor-enterprise was installed, but it could not be recorded in "
        f"{data}/Zelkor-Installer/installed_packages.txt."]


def test_hangup_under_nohup_leaves_the_run_going(venv, tmp_path, wheel_dir):
    """nohup starts the run with SIGHUP ignored: the terminal's hangup, sent to
    the whole session while pip runs, ends neither the front end nor pip."""
    with IndexServer(wheel_dir, hold="/files/") as server:
        proc = subprocess.Popen(
            ["nohup", str(venv / "bin" / "python"), "-m", "zelkor_installer", "install",
             "--index-url", server.url, "zelkor-enterprise"],
            env=child_env(tmp_path), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, cwd=tmp_path, start_new_session=True)
        try:
            deadline = time.monotonic() + 120
            while not any(path.startswith("/files/") for path, _ in server.requests):
                assert time.monotonic() < deadline and proc.poll() is None
                time.sleep(0.1)
            os.killpg(proc.pid, signal.SIGHUP)
            server.release()
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:  # left running by a fault
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
    assert proc.returncode == 0, out + err
    assert "\nzelkor-enterprise - Installed successfully.\n" in out.decode()
    assert record_of(tmp_path) == ["zelkor-enterprise"]


def children_of(pid):
    return [int(child) for child in
            pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def signal_once_asked(proc, server, asked, signum):
    """Sends `signum` once the index was asked for a path `asked` accepts, while
    pip waits for the answer; pip must be gone with the run. Gives its stdout and stderr."""
    pips = []
    try:
        deadline = time.monotonic() + 120
        while not any(asked(path) for path, _ in server.requests):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.1)
        pips = children_of(proc.pid)
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=60)
        assert pips and not any(alive(pid) for pid in pips)
        return out, err
    finally:
        for pid in [proc.pid, *pips]:
            if alive(pid):  # ours, left running by a fault
                os.kill(pid, signal.SIGKILL)
        proc.wait()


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
        _, err = signal_once_asked(proc, server, lambda path: path.startswith("/files/"),
                                   signum)
    assert proc.returncode == status
    assert err.decode().splitlines()[-1:] == [line]
    assert "Traceback" not in err.decode()
    assert list(temp.iterdir()) == []  # ours and pip's temporary files
    assert record_of(tmp_path) is None


def test_signal_during_list_ends_pip_and_cleans_up(tmp_path, wheel_dir):
    """list --outdated asks pip for each newest version; SIGTERM while it waits
    ends that pip, restores nothing it should not, and leaves no file behind."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    record = tmp_path / "data" / "Zelkor-Installer" / "installed_packages.txt"
    record.parent.mkdir(parents=True)
    record.write_text("zelkor-bundle-analytics\nzelkor-enterprise\n")
    with IndexServer(wheel_dir, auth=(USER, PASSWORD), hold="/simple/zelkor-enterprise/") as server:
        proc = subprocess.Popen(
            [sys.executable, "-m", "zelkor_installer", "list", "--outdated", "-i", server.url,
             "-u", USER],
            env=child_env(tmp_path, ZELKOR_INSTALLER_PASSWORD=PASSWORD, TMPDIR=str(temp)),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=tmp_path)
        out, err = signal_once_asked(proc, server,
                                     lambda path: path == "/simple/zelkor-enterprise/",
                                     signal.SIGTERM)
    assert proc.returncode == 143
    assert err.decode().splitlines()[-1:] == ["Terminated."]
    assert "Traceback" not in err.decode()
    assert list(temp.iterdir()) == []
    assert_no_password(out.decode(), err.decode())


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
    # "\u00fc" goes as Latin-1, as pip sends it: the index check must send it so too;
    # the spaces must reach pip whole
    password = PASSWORD + " \u00fc  x"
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


RUN_STATUSES = ("  2    the command line is wrong (a usage message says why)\n"
                "  130  ended by Ctrl-C (SIGINT)\n"
                "  143  ended by SIGTERM\n"
                "  129  ended by SIGHUP\n")


@pytest.mark.parametrize("command, statuses", [
    ("check", "  0  this machine meets the requirements\n"
              "  1  it does not meet them\n"
              "  2  a probe of the machine could not run (or the command line is wrong)\n"),
    ("install", "  0    every package was installed (or skipped: its marker does not hold "
                "here)\n"
                "  1    a package was not installed, the index check failed, or the "
                "credentials\n       were refused\n" + RUN_STATUSES),
    ("uninstall", "  0    every package was uninstalled (or was no longer installed) and "
                  "removed\n       from the record\n"
                  "  1    a package was not uninstalled, or is neither installed nor "
                  "recorded\n" + RUN_STATUSES),
    ("list", None),
])
def test_help_says_what_the_statuses_mean(tmp_path, command, statuses):
    r = run_frontend(tmp_path, command, "--help")
    assert r.returncode == 0
    if statuses is None:
        assert r.stdout.endswith(RUN_STATUSES)
    else:
        assert r.stdout.endswith("\nexit status:\n" + statuses)
    assert "--user " not in r.stdout  # pip's word for the user's site-packages
