// The native function object: a heap type whose instances carry what a
// Python function carries (__name__, __qualname__, __module__, __doc__,
// __defaults__, __kwdefaults__, __annotations__, __dict__, a parameter-only
// __code__), are called by vectorcall, bind as methods and pickle by name.
#include <cstring>

#include "internal.hpp"

namespace zf::detail {

namespace {

// A call runs its body with the bound arguments; a failure gets the traceback
// entry naming the line that detected it.
PyObject* run_body(Function* f, PyObject* const* argv) {
    // Only a function with a parameter annotated as exactly str or dict has `typed` set (see
    // make_function); the check then fails with its exception set, before the body runs.
    if (f->typed && check_exact_types(f, argv) < 0) return nullptr;
    unsigned line = 0;
    // `line` stays 0 unless the body's invoker writes the line that detected a failure.
    PyObject* result = f->impl(f->closure, argv, &line);
    if (result != nullptr) return result;
    // A body that returns null without an exception would leave the caller with a null result and
    // nothing pending, so a SystemError is set in its place.
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error reported without an exception set");
    // A line of 0 comes from a failure that named no line, such as a C++ exception other than
    // Raised (converted with fallback 0); the entry then names the definition's line. The entry's
    // name is tb_name, the module's full name followed by the qualified name.
    add_traceback(f->tb_name, line != 0 ? line : f->line, &f->frames);
    return nullptr;
}

// Visits the type because instances of a heap type hold a reference to it; the fields listed here
// must match those cleared in function_clear.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->params);
    Py_VISIT(f->code);
    Py_VISIT(f->tb_name);
    return visit_frames(&f->frames, visit, arg);
}

// Every owned field is nulled, so this serves both the collector's clear and dealloc, and a second
// call does nothing.
int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->params);
    Py_CLEAR(f->code);
    Py_CLEAR(f->tb_name);
    clear_frames(&f->frames);
    return 0;
}

// Untracked first, so the collector never visits the object while its fields are being released.
void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyTypeObject* tp = Py_TYPE(self);
    // The type is released only after tp_free, which is read from it; the last reference to a heap
    // type may free it.
    tp->tp_free(self);
    Py_DECREF(tp);  // a heap type's instances hold it
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Read on the class (obj null or None) it is the function itself; read on an instance it is a
// bound method, as for a Python function.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == Py_None || obj == nullptr) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// pickle and copy store a function by reference to its qualified name
PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string from __reduce__ makes pickle store a global looked up by that name in the object's
    // __module__, so both must lead back to this function.
    return Py_NewRef(as_function(self)->qualname);
}

// ------------------------------------------------------------ attributes

int set_str(PyObject** field, PyObject* v, const char* what) {
    // A null `v` is a deletion, refused with the same TypeError as a non-string.
    if (v == nullptr || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(v));
    return 0;
}

// None clears the field, as for a Python function
template <int (*Check)(PyObject*)>
int set_optional(PyObject** field, PyObject* v, const char* what, const char* type) {
    // Both deletion (null) and None leave the field null, which the getters report as None.
    if (v == Py_None) v = nullptr;
    if (v != nullptr && !Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", what, type);
        return -1;
    }
    Py_XSETREF(*field, Py_XNewRef(v));
    return 0;
}
// Function wrappers, since the template needs a function pointer and these checks are macros.
int tuple_check(PyObject* o) { return PyTuple_Check(o); }
int dict_check(PyObject* o) { return PyDict_Check(o); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
    return set_str(&as_function(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str(&as_function(self)->qualname, v, "__qualname__");
}
PyObject* get_defaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}
int set_defaults(PyObject* self, PyObject* v, void*) {
    return set_optional<tuple_check>(&as_function(self)->defaults, v, "__defaults__", "tuple");
}
PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->kwdefaults;
    return Py_NewRef(d ? d : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    return set_optional<dict_check>(&as_function(self)->kwdefaults, v, "__kwdefaults__", "dict");
}
// Made on the first read and kept, so later reads return the same dict and changes to it persist.
PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) {
    return set_optional<dict_check>(&as_function(self)->annotations, v, "__annotations__", "dict");
}
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* v, void*) {
    // Deleting __doc__ sets it to None rather than removing it.
    Py_XSETREF(as_function(self)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }
int set_module(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(as_function(self)->module, Py_NewRef(v ? v : Py_None));
    return 0;
}
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }
// The closure value a body was made with is not exposed; __closure__ is always None.
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

