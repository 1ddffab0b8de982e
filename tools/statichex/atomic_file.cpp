#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The temporaries in flight, for the interrupt handler. A writer claims a
// slot, stores the path, then publishes it (state 1) before creating the
// file, and retracts it (state 0) after the rename or the removal, so the
// handler only ever unlinks a path that is a temporary or no file at all.
// The handler uses nothing but unlink and _exit, both async-signal-safe.
constexpr int SLOT_COUNT = 512;
constexpr size_t PATH_CAPACITY = 4096;
struct TemporarySlot {
    std::atomic<int> state{0};  // 0 free, 1 path published, 2 claimed, being filled
    char path[PATH_CAPACITY];
};
TemporarySlot slots[SLOT_COUNT];
std::atomic<unsigned> temporary_counter{0};

extern "C" void on_interrupt(int) {
    for (TemporarySlot& slot : slots) {
        if (slot.state.load(std::memory_order_acquire) == 1) unlink(slot.path);
    }
    _exit(130);
}

class TemporaryRegistration {
   public:
    explicit TemporaryRegistration(const std::string& path) {
        if (path.size() >= PATH_CAPACITY) return;
        for (TemporarySlot& s : slots) {
            int expected = 0;
            if (s.state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
                std::memcpy(s.path, path.c_str(), path.size() + 1);
                s.state.store(1, std::memory_order_release);
                slot_ = &s;
                return;
            }
        }
    }
    ~TemporaryRegistration() {
        if (slot_ != nullptr) slot_->state.store(0, std::memory_order_release);
    }
    TemporaryRegistration(const TemporaryRegistration&) = delete;
    TemporaryRegistration& operator=(const TemporaryRegistration&) = delete;

   private:
    TemporarySlot* slot_ = nullptr;
};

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
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool write_file_atomically(const std::string& path, std::span<const char> data, std::string* error) {
    const std::string dir = directory_of(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Names carry the process id and a counter, so a clash means a
        // leftover of an earlier process with the same id: try the next.
        const std::string temporary = dir + "/" + TEMPORARY_PREFIX + std::to_string(getpid()) +
                                      "-" + std::to_string(temporary_counter.fetch_add(1));
        TemporaryRegistration registration(temporary);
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
