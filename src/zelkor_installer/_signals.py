"""The signals that end a run as Ctrl-C does, and the line each leaves."""

import contextlib
import signal
import sys
import threading

# The signals that end a run as Ctrl-C does, with the line that says so.
STOP_MESSAGES = {signal.SIGINT: "Interrupted."}
if hasattr(signal, "SIGTERM"):
    STOP_MESSAGES[signal.SIGTERM] = "Terminated."
if hasattr(signal, "SIGHUP"):
    STOP_MESSAGES[signal.SIGHUP] = "Hangup."


class Stopped(BaseException):
    """A signal that ends the run as Ctrl-C does (SIGTERM, SIGHUP)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def catch_stop_signals():
    """Lets SIGTERM and SIGHUP unwind the run as Ctrl-C does, so that the pip
    child is ended, temporary files removed and the terminal restored."""
    if threading.current_thread() is not threading.main_thread():
        return {}
    previous = {}
    for signum in STOP_MESSAGES:
        if signal.getsignal(signum) == signal.SIG_IGN:
            continue  # ignored by whoever started us (nohup): it stays so, for pip too
        previous[signum] = signal.signal(signum, on_stop_signal)
    return previous


def on_stop_signal(signum, frame):
    # a second signal must not cut the clean-up short
    for other in STOP_MESSAGES:
        signal.signal(other, signal.SIG_IGN)
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Stopped(signum)


def restore_signals(previous):
    for signum, handler in previous.items():
        signal.signal(signum, handler)


def stop_signal_of(error):
    """The signal behind an exception, also where a clean-up step failed in
    turn (a terminal that hung up refuses to be restored)."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, Stopped):
            return error.signum
        if isinstance(error, KeyboardInterrupt):
            return signal.SIGINT
        error = error.__context__
    return None


def guarded(body, *args):
    """Runs a command's body with the stop signals caught: an Abort ends it with
    its one line and status, a stop signal with its line and 128 + its number."""
    from zelkor_installer._index import Abort

    previous = catch_stop_signals()
    try:
        return body(*args)
    except Abort as e:
        print(e.message, file=sys.stderr)
        return e.status
    except BaseException as e:
        signum = stop_signal_of(e)
        if signum is None:
            raise
        with contextlib.suppress(OSError, ValueError):
            print("\n" + STOP_MESSAGES[signum], file=sys.stderr)
        return 128 + signum
    finally:
        restore_signals(previous)
