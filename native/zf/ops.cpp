// Object operations as the interpreter performs them: items, truth,
// comparison, formatting, containers, f-strings.
#include <cstring>

#include "internal.hpp"

namespace zf {

object item(At o, handle key) { return own(PyObject_GetItem(o.o, key.ptr()), o.line); }
void set_item(At o, handle key, handle value) {
    if (PyObject_SetItem(o.o, key.ptr(), value.ptr()) < 0) raised(o.line);
}
// Any other object follows the truth protocol (__bool__, then __len__), and an error there is
// raised at o's line.
bool truth(At o) {
    // the singletons answer at once, as the interpreter's own test does
    if (o.o == Py_True) return true;
    if (o.o == Py_False || o.o == Py_None) return false;
    int r = PyObject_IsTrue(o.o);
    if (r < 0) raised(o.line);
    return r == 1;
}
bool contains(At c, handle x) {
    // This is the `x in c` protocol, with 1 meaning found.
    int r = PySequence_Contains(c.o, x.ptr());
    if (r < 0) raised(c.line);
    return r == 1;
}
Py_ssize_t length(At o) {
    // A negative size means the object's length failed, and the error is reported.
    Py_ssize_t n = PyObject_Size(o.o);
    if (n < 0) raised(o.line);
    return n;
}
bool has_attr(At o, handle name) {
    // Only a missing attribute gives false. Any other error from the lookup is raised.
    int r = PyObject_HasAttrWithError(o.o, name.ptr());
    if (r < 0) raised(o.line);
    return r == 1;
}
namespace {
// Equal exact strs: a str is stored in the narrowest kind that holds it
bool str_equal(PyObject* a, PyObject* b) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}
}  // namespace

// Cmp's values are passed on as the rich-comparison code, so they must equal Py_LT through Py_GE.
// For eq and ne, identity is tried before the characters.
object compare(At a, handle b, Cmp op) {
    // two exact strs: equality is their characters', and nothing can override it
    if ((op == Cmp::eq || op == Cmp::ne) && PyUnicode_CheckExact(a.o) &&
        PyUnicode_CheckExact(b.ptr())) {
        const bool same = a.o == b.ptr() || str_equal(a.o, b.ptr());
        return boolean(same == (op == Cmp::eq));
    }
    return own(PyObject_RichCompare(a.o, b.ptr(), static_cast<int>(op)), a.line);
}
object format(At o) {
    // This is format(o, ""), except that an exact str is returned as itself.
    if (PyUnicode_CheckExact(o.o)) return borrow(o.o);
    return own(PyObject_Format(o.o, nullptr), o.line);
}
object str_of(At o) { return own(PyObject_Str(o.o), o.line); }
object concat(At a, handle b) { return own(PyNumber_Add(a.o, b.ptr()), a.line); }
object divide(At a, handle b) { return own(PyNumber_TrueDivide(a.o, b.ptr()), a.line); }
object repr_of(At o) { return own(PyObject_Repr(o.o), o.line); }
object int_from(long long v, Site s) { return own(PyLong_FromLongLong(v), s.line); }
// A missing key gives nullopt, unlike an error, which is raised. PyDict_GetItemRef requires d to
// be a dict.
std::optional<object> dict_get(At d, handle key) {
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(d.o, key.ptr(), &v) < 0) raised(d.line);
    if (v == nullptr) return std::nullopt;
    return steal(v);
}
std::optional<long long> exact_int(handle o) {
    // Bools and int subclasses give nullopt, as do values outside long long, such as 2**63.
    if (!PyLong_CheckExact(o.ptr())) return std::nullopt;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    return value;
}
// Scalars are accepted at any depth, and each list or dict level uses one unit of depth. At depth
// 1, [1, "a"] is accepted but [[1]] is not. Tuples, sets and every other type are never plain.
bool is_plain_data(handle o, int depth) {
    PyObject* p = o.ptr();
    if (p == Py_None || PyUnicode_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p))
        return true;
    // a huge int's str() can fail (the digit limit)
    if (PyLong_CheckExact(p)) return exact_int(o).has_value();
    if (depth == 0) return false;
    if (PyList_CheckExact(p)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i)
            if (!is_plain_data(PyList_GET_ITEM(p, i), depth - 1)) return false;
        return true;
    }
    if (PyDict_CheckExact(p)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(p, &pos, &key, &value))
            if (!is_plain_data(key, depth - 1) || !is_plain_data(value, depth - 1)) return false;
        return true;
    }
    return false;
}

