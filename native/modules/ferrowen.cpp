// The installed-package record: a per-user text file with one package name a
// line, appended to by store, read whole by read, rewritten by remove.
//
// Store and remove serialise on an advisory lock (a lock file beside the
// record), and remove rewrites through a temporary file that replaces the
// record (a link's target, for a linked record) in one rename, so that neither
// a concurrent store nor a failure part-way through a rewrite can lose a
// recorded name.  Where no lock file or temporary file can be made, the record
// is written as plainly as it would be without them: they must never cost a
// name.
//
// What is written is synced before the call reports success: a store's line
// before the lock is let go, a rewrite's new content before its rename, and
// the directory after a rename, so that a crash of the machine loses no name
// reported stored and never leaves the record empty.
//
// A record that is neither a regular file nor a directory (a FIFO, a socket or
// a device, directly or through links) is never opened: a FIFO would block the
// open for ever, a device be read without end or replaced by the rename.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "zf.hpp"
#ifndef _WIN32
#include <sys/file.h>
#include <unistd.h>
#else
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <process.h>
#include <windows.h>
#define getpid _getpid
#endif

using namespace zf;

namespace {

// ------------------------------------------------------------- file system

// The path's bytes for the operating system, or empty when `path` is not a
// file-system path (a stand-in object): such a path gets no lock, probe or sync.
std::string os_path(handle path, Site site = {}) {
    return fs_path(path, site).value_or(std::string());
}

// The interpreter's own os module, whatever the module's name `os` is bound
// to: the record's checks, syncs and cleanups are none of a caller's to
// replace, and the interpreter's calls take every platform's paths.
object system_os() { return import_module("os"_s); }

// An exclusive advisory lock on "<record>.lock", held until destruction.  A
// lock file that cannot be made or opened (a read-only directory or file
// system, a directory in its place), or a file system without locks, leaves
// the record unlocked, as it was before there was a lock.
class RecordLock {
 public:
    explicit RecordLock(const std::string& record_path, Site line = {}) {
        if (record_path.empty()) return;
        std::string path = record_path + ".lock";
#ifndef _WIN32
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // a lock file someone else created read-only still serves for flock
        if (fd_ < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd_ >= 0) {
            // other threads of this process may hold the lock: wait without the GIL
            int err = 0;
            int r = without_interpreter([&] {
                int rc = ::flock(fd_, LOCK_EX);
                err = errno;
                return rc;
            });
            if (r == 0) break;
            if (err != EINTR) {
                release();
                break;
            }
            try {
                check_signals(line);  // a handler's exception ends the wait
            } catch (const Raised&) {
                release();
                throw;
            }
        }
#else
        (void)line;
        // the interpreter hands paths to Windows as UTF-8
        int size = ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                         nullptr, 0);
        if (size <= 0) return;
        std::wstring wide(static_cast<std::size_t>(size), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(),
                              size);
        file_ = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE) return;
        OVERLAPPED whole{};
        BOOL locked = without_interpreter(
            [&] { return ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole); });
        if (!locked) release();
#endif
    }
    ~RecordLock() { release(); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
#ifndef _WIN32
    bool held() const { return fd_ >= 0; }
#else
    bool held() const { return file_ != INVALID_HANDLE_VALUE; }
#endif

 private:
    // closing releases the lock
    void release() {
#ifndef _WIN32
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
#else
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
#endif
    }
#ifndef _WIN32
    int fd_ = -1;
#else
    HANDLE file_ = INVALID_HANDLE_VALUE;
#endif
};

// The file type bits of st_mode, as the interpreter reports them on every
// platform.
constexpr unsigned long long kTypeBits = 0170000;
constexpr unsigned long long kRegularFile = 0100000;
constexpr unsigned long long kDirectory = 0040000;
constexpr unsigned long long kPermissionBits = 07777;

// st_mode of an os.stat result
unsigned long long mode_of(handle stat) {
    std::optional<long long> mode = exact_int(attr(stat, "st_mode"_s));
    return mode ? static_cast<unsigned long long>(*mode) : 0;
}

// What the record is before a call opens it.
struct Found {
    object stat;           // os.stat of the record through its links; empty when unknown
    bool missing = false;  // no such file yet
    bool regular = false;
};

// OSError(EINVAL, "Not a regular file", path): the record is no file a name
// can be kept in.
object not_regular(handle package_file) {
    object path = method(system_os(), "fsdecode"_s, package_file);
    return call(global("OSError"_s), int_from(EINVAL), "Not a regular file"_s, path);
}

