"""Command line of the reference front end.

    python -m zelkor_installer check
    python -m zelkor_installer install --index-url URL [--user NAME] [--upgrade]
                                       [--show-version] REQUIREMENT...
"""

import argparse
import contextlib
import os
import signal
import sys

from zelkor_installer._check import CHECK_STATUSES, run_check
from zelkor_installer._credentials import PASSWORD_ENV
from zelkor_installer._install import run_install


def main(argv=None):
    broken = False
    try:
        status = run_command(argv)
    except SystemExit as e:  # argparse: --help, --version, a wrong command line
        status = e.code
    except KeyboardInterrupt:
        with contextlib.suppress(OSError):
            print("\nInterrupted.", file=sys.stderr)
        status = 128 + signal.SIGINT
    except BrokenPipeError:
        status, broken = 1, True
    # the reader of our output may have gone (check | head -1): that shows
    # here, not as a traceback at exit
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        status, broken = status or 1, True
    except (OSError, ValueError, AttributeError):
        broken = True
    if broken:
        # end quietly, with pip's status for it (1); what is still buffered
        # goes nowhere, so the interpreter's own flush at exit stays quiet
        with contextlib.suppress(OSError, ValueError, AttributeError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return status


def run_command(argv):
    from zelkor_installer import __version__

    parser = argparse.ArgumentParser(prog=program_name())
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("check", help="check this machine against the installer's requirements",
                   description="Check this machine against the installer's requirements "
                   "and print the report.",
                   epilog=CHECK_STATUSES, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_install_parser(sub)
    args = parser.parse_args(argv)
    if args.command == "check":
        return run_check()
    return run_install(args)


def program_name():
    """How the user started us: the console command, or python -m."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    if name in ("", "__main__.py", "-c", "-m"):
        return "python -m zelkor_installer"
    return name


def add_install_parser(sub):
    p = sub.add_parser(
        "install",
        help="install packages from a private package index",
        description="Install packages from a private package index with pip, "
        "into the environment of this interpreter.",
    )
    p.add_argument("--index-url", required=True, metavar="URL",
                   help="base URL of the package index (its simple pages)")
    p.add_argument("--user", metavar="NAME",
                   help="user name for the index; the password is read from "
                   f"{PASSWORD_ENV} or asked for at the terminal")
    p.add_argument("--upgrade", action="store_true",
                   help="upgrade packages that are already installed")
    p.add_argument("--show-version", action="store_true",
                   help="show the requested version next to each package name")
    p.add_argument("requirements", nargs="+", metavar="REQUIREMENT",
                   help="a package name, optionally with extras and a version (NAME==VERSION)")
    p.set_defaults(install_parser=p)
    return p


if __name__ == "__main__":
    sys.exit(main())
