// The operating system: file-system paths, OS errors, signals.
#include <cerrno>

#include "internal.hpp"

namespace zf {

// A TypeError from PyOS_FSPath means the argument is not path-like, so it is cleared and reported
// as nullopt; any other failure propagates as Raised.
std::optional<std::string> fs_path(handle path, Site s) {
    PyObject* fs = PyOS_FSPath(path.ptr());
    if (fs == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raised(s.line);
        PyErr_Clear();
        return std::nullopt;
    }
    object fspath = steal(fs);
    // os.fspath gives str or bytes: bytes are used as they are, a str is encoded with the
    // file-system encoding.
    object encoded = PyBytes_Check(fs) ? fspath : own(PyUnicode_EncodeFSDefault(fs), s.line);
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

void raise_os_error(const std::string& path, Site s) {
    // Decoding the name can change errno, so errno is saved first and restored before
    // PyErr_SetFromErrnoWithFilenameObject reads it.
    int saved = errno;
    object name =
        own(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())),
            s.line);
    errno = saved;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    raised(s.line);
}

void check_signals(Site s) {
    if (PyErr_CheckSignals() < 0) raised(s.line);
}

}  // namespace zf
