// Iteration as the interpreter performs it: for loops over iter(o) and over
// a dict's items(), and the unpacking of an iterable into targets.
#include "internal.hpp"

namespace zf {

// The walk is placed on its first item at once, so a begin() over an empty sequence already
// compares as done against end().
Iter::Iter(object it, PyObject* seq, unsigned line)
    : it_(std::move(it)), seq_(seq), line_(line), done_(false) {
    advance();
}

// With seq_ set, an exact list or tuple is stepped by index, and each item is borrowed from the
// sequence that it_ holds. Otherwise the iterator is stepped with PyIter_Next, and cur_ takes over
// the new reference it returns.
void Iter::advance() {
    if (seq_ != nullptr) {
        // a list may change size while it is walked: its length is read each step
        const Py_ssize_t size = PyList_Check(seq_) ? PyList_GET_SIZE(seq_) : PyTuple_GET_SIZE(seq_);
        // A list of 3 items yields indices 0, 1 and 2; at index 3 the walk is done. An item
        // appended during the walk is still reached, because size is read again each step.
        if (index_ < size) {
            cur_ = borrow(PyList_Check(seq_) ? PyList_GET_ITEM(seq_, index_)
                                             : PyTuple_GET_ITEM(seq_, index_));
            ++index_;
        } else {
            done_ = true;
        }
        return;
    }
    PyObject* next = PyIter_Next(it_.ptr());
    // A null from PyIter_Next means either the end or an error. Only an error, told apart by
    // PyErr_Occurred, is reported at the loop's line.
    if (next == nullptr) {
        done_ = true;
        if (PyErr_Occurred()) raised(line_);
    }
    // At the end next is null, so cur_ is left empty.
    cur_ = steal(next);
}

// Only exact lists and tuples are walked by index; a subclass could override __iter__, so it goes
// through iter() like any other object.
Range iterate(At o) {
    if (PyList_CheckExact(o.o) || PyTuple_CheckExact(o.o)) return Range(borrow(o.o), o.o, o.line);
    return Range(own(PyObject_GetIter(o.o), o.line), nullptr, o.line);
}

ItemsIter::ItemsIter(object source, bool exact, unsigned line)
    : source_(std::move(source)), exact_(exact), line_(line), done_(false) {
    // For an exact dict, used_ and left_ both start at its size. used_ detects a change of size,
    // and left_ counts how many entries may still be produced.
    if (exact_) used_ = left_ = PyDict_GET_SIZE(source_.ptr());
    advance();
}

void ItemsIter::advance() {
    // Each item of a non-exact items() iterator is unpacked into exactly two targets, as `for k, v
    // in x.items()` does.
    if (!exact_) {
        PyObject* entry = PyIter_Next(source_.ptr());
        if (entry == nullptr) {
            done_ = true;
            if (PyErr_Occurred()) raised(line_);
            return;
        }
        object held = steal(entry);
        unpack(At(held, line_), {&key_, &value_});
        return;
    }
    // as the dict's own items iterator: its size and keys must stay as they were
    PyObject* d = source_.ptr();
    if (used_ != PyDict_GET_SIZE(d)) {
        // Setting used_ to -1 keeps the mismatch in place, so any further step fails again instead
        // of resuming.
        used_ = -1;
        fail_at(line_, PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    PyObject *k = nullptr, *v = nullptr;
    if (!PyDict_Next(d, &pos_, &k, &v)) {
        done_ = true;
        return;
    }
    // Here the size is unchanged but more entries have come out than it allowed. With a size of 2,
    // left_ is 0 after two entries, so a third entry means a key was removed and another added
    // between steps.
    if (left_ == 0) fail_at(line_, PyExc_RuntimeError, "dictionary keys changed during iteration");
    --left_;
    key_ = borrow(k);
    value_ = borrow(v);
}

ItemsRange items(At d) {
    // A dict subclass goes through its own items() method, so an override of items is honoured.
    if (PyDict_CheckExact(d.o)) return ItemsRange(borrow(d.o), true, d.line);
    object view = method(d, "items"_s);
    return ItemsRange(own(PyObject_GetIter(view.ptr()), d.line), false, d.line);
}

void unpack(At o, std::initializer_list<object*> targets) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(targets.size());
    PyObject* v = o.o;
    // For an exact list or tuple, the sizes are compared before any target is assigned. Unpacking
    // (1, 2, 3) into two targets fails with "too many values to unpack (expected 2)".
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        const Py_ssize_t size = Py_SIZE(v);
        PyObject** items = PyList_CheckExact(v) ? reinterpret_cast<PyListObject*>(v)->ob_item
                                                : reinterpret_cast<PyTupleObject*>(v)->ob_item;
        if (size < n)
            fail_at(o.line, PyExc_ValueError, "not enough values to unpack (expected %d, got %d)",
                    static_cast<int>(n), static_cast<int>(size));
        if (size > n)
            fail_at(o.line, PyExc_ValueError, "too many values to unpack (expected %d)",
                    static_cast<int>(n));
        std::size_t i = 0;
        for (object* t : targets) *t = borrow(items[i++]);
        return;
    }
    PyObject* it = PyObject_GetIter(v);
    if (it == nullptr) {
        // The TypeError is replaced only when the type has no iteration protocol at all. An error
        // raised by a failing __iter__ keeps its own message.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
            !PySequence_Check(v))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(v)->tp_name);
        raised(o.line);
    }
    object iter = steal(it);
    constexpr Py_ssize_t most = max_params;
    // Values wait in got until all n are read and the iterator is found empty, so on any mismatch
    // no target is changed.
    object got[most];
    // More targets than max_params are refused before any item is read.
    if (n > most) fail_at(o.line, PyExc_SystemError, "too many targets to unpack");
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* w = PyIter_Next(it);
        if (w == nullptr) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)",
                             static_cast<int>(n), static_cast<int>(i));
            raised(o.line);
        }
        got[i] = steal(w);
    }
    // One more item must be absent. Its presence means there were too many values.
    PyObject* extra = PyIter_Next(it);
    if (extra == nullptr) {
        if (PyErr_Occurred()) raised(o.line);
        Py_ssize_t i = 0;
        for (object* t : targets) *t = std::move(got[i++]);
        return;
    }
    Py_DECREF(extra);
    fail_at(o.line, PyExc_ValueError, "too many values to unpack (expected %d)",
            static_cast<int>(n));
}

}  // namespace zf
