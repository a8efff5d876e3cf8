"""How pip will trust and reach the index, so that the index check does the same.

pip reads its settings from its configuration files and from PIP_* variables:
the certificate authorities to trust (cert), a client certificate
(client-cert), hosts whose certificates are not checked (trusted-host) and a
proxy (proxy); the usual proxy variables (https_proxy, no_proxy, ...) apply as
well, and REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE overrule cert, as requests lets them. An index behind a company CA or proxy must pass the check exactly when
pip would reach it.
"""

import base64
import configparser
import os
import ssl
import sys
import urllib.request
from typing import NamedTuple
from urllib.parse import unquote, urlsplit

from zelkor_installer._index import Abort

CONFIG_NAME = "pip.ini" if sys.platform == "win32" else "pip.conf"
SETTINGS = ("cert", "client-cert", "trusted-host", "proxy")
CA_BUNDLE_VARIABLES = ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")


class Setting(NamedTuple):
    value: str
    origin: str  # where it was set, as a message names it


def normal_key(name):
    """A setting's name as pip compares it, from a file or a variable."""
    return name.lower().replace("_", "-").removeprefix("--")


def config_files(site_prefix):
    """pip's configuration files in the order it reads them, later ones winning."""
    env_file = os.environ.get("PIP_CONFIG_FILE")
    if env_file == os.devnull:  # pip reads no file at all then
        return []
    import platformdirs

    if sys.platform == "darwin":
        system_dirs = platformdirs.site_data_dir("pip", appauthor=False, multipath=True)
        user_dir = os.path.expanduser("~/Library/Application Support/pip")
        if not os.path.isdir(user_dir):
            user_dir = os.path.expanduser("~/.config/pip")
    else:
        system_dirs = platformdirs.site_config_dir("pip", appauthor=False, multipath=True)
        user_dir = platformdirs.user_config_dir("pip", appauthor=False, roaming=True)
    system = [os.path.join(d, CONFIG_NAME) for d in system_dirs.split(os.pathsep)]
    if sys.platform not in ("darwin", "win32"):
        system.append(os.path.join("/etc", CONFIG_NAME))
    legacy = os.path.join(os.path.expanduser("~"), "pip" if sys.platform == "win32" else ".pip",
                          CONFIG_NAME)
    files = [*system, legacy, os.path.join(user_dir, CONFIG_NAME),
             os.path.join(site_prefix, CONFIG_NAME)]
    if env_file:
        files.append(env_file)
    return files


def pip_settings(command, site_prefix, cert=None):
    """The trust and proxy settings pip's `command` will use: [global] in the
    files, then the command's own section, then PIP_* variables, then --cert."""
    found = {"global": {}, command: {}}
    for path in config_files(site_prefix):
        if not os.path.isfile(path):
            continue
        parser = configparser.RawConfigParser()
        parser.optionxform = normal_key
        try:
            parser.read(path, encoding="utf-8")
        except (OSError, UnicodeDecodeError, configparser.Error) as e:
            reason = getattr(e, "message", None) or type(e).__name__
            raise Abort(1, f"pip's configuration file {path} cannot be read: "
                           f"{reason.splitlines()[0]}") from None
        for section, values in found.items():
            if parser.has_section(section):
                for key in SETTINGS:
                    if parser.get(section, key, fallback=""):
                        values[key] = Setting(parser.get(section, key),
                                              f"{key} in pip's configuration file {path}")
    settings = {**found["global"], **found[command]}
    for name, value in os.environ.items():
        key = normal_key(name.removeprefix("PIP_")) if name.startswith("PIP_") else None
        if key in SETTINGS and value:
            settings[key] = Setting(value, name)
    # requests, under pip, lets these win over pip's own cert setting
    for name in CA_BUNDLE_VARIABLES:
        if os.environ.get(name):
            settings["cert"] = Setting(os.environ[name], name)
            break
    if cert:  # our own option wins: the child is given it in every one of those places
        settings["cert"] = Setting(cert, "--cert")
    return settings


