"""The index and its credentials: the password from the environment or typed at
the terminal, checked as pip sends it, and the one request that checks the index
as pip will reach it."""

import contextlib
import os
import sys

from zelkor_installer._index import (
    NOT_UTF8,
    Abort,
    check_credentials,
    check_index,
    check_user_name,
    credentials_of,
    shown_url,
    url_with_credentials,
)
from zelkor_installer._outside import Scrubber

PASSWORD_ENV = "ZELKOR_INSTALLER_PASSWORD"
PASSWORD_PROMPT = "Password: "


def read_password():
    password = os.environ.get(PASSWORD_ENV)
    if password is not None:
        return password
    if sys.stdin is None or not sys.stdin.isatty():
        raise Abort(1, f"A password is needed for -u/--username: set {PASSWORD_ENV} "
                       "or run the command in a terminal.")
    from zelkor_installer.utils import tilwick

    try:
        return tilwick.get_password_input(PASSWORD_PROMPT)
    except BaseException as e:
        discard_typed_ahead()
        if isinstance(e, KeyboardInterrupt):
            raise Abort(130, "Password entry cancelled.") from None
        if isinstance(e, EOFError):
            raise Abort(1, "Password entry ended without a password (end of input).") from None
        if isinstance(e, UnicodeDecodeError):  # its text would quote the byte
            tilwick.print_with_flush("\n")  # the prompt's line is still open
            raise Abort(1, NOT_UTF8) from None
        raise


def discard_typed_ahead():
    """Keys typed after an abandoned entry would reach the shell: the rest of a
    password run as a command."""
    with contextlib.suppress(Exception):
        import termios

        termios.tcflush(sys.stdin.fileno(), termios.TCIFLUSH)


def index_with_credentials(base_url, username):
    """The index URL with the credentials it is used with, refused up front
    where pip could not send them."""
    if username is None:
        user, password = credentials_of(base_url)
        check_credentials(user, password)
        if user is None:
            return base_url
        # written anew, percent-encoded: pip splits its index setting at
        # whitespace, and would show the rest of the password
        return url_with_credentials(base_url, user, password)
    check_user_name(username)  # before a password is asked for in vain
    password = read_password()
    check_credentials(username, password)
    return url_with_credentials(base_url, username, password)


def open_index(base_url, username, cert, pip_command, site_prefix, first_name, missing_ok=False):
    """The index URL with its credentials and the scrubber for them, once one
    request has reached the index as `pip_command` of the environment at
    `site_prefix` will reach it (its trust and proxy settings)."""
    from zelkor_installer._trust import pip_settings, route_handlers
    from zelkor_installer.utils import tilwick

    index_url = index_with_credentials(base_url, username)
    scrub = Scrubber(*credentials_of(index_url))
    tilwick.print_message(f"Package index: {shown_url(index_url)}")
    handlers = route_handlers(index_url, pip_settings(pip_command, site_prefix, cert))
    check_index(index_url, first_name, handlers, missing_ok)
    return index_url, scrub
