#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Interrupts (SIGINT, SIGTERM, SIGHUP) are blocked in every thread and taken
// by one thread of their own with sigwait, so that the cleanup runs as
// ordinary code and can wait for the writers. Each write, from creating its
// temporary to renaming or removing it, holds the lock shared; the
// interrupt thread first sets `stopping`, so that no new write begins, then
// takes the lock exclusively, which waits until every write in flight has
// either renamed its file (complete) or removed it. Nothing half-written is
// left when it exits with status 130.
std::shared_mutex writes_in_flight;
std::atomic<bool> stopping{false};
std::atomic<unsigned> temporary_counter{0};

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal_number);
    return set;
}

// A write that meets an interrupt waits here for the interrupt thread's
// exit instead of reporting a failure, so that no caller goes on to finish
// (and exit with another status) in the meantime.
[[noreturn]] void park_until_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void wait_for_interrupt() {
    const sigset_t set = interrupt_signals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    stopping.store(true);
    std::unique_lock<std::shared_mutex> all_writes_done(writes_in_flight);
    _exit(130);
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string failure(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

void install_interrupt_cleanup() {
    const sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_for_interrupt).detach();
}

bool write_file_atomically(const std::string& path, std::span<const char> data, std::string* error) {
    const std::string dir = directory_of(path);
    if (stopping.load()) park_until_exit();
    std::shared_lock<std::shared_mutex> in_flight(writes_in_flight);
    if (stopping.load()) {
        in_flight.unlock();
        park_until_exit();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Names carry the process id and a counter, so a clash means a
        // leftover of an earlier process with the same id: try the next.
        const std::string temporary = dir + "/" + TEMPORARY_PREFIX + std::to_string(getpid()) +
                                      "-" + std::to_string(temporary_counter.fetch_add(1));
        const int fd =
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            *error = failure("cannot create a temporary file in", dir);
            return false;
        }
        // The mode given to open is narrowed by the umask only; fchmod makes
        // it exactly owner read and write.
        bool ok = fchmod(fd, 0600) == 0;
        size_t done = 0;
        while (ok && done < data.size()) {
            const ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        // The data must be on disk before the rename makes it visible, or a
        // crash could leave an empty file under the final name. fdatasync
        // skips only timestamps, which nothing here needs.
        if (ok && fdatasync(fd) != 0) ok = false;
        if (!ok) *error = failure("cannot write", path);
        if (close(fd) != 0 && ok) {
            *error = failure("cannot write", path);
            ok = false;
        }
        if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
            *error = failure("cannot rename a temporary file to", path);
            ok = false;
        }
        if (!ok) unlink(temporary.c_str());
        return ok;
    }
    *error = "cannot find a free temporary name in " + dir;
    return false;
}

bool sync_directory(const std::string& dir, std::string* error) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = failure("cannot open", dir);
        return false;
    }
    const bool ok = fsync(fd) == 0;
    if (!ok) *error = failure("cannot flush", dir);
    close(fd);
    return ok;
}

int remove_stale_temporaries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    int removed = 0;
    const size_t prefix_length = std::strlen(TEMPORARY_PREFIX);
    while (const dirent* entry = readdir(d)) {
        if (std::strncmp(entry->d_name, TEMPORARY_PREFIX, prefix_length) != 0) continue;
        const std::string path = dir + "/" + entry->d_name;
        if (unlink(path.c_str()) == 0) ++removed;
    }
    closedir(d);
    return removed;
}