def with_cert(env, cert):
    """pip's environment with --cert in it, where requests cannot overrule it."""
    if cert:
        env["PIP_CERT"] = env[CA_BUNDLE_VARIABLES[0]] = os.path.abspath(cert)
        for name in CA_BUNDLE_VARIABLES[1:]:
            env.pop(name, None)
    return env


def trusted(url, trusted_hosts):
    """Whether pip skips the certificate check for the URL: its host is listed
    with --trusted-host, with that port or with none (any port)."""
    parts = urlsplit(url)
    for entry in trusted_hosts.split():
        listed = urlsplit("//" + entry)
        try:
            if listed.hostname == parts.hostname and listed.port in (None, parts.port):
                return True
        except ValueError:  # a port that is no number matches nothing
            continue
    return False


def ssl_context(url, settings):
    context = ssl.create_default_context()
    if "trusted-host" in settings and trusted(url, settings["trusted-host"].value):
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    elif "cert" in settings:
        # pip trusts the system's authorities and those it is given
        cert = settings["cert"]
        try:
            if os.path.isdir(cert.value):
                context.load_verify_locations(capath=cert.value)
            else:
                context.load_verify_locations(cafile=cert.value)
        except (OSError, ssl.SSLError) as e:
            raise Abort(1, f"The certificate authorities in {cert.value} (from {cert.origin}) "
                           f"cannot be used: {reason_of(e)}") from None
    if "client-cert" in settings:
        client = settings["client-cert"]
        try:
            context.load_cert_chain(client.value)
        except (OSError, ssl.SSLError) as e:
            raise Abort(1, f"The client certificate {client.value} (from {client.origin}) "
                           f"cannot be used: {reason_of(e)}") from None
    return context


def reason_of(error):
    return getattr(error, "strerror", None) or getattr(error, "reason", None) or str(error)


def proxy_for(url, settings):
    """The proxy pip's session would take for the URL: a proxy variable for its
    scheme wins, then pip's own proxy setting, then all_proxy; no_proxy turns
    off the variables only."""
    parts = urlsplit(url)
    env = urllib.request.getproxies_environment()
    if parts.hostname and urllib.request.proxy_bypass_environment(
            parts.netloc.rpartition("@")[2], env):
        env = {}
    pip_proxy = settings["proxy"].value if "proxy" in settings else None
    return env.get(parts.scheme) or pip_proxy or env.get("all")


class ChosenProxy(urllib.request.BaseHandler):
    """Sends requests through the proxy chosen for them; urllib's own handler
    would take a second look at no_proxy, which pip's proxy setting ignores."""

    handler_order = 100  # before the openers, as urllib's proxy handler

    def __init__(self, proxy):
        self.proxy = proxy

    def http_open(self, req):
        return self.route(req)

    def https_open(self, req):
        return self.route(req)

    def route(self, req):
        if self.proxy is None:
            return None
        scheme, _, rest = self.proxy.rpartition("://")
        userinfo, at, hostport = rest.partition("/")[0].rpartition("@")
        if at and ":" in userinfo:
            user, _, password = userinfo.partition(":")
            token = f"{unquote(user)}:{unquote(password)}".encode()
            req.add_header("Proxy-authorization", "Basic " + base64.b64encode(token).decode())
        original = req.type
        req.set_proxy(unquote(hostport), scheme or original)
        if original == "https" or (scheme or original) == original:
            return None  # the scheme's own handler opens it, through the proxy
        return self.parent.open(req, timeout=req.timeout)


def route_handlers(url, settings):
    """The urllib handlers that reach the URL as pip's session would."""
    handlers = [urllib.request.ProxyHandler({}), ChosenProxy(proxy_for(url, settings))]
    if urlsplit(url).scheme == "https":
        handlers.append(urllib.request.HTTPSHandler(context=ssl_context(url, settings)))
    return handlers
