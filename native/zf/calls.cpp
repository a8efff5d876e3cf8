// Calls: the callee's own entry point, as the interpreter's CALL finds it,
// and the tuples a call is made with.
#include "internal.hpp"

namespace zf {

object detail::vcall(PyObject* f, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
                     unsigned line) {
    // the callee's own entry point, as the interpreter's CALL finds it
    PyTypeObject* tp = Py_TYPE(f);
    if (PyType_HasFeature(tp, Py_TPFLAGS_HAVE_VECTORCALL)) {
        auto fn = *reinterpret_cast<vectorcallfunc*>(reinterpret_cast<char*>(f) +
                                                     tp->tp_vectorcall_offset);
        if (fn != nullptr) return own(fn(f, args, nargsf, kwnames), line);
    }
    return own(PyObject_Vectorcall(f, args, nargsf, kwnames), line);
}

object detail::tuple_from(PyObject* const* items, std::size_t n, unsigned line) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (t == nullptr) raised(line);
    for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(items[i]));
    return steal(t);
}

object detail::list_from(PyObject* const* items, std::size_t n, unsigned line) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (l == nullptr) raised(line);
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(l, i, Py_NewRef(items[i]));
    return steal(l);
}

void detail::keep_names(PyObject** slot, PyObject* const* items, std::size_t n, unsigned line) {
    PyObject* old = *slot;
    *slot = tuple_from(items, n, line).release().ptr();
    Py_XDECREF(old);
}

}  // namespace zf
