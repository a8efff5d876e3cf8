"""Fixed-input rows for brenmoor.  A tag after a colon names whose work
dominates where it is not the function's own (packaging, importlib)."""

import types

from run import Case, Leak, patch

# pip itself is not timed: a stand-in answers as `pip index versions` prints
_ANSWER = types.SimpleNamespace(returncode=0, stderr="",
                                stdout="zelkor (1.2.0)\nAvailable versions: 1.2.0, 1.1.0\n")
FAKE_PIP = patch(subprocess=types.SimpleNamespace(run=lambda *args, **kwargs: _ANSWER))

BEFORE = [f"pkg-{i}" for i in range(60)]
AFTER = BEFORE + ["zelkor-enterprise", "zelkor-bundle-analytics", "numpy"]
TABLE = {"zelkor-enterprise": "base", "zelkor-bundle-analytics": "bundle",
         "zelkor-bundle-reporting": "bundle", "other": "plugin"}
ENV = {"BEFORE": BEFORE, "AFTER": AFTER, "TABLE": TABLE}

CASES = [
    Case("list_current_installed_packages: importlib", "f()"),
    Case("list_current_installed_packages_with_their_version: importlib", "f()"),
    Case("clean_path", "f('  Dist/Zelkor_Enterprise.WHL ')"),
    Case("get_package_name(plain name)", "f(' Zelkor-Enterprise ')"),
    Case("get_package_name(path)", "f('some/dir/Archive.zip')"),
    Case("get_package_name(blank)", "f('   ')"),
    Case("get_package_name(wheel): packaging",
         "f('dist/zelkor_enterprise-1.2.0-py3-none-any.whl')"),
    Case("get_latest_package_version(default index)", "f('zelkor-enterprise')", **FAKE_PIP),
    Case("get_latest_package_version(index)", "f('zelkor-enterprise', 'https://h/simple/')",
         **FAKE_PIP),
    Case("get_latest_package_version(password in URL)",
         "f('zelkor-enterprise', 'https://u:secret@h/simple/')", **FAKE_PIP),
    Case("split_base_and_bundles(product type)", "f(TABLE)", env=ENV),
    Case("split_base_and_bundles(name)", "f(TABLE, False)", env=ENV),
    Case("is_version_bigger(valid)", "f('1.10', '1.9')"),
    Case("is_version_bigger(invalid)", "f('latest', '1.9')"),
    Case("is_version_bigger(None)", "f(None, None)"),
    Case("is_version_bigger(keywords)", "f(installed_version=None, requested_version=None)"),
    Case("is_version_equal(valid)", "f('1.0', '1.0.0')"),
    Case("convert_to_set(list)", "f(['a', 'b', 'c'])"),
    Case("convert_to_set(str)", "f('abc')"),
    Case("convert_to_set(keys view)", "f(TABLE.keys())", env=ENV),
    Case("get_requirement_name(None)", "f(None)"),
    Case("get_requirement_name(text): packaging", "f('zelkor-enterprise[x]>=1.0')"),
    Case("is_none_or_empty_iterate(list)", "f([1])"),
    Case("is_none_or_empty_iterate(int)", "f(5)"),
    Case("determine_additional_zelkor_enterprise_deps(none requested)", "f(BEFORE, AFTER, [])",
         env=ENV),
    Case("determine_additional_zelkor_enterprise_deps(names)",
         "f(BEFORE, AFTER, {'zelkor-enterprise': 'base'}, TABLE)", env=ENV),
    Case("check_is_zelkor_enterprise_included", "f(BEFORE)", env=ENV),
    # calls that fail
    Case("is_version_bigger(three arguments): binding", "f('1.0', '2.0', '3.0')",
         catch="TypeError", binding=True),
    Case("clean_path(None): wrong type", "f(None)", catch="TypeError"),
    Case("get_package_name(wheel without version): packaging", "f('dist/zelkor.whl')",
         catch="Exception"),
]