// Stats the record through its links and refuses anything but a regular file
// or a directory (which fails its open as it always did).  A record that
// cannot be stat'ed (no permission to look) is left to the open that follows
// to report.
Found probe_record(handle package_file) {
    Found found;
    Tried stat = attempt([&] { return method(system_os(), "stat"_s, package_file); });
    if (stat.failed()) {
        if (caught("FileNotFoundError"_s)) {
            found.missing = true;
            return found;
        }
        if (!caught("OSError"_s)) stat.rethrow();
        return found;
    }
    found.stat = stat.value();
    unsigned long long type = mode_of(found.stat) & kTypeBits;
    if (type != kRegularFile && type != kDirectory) raise(not_regular(package_file));
    found.regular = type == kRegularFile;
    return found;
}

long long size_of(handle stat) { return exact_int(attr(stat, "st_size"_s)).value_or(-1); }

// Whether the regular file of `length` bytes ends in a line break (an empty
// one has no line to end).  A record that may be written but not read is
// appended to as it always was.
bool ends_its_line(handle package_file, long long length) {
    if (length <= 0) return true;
#ifndef _WIN32
    constexpr int kReadBytes = O_RDONLY;
#else
    constexpr int kReadBytes = _O_RDONLY | _O_BINARY;
#endif
    object os = system_os();
    Tried opened =
        attempt([&] { return method(os, "open"_s, package_file, int_from(kReadBytes)); });
    if (opened.failed()) {
        if (!caught("OSError"_s)) opened.rethrow();
        return true;
    }
    object fd = opened.value();
    object last = try_finally(
        [&] {
            method(os, "lseek"_s, fd, int_from(length - 1), int_from(SEEK_SET));
            return method(os, "read"_s, fd, num<1>());
        },
        [&] { method(os, "close"_s, fd); });
    return truth(eq(last, "\n"_b));
}

// Cuts the record back to `length` when something was added beyond it; a cut
// that fails leaves the file as it is.  Runs with the store's failure taken
// out: that failure is the one reported.
void cut_back(handle package_file, long long length) {
    if (length < 0) return;
    Tried cut = attempt([&] {
        object os = system_os();
        if (size_of(method(os, "stat"_s, package_file)) > length)
            method(os, "truncate"_s, package_file, int_from(length));
    });
    if (cut.failed()) suspend_exception();
}

// Puts what the file object holds on the disk: its buffer to the system, the
// system's cache to the device.
void sync_file(handle file) {
    method(file, "flush"_s);
    method(system_os(), "fsync"_s, file);
}

// Makes the directory's entries last (a rename, a new file), where the
// platform lets a directory be synced.
void sync_directory(handle directory) {
#ifndef _WIN32
    std::string path = os_path(directory);
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // a directory we may not read cannot be synced
    int err = 0;
    int r = without_interpreter([&] {
        int rc = ::fsync(fd);
        err = errno;
        return rc;
    });
    ::close(fd);
    // a file system that syncs no directory says EINVAL; anything else is a
    // change that may not last
    if (r != 0 && err != EINVAL && err != ENOTSUP) {
        errno = err;
        raise_os_error(path);
    }
#else
    (void)directory;  // Windows gives no handle on a directory to flush
#endif
}

// Path(user_data_dir(APP_NAME, APP_AUTHOR)), afresh at every call
object storage_directory() {
    object path_type = global("Path"_s);
    object data_dir = global("user_data_dir"_s);
    object location = call(data_dir, global("APP_NAME"_s), global("APP_AUTHOR"_s));
    return call(path_type, location);
}

object record_file(handle storage_dir) { return divide(storage_dir, "installed_packages.txt"_s); }

// ------------------------------------------------------------- functions