// A code object that describes the parameters, so that inspect.signature()
// and help() show them as they show a Python function's.
PyObject* get_code(PyObject* self, void*) {
    // Built once and cached in f->code, which function_clear releases.
    Function* f = as_function(self);
    if (f->code != nullptr) return Py_NewRef(f->code);
    // Without a module filename the code object's filename is empty.
    const char* file = state.filename ? PyUnicode_AsUTF8(state.filename) : "";
    const char* name = PyUnicode_AsUTF8(f->name);
    if (file == nullptr || name == nullptr) return nullptr;
    PyObject* empty =
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, static_cast<int>(f->line)));
    if (empty == nullptr) return nullptr;
    PyObject* replace = PyObject_GetAttrString(empty, "replace");
    Py_DECREF(empty);
    if (replace == nullptr) return nullptr;
    // For params ("a", "b") this gives co_argcount 2 and co_varnames ("a", "b"), so the signature
    // shows two positional parameters with those names.
    PyObject* kw = Py_BuildValue("{s:i,s:O,s:i,s:O}", "co_argcount", f->nparams, "co_varnames",
                                 f->params, "co_nlocals", f->nparams, "co_qualname", f->qualname);
    PyObject* noargs = PyTuple_New(0);
    // If building either argument failed, its exception is already set and code stays null.
    PyObject* code = (kw && noargs) ? PyObject_Call(replace, noargs, kw) : nullptr;
    Py_XDECREF(noargs);
    Py_XDECREF(kw);
    Py_DECREF(replace);
    if (code == nullptr) return nullptr;
    f->code = code;
    return Py_NewRef(code);
}

// __globals__, __closure__ and __code__ have no setter, so assigning them raises.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

// With Py_TPFLAGS_HAVE_VECTORCALL, __vectorcalloffset__ tells the interpreter where each
// instance's vectorcall pointer is; the other two offsets locate the instance dict for the generic
// __dict__ getter and setter, and the weak reference list.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// No type docstring: a heap type's would shadow the instances' __doc__.
PyType_Slot function_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                {Py_tp_methods, function_methods},
                                {Py_tp_members, function_members},
                                {Py_tp_getset, function_getset},
                                {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
                                {0, nullptr}};

// Instances come only from make_function, since instantiation from Python is disallowed; the
// method-descriptor flag lets the interpreter call it as a method without first making a bound
// method.
PyType_Spec function_spec = {"zelkor_installer.function", sizeof(Function), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                 Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                                 Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             function_slots};

}  // namespace

namespace {

// Keywords, defaults or a wrong count: the binding first. Kept out of the
// call's fast path, which then needs no stack frame of its own.
[[gnu::noinline]] PyObject* bind_and_run(Function* f, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    // Params refuses more than max_params names at compile time, so bind never fills more slots
    // than this holds.
    PyObject* values[max_params];
    // the body may replace __defaults__; the bound defaults must outlive the call
    object defaults = borrow(f->defaults);
    // When binding fails (wrong count, unknown keyword), its exception is set and no traceback
    // entry is added, since run_body is not reached.
    if (bind(f, args, nargs, kwnames, defaults.ptr(), values) < 0) return nullptr;
    return run_body(f, values);
}

}  // namespace

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    Function* f = as_function(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // For a two-parameter function, f(1, 2) passes the caller's argument array straight to the
    // body; f(1) or f(1, b=2) goes through binding.
    if (kwnames == nullptr && nargs == f->nparams) return run_body(f, args);
    return bind_and_run(f, args, nargs, kwnames);
}

// The type is made on first use and stored in module state; `line` only names where a failure to
// make it is reported.
PyTypeObject* function_type(unsigned line) {
    if (state.function_type == nullptr) {
        PyObject* t = PyType_FromSpec(&function_spec);
        if (t == nullptr) raised(line);
        state.function_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the process
    }
    return state.function_type;
}

namespace {

// A null `from` matches no definition's name, so the next make_function prepares the texts again.
void release(Prepared* p) {
    Py_CLEAR(p->name);
    Py_CLEAR(p->qualname);
    Py_CLEAR(p->params);
    Py_CLEAR(p->tb_name);
    p->from = nullptr;
}

// The texts of the function `d` defines, in *p (what it held released).
void prepare(const Definition& d, Prepared* p) {
    const unsigned line = d.line;
    object name = borrow(intern(d.name));
    // Without a qualname the name object itself serves as both.
    object qualname = d.qualname ? own(PyUnicode_FromString(d.qualname), line) : name;
    // For a module full name "pkg.mod" and qualname "C.f" this is "pkg.mod.C.f".
    object tb_name =
        own(PyUnicode_FromFormat("%s.%U", state.info->full_name, qualname.ptr()), line);
    object params = own(PyTuple_New(static_cast<Py_ssize_t>(d.nparams)), line);
    for (std::size_t i = 0; i < d.nparams; ++i)
        PyTuple_SET_ITEM(params.ptr(), i, Py_NewRef(intern(d.params[i])));
    // Everything is built before *p is touched, so a failure above throws and leaves the previous
    // texts in place.
    release(p);
    p->name = name.release().ptr();
    p->qualname = qualname.release().ptr();
    p->tb_name = tb_name.release().ptr();
    p->params = params.release().ptr();
    // Compared by pointer in make_function to decide whether these texts belong to the definition
    // being made.
    p->from = d.name;
}

}  // namespace

