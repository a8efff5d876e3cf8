// zf.hpp: the words a module's source is written in. A module includes only
// this header; zf (native/zf/) is the only code that knows the C API.
//
// Adding a function (every step; tests/test_registry.py fails, naming what is
// missing, when a function lacks one of its rows)
//   1. Write its body in the module's source (native/modules/<module>.cpp),
//      where its definition stands among the others (the order the module
//      body defines them), as the Python it stands for: one `handle` per
//      parameter, returning `object` (or `Result`, when it ends with
//      raise_return or last_call), every module-level name looked up where
//      Python would:
//          object greet(handle name) {
//              call(global("print"_s), fstring({"Hello, "_s, name}));
//              return None;
//          }
//   2. Define it in the module body, in the same order (test_registry.py
//      holds the source to it); the parameter names
//      must match the body's parameters in number (checked when compiling):
//          m.def<greet>({.name = "greet", .params = {"name"}, .doc = R"doc(Say hello.)doc"});
//      Defaults follow as a list, evaluated now: m.def<greet>({...}, {"world"_s}).
//   3. Give it a stub in src/zelkor_installer/utils/<module>.pyi and its tests
//      in tests/test_<module>.py, its name in that file's list of the names the
//      module binds in order, where it has one.
//   4. Give it a plain-Python twin of the same steps in bench/twins/<module>.py,
//      bound in the same order as the module binds it.
//   5. Give it its rows in the module's registry, bench/cases_<module>.py:
//      CASES (the benchmark's calls, which tests/test_twins.py also holds the
//      twin to), FUZZ (its arity for tests/test_fuzz.py, or why it is driven
//      elsewhere) and LEAKS (calls for tests/test_leaks.py, one that fails
//      among them where it can fail).
//
// How a failure travels: one channel, one meaning, one spelling each.
//
//   channel                  meaning                          spelling
//   throw Raised             failed; the exception is set     every word, by default
//   Result (a body returns)  the body's value, or it failed   return raise_return(...),
//                            without unwinding                return last_call(...)
//   Tried [[nodiscard]]      a value, or a failure pending    try_call, try_compare,
//                            for the caller's except clause   attempt; r.failed()
//   std::optional            absent: no failure at all        dict_get, caught_as,
//                                                             exact_int, fs_path
//   null or -1               failed, CPython's convention:    inside zf only: what
//                            the exception is set             CPython calls, and the
//                                                             helpers beside it (bind)
//
// A body's `try: ... except NAME: ...` is always written the same way:
//     Tried r = try_call(f, x);            // one call: no unwinding at all
//     Tried r = attempt([&] { ...; });     // several statements
//     if (r.failed()) {
//         if (!caught("NAME"_s)) r.rethrow();  // as detected, at its own line
//         ...                              // the except clause
//     }
// A Raised carries the source line of the word that detected the failure
// (std::source_location), so the function's traceback entry names that line.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "calls.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "iteration.hpp"
#include "names.hpp"
#include "refs.hpp"

namespace zf {

// -------------------------------------------------------------- constants

namespace literals {
// "text"_s: an interned str, made once, with the caches of its lookups.
template <detail::Lit L>
Name operator""_s() {
    static detail::NameCache cache{intern(L.s)};
    return Name(&cache);
}
// "text"_b: bytes, made once.
template <detail::Lit L>
handle operator""_b() {
    static PyObject* const b = make_bytes(L.s, L.size);
    return b;
}
}  // namespace literals
using namespace literals;

// A small int, made once.
template <long long V>
handle num() {
    static PyObject* const n = PyLong_FromLongLong(V);
    return n;
}

// None, True and False, usable as handles and as a body's result.
struct Constant {
    PyObject* p;
    operator handle() const { return p; }                  // NOLINT
    operator object() const { return borrow(p); }          // NOLINT
    operator Result() const { return Result(borrow(p)); }  // NOLINT
    PyObject* ptr() const { return p; }
};
inline const Constant None{Py_None};
inline const Constant True{Py_True};
inline const Constant False{Py_False};
inline object boolean(bool b) { return borrow(b ? Py_True : Py_False); }

// A value made once, the first time it is asked for, by the given maker:
//     constant<[] { return tuple_of({}, "\x00"_b, "\xe0"_b); }>()
template <auto Maker>
handle constant() {
    static PyObject* const c = Maker().release().ptr();
    return c;
}

// A reference kept for the life of the process: the module is never
// unloaded, and nothing may be released after the interpreter has ended.
class Kept {
 public:
    void keep(object o) { p_ = o.release().ptr(); }
    handle get() const { return p_; }
    bool is(handle h) const { return p_ != nullptr && h.ptr() == p_; }
    explicit operator bool() const { return p_ != nullptr; }

