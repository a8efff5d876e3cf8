"""The password for the index: from the environment or typed at the terminal."""

import contextlib
import os
import sys

from zelkor_installer._index import NOT_UTF8, Abort

PASSWORD_ENV = "ZELKOR_INSTALLER_PASSWORD"
PASSWORD_PROMPT = "Password: "


def read_password():
    password = os.environ.get(PASSWORD_ENV)
    if password is not None:
        return password
    if sys.stdin is None or not sys.stdin.isatty():
        raise Abort(1, f"A password is needed for --user: set {PASSWORD_ENV} "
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