object make_function(const Definition& d) {
    const unsigned line = d.line;
    PyTypeObject* type = function_type(line);
    // The fields are nulled before `fn` takes ownership, so a failure below releases the object
    // through dealloc with only the fields already set.
    Function* f = PyObject_GC_New(Function, type);
    if (f == nullptr) raised(line);
    f->vectorcall = function_vectorcall;
    f->dict = f->weakrefs = f->name = f->qualname = f->module = f->doc = nullptr;
    f->defaults = f->kwdefaults = f->annotations = f->globals = f->closure = nullptr;
    f->params = f->code = f->tb_name = nullptr;
    f->frames = {};
    f->impl = d.impl;
    f->nparams = static_cast<int>(d.nparams);
    f->typed = false;
    f->line = line;
    f->cname = d.name;
    // A null entry accepts any type for that parameter.
    for (PyTypeObject*& t : f->exact) t = nullptr;
    object fn = steal(reinterpret_cast<PyObject*>(f));
    f->globals = Py_NewRef(state.globals);
    f->closure = Py_XNewRef(d.closure);
    Prepared made;
    // Without a definition's Prepared, the texts are made into a local one and released once the
    // function holds its own references.
    Prepared* texts = d.prepared != nullptr ? d.prepared : &made;
    // Texts are rebuilt when the cache is empty or holds another definition's.
    if (texts->from != d.name) prepare(d, texts);
    f->name = Py_NewRef(texts->name);
    f->qualname = Py_NewRef(texts->qualname);
    f->tb_name = Py_NewRef(texts->tb_name);
    f->params = Py_NewRef(texts->params);
    if (texts == &made) release(&made);
    f->doc = d.doc ? own(PyUnicode_FromString(d.doc), line).release().ptr() : Py_NewRef(Py_None);
    PyObject* modname = nullptr;
    // A module namespace without __name__ gives None; only a failing lookup raises.
    if (PyDict_GetItemRef(state.globals, "__name__"_s.ptr(), &modname) < 0) raised(line);
    f->module = modname ? modname : Py_NewRef(Py_None);
    // With no defaults the field stays null and __defaults__ reads as None.
    if (d.ndefaults > 0) {
        f->defaults = own(PyTuple_New(static_cast<Py_ssize_t>(d.ndefaults)), line).release().ptr();
        for (std::size_t i = 0; i < d.ndefaults; ++i)
            PyTuple_SET_ITEM(f->defaults, i, Py_NewRef(d.defaults[i].ptr()));
    }
    if (d.nannotations > 0) {
        f->annotations = own(PyDict_New(), line).release().ptr();
        for (std::size_t k = 0; k < d.nannotations; ++k) {
            const Annotation& a = d.annotations[k];
            object text = own(PyUnicode_FromString(a.text), line);
            if (PyDict_SetItemString(f->annotations, a.param, text.ptr()) < 0) raised(line);
            // Every annotation appears in __annotations__; only str and dict ones also restrict a
            // parameter's type.
            if (a.exactly == Exactly::any) continue;
            bool found = false;
            for (std::size_t i = 0; i < d.nparams; ++i) {
                if (std::strcmp(d.params[i], a.param) != 0) continue;
                // Each parameter whose name matches gets the exact type; an annotation that names
                // no parameter, such as "return", with a type other than any is a SystemError.
                f->exact[i] = a.exactly == Exactly::str ? &PyUnicode_Type : &PyDict_Type;
                f->typed = found = true;
            }
            if (!found) {
                PyErr_Format(PyExc_SystemError, "%s: no parameter '%s' to type", d.name, a.param);
                raised(line);
            }
        }
    }
    // Tracked only when every field is set, so the collector never traverses a partly made
    // function.
    PyObject_GC_Track(fn.ptr());
    return fn;
}

}  // namespace zf::detail
