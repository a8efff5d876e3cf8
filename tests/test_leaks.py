"""Every function, called many times with typical arguments and with arguments
that make it fail, holds on to nothing: the arguments' reference counts and
the memory the interpreter has allocated do not grow."""

import contextlib
import gc
import importlib
import pathlib
import sys
import tracemalloc

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import run  # noqa: E402

# Each module's rows come from its registry, bench/cases_<module>.py.
CASES = [(importlib.import_module(f"zelkor_installer.utils.{module}"), leak)
         for module in run.MODULES for leak in run.registry(module).LEAKS]


def retained(run, calls):
    """Bytes still allocated after `calls` runs, and where the most was allocated.

    Measured over two windows in a row and the smaller taken: a leak grows in
    both, while a one-off growth of the interpreter's own tables (the interned
    strings' dict resizing, say) shows in one only."""
    windows = []
    gc.collect()
    tracemalloc.start(8)
    try:
        snapshots = [tracemalloc.take_snapshot()]
        for _ in range(2):
            for _ in range(calls):
                run()
            gc.collect()
            snapshots.append(tracemalloc.take_snapshot())
    finally:
        tracemalloc.stop()
    for first, last in zip(snapshots, snapshots[1:]):
        stats = last.compare_to(first, "traceback")
        where = "\n".join(f"{st.size_diff:+} B\n" + "\n".join(st.traceback.format()[-6:])
                          for st in stats[:3])
        windows.append((sum(st.size_diff for st in stats), where))
    return min(windows)


def call(fn, args, exc):
    if exc is None:
        fn(*args)
    else:
        try:
            fn(*args)
        except exc:
            pass
        else:
            raise AssertionError(f"{fn.__name__} did not raise {exc.__name__}")


@pytest.mark.parametrize("module, leak", CASES, ids=[leak.label for _, leak in CASES])
def test_no_reference_or_memory_growth(sandbox, monkeypatch, module, leak):
    with leak.context() if leak.context else contextlib.nullcontext():
        check_growth(sandbox, monkeypatch, leak.label, getattr(module, leak.function), leak.args,
                     leak.raises)


def check_growth(sandbox, monkeypatch, label, fn, make_args, exc):
    if label.endswith("/missing"):
        (sandbox / "installed_packages.txt").unlink()
    if label.startswith("inventory"):
        # a small environment of its own: importlib.metadata's caches of
        # sys.path entries then stop growing after the first call
        site = sandbox / "site"
        for name, version in [("Foo-Bar", "1.0"), ("baz", "2.1")]:
            info = site / f"{name}-{version}.dist-info"
            info.mkdir(parents=True)
            (info / "METADATA").write_text(f"Name: {name}\nVersion: {version}\n")
        monkeypatch.setattr(sys, "path", [str(site)])
    module = sys.modules[fn.__module__]
    namespace = dict(vars(module))
    args = make_args()
    for _ in range(20):  # warm caches (interned names, code objects of tracebacks)
        call(fn, make_args() if label.startswith("get_password") else args, exc)
    if label.startswith("get_password"):
        # the key function is consumed; count references of a fresh set
        args = make_args()
    counts = [sys.getrefcount(a) for a in args]
    if label.startswith("get_password"):
        growth, where = retained(lambda: call(fn, make_args(), exc), 300)
    else:
        growth, where = retained(lambda: call(fn, args, exc), 300)
        assert [sys.getrefcount(a) for a in args] == counts
    # a leak of one small object per call would show as about 300 * 50 bytes
    assert growth < 8_000, f"{label}: {growth} bytes retained over 300 calls, most at:\n{where}"
    # the module's namespace is as it was: nothing rebound, added or removed
    assert vars(module).keys() == namespace.keys()
    assert all(vars(module)[k] is v for k, v in namespace.items())
