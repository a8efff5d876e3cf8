"""Command line of the reference front end.

    python -m zelkor_installer check
    python -m zelkor_installer install -i URL [-u NAME] [-U] [--show-version]
                                       [--python PATH] [--cert PATH] REQUIREMENT...
    python -m zelkor_installer list [--outdated -i URL [-u NAME] [--cert PATH]] [--python PATH]
    python -m zelkor_installer uninstall [--python PATH] NAME...
"""

import argparse
import contextlib
import os
import signal
import sys
import textwrap

from zelkor_installer._check import CHECK_STATUSES, run_check
from zelkor_installer._credentials import PASSWORD_ENV

STOP_STATUSES = [
    (2, "the command line is wrong (a usage message says why)"),
    (130, "ended by Ctrl-C (SIGINT)"),
    (143, "ended by SIGTERM"),
    (129, "ended by SIGHUP"),
]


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
    add_list_parser(sub)
    add_uninstall_parser(sub)
    args = parser.parse_args(argv)
    if args.command == "check":
        return run_check()
    if args.command == "install":
        from zelkor_installer._install import run_install

        return run_install(args)
    if args.command == "list":
        from zelkor_installer._list import run_list

        return run_list(args)
    from zelkor_installer._uninstall import run_uninstall

    return run_uninstall(args)


def program_name():
    """How the user started us: the console command, or python -m."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    if name in ("", "__main__.py", "-c", "-m"):
        return "python -m zelkor_installer"
    return name


def command_parser(sub, name, summary, description, done, failed):
    """A command's parser; its help ends with what its exit statuses mean."""
    lines = ["exit status:"]
    for status, meaning in [(0, done), (1, failed), *STOP_STATUSES]:
        lines.append(textwrap.fill(meaning, 79, initial_indent=f"  {status:<5}",
                                   subsequent_indent=" " * 7))
    p = sub.add_parser(name, formatter_class=argparse.RawDescriptionHelpFormatter,
                       help=summary, description=textwrap.fill(description, 79),
                       epilog="\n".join(lines))
    p.set_defaults(parser=p)
    return p


def add_python_option(p):
    p.add_argument("--python", metavar="PATH",
                   help="the interpreter whose environment to work on (a path or a command "
                   "on the PATH); by default the one running this command")


def add_index_options(p, required):
    p.add_argument("-i", "--index-url", required=required, metavar="URL",
                   help="base URL of the package index (its simple pages)")
    p.add_argument("-u", "--username", metavar="NAME",
                   help="user name for the index; the password is read from "
                   f"{PASSWORD_ENV} or asked for at the terminal")
    p.add_argument("--user", dest="username", help=argparse.SUPPRESS)  # the old spelling
    p.add_argument("--cert", metavar="PATH",
                   help="certificate authorities to trust for the index, as pip's --cert "
                   "(by default pip's own settings: PIP_CERT, cert in its configuration)")


def add_install_parser(sub):
    p = command_parser(
        sub, "install",
        "install packages from a private package index",
        "Install packages from a private package index with pip, into the "
        "environment of this interpreter (or of the one --python names).",
        "every package was installed (or skipped: its marker does not hold here)",
        "a package was not installed, the index check failed, or the credentials were "
        "refused",
    )
    add_index_options(p, required=True)
    p.add_argument("-U", "--upgrade", action="store_true",
                   help="upgrade packages that are already installed")
    p.add_argument("--show-version", action="store_true",
                   help="show the requested version next to each package name")
    add_python_option(p)
    p.add_argument("requirements", nargs="+", metavar="REQUIREMENT",
                   help="a package name, optionally with extras and a version (NAME==VERSION)")
    return p


def add_list_parser(sub):
    p = command_parser(
        sub, "list",
        "list the packages this installer installed",
        "List the packages in the record of installed packages, each with the "
        "version installed in the environment (or that it is no longer installed).",
        "the recorded packages were listed",
        "the record or the environment could not be read, the index check failed, or the "
        "credentials were refused",
    )
    p.add_argument("--outdated", action="store_true",
                   help="also show the newest version on the package index (needs -i)")
    add_index_options(p, required=False)
    add_python_option(p)
    return p


def add_uninstall_parser(sub):
    p = command_parser(
        sub, "uninstall",
        "uninstall packages and remove them from the record",
        "Uninstall packages with pip from the environment of this interpreter "
        "(or of the one --python names), and remove them from the record of installed "
        "packages.",
        "every package was uninstalled (or was no longer installed) and removed from the "
        "record",
        "a package was not uninstalled, or is neither installed nor recorded",
    )
    add_python_option(p)
    p.add_argument("names", nargs="+", metavar="NAME", help="a package name")
    return p


if __name__ == "__main__":
    sys.exit(main())