Result store_package_name(handle package) {
    // a line break would write a second record that no removal can name
    if (is_str(package) && (str_has_char(package, '\n') || str_has_char(package, '\r')))
        return raise_new_return(
            global("ValueError"_s),
            concat("Package name must not contain a line break: "_s, repr_of(package)));

    object storage_dir = storage_directory();
    Tried made = attempt([&] {
        return method(storage_dir, "mkdir"_s, Kw{"parents"_s, True}, Kw{"exist_ok"_s, True});
    });
    if (made.failed()) {
        if (caught("PermissionError"_s)) {
            // no per-user directory: the module's own one if it takes files
            object access = attr(global("os"_s), "access"_s);
            object config_path = global("CONFIG_PATH"_s);
            object writable = attr(global("os"_s), "W_OK"_s);
            if (!truth(call(access, config_path, writable))) return None;
            storage_dir = global("CONFIG_PATH"_s);
        } else if (caught("OSError"_s)) {
            return None;
        } else {
            made.rethrow();
        }
    }

    object package_file = record_file(storage_dir);
    Tried stored = attempt([&] {
        std::string record_path = os_path(package_file);
        RecordLock lock(record_path);
        long long before = -1;  // the length a failed store cuts back to; -1: none
        bool terminated = true;
        bool created = false;
        if (!record_path.empty()) {
            Found found = probe_record(package_file);
            created = found.missing;
            if (found.missing) before = 0;
            if (found.regular) {
                before = size_of(found.stat);
                terminated = ends_its_line(package_file, before);
            }
        }
        try {
            with_block(method(package_file, "open"_s, "a"_s), [&](handle file) {
                object line = concat(package, "\n"_s);
                // a last line left without its line break (an append cut short
                // by a crash, an editor) gets one first, in the same write: the
                // two names would run together
                if (!terminated) line = concat("\n"_s, line);
                method(file, "write"_s, line);
                if (!record_path.empty()) sync_file(file);
            });
            if (created) sync_directory(storage_dir);
        } catch (const Raised& r) {
            // a line cut short (a full disk) would run into the next name
            // stored: the record goes back to its length, still under the lock
            object pending = suspend_exception();
            cut_back(package_file, before);
            resume_exception(std::move(pending), r);
        }
    });
    if (stored.failed()) {
        std::optional<object> error = caught_as("OSError"_s);
        if (!error) stored.rethrow();
        object log_error = attr(global("LOGGER"_s), "error"_s);
        object message = fstring({"Failed to write installed package '"_s, str_of(package),
                                  "' to '"_s, str_of(package_file), "': "_s, str_of(*error)});
        call(log_error, message);
    }
    return None;
}

Result read_stored_packages() {
    object package_file = record_file(storage_directory());
    if (!truth(method(package_file, "exists"_s)))
        return raise_new_return(global("FileNotFoundError"_s), "No stored package file found."_s);
    if (!os_path(package_file).empty()) probe_record(package_file);
    object packages = new_set();
    with_block(method(package_file, "open"_s, "r"_s), [&](handle file) {
        for (object line : iterate(file)) {
            object name = method(line, "strip"_s);
            if (truth(name)) set_add(packages, name);
        }
    });
    return packages;
}

// The text of the remaining entries: each followed by a line end.
object joined_lines(handle packages) {
    if (length(packages) == 0) return borrow(""_s);
    object body = method("\n"_s, "join"_s, packages);
    return concat(body, "\n"_s);
}

// Removes the temporary files ".installed_packages.txt.<pid>.tmp" that
// rewrites killed part-way left in `directory`, whatever process made them.
// Housekeeping only: a directory that cannot be listed, or a file that cannot
// be removed, stays as it is.
void remove_stale_temporaries(handle directory) {
    handle prefix = ".installed_packages.txt."_s;
    handle suffix = ".tmp"_s;
    Tried names = attempt([&] { return method(global("os"_s), "listdir"_s, directory); });
    if (names.failed()) {
        if (!caught("OSError"_s)) names.rethrow();
        return;
    }
    for (object name : iterate(names.value())) {
        if (!is_exact_str(name) || !str_startswith(name, prefix) || !str_endswith(name, suffix))
            continue;
        object pid = substring(name, str_length(prefix), str_length(name) - str_length(suffix));
        if (!truth(method(pid, "isdigit"_s))) continue;
        Tried removed =
            attempt([&] { return method(global("os"_s), "unlink"_s, divide(directory, name)); });
        if (removed.failed() && !caught("OSError"_s)) removed.rethrow();
    }
}

// Fails as opening the record for writing fails (a read-only file, a
// read-only file system), with the system's own error: a record its owner
// made read-only stays unchanged, as an in-place rewrite would leave it.
void check_writable(handle package_file) {
#ifndef _WIN32
    constexpr int kWriteOnly = O_WRONLY;
#else
    constexpr int kWriteOnly = _O_WRONLY | _O_BINARY;
#endif
    object os = system_os();
    method(os, "close"_s, method(os, "open"_s, package_file, int_from(kWriteOnly)));
}

// The record's mode on the new file always, its owner where we may set it (as
// root; otherwise the file stays ours).
void keep_mode_and_owner(handle temp_file, handle record_stat) {
    object os = system_os();
#ifndef _WIN32
    Tried owned = attempt([&] {
        return method(os, "chown"_s, temp_file, attr(record_stat, "st_uid"_s),
                      attr(record_stat, "st_gid"_s));
    });
    if (owned.failed() && !caught("OSError"_s)) owned.rethrow();
#endif
    auto permissions = static_cast<long long>(mode_of(record_stat) & kPermissionBits);
    method(os, "chmod"_s, temp_file, int_from(permissions));
}

