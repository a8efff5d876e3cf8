"""The check command: the requirements report and what its exit status means."""

import sys
import traceback

from zelkor_installer._outside import printable

CHECK_FAILED = 2  # a probe could not run: neither "met" (0) nor "not met" (1)
CHECK_STATUSES = """\
exit status:
  0  this machine meets the requirements
  1  it does not meet them
  2  a probe of the machine could not run (or the command line is wrong)"""


def run_check():
    try:
        from zelkor_installer.utils import quastel

        quastel.print_check_results()
    except SystemExit as e:  # the report's own verdict: 0 met, 1 not met
        return e.code
    except BrokenPipeError:
        raise
    except Exception as e:
        sys.stdout.flush()  # the report's heading stands before the line that ends it
        print(probe_failure(e), file=sys.stderr)
        return CHECK_FAILED
    return 0


def probe_failure(error):
    """One line naming the probe that failed: the innermost function of the
    report's module in the traceback."""
    probe = None
    for frame, _ in traceback.walk_tb(error.__traceback__):
        module, _, function = frame.f_code.co_name.rpartition(".")
        if module == "zelkor_installer.utils.quastel":
            probe = function
    reason = printable(str(error) or type(error).__name__)
    if probe is None:
        return f"The system check could not run: {reason}"
    return f"The system check could not finish: the probe {probe} failed: {reason}"