// ------------------------------------------------------------- containers

object new_list(Site s) { return own(PyList_New(0), s.line); }
void append(At list, handle x) {
    if (PyList_Append(list.o, x.ptr()) < 0) raised(list.line);
}
void sort(At list) {
    if (PyList_Sort(list.o) < 0) raised(list.line);
}
object new_set(Site s) { return own(PySet_New(nullptr), s.line); }
object set_of(At iterable) { return own(PySet_New(iterable.o), iterable.line); }
void set_add(At set, handle x) {
    if (PySet_Add(set.o, x.ptr()) < 0) raised(set.line);
}
object new_dict(Site s) { return own(PyDict_New(), s.line); }

object float_from(double v, Site s) { return own(PyFloat_FromDouble(v), s.line); }

object slice_of(handle start, handle stop, handle step, Site s) {
    return own(PySlice_New(start.ptr(), stop.ptr(), step.ptr()), s.line);
}

namespace {

// Texts copied once into a str of their whole length, as the interpreter's
// BUILD_STRING joins an f-string's parts.
object join_texts(PyObject* const* text, std::size_t n, unsigned line) {
    Py_ssize_t total = 0;
    // Starting the widest value at 127 makes an all-ASCII result a compact ASCII str. The kind's
    // maximum is used rather than the actual widest character, so "ab" with "€" gives 3 characters
    // in 2-byte form.
    Py_UCS4 widest = 127;
    for (std::size_t i = 0; i < n; ++i) {
        total += PyUnicode_GET_LENGTH(text[i]);
        widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(text[i]));
    }
    object out = own(PyUnicode_New(total, widest), line);
    const int kind = PyUnicode_KIND(out.ptr());
    char* to = static_cast<char*>(PyUnicode_DATA(out.ptr()));
    // at counts characters, so the byte offset is at times kind.
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* t = text[i];
        const Py_ssize_t len = PyUnicode_GET_LENGTH(t);
        // Parts of the output's kind are copied as raw bytes; narrower ones are widened by
        // PyUnicode_CopyCharacters.
        if (PyUnicode_KIND(t) == kind)
            std::memcpy(to + at * kind, PyUnicode_DATA(t), static_cast<std::size_t>(len) * kind);
        else if (PyUnicode_CopyCharacters(out.ptr(), at, t, 0, len) < 0)
            raised(line);
        at += len;
    }
    return out;
}

}  // namespace

// The parts formatted in order, then joined.
object fstring(std::initializer_list<handle> parts, Site s) {
    constexpr std::size_t most = 16;
    // Above 16 parts, the fixed stack arrays cannot hold them, so the formatted parts are
    // collected in a tuple and joined.
    if (parts.size() > most) {
        object pieces = own(PyTuple_New(static_cast<Py_ssize_t>(parts.size())), s.line);
        Py_ssize_t i = 0;
        for (handle p : parts)
            PyTuple_SET_ITEM(pieces.ptr(), i++, format(At(p, s.line)).release().ptr());
        return own(PyUnicode_Join(""_s.ptr(), pieces.ptr()), s.line);
    }
    PyObject* text[most];
    std::size_t n = 0;
    // exact strs stand as they are (the caller holds them): no formatting runs
    for (handle p : parts) {
        // The scan stops at the first part that is not an exact str. When every part is one, they
        // are joined without any formatting.
        if (!PyUnicode_CheckExact(p.ptr())) break;
        text[n++] = p.ptr();
    }
    if (n == parts.size()) return join_texts(text, n, s.line);
    // Otherwise every part is formatted; an exact str comes back as itself. formatted keeps the
    // new strs alive until the join has copied them.
    object formatted[most];
    n = 0;
    for (handle p : parts) {
        formatted[n] = format(At(p, s.line));
        text[n] = formatted[n].ptr();
        ++n;
    }
    return join_texts(text, n, s.line);
}

}  // namespace zf
