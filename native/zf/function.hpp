// The native function object's definition: its parameters and annotations as
// the module body states them, and the invoker that runs its body
// (function.cpp, binding.cpp).
#pragma once

#include <initializer_list>

#include "errors.hpp"

namespace zf {

// The value a native function's body was made with (a nested `def`'s closure).
struct Closure {
    handle value;
};

// Calls a body with a call's bound arguments; on failure returns null with
// the exception set and the line that detected it in *line.
using Invoker = PyObject* (*)(PyObject* closure, PyObject* const* args, unsigned* line);

namespace detail {

template <class F>
struct signature;
template <class R, class... A>
struct signature<R (*)(A...)> {
    static constexpr bool closure = [] {
        if constexpr (sizeof...(A) == 0)
            return false;
        else
            return std::is_same_v<std::tuple_element_t<0, std::tuple<A...>>, Closure>;
    }();
    static constexpr std::size_t arity = sizeof...(A) - (closure ? 1 : 0);
};

template <auto F>
constexpr std::size_t arity_of = signature<decltype(F)>::arity;

template <class R>
PyObject* outcome(R&& r, unsigned* line) {
    if constexpr (std::is_same_v<std::decay_t<R>, Result>) {
        *line = r.line();
        return r.value().release().ptr();
    } else {
        return r.release().ptr();
    }
}

// The failure as the pending exception, and the line to name (see zf.hpp).
PyObject* failed_with(const Raised& r, unsigned* line);
PyObject* failed_with_current(unsigned* line);

// The handler sits in the function the body is inlined into, so a failure
// unwinds the fewest stack frames: a C++ throw costs per stack frame it crosses.
template <auto F>
PyObject* invoke(PyObject* closure, PyObject* const* args, unsigned* line) {
    using S = signature<decltype(F)>;
    try {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            if constexpr (S::closure)
                return outcome(F(Closure{closure}, handle(args[I])...), line);
            else
                return outcome(F(handle(args[I])...), line);
        }(std::make_index_sequence<S::arity>{});
    } catch (const Raised& r) {
        return failed_with(r, line);
    } catch (...) {
        return failed_with_current(line);
    }
}

}  // namespace detail

inline constexpr int max_params = 8;

// The parameter names of a function of N parameters: a list of another
// length does not compile.
template <std::size_t N>
struct Params {
    const char* names[N == 0 ? 1 : N];
    template <class... S>
        requires(std::is_convertible_v<S, const char*> && ...)
    Params(S... s) : names{s...} {  // NOLINT: written as a braced list
        static_assert(sizeof...(S) == N, "the parameter names do not match the body's parameters");
        static_assert(N <= max_params, "more parameters than zf binds");
    }
};

// The built-in type a parameter accepts exactly, refusing subclasses and
// everything else with the interpreter's "incorrect type" text.
enum class Exactly { any, str, dict };

struct Annotation {
    const char* param;  // the parameter's name, or "return"
    const char* text;   // what __annotations__ shows
    Exactly exactly = Exactly::any;
};

namespace detail {
// The texts of a function made again and again from one definition (a
// nested `def`), made at the first and kept for the process: a Python
// function's come from its code object, made once, as well.
struct Prepared {
    const char* from = nullptr;  // the definition's name they were made for
    PyObject* name = nullptr;
    PyObject* qualname = nullptr;
    PyObject* params = nullptr;
    PyObject* tb_name = nullptr;
};

struct Definition {
    const char* name;
    const char* const* params;
    std::size_t nparams;
    const char* doc;
    const Annotation* annotations;
    std::size_t nannotations;
    const char* qualname;
    const handle* defaults;
    std::size_t ndefaults;
    Invoker impl;
    PyObject* closure;
    unsigned line;
    Prepared* prepared = nullptr;  // where the texts are kept, for a nested `def`
};
object make_function(const Definition& d);
}  // namespace detail

// What a function is, as its definition states it.
template <std::size_t N>
struct Def {
    const char* name;
    Params<N> params;
    const char* doc = nullptr;
    std::initializer_list<Annotation> annotations = {};
    const char* qualname = nullptr;  // defaults to name
};

namespace detail {
template <auto F, std::size_t N>
Definition definition_of(const Def<N>& d, const handle* defaults, std::size_t ndefaults,
                         PyObject* closure, unsigned line) {
    return {d.name,
            d.params.names,
            N,
            d.doc,
            d.annotations.begin(),
            d.annotations.size(),
            d.qualname,
            defaults,
            ndefaults,
            &invoke<F>,
            closure,
            line};
}
}  // namespace detail

}  // namespace zf
