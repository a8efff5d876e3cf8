// How a failure travels inside zf (the table is at the top of zf.hpp):
// a thrown Raised, a body's Result, a Tried attempt; and the call site that
// names the line where a failure was detected.
#pragma once

#include "names.hpp"

namespace zf {

// A Python exception is set; `line` is where the module's source detected it.
struct Raised {
    unsigned line;
};

// Always inlined: the throw then starts in the word that detected the failure,
// and the unwinder, whose cost is per stack frame crossed, crosses one fewer.
[[noreturn]] [[gnu::always_inline]] inline void raised(unsigned line) { throw Raised{line}; }

// The call site of a word, captured without the caller writing it.
struct Site {
    unsigned line;
    Site(std::source_location l = std::source_location::current()) : line(l.line()) {}
};

// An operand together with the call site that uses it: lets variadic words
// learn their caller's line through an implicit conversion of the first argument.
struct At {
    PyObject* o;
    unsigned line;
    At(handle h, std::source_location l = std::source_location::current())
        : o(h.ptr()), line(l.line()) {}
    At(PyObject* p, std::source_location l = std::source_location::current())
        : o(p), line(l.line()) {}
    At(Name n, std::source_location l = std::source_location::current())
        : o(n.ptr()), line(l.line()) {}
    At(handle h, unsigned line) : o(h.ptr()), line(line) {}
};

// Takes ownership of what a C-API call returned: null means it failed, with
// its exception set, and throws.
// Always inlined, for raised's reason: kept whole, not split into a frame of its own.
[[gnu::always_inline]] inline object own(PyObject* p, unsigned line) {
    if (p == nullptr) raised(line);
    return steal(p);
}
inline object own(PyObject* p, Site s = {}) { return own(p, s.line); }

// A body's outcome: its value, or a failure whose exception is set, with the
// line that detected it (raise_return, last_call).
struct [[nodiscard]] Failed {
    unsigned line;
};
class [[nodiscard]] Result {
 public:
    Result(object value) : value_(std::move(value)) {}  // NOLINT: a body returns either
    Result(Failed f) : line_(f.line) {}                 // NOLINT
    object& value() { return value_; }
    unsigned line() const { return line_; }

 private:
    object value_;
    unsigned line_ = 0;
};

// An attempt whose failure is a usual outcome (try_call, try_compare, attempt):
// its value, or a failure whose exception is pending for the caller's except
// clause to take (caught) or pass on (rethrow), with the line that detected it.
class [[nodiscard]] Tried {
 public:
    Tried(object value, unsigned line) : value_(std::move(value)), line_(line) {}
    bool failed() const { return !value_; }
    object& value() { return value_; }
    // passes the pending exception on, as detected at its own line
    [[noreturn]] [[gnu::always_inline]] void rethrow() const { raised(line_); }

 private:
    object value_;
    unsigned line_;
};

}  // namespace zf
