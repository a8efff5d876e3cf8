// Linked into each module where LLVM's C++ ABI library is linked in
// statically (the release wheels). Its default terminate handler would bring
// the whole demangler (some 50 KB a module) only to name the type of an
// exception that escaped. None can escape the frame, which catches every one
// at the boundary, so terminating is plainly aborting. Defining the handler
// variables here keeps the library's object that defines them, and with it
// the demangler, out of the link.
#include <cstdlib>

extern "C" {
void (*__cxa_terminate_handler)() = std::abort;   // NOLINT: the runtime's own name
void (*__cxa_unexpected_handler)() = std::abort;  // NOLINT: the runtime's own name
void (*__cxa_new_handler)() = nullptr;            // NOLINT: the runtime's own name
}