 private:
    PyObject* p_ = nullptr;
};

// The rich comparisons, for the words that take one as an argument.
enum class Cmp : int { lt = Py_LT, le = Py_LE, eq = Py_EQ, ne = Py_NE, gt = Py_GT, ge = Py_GE };

// ------------------------------------------------------ names and objects

// The module's namespace, then the builtins, at every call.
object global(Name name, Site s = {});
object global(handle name, Site s = {});

object attr(At o, Name name);
object attr(At o, handle name);
object item(At o, handle key);
void set_item(At o, handle key, handle value);
bool truth(At o);
bool contains(At container, handle x);  // x in container
Py_ssize_t length(At o);
bool has_attr(At o, handle name);
object compare(At a, handle b, Cmp op);  // a <op> b, the rich comparison result
inline object eq(At a, handle b) { return compare(a, b, Cmp::eq); }
inline object ne(At a, handle b) { return compare(a, b, Cmp::ne); }
inline object lt(At a, handle b) { return compare(a, b, Cmp::lt); }
inline object gt(At a, handle b) { return compare(a, b, Cmp::gt); }
inline object ge(At a, handle b) { return compare(a, b, Cmp::ge); }
object format(At o);            // as an f-string renders a value
object str_of(At o);            // str(o)
object concat(At a, handle b);  // a + b
object divide(At a, handle b);  // a / b (a path joined with a name)
object repr_of(At o);           // repr(o)
object int_from(long long v, Site s = {});
// d.get(key) of a dict: the value, or nothing when key is absent
std::optional<object> dict_get(At d, handle key);
// The value of an exact int that fits in a long long, for fast matching;
// nothing for anything else.
std::optional<long long> exact_int(handle o);
// Whether str() of o is a pure function of its value that cannot fail: None,
// bool, exact str, float and small int, and exact lists and dicts of them
// (what JSON decodes to), nested at most `depth` deep.
bool is_plain_data(handle o, int depth = 16);

inline bool is_none(handle o) { return o.ptr() == Py_None; }
inline const char* type_name(handle o) { return Py_TYPE(o.ptr())->tp_name; }
inline bool is_str(handle o) { return PyUnicode_Check(o.ptr()); }
inline bool is_exact_str(handle o) { return PyUnicode_CheckExact(o.ptr()); }
inline bool is_bytes(handle o) { return PyBytes_Check(o.ptr()); }
inline bool is_int(handle o) { return PyLong_Check(o.ptr()); }
inline bool is_float(handle o) { return PyFloat_Check(o.ptr()); }
inline bool is_list_or_tuple(handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }
inline bool is_dict(handle o) { return PyDict_Check(o.ptr()); }
// list, tuple, dict, str, bytes, set or frozenset exactly: sized, and asking
// them for __len__ runs no Python code
inline bool is_exact_builtin_container(handle o) {
    PyObject* p = o.ptr();
    return PyList_CheckExact(p) || PyTuple_CheckExact(p) || PyDict_CheckExact(p) ||
           PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) || PyAnySet_CheckExact(p);
}
inline bool is_exact_list_or_tuple(handle o) {
    return PyList_CheckExact(o.ptr()) || PyTuple_CheckExact(o.ptr());
}

