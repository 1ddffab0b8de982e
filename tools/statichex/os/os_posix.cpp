// SPDX-License-Identifier: MIT
// The tool's operating-system interface (os.h) on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "statichex/os/os.h"
#include "statichex/os/os_common.h"
#include "statichex/os/write_budget.h"

namespace statichex_tool {

namespace {

using os_common::WriteInFlight;

// Interrupts (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are blocked in every thread
// and taken by one thread of their own with sigwait, so that what follows
// runs as ordinary code and can wait for the writers (os_common's rule).
// SIGQUIT (Ctrl-\) is one of them: its default action would write a core
// holding every setup code of the run.
sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal_number);
    return set;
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
        if (os_common::interrupt_arrived() == os_common::InterruptAction::carry_on) continue;
        restore_terminal();
        _exit(130);
    }
}

std::string failure(const std::string& what, const std::string& path, int error_number) {
    return what + " " + path + ": " + std::strerror(error_number);
}

std::string shown(const OsRunDirectory& dir, const std::string& name) {
    if (dir.path.empty()) return name;
    return dir.path.back() == '/' ? dir.path + name : dir.path + "/" + name;
}

uid_t owner_uid(const OsRunDirectory& dir) {
    return static_cast<uid_t>(std::strtoul(dir.owner_id.c_str(), nullptr, 10));
}

// The permission bits as chmod takes them: four octal digits, "0777".
std::string mode_text(mode_t mode) {
    std::string text;
    for (int shift = 9; shift >= 0; shift -= 3) {
        text.push_back(static_cast<char>('0' + ((mode >> shift) & 07)));
    }
    return text;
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

long long file_size_at(int dir_fd, const std::string& name) {
    struct stat st {};
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
               ? st.st_size
               : 0;
}

// Reads fd to its end into *out (os_common::read_growing: a regular file's
// size is the buffer's).
bool read_to_end(int fd, const struct stat& st, const std::string& name, size_t max_size,
                 std::string* out, std::string* error) {
    const auto read_some = [&](char* to, size_t want, std::string* why) -> long long {
        for (;;) {
            const ssize_t n = read(fd, to, want);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            *why = name + ": " + std::strerror(errno);
            return -1;
        }
    };
    std::optional<size_t> size;
    if (S_ISREG(st.st_mode)) size = static_cast<size_t>(st.st_size);
    return os_common::read_growing(name, max_size, size, out, error, read_some);
}

using os_common::wipe_clear;

constexpr int OPEN_ENTRY = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

// Files named by the user

bool os_read_file(const std::string& path, size_t max_size, std::string* out, std::string* error) {
    const bool from_stdin = path == "-";
    const std::string name = from_stdin ? std::string("standard input") : path;
    wipe_clear(out);
    const int fd = from_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        *error = name + ": " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) {
        *error = name + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "not a file or a stream");
    } else {
        ok = read_to_end(fd, st, name, max_size, out, error);
    }
    if (!from_stdin) close(fd);
    return ok;
}

OsFileKind os_file_kind(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? OsFileKind::missing : OsFileKind::other;
    if (S_ISREG(st.st_mode)) return OsFileKind::regular;
    if (S_ISDIR(st.st_mode)) return OsFileKind::directory;
    return OsFileKind::other;
}

bool os_names_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool os_write_file_atomically(const std::string& path, std::span<const char> data,
                              std::string* error) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    OsRunDirectory held;
    held.path = dir;
    held.handle = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held.handle < 0) {
        *error = failure("cannot write", path, errno);
        return false;
    }
    if (!os_common::is_bare_name(name)) {
        *error = "cannot write " + path + ": not a file name";
        os_close_directory(&held);
        return false;
    }
    const bool ok = os_write_at(held, name, data, error);
    os_close_directory(&held);
    return ok;
}

// The run's directory

namespace {

// Whether an account may own what lies on a run's path: the run's own, or
// root's.
bool trusted(uid_t uid, uid_t owner) { return uid == owner || uid == 0; }

// A directory on the path, held open, with what fstat said of it and its
// name as the messages show it (the path as walked, links resolved).
struct Step {
    int fd;
    struct stat st;
    std::string shown;
};

class Walk {
   public:
    ~Walk() {
        for (const Step& s : steps_) close(s.fd);
    }
    std::vector<Step>& steps() { return steps_; }
    // The descriptor of the last step, for the caller to keep.
    int release_last() {
        const int fd = steps_.back().fd;
        steps_.pop_back();
        return fd;
    }

