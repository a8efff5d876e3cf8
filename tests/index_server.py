"""A package index on 127.0.0.1 for tests: PEP 503 simple pages over a
directory of distribution files, optionally behind HTTP basic authentication.

    with IndexServer(files_dir, auth=("user", "secret")) as index:
        index.url          # http://127.0.0.1:PORT/simple/
        index.url_with_auth  # http://user:secret@127.0.0.1:PORT/simple/

Files named ``<name>-<version>...`` (wheels, sdists) are grouped by their
normalised project name.  ``/simple/`` lists the projects, ``/simple/<name>/``
the files, ``/files/<file>`` serves one.  ``requests`` records each request's
path and Authorization header.  ``auth_charset`` is how the server reads the
credentials (servers differ: Latin-1 or UTF-8); a request whose path starts with
``hold`` waits (a download that hangs): ``release()`` lets it be answered, and the
server's closing drops it.
``tls=(certfile, keyfile)`` serves HTTPS (``url`` then starts with https://);
``client_ca`` then asks each client for a certificate that CA issued.

``DripServer`` is a hostile one: it answers every request one byte at a time.
``ForwardProxy`` is an HTTP proxy in front of them.
"""

import base64
import html
import http.server
import pathlib
import re
import socket
import ssl
import threading
import urllib.error
import urllib.parse
import urllib.request

from packaging.utils import canonicalize_name, parse_sdist_filename, parse_wheel_filename


def project_of(filename):
    if filename.endswith(".whl"):
        return canonicalize_name(parse_wheel_filename(filename)[0])
    return canonicalize_name(parse_sdist_filename(filename)[0])


class IndexServer:
    def __init__(self, root, auth=None, extra_pages=None, auth_charset="utf-8", hold=None,
                 tls=None, client_ca=None):
        self.root = pathlib.Path(root)
        self.tls = tls
        self.client_ca = client_ca
        self.auth = auth
        self.auth_charset = auth_charset
        self.hold = hold
        self._released = threading.Event()
        self._closing = False
        # path -> (status or (status, reason), content type, body[, headers]):
        # canned answers for error and redirect tests
        self.extra_pages = dict(extra_pages or {})
        self.requests = []
        self._server = None
        self._thread = None

    # -- lifecycle
    def __enter__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append((self.path, self.headers.get("Authorization")))
                if server.auth is not None and not server._authorised(self.headers):
                    self._send(401, "application/json", b'{"detail": "Invalid credentials"}',
                               {"WWW-Authenticate": 'Basic realm="index"'})
                    return
                path = urllib.parse.urlsplit(self.path).path
                if server.hold is not None and path.startswith(server.hold):
                    server._released.wait()
                    if server._closing:
                        return
                if path in server.extra_pages:
                    self._send(*server.extra_pages[path])
                    return
                status, ctype, body = server._page(path)
                self._send(status, ctype, body)

            def _send(self, status, ctype, body, headers=None):
                # a status may come with a reason phrase of its own: (500, "text")
                code, reason = status if isinstance(status, tuple) else (status, None)
                self.send_response(code, reason)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        if self.tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls)
            if self.client_ca is not None:
                context.verify_mode = ssl.CERT_REQUIRED
                context.load_verify_locations(self.client_ca)
            # the handshake in the handler's thread: a client that never
            # finishes it must not hold up the accept loop
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True,
                                                      do_handshake_on_connect=False)
        # a connection gone between select and accept must not block the
        # accept (and with it shutdown) for ever
        self._server.socket.settimeout(1)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def release(self):
        """Answers the held requests, and the later ones at once."""
        self._released.set()

    def __exit__(self, *exc):
        self._closing = True
        self._released.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    # -- addresses
    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        scheme = "https" if self.tls is not None else "http"
        return f"{scheme}://127.0.0.1:{self.port}/simple/"

    @property
    def url_with_auth(self):
        user, password = self.auth
        q = urllib.parse.quote
        return f"http://{q(user, safe='')}:{q(password, safe='')}@127.0.0.1:{self.port}/simple/"

    # -- content
    def _authorised(self, headers):
        value = headers.get("Authorization", "")
        if not value.startswith("Basic "):
            return False
        try:
            token = base64.b64decode(value[6:]).decode(self.auth_charset)
            user, _, password = token.partition(":")
        except Exception:
            return False
        return (user, password) == tuple(self.auth)

    def _projects(self):
        projects = {}
        if self.root.is_dir():
            for f in sorted(self.root.iterdir()):
                if f.is_file() and re.search(r"\.(whl|tar\.gz|zip)$", f.name):
                    projects.setdefault(project_of(f.name), []).append(f.name)
        return projects

    def _page(self, path):
        projects = self._projects()
        if path in ("/simple", "/simple/"):
            links = "".join(f'<a href="/simple/{p}/">{p}</a>\n' for p in sorted(projects))
            return 200, "text/html", f"<!DOCTYPE html><html><body>\n{links}</body></html>".encode()
        m = re.fullmatch(r"/simple/([^/]+)/?", path)
        if m:
            name = canonicalize_name(m.group(1))
            if name not in projects:
                return 404, "text/html", b"<html><body>Not Found</body></html>"
            links = "".join(
                f'<a href="/files/{html.escape(f)}">{html.escape(f)}</a>\n' for f in projects[name]
            )
            return 200, "text/html", f"<!DOCTYPE html><html><body>\n{links}</body></html>".encode()
        m = re.fullmatch(r"/files/([^/]+)", path)
        if m:
            f = self.root / urllib.parse.unquote(m.group(1))
            if f.is_file():
                return 200, "application/octet-stream", f.read_bytes()
        return 404, "text/html", b"<html><body>Not Found</body></html>"


class RawServer:
    """A socket on 127.0.0.1 that answers each connection with ``answer(conn)``,
    on a thread of its own, for as long as it runs."""

    def __enter__(self):
        self._closed = threading.Event()
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()
        return self

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/simple/"

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            try:
                self.answer(conn)
            except OSError:
                pass

    def __exit__(self, *exc):
        self._closed.set()
        self.sock.close()


class DripServer(RawServer):
    """Answers every request with ``head`` at once, then one byte every
    ``interval`` seconds for as long as it runs: never silent long enough for a
    read to time out, never done."""

    def __init__(self, head=b"", interval=0.5):
        self.head = head
        self.interval = interval

    def answer(self, conn):
        conn.recv(65536)
        conn.sendall(self.head)
        while not self._closed.wait(self.interval):
            conn.sendall(b"x")


class ClosingServer(RawServer):
    """Accepts connections and closes them without a word."""

    def answer(self, conn):
        conn.recv(65536)


class ForwardProxy:
    """An HTTP proxy on 127.0.0.1 that forwards plain-HTTP requests and records
    the URL of each (``requests``)."""

    def __enter__(self):
        proxy = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                proxy.requests.append(self.path)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("host", "proxy-connection", "connection")}
                request = urllib.request.Request(self.path, headers=headers)
                opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
                try:
                    with opener.open(request, timeout=30) as answer:
                        status, got, body = answer.status, answer.headers, answer.read()
                except urllib.error.HTTPError as e:
                    status, got, body = e.code, e.headers, e.read()
                self.send_response(status)
                for k in ("Content-Type", "WWW-Authenticate", "Location"):
                    if got.get(k):
                        self.send_header(k, got[k])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    @property
    def url(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
