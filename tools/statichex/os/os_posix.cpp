// SPDX-License-Identifier: MIT
// The tool's operating-system interface (os.h) on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "statichex/os/os.h"
#include "statichex/os/write_budget.h"

namespace statichex_tool {

namespace {

// Interrupts (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are blocked in every thread and taken
// by one thread of their own with sigwait, so that what follows runs as
// ordinary code and can wait for the writers. Each write, from creating its
// temporary to renaming or removing it, holds the lock shared. Under the
// default rule the interrupt thread first sets `stopping`, so that no new
// write begins, then takes the lock exclusively, which waits until every
// write in flight has either renamed its file (complete) or removed it, and
// exits with 130. Once the caller takes interrupts, the thread only raises
// `interrupted`. SIGQUIT (Ctrl-\) is one of them: its default action would
// write a core holding every setup code of the run.
std::shared_mutex writes_in_flight;
std::atomic<bool> stopping{false};
std::atomic<bool> interrupts_taken{false};
std::atomic<bool> interrupted{false};
std::atomic<unsigned> temporary_counter{0};

// The directories that os_open_run_directory and
// os_open_directory_for_reading hold. Several may be open at once (a check
// of one run while another runs, in a host that calls both from threads):
// each path is looked up among them, a run's directory before one opened
// only for reading.
struct OpenDirectory {
    int fd;
    std::string path;
    bool run;
};
std::shared_mutex open_directories_mutex;
std::vector<OpenDirectory> open_directories;

// Where a path is reached: by name (AT_FDCWD and the whole path), or,
// inside an open directory, relative to its descriptor.
struct At {
    int dir_fd = AT_FDCWD;
    std::string name;
    bool inside = false;
};

// The name of path inside dir (dir, a separator, a name without one), or
// empty.
std::string name_inside(const std::string& dir, const std::string& path) {
    const std::string_view p(path);
    if (dir.empty() || !p.starts_with(dir)) return {};
    std::string_view name = p.substr(dir.size());
    if (dir.back() != '/') {
        if (!name.starts_with('/')) return {};
        name.remove_prefix(1);
    }
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return {};
    }
    return std::string(name);
}

At at(const std::string& path) {
    std::shared_lock lock(open_directories_mutex);
    At found{AT_FDCWD, path, false};
    for (const OpenDirectory& d : open_directories) {
        std::string name = name_inside(d.path, path);
        if (name.empty() || (found.inside && !d.run)) continue;
        found = {d.fd, std::move(name), true};
        if (d.run) break;
    }
    return found;
}

// The descriptor of an open directory by its path, or -1.
int open_directory_fd(const std::string& dir) {
    std::shared_lock lock(open_directories_mutex);
    int fd = -1;
    for (const OpenDirectory& d : open_directories) {
        if (d.path != dir) continue;
        fd = d.fd;
        if (d.run) break;
    }
    return fd;
}

long long file_size(const At& where) {
    struct stat st {};
    return fstatat(where.dir_fd, where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(st.st_mode)
               ? st.st_size
               : 0;
}

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal_number);
    return set;
}

// A write that meets an interrupt under the default rule waits here for the
// interrupt thread's exit instead of reporting a failure, so that no caller
// goes on to finish (and exit with another status) in the meantime.
[[noreturn]] void park_until_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The terminal's settings while os_read_hidden_line has its echo off, so
// that an exit on an interrupt can give the user's terminal its echo back.
std::mutex terminal_mutex;
bool terminal_changed = false;
termios terminal_before{};

void restore_terminal() {
    std::lock_guard guard(terminal_mutex);
    if (!terminal_changed) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before);
    terminal_changed = false;
}

void wait_for_interrupts() {
    const sigset_t set = interrupt_signals();
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) continue;
        interrupted.store(true);
        if (interrupts_taken.load()) continue;
        restore_terminal();
        stopping.store(true);
        std::unique_lock<std::shared_mutex> all_writes_done(writes_in_flight);
        _exit(130);
    }
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string failure(const std::string& what, const std::string& path, int error_number) {
    return what + " " + path + ": " + std::strerror(error_number);
}