object new_list(Site s = {});
void append(At list, handle x);
void sort(At list);  // list.sort() of a list
object new_set(Site s = {});
object set_of(At iterable);  // set(iterable)
void set_add(At set, handle x);
object new_dict(Site s = {});

// [a, b, ...]
template <class... A>
object list_of(Site s, A&&... a) {
    PyObject* items[] = {detail::arg_ptr(a)...};
    return detail::list_from(items, sizeof...(A), s.line);
}

// (a, b, ...)
template <class... A>
object tuple_of(Site s, A&&... a) {
    PyObject* items[] = {detail::arg_ptr(a)...};
    return detail::tuple_from(items, sizeof...(A), s.line);
}

// An f-string: every part formatted with an empty format specification (a
// str stands as it is), all concatenated.
object fstring(std::initializer_list<handle> parts, Site s = {});

object float_from(double v, Site s = {});
// the slice object of a subscript o[start:stop:step] (None for an omitted part)
object slice_of(handle start, handle stop, handle step, Site s = {});
// `import a.b` run inside a function, giving the module a.b: what sys.modules
// holds while the import machinery is the interpreter's own, else an import
object import_module(Name name, Site s = {});

// ------------------------------------------------------------------ text

// What str's own methods give for an exact str, computed without calling
// them: they run no Python code, so the result is the same.
bool str_is_blank(handle s);                       // s.strip() == ""
object str_strip_lower(handle s, Site site = {});  // s.strip().lower()
bool str_startswith(handle s, handle prefix);      // s.startswith(prefix), prefix an exact str
bool str_endswith(handle s, handle suffix);        // s.endswith(suffix), suffix an exact str
bool str_has_char(handle s, Py_UCS4 c);            // c in s
Py_ssize_t str_length(handle s);
Py_UCS4 str_char(handle s, Py_ssize_t i);
object substring(handle s, Py_ssize_t start, Py_ssize_t end, Site site = {});  // s[start:end]
object str_join(handle sep, handle items, Site site = {});  // sep.join(items), sep an exact str

// ------------------------------------------------------------------ calls

// f(args...), with Kw{...} items passed as keywords
template <class... A>
object call(At f, A&&... a) {
    return detail::call_with(f.o, nullptr, f.line, std::forward<A>(a)...);
}

// o.name(args...)
template <class... A>
object method(At o, Name name, A&&... a) {
    return detail::call_with(o.o, name, o.line, std::forward<A>(a)...);
}

// o.name(args...), for a name that is no literal
template <class... A>
object method(At o, handle name, A&&... a) {
    return detail::call_with(o.o, name.ptr(), o.line, std::forward<A>(a)...);
}

// f(args...) where a failure is a usual outcome that the caller's except
// clause takes: no unwinding, the exception left pending in the Tried.
template <class... A>
Tried try_call(At f, A&&... a) {
    PyObject* args[] = {nullptr, detail::arg_ptr(a)...};
    return Tried(steal(PyObject_Vectorcall(f.o, args + 1,
                                           sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)),
                 f.line);
}
// a <op> b, likewise
inline Tried try_compare(At a, handle b, Cmp op) {
    return Tried(steal(PyObject_RichCompare(a.o, b.ptr(), static_cast<int>(op))), a.line);
}
// The statements of `body` (returning an object, or nothing for None), their
// failure left pending in the Tried for the caller's except clause.
template <class Body>
Tried attempt(Body&& body, Site s = {}) {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return Tried(borrow(Py_None), s.line);
        } else {
            return Tried(object(body()), s.line);
        }
    } catch (const Raised& r) {
        return Tried(object(), r.line);
    }
}

// f(args...) as a body's last statement, the body then returning None: a
// failure (sys.exit's usual outcome) fails the body without unwinding.
template <class... A>
Result last_call(At f, A&&... a) {
    Tried r = try_call(f, std::forward<A>(a)...);
    if (r.failed()) return Failed{f.line};
    return Result(borrow(Py_None));
}

// ------------------------------------------------------------- iteration

