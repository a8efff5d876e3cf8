// Calls: the arguments laid out as vectorcall wants them, the keyword names'
// tuple kept per call site, and the callee's own entry point (calls.cpp).
#pragma once

#include "errors.hpp"

namespace zf {

// A keyword argument of a call.
struct Kw {
    handle name;
    handle value;
};

namespace detail {

object vcall(PyObject* f, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
             unsigned line);
object vcall_method(PyObject* self, Name name, PyObject* const* args, std::size_t nargsf,
                    PyObject* kwnames, unsigned line);
object vcall_method(PyObject* self, PyObject* name, PyObject* const* args, std::size_t nargsf,
                    PyObject* kwnames, unsigned line);
object tuple_from(PyObject* const* items, std::size_t n, unsigned line);
object list_from(PyObject* const* items, std::size_t n, unsigned line);

// Whether the tuple `names` holds exactly these names, in this order.
inline bool same_names(PyObject* names, PyObject* const* items, std::size_t n) {
    if (names == nullptr) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(names, i) != items[i]) return false;
    return true;
}
// A new tuple of the names in *slot, kept for the process; the tuple it
// replaces is released after, as every cache releases what it replaces.
void keep_names(PyObject** slot, PyObject* const* items, std::size_t n, unsigned line);

template <class T>
constexpr bool is_kw = std::is_same_v<std::decay_t<T>, Kw>;

// an argument's object: a handle, an object, a Name or a constant
template <class T>
PyObject* arg_ptr(const T& x) {
    return x.ptr();
}

// Lays the arguments out as a vectorcall wants them: a free slot, the
// receiver (for a method), the positional arguments, then the keyword values
// with their names in a tuple.
template <class Name_, class... A>
object call_with(PyObject* first, Name_ method_name, unsigned line, A&&... a) {
    constexpr std::size_t nkw = (0 + ... + (is_kw<A> ? 1 : 0));
    constexpr std::size_t n = sizeof...(A);
    PyObject* stack[n + 2];
    stack[0] = nullptr;
    stack[1] = first;
    std::size_t pos = 2;
    [[maybe_unused]] std::size_t kwpos = 0;
    [[maybe_unused]] PyObject* kwvals[nkw + 1];
    [[maybe_unused]] PyObject* kwnames_items[nkw + 1];
    [[maybe_unused]] auto put = [&](auto&& x) {
        if constexpr (is_kw<decltype(x)>) {
            kwnames_items[kwpos] = x.name.ptr();
            kwvals[kwpos++] = x.value.ptr();
        } else {
            stack[pos++] = arg_ptr(x);
        }
    };
    (put(std::forward<A>(a)), ...);
    [[maybe_unused]] PyObject* kwnames = nullptr;
    object held;  // a call made by the callee may replace `last`
    if constexpr (nkw > 0) {
        // The names of the last call made with these argument types, kept:
        // keyword names are literals, so the same call site finds them again.
        static PyObject* last = nullptr;
        if (!same_names(last, kwnames_items, nkw)) keep_names(&last, kwnames_items, nkw, line);
        held = borrow(last);
        kwnames = last;
        for (std::size_t i = 0; i < nkw; ++i) stack[pos++] = kwvals[i];
    }
    constexpr std::size_t npos = n - nkw;
    if constexpr (std::is_same_v<Name_, std::nullptr_t>) {
        return vcall(first, stack + 2, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames, line);
    } else {
        return vcall_method(first, method_name, stack + 1,
                            (npos + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames, line);
    }
}

}  // namespace detail

}  // namespace zf