bool write_all(int fd, std::span<const char> data) {
    size_t done = 0;
    while (done < data.size()) {
        const size_t chunk = std::min<size_t>(data.size() - done, size_t{1} << 20);
        if (!write_budget_take(chunk)) {
            errno = ENOSPC;
            return false;
        }
        const ssize_t n = write(fd, data.data() + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool os_write_file_atomically(const std::string& path, std::span<const char> data,
                              std::string* error) {
    const std::string dir = directory_of(path);
    const At target = at(path);
    // Inside the open directory the temporary is a name relative to it;
    // elsewhere a path beside the target.
    const std::string temporary_dir = target.inside ? std::string() : dir + "/";
    if (stopping.load() && !interrupts_taken.load()) park_until_exit();
    std::shared_lock<std::shared_mutex> in_flight(writes_in_flight);
    if (stopping.load() && !interrupts_taken.load()) {
        in_flight.unlock();
        park_until_exit();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Names carry the process id and a counter, so a clash means a
        // leftover of an earlier process with the same id: try the next.
        const At temporary{target.dir_fd,
                           temporary_dir + TEMPORARY_PREFIX + std::to_string(getpid()) + "-" +
                               std::to_string(temporary_counter.fetch_add(1)),
                           target.inside};
        const int fd = openat(temporary.dir_fd, temporary.name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            *error = failure("cannot create a temporary file in", dir, errno);
            return false;
        }
        // The mode given to open is narrowed by the umask only; fchmod makes
        // it exactly owner read and write.
        bool ok = fchmod(fd, 0600) == 0 && write_all(fd, data);
        // The data must be on disk before the rename makes it visible, or a
        // crash could leave an empty file under the final name. fdatasync
        // skips only timestamps, which nothing here needs.
        if (ok && fdatasync(fd) != 0) ok = false;
        if (!ok) *error = failure("cannot write", path, errno);
        if (close(fd) != 0 && ok) {
            *error = failure("cannot write", path, errno);
            ok = false;
        }
        const long long replaced = write_budget_active() ? file_size(target) : 0;
        if (ok && renameat(temporary.dir_fd, temporary.name.c_str(), target.dir_fd,
                           target.name.c_str()) != 0) {
            *error = failure("cannot rename a temporary file to", path, errno);
            ok = false;
        }
        if (ok) write_budget_give_back(replaced);
        if (!ok) {
            write_budget_give_back(file_size(temporary));
            unlinkat(temporary.dir_fd, temporary.name.c_str(), 0);
        }
        return ok;
    }
    *error = "cannot find a free temporary name in " + dir;
    return false;
}

bool os_sync_directory(const std::string& dir, std::string* error) {
    if (const int held = open_directory_fd(dir); held >= 0) {
        if (fsync(held) == 0) return true;
        *error = failure("cannot flush", dir, errno);
        return false;
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = failure("cannot open", dir, errno);
        return false;
    }
    const bool ok = fsync(fd) == 0;
    if (!ok) *error = failure("cannot flush", dir, errno);
    close(fd);
    return ok;
}

namespace {

// Moves the first `used` bytes of *buffer into a buffer of `capacity` bytes
// and wipes the old one, so that growing leaves no copy of the content in
// released memory.
void grow_wiping(std::string* buffer, size_t used, size_t capacity) {
    std::string bigger(capacity, '\0');
    std::memcpy(bigger.data(), buffer->data(), used);
    secure_wipe(buffer->data(), buffer->size());
    buffer->swap(bigger);
}

}  // namespace

bool os_read_file(const std::string& path, size_t max_size, std::string* out, std::string* error) {
    const bool from_stdin = path == "-";
    const std::string name = from_stdin ? std::string("standard input") : path;
    const At where = at(path);
    // A file of the run's directory is opened without blocking (a FIFO
    // there would wait for a writer for ever) and must be a regular file.
    const int fd = from_stdin ? STDIN_FILENO
                   : where.inside
                       ? openat(where.dir_fd, where.name.c_str(),
                                O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)
                       : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!out->empty()) secure_wipe(out->data(), out->size());
    out->clear();
    if (fd < 0) {
        *error = path + ": " + (errno == ELOOP ? "a symbolic link" : std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode) ||
        (where.inside && !S_ISREG(st.st_mode))) {
        *error = name + ": " +
                 (S_ISDIR(st.st_mode) ? "is a directory"
                  : where.inside      ? "not a regular file"
                                      : "not a file or a stream");
        if (!from_stdin) close(fd);
        return false;
    }
    // In MiB where it is a whole number of them: a count of 8 digits would
    // read as a setup code to the messages' filter (diag).
    const std::string too_large =
        name + ": larger than " +
        (max_size % (1u << 20) == 0 ? std::to_string(max_size >> 20) + " MiB"
                                    : std::to_string(max_size) + " bytes");
    const bool regular = S_ISREG(st.st_mode);
    if (regular && static_cast<unsigned long long>(st.st_size) > max_size) {
        *error = too_large;
        if (!from_stdin) close(fd);
        return false;
    }
    // A regular file is read into one buffer of its size and a byte more, so
    // that its end is seen without a second allocation; one that grows
    // meanwhile, and a stream, grow the buffer by wiping copies. The buffer
    // never holds more than max_size + 1 bytes.
    size_t capacity =
        regular ? static_cast<size_t>(st.st_size) + 1 : std::min<size_t>(max_size, 65535) + 1;
    out->assign(capacity, '\0');
    size_t used = 0;
    bool ok = true;
    for (;;) {
        if (used == capacity) {
            if (capacity > max_size) {
                *error = too_large;
                ok = false;
                break;
            }
            capacity = capacity > max_size / 2 ? max_size + 1 : capacity * 2;
            grow_wiping(out, used, capacity);
        }
        const ssize_t n = read(fd, out->data() + used, capacity - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = name + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (!from_stdin) close(fd);
    if (!ok) {
        secure_wipe(out->data(), out->size());
        out->clear();
        return false;
    }
    out->resize(used);  // shrinking keeps the buffer: nothing is copied
    return true;
}

OsFileKind os_file_kind(const std::string& path) {
    const At where = at(path);
    struct stat st {};
    if (fstatat(where.dir_fd, where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? OsFileKind::missing : OsFileKind::other;
    if (S_ISREG(st.st_mode)) return OsFileKind::regular;
    if (S_ISDIR(st.st_mode)) return OsFileKind::directory;
    return OsFileKind::other;
}

bool os_list_directory(const std::string& dir, std::vector<std::string>* names,
                       std::string* error) {
    names->clear();
    // The open directory is listed through a descriptor of its own, so
    // that the held one's position is never shared.
    DIR* d = nullptr;
    if (const int held = open_directory_fd(dir); held >= 0) {
        const int fd = openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (fd >= 0 && d == nullptr) close(fd);
    } else {
        d = opendir(dir.c_str());
    }
    if (d == nullptr) {
        *error = failure("cannot read", dir, errno);
        return false;
    }
    while (const dirent* entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names->emplace_back(entry->d_name);
    }
    closedir(d);
    return true;
}

bool os_remove_file(const std::string& path) {
    const At where = at(path);
    const long long size = write_budget_active() ? file_size(where) : 0;
    if (unlinkat(where.dir_fd, where.name.c_str(), 0) != 0) return false;
    write_budget_give_back(size);
    return true;
}

int os_remove_stale_temporaries(const std::string& dir) {
    std::vector<std::string> names;
    std::string error;
    if (!os_list_directory(dir, &names, &error)) return 0;
    int removed = 0;
    for (const std::string& name : names) {
        if (name.rfind(TEMPORARY_PREFIX, 0) != 0) continue;
        const At where = at(dir.back() == '/' ? dir + name : dir + "/" + name);
        if (unlinkat(where.dir_fd, where.name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

bool os_make_private_directory(const std::string& dir, std::string* error) {
    if (mkdir(dir.c_str(), 0700) == 0) return true;
    const int mkdir_error = errno;
    if (mkdir_error == EEXIST) {
        struct stat st {};
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        *error = "cannot create " + dir + ": it exists and is not a directory";
        return false;
    }
    *error = failure("cannot create", dir, mkdir_error);
    return false;
}

bool os_is_open_to_others(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
}

bool os_make_private(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = failure("cannot read the permissions of", path, errno);
        return false;
    }
    if (chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) {
        *error = "cannot make " + path + " owner-only: " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// Opens the directory that dir names, resolved, without following a link
// at the resolved name: a link put there after the resolution fails the
// open instead of leading elsewhere.
int open_resolved_directory(const std::string& dir, struct stat* st, std::string* error) {
    char* resolved = realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) {
        *error = failure("cannot open", dir, errno);
        return -1;
    }
    const int fd = open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int open_error = errno;
    std::free(resolved);
    if (fd < 0) {
        *error = open_error == ENOTDIR ? dir + ": not a directory"
                 : open_error == ELOOP ? dir + ": replaced by a symbolic link while being opened"
                                       : failure("cannot open", dir, open_error);
        return -1;
    }
    if (fstat(fd, st) != 0) {
        *error = failure("cannot open", dir, errno);
        close(fd);
        return -1;
    }
    return fd;
}

void hold_directory(int fd, const std::string& dir, bool for_run, OsRunDirectory* run) {
    run->handle = fd;
    run->path = dir;
    std::unique_lock lock(open_directories_mutex);
    open_directories.push_back({fd, dir, for_run});
}

}  // namespace

bool os_open_run_directory(const std::string& dir, OsRunDirectory* run, std::string* error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = failure("cannot create", dir, errno);
        return false;
    }
    struct stat st {};
    const int fd = open_resolved_directory(dir, &st, error);
    if (fd < 0) return false;
    // The permission bits as chmod takes them: four octal digits, "0777".
    std::string mode;
    for (int shift = 9; shift >= 0; shift -= 3) {
        mode.push_back(static_cast<char>('0' + ((st.st_mode >> shift) & 07)));
    }
    // Whoever owns the directory, or can write to it, can put an image
    // there that the run keeps, or swap the files after the run.
    if (st.st_uid != geteuid()) {
        *error = dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                 "), who could change its files; nothing written: give an --output directory "
                 "of your own (statichex creates a new one owner-only)";
        close(fd);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = dir + " can be written by other users (mode " + mode +
                 "), who could change its files; nothing written: chmod go-w " + dir +
                 " (chmod 700 for a directory of your own alone), or give a new --output "
                 "directory (statichex creates it owner-only)";
        close(fd);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? dir + " is in use by another statichex run"
                                      : failure("cannot lock", dir, errno);
        close(fd);
        return false;
    }
    run->readable_by_others = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    hold_directory(fd, dir, true, run);
    return true;
}

bool os_open_directory_for_reading(const std::string& dir, OsRunDirectory* run,
                                   std::string* error) {
    struct stat st {};
    const int fd = open_resolved_directory(dir, &st, error);
    if (fd < 0) return false;
    run->readable_by_others = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    hold_directory(fd, dir, false, run);
    return true;
}

void os_close_directory(OsRunDirectory* run) {
    if (run->handle < 0) return;
    {
        std::unique_lock lock(open_directories_mutex);
        std::erase_if(open_directories, [run](const OpenDirectory& d) {
            return d.fd == static_cast<int>(run->handle);
        });
    }
    close(static_cast<int>(run->handle));
    run->handle = -1;
}

OsOwnFile os_read_own_file(const std::string& path, size_t max_size, std::string* out,
                           std::string* error) {
    out->clear();
    const At where = at(path);
    const int fd = openat(where.dir_fd, where.name.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return OsOwnFile::missing;
        *error = errno == ELOOP ? "is a symbolic link"
                                : "cannot be opened (" + std::string(std::strerror(errno)) + ")";
        return errno == ELOOP ? OsOwnFile::not_own : OsOwnFile::unreadable;
    }
    struct Close {
        int fd;
        ~Close() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = "cannot be read (" + std::string(std::strerror(errno)) + ")";
        return OsOwnFile::unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "is not a regular file";
        return OsOwnFile::not_own;
    }
    if (st.st_uid != geteuid()) {
        *error = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return OsOwnFile::not_own;
    }
    // Another name for the same content (a hard link) would let whoever
    // holds it change a kept image, or read its secrets, after the run.
    if (st.st_nlink != 1) {
        *error = "has " + std::to_string(st.st_nlink) + " links (another name reaches its content)";
        return OsOwnFile::not_own;
    }
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
        *error = "cannot be made owner-only (" + std::string(std::strerror(errno)) + ")";
        return OsOwnFile::unreadable;
    }
    // Sized once: no growth leaves a copy of the image behind.
    out->reserve(max_size);
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot be read (" + std::string(std::strerror(errno)) + ")";
            ok = false;
            break;
        }
        if (n == 0) break;
        if (out->size() + static_cast<size_t>(n) > max_size) {
            *error = "cannot be read (larger than " + std::to_string(max_size) + " bytes)";
            ok = false;
            break;
        }
        out->append(chunk, static_cast<size_t>(n));
    }
    secure_wipe(chunk, sizeof chunk);
    if (!ok) {
        if (!out->empty()) secure_wipe(out->data(), out->size());
        out->clear();
        return OsOwnFile::unreadable;
    }
    return OsOwnFile::ok;
}

bool os_append_own_file(const std::string& path, size_t keep_size, std::span<const char> data,
                        bool* created, std::string* error) {
    *created = false;
    const At where = at(path);
    int fd = openat(where.dir_fd, where.name.c_str(),
                    O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        fd = openat(where.dir_fd, where.name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        *created = fd >= 0;
    }
    if (fd < 0) {
        *error = failure("cannot open", path, errno);
        return false;
    }
    struct Close {
        int fd;
        ~Close() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = failure("cannot read", path, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        *error = path + ": not a regular file of the run's user with one link";
        return false;
    }
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
        *error = failure("cannot make owner-only", path, errno);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (size > keep_size && ftruncate(fd, static_cast<off_t>(keep_size)) != 0) {
        *error = failure("cannot write", path, errno);
        return false;
    }
    // What failed to reach the disk is taken back where it can be, so that
    // a later reader does not find what the caller was told is not there.
    const auto take_back = [&](const std::string& reason) {
        *error = reason;
        (void)!ftruncate(fd, static_cast<off_t>(std::min(size, keep_size)));
        return false;
    };
    if (lseek(fd, 0, SEEK_END) < 0 || !write_all(fd, data)) {
        return take_back(failure("cannot write", path, errno));
    }
    // The lines must be on disk before anything that relies on them (a
    // labels.csv that shows their codes) replaces what was there. The test
    // hook of a failing flush sits on the flush itself.
    if (write_fault_injected(path)) {
        return take_back("cannot flush " + path + ": Input/output error (injected)");
    }
    if (fdatasync(fd) != 0) return take_back(failure("cannot flush", path, errno));
    return true;
}

bool os_can_replace(const std::string&, std::string*) { return true; }

bool os_run_in_progress(const std::string& dir) {
    // A descriptor of its own: a lock taken through it is its own, never
    // the one a run in this process holds through another.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);  // gives back a lock taken
    return held;
}

void os_install_interrupt_handler() {
    const sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_for_interrupts).detach();
}

void os_take_interrupts() { interrupts_taken.store(true); }

bool os_interrupted() { return interrupted.load(); }

void os_protect_process() {
    // Writes to a closed pipe or socket then fail with EPIPE, which the
    // streams' error flags keep (tool_output_failed).
    signal(SIGPIPE, SIG_IGN);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
#if defined(__linux__)
    // A core_pattern that pipes to a collector ignores RLIMIT_CORE; a
    // process that is not dumpable gets no core at all.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

bool os_read_hidden_line(const char* prompt, char* line, size_t size, bool* too_long) {
    *too_long = false;
    line[0] = '\0';
    termios hidden{};
    {
        std::lock_guard guard(terminal_mutex);
        if (tcgetattr(STDIN_FILENO, &terminal_before) != 0) return false;
        hidden = terminal_before;
        // ECHONL still echoes the line end, so the cursor leaves the prompt.
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden.c_lflag |= ECHONL;
        // TCSAFLUSH drops what was typed ahead while the echo was still on.
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) != 0) return false;
        terminal_changed = true;
    }
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    size_t length = 0;
    bool ok = false;
    for (;;) {
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            ok = true;
            break;
        }
        if (length + 1 < size) {
            line[length++] = c;
        } else {
            *too_long = true;
        }
        secure_wipe(&c, sizeof c);
    }
    line[length] = '\0';
    restore_terminal();
    // At the end of the input the terminal echoed no line end.
    if (!ok) std::fputc('\n', stderr);
    return ok;
}

void os_set_interrupted(bool value) { interrupted.store(value); }

bool os_read_stdin_line(char* line, size_t size, bool* too_long) {
    *too_long = false;
    size_t length = 0;
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        if (length + 1 == size) {
            *too_long = true;
            secure_wipe(&c, sizeof c);
            break;
        }
        line[length++] = c;
        secure_wipe(&c, sizeof c);
    }
    line[length] = '\0';
    return any;
}

bool os_stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

bool os_stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void os_set_binary_stdio() {}

std::vector<std::string> os_utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

unsigned long os_process_id() { return static_cast<unsigned long>(getpid()); }

char os_path_separator() { return '/'; }

}  // namespace statichex_tool
