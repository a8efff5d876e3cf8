// Names: a literal name ("sys"_s) is an interned str made once, together with
// the caches of the lookups made by that name (see lookup.cpp).
#pragma once

#include "refs.hpp"

namespace zf {

namespace detail {

// A string literal as a template argument.
template <std::size_t N>
struct Lit {
    char s[N];
    constexpr Lit(const char (&a)[N]) { std::copy_n(a, N, s); }
    static constexpr std::size_t size = N - 1;  // without the terminating NUL
};

// What zf remembers about one literal name, so that looking it up
// again costs a few comparisons. Every cached answer is keyed by versions
// that CPython changes whenever the answer could change: a dict's version
// (a new, process-unique one at every change of the dict) and a type's
// version tag (cleared at every change of the type or its bases).
struct NameCache {
    PyObject* str;  // the interned name, kept for the life of the process
    // global(name): the value found while the namespace and builtins had these versions
    std::uint64_t globals_version = 0;
    std::uint64_t builtins_version = 0;
    PyObject* global_value = nullptr;  // a reference of the cache's own
    // attr(module, name): the value found in that module's dict at that version
    PyObject* module_dict = nullptr;
    std::uint64_t module_version = 0;
    PyObject* module_value = nullptr;  // a reference of the cache's own
    // method(o, name): the method found on a type while it had this version tag
    PyTypeObject* type = nullptr;
    unsigned int type_version = 0;
    Py_ssize_t dict_offset = 0;  // where an instance keeps a dict that could shadow it
    PyObject* method = nullptr;  // borrowed: the type holds it while the tag stands
    // import_module(name): the module found while sys.modules had this version
    PyObject* modules_dict = nullptr;
    std::uint64_t modules_version = 0;
    std::uint64_t import_builtins_version = 0;
    PyObject* imported = nullptr;  // a reference of the cache's own
};

}  // namespace detail

// An interned str made from a literal once per module, together with the
// caches of the lookups made by that name.
class Name {
 public:
    explicit Name(detail::NameCache* c) : c_(c) {}
    PyObject* ptr() const { return c_->str; }
    operator handle() const { return c_->str; }
    detail::NameCache* cache() const { return c_; }

 private:
    detail::NameCache* c_;
};

}  // namespace zf