// for (object x : iterate(o)) walks iter(o), raising what the iterator raises.
// An exact list or tuple is walked by index, as its own iterator does.
Range iterate(At o);

// for (auto [k, v] : items(d)) walks `for k, v in d.items()`: an exact
// dict directly, with its iterator's checks; anything else by its items()
// and the unpacking of each.
ItemsRange items(At d);

// a, b, ... = o: stores exactly as many items as there are targets, raising
// the interpreter's unpacking errors otherwise; no target changes on failure.
void unpack(At o, std::initializer_list<object*> targets);

// ------------------------------------------------------------ exceptions

// raise a built-in exception with a message formatted as PyErr_Format does
[[noreturn]] void fail_at(unsigned line, PyObject* type, const char* format, ...);
template <class... A>
[[noreturn]] void fail(At type, const char* format, A... a) {
    fail_at(type.line, type.o, format, a...);
}

// `raise value` as a body's last step, without unwinding (a C++ throw costs
// microseconds): the exception is set and the body returns what this gives,
// so zf adds the traceback entry for the line of this call.
Failed raise_return(At value);
// raise type(message), likewise
Failed raise_new_return(At type, handle message);
// `raise value` where more of the body would follow: an exception class is
// instantiated, an instance raised as it is.
[[noreturn]] inline void raise(At value) { raised(raise_return(value).line); }

// An `except NAME:` clause: NAME is looked up as a module-level name when an
// exception reaches the clause; when the pending exception matches it, the
// exception is cleared and true returned, otherwise it stays pending.
bool caught(Name name, Site s = {});
// `except NAME as e:`: the exception object when the pending exception
// matches NAME (it is then cleared), otherwise nothing and the exception
// stays pending.
std::optional<object> caught_as(Name name, Site s = {});

// The pending exception, taken out and put back: a cleanup runs between.
object suspend_exception();
[[noreturn]] void resume_exception(object pending, const Raised& r);  // sets it again, rethrows
[[noreturn]] void chain_exception(object pending, const Raised& r);   // a cleanup's own failure
// Inside a catch (...): the C++ exception being handled as a pending Python
// exception (a Raised stays as it is), with the line to report it at.
Raised to_raised(unsigned fallback_line);

// Python's try/finally: `cleanup` runs however `body` ends. An exception of
// `cleanup` replaces the pending one, which becomes its __context__.
template <class Body, class Cleanup>
object try_finally(Body&& body, Cleanup&& cleanup, Site s = {}) {
    object result;
    auto on_failure = [&](const Raised& r) {
        object pending = suspend_exception();
        try {
            cleanup();
        } catch (const Raised& r2) {
            chain_exception(std::move(pending), r2);
        } catch (...) {
            chain_exception(std::move(pending), to_raised(s.line));
        }
        resume_exception(std::move(pending), r);
    };
    try {
        result = body();
    } catch (const Raised& r) {
        on_failure(r);
    } catch (...) {
        on_failure(to_raised(s.line));
    }
    cleanup();
    return result;
}

// ------------------------------------------------------------ statements

// `with cm as value: body(value)`: __enter__ and __exit__ looked up on the
// type, __exit__ told of an exception and allowed to suppress it.
object with_enter(At cm, object* exit);
bool with_exit_on_error(handle cm, handle exit, unsigned line);  // true: suppressed
void with_exit(handle cm, handle exit, unsigned line);
template <class Body>
void with_block(At cm, Body&& body) {
    object manager = borrow(cm.o);
    object exit;
    object value = with_enter(cm, &exit);
    try {
        body(handle(value));
    } catch (const Raised&) {
        if (with_exit_on_error(manager, exit, cm.line)) return;
        throw;
    } catch (...) {
        Raised r = to_raised(cm.line);
        if (with_exit_on_error(manager, exit, cm.line)) return;
        throw r;
    }
    with_exit(manager, exit, cm.line);
}

// ------------------------------------------------------- operating system