# tests/test_fuzz.py: the arity arbitrary arguments are drawn for (0: only
# that arguments are refused)
FUZZ = {"list_current_installed_packages": 0,
        "list_current_installed_packages_with_their_version": 0, "clean_path": 1,
        "get_package_name": 1, "get_latest_package_version": 2, "split_base_and_bundles": 2,
        "is_version_bigger": 2, "is_version_equal": 2, "convert_to_set": 1,
        "get_requirement_name": 1, "is_none_or_empty_iterate": 1,
        "determine_additional_zelkor_enterprise_deps": 4,
        "check_is_zelkor_enterprise_included": 1}

# tests/test_leaks.py (the "inventory" rows on a small environment of their own)
LEAKS = [
    Leak("is_version_bigger", "is_version_bigger", lambda: ("1.10", "1.9")),
    Leak("is_version_bigger/invalid", "is_version_bigger", lambda: ("latest", "1.9")),
    Leak("is_version_equal", "is_version_equal", lambda: ("1.0", "1.0.0")),
    Leak("is_version_equal/none", "is_version_equal", lambda: (None, "1.0")),
    Leak("inventory", "list_current_installed_packages"),
    Leak("inventory/versions", "list_current_installed_packages_with_their_version"),
    Leak("clean_path", "clean_path", lambda: ("  A/B.whl ",)),
    Leak("clean_path/bad", "clean_path", lambda: (None,), TypeError),
    Leak("get_package_name/wheel", "get_package_name",
         lambda: (" Dist/Zelkor_Enterprise-1.2.0-py3-none-any.WHL",)),
    Leak("get_package_name/sdist", "get_package_name",
         lambda: ("dist/Zelkor-Bundle-X-0.3.0.tar.gz",)),
    Leak("get_package_name/blank", "get_package_name", lambda: ("   ",)),
    Leak("get_package_name/badwheel", "get_package_name", lambda: ("x.whl",), Exception),
    Leak("get_latest_package_version", "get_latest_package_version",
         lambda: ("zelkor-enterprise", "https://u:p@h/simple")),
    Leak("split/product", "split_base_and_bundles",
         lambda: ({"zelkor-enterprise": "base", "b": "bundle", "c": "x"},)),
    Leak("split/name", "split_base_and_bundles",
         lambda: ({"zelkor-enterprise-x": 1, "b": 2}, False)),
    Leak("split/bad", "split_base_and_bundles", lambda: ([],), TypeError),
    Leak("split/badkey", "split_base_and_bundles", lambda: ({1: "x"}, False), AttributeError),
    Leak("convert_to_set", "convert_to_set", lambda: (["a", "b"],)),
    Leak("convert_to_set/dict", "convert_to_set", lambda: ({"a": 1},)),
    Leak("convert_to_set/unhashable", "convert_to_set", lambda: ([[1]],), TypeError),
    Leak("get_requirement_name", "get_requirement_name",
         lambda: ("zelkor-enterprise[extra]>=1.0; python_version>'3'",)),
    Leak("get_requirement_name/bad", "get_requirement_name", lambda: ("!!",), Exception),
    Leak("is_none_or_empty_iterate", "is_none_or_empty_iterate", lambda: ([],)),
    Leak("determine_additional", "determine_additional_zelkor_enterprise_deps",
         lambda: (["a"], ["a", "zelkor-enterprise", "zelkor-bundle-analytics"],
                  ["zelkor-enterprise>=1"])),
    Leak("determine_additional/bad", "determine_additional_zelkor_enterprise_deps",
         lambda: ([], None, ["x"]), AttributeError),
    Leak("check_included", "check_is_zelkor_enterprise_included",
         lambda: (["a", "zelkor-enterprise-x"],)),
    Leak("check_included/bad", "check_is_zelkor_enterprise_included", lambda: (None,), TypeError),
    # binding errors
    Leak("binding/missing", "is_version_bigger", lambda: ("1",), TypeError),
]
