// References: pybind11's handle (borrowed) and object (owned) hold every
// reference zf and the modules keep; the constants made once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
// Only pybind11's object layer: handle and object hold our references.
#include <pybind11/pytypes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zf {

namespace py = pybind11;
using py::handle;
using py::object;

inline object borrow(PyObject* p) { return py::reinterpret_borrow<object>(p); }
inline object borrow(handle h) { return py::reinterpret_borrow<object>(h); }
inline object steal(PyObject* p) { return py::reinterpret_steal<object>(p); }

// An interned str and a bytes object, kept for the life of the process.
PyObject* intern(const char* utf8);
PyObject* make_bytes(const char* data, std::size_t size);

}  // namespace zf