object remove_package_name(handle package) {
    object storage_dir = storage_directory();
    object package_file = record_file(storage_dir);
    if (!truth(method(package_file, "exists"_s))) return None;

    std::string record_path = os_path(package_file);
    RecordLock lock(record_path);
    object record_stat;
    if (!record_path.empty()) record_stat = probe_record(package_file).stat;
    object packages = new_list();
    with_block(method(package_file, "open"_s, "r"_s), [&](handle file) {
        for (object line : iterate(file)) {
            object name = method(line, "strip"_s);
            if (truth(ne(name, package))) append(packages, name);
        }
    });
    if (!record_path.empty()) check_writable(package_file);

    // A linked record is rewritten at its target: a rename over the link
    // would make it a copy, and leave the target with the removed name.
    object target = package_file;
    object directory = storage_dir;
    if (!record_path.empty()) {
        object realpath = attr(attr(global("os"_s), "path"_s), "realpath"_s);
        target = call(global("Path"_s), call(realpath, package_file));
        directory = attr(target, "parent"_s);
    }
    // under the lock no other rewrite runs: a temporary file is a dead one's
    if (lock.held()) remove_stale_temporaries(directory);

    // the new content goes to a file of its own and replaces the record in
    // one rename: readers and a failure part-way see the old record whole
    object temp_name = fstring({".installed_packages.txt."_s, int_from(::getpid()), ".tmp"_s});
    object temp_file = divide(directory, temp_name);
    Tried temp_stream = attempt([&] { return method(temp_file, "open"_s, "w"_s); });
    if (temp_stream.failed()) {
        if (!caught("PermissionError"_s)) temp_stream.rethrow();
        // no new file may be made beside a record that may be written: it is
        // rewritten in place instead
        with_block(method(package_file, "open"_s, "w"_s), [&](handle file) {
            method(file, "write"_s, joined_lines(packages));
            if (!record_path.empty()) sync_file(file);
        });
        return None;
    }
    try {
        with_block(temp_stream.value(), [&](handle file) {
            if (record_stat) keep_mode_and_owner(temp_file, record_stat);
            method(file, "write"_s, joined_lines(packages));
            // on the disk before it replaces the record: a rename that lasts
            // over data that did not would leave the record empty
            if (!record_path.empty()) sync_file(file);
        });
        call(attr(global("os"_s), "replace"_s), temp_file, target);
    } catch (const Raised& r) {
        // leave no half-written file behind; the failure that got here is the one to report
        object pending = suspend_exception();
        Tried removed = attempt([&] { return method(system_os(), "remove"_s, temp_file); });
        if (removed.failed()) suspend_exception();  // nothing to remove, or no path to remove it by
        resume_exception(std::move(pending), r);
    }
    sync_directory(directory);
    return None;
}

void body(Module& m) {
    m.import("logging");
    m.import("os");
    m.import_from("pathlib", {"Path"});
    m.import_from("platformdirs", {"user_data_dir"});
    m.set("APP_NAME", "Zelkor-Installer"_s);
    m.set("APP_AUTHOR", "Quenvale"_s);
    m.set("LOGGER", method(m.get("logging"), "getLogger"_s, m.get("__name__")));
    m.set("CONFIG_PATH",
          attr(method(call(m.get("Path"), m.get("__file__")), "resolve"_s), "parent"_s));

    m.def<store_package_name>(
        {.name = "store_package_name",
         .params = {"package"},
         .doc =
             R"doc(Store the installed package name in a text file in a platform-specific directory.

    Args:
        packages (str):
            A string representing the package name.
    )doc"});
    m.def<read_stored_packages>(
        {.name = "read_stored_packages",
         .params = {},
         .doc = R"doc(Read the list of installed packages from the platform-specific data file.

    Returns:
        list[str]:
            A list of installed package names.

    Raises:
        FileNotFoundError:
            If the file does not exist.
    )doc"});
    m.def<remove_package_name>(
        {.name = "remove_package_name",
         .params = {"package"},
         .doc = R"doc(Remove a single package name from the installed packages file.

    Args:
        package (str):
            A string representing the package name to remove.
    )doc"});
}

}  // namespace

ZF_MODULE(ferrowen, "Utilities to handle appdirs and store application data.", body)