   private:
    std::vector<Step> steps_;
};

std::string child_shown(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

// Splits a path into its components, pushed in reverse onto *pending, so
// that the first component is at the back.
void push_components(const std::string& path, std::vector<std::string>* pending) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    pending->insert(pending->end(), parts.rbegin(), parts.rend());
}

// Walks dir from the root under the trust rule for owner (os.h), each
// component opened relative to the directory before it, without following
// a link at it; a link is read and walked in its place only where the
// directory holding it and the link belong to owner or root. A missing
// last component is created owner-only in its held parent when create is
// set. Returns the descriptor of the last directory and its stat in *st;
// -1 with *error naming the component and what to do. The last directory's
// own owner and mode are the caller's to check.
int walk_trusted(const std::string& dir, uid_t owner, bool create, struct stat* st, bool* created,
                 std::string* error) {
    std::string absolute = dir;
    if (dir.empty() || dir[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) {
            *error = failure("cannot open", dir, errno);
            return -1;
        }
        absolute = std::string(cwd) + "/" + dir;
        std::free(cwd);
    }
    std::vector<std::string> pending;
    push_components(absolute, &pending);
    Walk walk;
    {
        const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat rs {};
        if (root < 0 || fstat(root, &rs) != 0) {
            if (root >= 0) close(root);
            *error = failure("cannot open", "/", errno);
            return -1;
        }
        walk.steps().push_back({root, rs, "/"});
    }
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (walk.steps().size() > 1) {
                close(walk.steps().back().fd);
                walk.steps().pop_back();
            }
            continue;
        }
        const Step& holder = walk.steps().back();
        if (!trusted(holder.st.st_uid, owner)) {
            *error = holder.shown + " (on the path of " + dir + ") belongs to another user (uid " +
                     std::to_string(holder.st.st_uid) + "), who could replace what it holds; " +
                     "give a directory on a path of your own";
            return -1;
        }
        // Another user who can write to the holder can rename or remove its
        // entries and put her own in their place, unless the holder is
        // sticky and the entry is not hers.
        const std::string shared = holder.shown + " (on the path of " + dir + ")";
        const bool open_holder = (holder.st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (open_holder && (holder.st.st_mode & S_ISVTX) == 0) {
            *error = shared + " can be written by other users (mode " +
                     mode_text(holder.st.st_mode) +
                     "), who could replace what it holds: " + "chmod go-w " + holder.shown +
                     ", or give a directory on a path of your own";
            return -1;
        }
        struct stat entry {};
        if (fstatat(holder.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            if (e == ENOENT && pending.empty() && create) {
                if (mkdirat(holder.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
                    *error = failure("cannot create", dir, errno);
                    return -1;
                }
                *created = true;
                pending.push_back(name);  // looked at again, as any other entry
                continue;
            }
            *error = failure("cannot open", dir, e);
            return -1;
        }
        if (open_holder && !trusted(entry.st_uid, owner)) {
            *error = shared + " is shared (mode " + mode_text(holder.st.st_mode) +
                     ") and its entry " + name + " belongs to another user (uid " +
                     std::to_string(entry.st_uid) +
                     "), who could replace it: give a directory of your own";
            return -1;
        }
        const std::string here = child_shown(holder.shown, name);
        if (S_ISLNK(entry.st_mode)) {
            if (!trusted(entry.st_uid, owner)) {
                *error = here + " (on the path of " + dir +
                         ") is a symbolic link of another user (uid " +
                         std::to_string(entry.st_uid) +
                         "), who could point it elsewhere; give the path without it";
                return -1;
            }
            if (++links > 40) {
                *error = failure("cannot open", dir, ELOOP);
                return -1;
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t n = readlinkat(holder.fd, name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                *error = failure("cannot read the link", here, n < 0 ? errno : ENAMETOOLONG);
                return -1;
            }
            target.resize(static_cast<size_t>(n));
            if (!target.empty() && target[0] == '/') {
                while (walk.steps().size() > 1) {
                    close(walk.steps().back().fd);
                    walk.steps().pop_back();
                }
            }
            push_components(target, &pending);
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) {
            *error = (pending.empty() ? dir : here) + ": not a directory";
            return -1;
        }
        const int fd =
            openat(holder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened {};
        if (fd < 0 || fstat(fd, &opened) != 0) {
            const int e = errno;
            if (fd >= 0) close(fd);
            *error = e == ELOOP ? dir + ": replaced by a symbolic link while being opened"
                                : failure("cannot open", dir, e);
            return -1;
        }
        if (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino) {
            close(fd);
            *error = here + " (on the path of " + dir + ") was replaced while being opened";
            return -1;
        }
        walk.steps().push_back({fd, opened, here});
    }
    *st = walk.steps().back().st;
    return walk.release_last();
}

}  // namespace

namespace {

// The run's own directory: it belongs to owner and nobody else can write to
// it at all (a sticky bit does not help: others could still add files).
bool own_run_directory(const std::string& dir, const struct stat& st, uid_t owner,
                       std::string* error) {
    if (st.st_uid != owner) {
        *error = dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                 "), who could change its files";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = dir + " can be written by other users (mode " + mode_text(st.st_mode) +
                 "), who could change its files: chmod go-w " + dir +
                 " (chmod 700 for a directory of your own alone)";
        return false;
    }
    return true;
}

void hold(int fd, const struct stat& st, const std::string& dir, uid_t owner, OsRunDirectory* run) {
    run->handle = fd;
    run->path = dir;
    run->owner_id = std::to_string(owner);
    run->device = static_cast<uint64_t>(st.st_dev);
    run->inode = static_cast<uint64_t>(st.st_ino);
    run->readable_by_others = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

}  // namespace

bool os_open_run_directory(const std::string& dir, OsRunDirectory* run, std::string* error) {
    const uid_t owner = geteuid();
    struct stat st {};
    bool created = false;
    const int fd = walk_trusted(dir, owner, true, &st, &created, error);
    if (fd < 0) {
        *error += "; nothing written";
        return false;
    }
    if (!own_run_directory(dir, st, owner, error)) {
        *error += st.st_uid != owner
                      ? "; nothing written: give an --output directory of your own (statichex "
                        "creates a new one owner-only)"
                      : "; nothing written (or give a new --output directory: statichex creates it "
                        "owner-only)";
        close(fd);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? dir + " is in use by another statichex run"
                                      : failure("cannot lock", dir, errno);
        close(fd);
        return false;
    }
    hold(fd, st, dir, owner, run);
    run->owner_name = user_name(owner);
    run->narrows = true;
    return true;
}

bool os_open_directory_for_reading(const std::string& dir, const std::string& owner,
                                   bool check_owner, OsRunDirectory* run, std::string* untrusted,
                                   std::string* error) {
    uid_t uid = geteuid();
    if (!owner.empty()) {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        char* end = nullptr;
        const unsigned long number = std::strtoul(owner.c_str(), &end, 10);
        if (getpwnam_r(owner.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr) {
            uid = found->pw_uid;
        } else if (*end == '\0' && owner.find_first_not_of("0123456789") == std::string::npos) {
            uid = static_cast<uid_t>(number);
        } else {
            *error = "--owner " + owner + ": no such user";
            return false;
        }
    }
    untrusted->clear();
    struct stat st {};
    int fd = -1;
    if (check_owner) {
        bool created = false;
        fd = walk_trusted(dir, uid, false, &st, &created, untrusted);
        if (fd >= 0) (void)own_run_directory(dir, st, uid, untrusted);
    }
    if (fd < 0) {
        // Opened anyway, so that the report says what else is wrong; the
        // path's fault is one of its problems.
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &st) != 0) {
            *error =
                errno == ENOTDIR ? dir + ": not a directory" : failure("cannot open", dir, errno);
            if (fd >= 0) close(fd);
            return false;
        }
    }
    hold(fd, st, dir, uid, run);
    run->owner_name = user_name(uid);
    run->check_owner = check_owner;
    return true;
}

void os_close_directory(OsRunDirectory* run) {
    if (run->handle < 0) return;
    close(static_cast<int>(run->handle));
    run->handle = -1;
}

bool os_path_still_names(const OsRunDirectory& run) {
    struct stat st {};
    return stat(run.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == run.device &&
           static_cast<uint64_t>(st.st_ino) == run.inode;
}

bool os_write_at(const OsRunDirectory& dir, const std::string& name, std::span<const char> data,
                 std::string* error) {
    const int dir_fd = static_cast<int>(dir.handle);
    const std::string path = shown(dir, name);
    if (!os_common::is_bare_name(name)) {
        *error = "cannot write " + path + ": not a file name";
        return false;
    }
    const WriteInFlight in_flight;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = os_common::temporary_name(os_process_id());
        const int fd = openat(dir_fd, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            *error = failure("cannot create a temporary file in", dir.path, errno);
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
        const long long replaced = write_budget_active() ? file_size_at(dir_fd, name) : 0;
        if (ok && renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
            *error = failure("cannot rename a temporary file to", path, errno);
            ok = false;
        }
        if (ok) write_budget_give_back(replaced);
        if (!ok) {
            write_budget_give_back(file_size_at(dir_fd, temporary));
            unlinkat(dir_fd, temporary.c_str(), 0);
        }
        return ok;
    }
    *error = "cannot find a free temporary name in " + dir.path;
    return false;
}

bool os_write_from_room_at(const OsRunDirectory& dir, const std::string& room,
                           const std::string& name, const OsTextPieces& pieces,
                           std::string* error) {
    const int dir_fd = static_cast<int>(dir.handle);
    const std::string path = shown(dir, name);
    if (!os_common::is_bare_name(name) || !os_common::is_bare_name(room)) {
        *error = "cannot write " + path + ": not a file name";
        return false;
    }
    const WriteInFlight in_flight;
    const int fd = openat(dir_fd, room.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *error = failure("cannot write", path, errno);
        return false;
    }
    const long long held = file_size_at(dir_fd, room);
    const size_t room_size = static_cast<size_t>(std::max(held, 0LL));
    // The bytes written over the room's are its own; only what goes beyond
    // it takes new space. The file's offset follows `end` throughout.
    size_t end = 0;
    bool ok = true;
    try {
        for (std::span<const char> piece = pieces(); ok && !piece.empty(); piece = pieces()) {
            const size_t over = end < room_size ? std::min(piece.size(), room_size - end) : 0;
            for (size_t done = 0; ok && done < over;) {
                const ssize_t n = write(fd, piece.data() + done, over - done);
                if (n < 0 && errno == EINTR) continue;
                ok = n > 0;
                if (ok) done += static_cast<size_t>(n);
            }
            ok = ok && write_all(fd, piece.subspan(over));
            end += piece.size();
        }
    } catch (...) {
        // Out of memory in the producer: the room stays, name unchanged.
        close(fd);
        throw;
    }
    ok = ok && ftruncate(fd, static_cast<off_t>(end)) == 0 && fdatasync(fd) == 0;
    if (!ok) *error = failure("cannot write", path, errno);
    if (close(fd) != 0 && ok) {
        *error = failure("cannot write", path, errno);
        ok = false;
    }
    if (!ok) return false;
    if (held > static_cast<long long>(end)) {
        write_budget_give_back(held - static_cast<long long>(end));
    }
    const long long replaced = write_budget_active() ? file_size_at(dir_fd, name) : 0;
    if (renameat(dir_fd, room.c_str(), dir_fd, name.c_str()) != 0) {
        *error = failure("cannot rename a temporary file to", path, errno);
        return false;
    }
    write_budget_give_back(replaced);
    return true;
}

bool os_read_at(const OsRunDirectory& dir, const std::string& name, size_t max_size,
                std::string* out, std::string* error) {
    const std::string path = shown(dir, name);
    wipe_clear(out);
    if (!os_common::is_bare_name(name)) {
        *error = path + ": not a file name";
        return false;
    }
    // Opened without blocking (a FIFO would wait for a writer for ever) and
    // read only when regular.
    const int fd = openat(static_cast<int>(dir.handle), name.c_str(), OPEN_ENTRY);
    if (fd < 0) {
        *error = path + ": " + (errno == ELOOP ? "a symbolic link" : std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        *error = path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    } else {
        ok = read_to_end(fd, st, path, max_size, out, error);
    }
    close(fd);
    return ok;
}

OsOwnFile os_read_own_at(const OsRunDirectory& dir, const std::string& name, size_t max_size,
                         std::string* out, std::string* error) {
    wipe_clear(out);
    if (!os_common::is_bare_name(name)) {
        *error = "is not a file name";
        return OsOwnFile::not_own;
    }
    const int fd = openat(static_cast<int>(dir.handle), name.c_str(), OPEN_ENTRY);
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
    if (dir.check_owner) {
        if (st.st_uid != owner_uid(dir)) {
            *error = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            return OsOwnFile::not_own;
        }
        // Another name for the same content (a hard link) would let whoever
        // holds it change the file, or read its secrets, after the run.
        if (st.st_nlink != 1) {
            *error =
                "has " + std::to_string(st.st_nlink) + " links (another name reaches its content)";
            return OsOwnFile::not_own;
        }
        if ((st.st_mode & 077) != 0) {
            if (!dir.narrows) {
                *error = "is open to other users (mode " + mode_text(st.st_mode) + ")";
                return OsOwnFile::not_own;
            }
            if (fchmod(fd, 0600) != 0) {
                *error = "cannot be made owner-only (" + std::string(std::strerror(errno)) + ")";
                return OsOwnFile::unreadable;
            }
        }
    }
    std::string why;
    if (!read_to_end(fd, st, "", max_size, out, &why)) {
        *error = "cannot be read (" + why.substr(why.find_first_not_of(": ")) + ")";
        return OsOwnFile::unreadable;
    }
    return OsOwnFile::ok;
}

OsFileKind os_kind_at(const OsRunDirectory& dir, const std::string& name) {
    if (!os_common::is_bare_name(name)) return OsFileKind::other;
    struct stat st {};
    if (fstatat(static_cast<int>(dir.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? OsFileKind::missing : OsFileKind::other;
    if (S_ISREG(st.st_mode)) return OsFileKind::regular;
    if (S_ISDIR(st.st_mode)) return OsFileKind::directory;
    return OsFileKind::other;
}

bool os_list(const OsRunDirectory& dir, std::vector<std::string>* names, std::string* error,
             const OsListKeep& keep) {
    names->clear();
    // Listed through a descriptor of its own, so that the held one's
    // position is never shared.
    const int fd = openat(static_cast<int>(dir.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        *error = failure("cannot read", dir.path, errno);
        if (fd >= 0) close(fd);
        return false;
    }
    while (const dirent* entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string name(entry->d_name);
        if (!keep || keep(name)) names->push_back(std::move(name));
    }
    closedir(d);
    return true;
}

bool os_remove_at(const OsRunDirectory& dir, const std::string& name) {
    if (!os_common::is_bare_name(name)) return false;
    const int dir_fd = static_cast<int>(dir.handle);
    const long long size = write_budget_active() ? file_size_at(dir_fd, name) : 0;
    if (unlinkat(dir_fd, name.c_str(), 0) != 0) return false;
    write_budget_give_back(size);
    return true;
}

bool os_sync(const OsRunDirectory& dir, std::string* error) {
    if (fsync(static_cast<int>(dir.handle)) == 0) return true;
    *error = failure("cannot flush", dir.path, errno);
    return false;
}

// Interrupts, the process, standard streams

bool os_append_own_at(const OsRunDirectory& dir, const std::string& name, size_t keep_size,
                      std::span<const char> data, bool* created, std::string* error) {
    *created = false;
    const std::string path = shown(dir, name);
    if (!os_common::is_bare_name(name)) {
        *error = "cannot write " + path + ": not a file name";
        return false;
    }
    const int dir_fd = static_cast<int>(dir.handle);
    int fd =
        openat(dir_fd, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0600);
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
    if (!S_ISREG(st.st_mode) || st.st_uid != owner_uid(dir) || st.st_nlink != 1) {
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
    if (write_fault_injected(name)) {
        return take_back("cannot flush " + path + ": Input/output error (injected)");
    }
    if (fdatasync(fd) != 0) return take_back(failure("cannot flush", path, errno));
    return true;
}

bool os_can_replace_at(const OsRunDirectory&, const std::string&, std::string*) { return true; }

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

void os_write_error_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void os_set_binary_stdio() {}

std::vector<std::string> os_utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

unsigned long os_process_id() { return static_cast<unsigned long>(getpid()); }

char os_path_separator() { return '/'; }

}  // namespace statichex_tool