// The bytes of a file-system path (os.fspath, encoded), or nothing when
// `path` is no path-like object.
std::optional<std::string> fs_path(handle path, Site s = {});
// OSError from errno, naming the path
[[noreturn]] void raise_os_error(const std::string& path, Site s = {});
// The interpreter released for the guard's lifetime, for a call that may block.
class WithoutInterpreter {
 public:
    WithoutInterpreter() : saved_(PyEval_SaveThread()) {}
    ~WithoutInterpreter() { PyEval_RestoreThread(saved_); }
    WithoutInterpreter(const WithoutInterpreter&) = delete;
    WithoutInterpreter& operator=(const WithoutInterpreter&) = delete;

 private:
    PyThreadState* saved_;
};
// Runs `fn` with the interpreter released; `fn` must not touch Python objects.
template <class Fn>
auto without_interpreter(Fn&& fn) {
    WithoutInterpreter released;
    return fn();
}
// Runs the handlers of signals that arrived; throws what a handler raised.
void check_signals(Site s = {});

// ------------------------------------------------------ function objects

// A function made at run time, closing over a value (a nested `def`).
template <auto F>
object closure_function(const Def<detail::arity_of<F>>& d, handle closure, Site s = {}) {
    static_assert(detail::signature<decltype(F)>::closure, "the body takes no Closure");
    static detail::Prepared prepared;
    detail::Definition made = detail::definition_of<F>(d, nullptr, 0, closure.ptr(), s.line);
    made.prepared = &prepared;
    return detail::make_function(made);
}

// ---------------------------------------------------------------- modules

// The module body's view of the module being executed.
class Module {
 public:
    // import a.b  (binds the top-level name)
    void import(const char* name, Site s = {});
    // from a.b import x, y
    void import_from(const char* module, std::initializer_list<const char*> names, Site s = {});
    void set(const char* name, handle value, Site s = {});
    object get(const char* name, Site s = {});
    // def name(params): ...
    template <auto F>
    void def(const Def<detail::arity_of<F>>& d, Site s = {}) {
        set(d.name, detail::make_function(detail::definition_of<F>(d, nullptr, 0, nullptr, s.line)),
            s);
    }
    // def name(params=defaults): the defaults are evaluated now, and fill
    // the last parameters
    template <auto F, std::size_t D>
    void def(const Def<detail::arity_of<F>>& d, const handle (&defaults)[D], Site s = {}) {
        static_assert(D <= detail::arity_of<F>, "more defaults than parameters");
        set(d.name,
            detail::make_function(detail::definition_of<F>(d, defaults, D, nullptr, s.line)), s);
    }
};

using Body = void (*)(Module&);

struct ModuleInfo {
    const char* short_name;  // tilwick
    const char* full_name;   // zelkor_installer.utils.tilwick
    Body body;
};

PyObject* create_module(PyObject* spec, PyModuleDef* def);
int exec_module(PyObject* module, const ModuleInfo& info);

}  // namespace zf

// Defines the module `zelkor_installer.utils.<name>` and its PyInit_<name>.
#define ZF_MODULE(NAME, DOC, BODY)                                                              \
    static const ::zf::ModuleInfo zf_module_info{#NAME, "zelkor_installer.utils." #NAME, BODY}; \
    static int zf_exec(PyObject* m) { return ::zf::exec_module(m, zf_module_info); }            \
    static PyModuleDef_Slot zf_slots[] = {                                                      \
        {Py_mod_create, reinterpret_cast<void*>(&::zf::create_module)},                         \
        {Py_mod_exec, reinterpret_cast<void*>(&zf_exec)},                                       \
        {0, nullptr}};                                                                          \
    static PyModuleDef zf_module_def = {PyModuleDef_HEAD_INIT,                                  \
                                        "zelkor_installer.utils." #NAME,                        \
                                        DOC,                                                    \
                                        0,                                                      \
                                        nullptr,                                                \
                                        zf_slots,                                               \
                                        nullptr,                                                \
                                        nullptr,                                                \
                                        nullptr};                                               \
    PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&zf_module_def); }
