// SPDX-License-Identifier: MIT
// The tool's operating-system interface (os.h) on Windows: UTF-8 paths
// inside, the wide-character calls at the edge; owner-only as a protected
// DACL that grants the current user alone; interrupts through the console's
// control handler.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "statichex/os/os.h"
#include "statichex/os/write_budget.h"

namespace statichex_tool {

namespace {

// ---- Text and paths

std::string utf8(const wchar_t* text, int length) {
    if (length == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string utf8(const std::wstring& text) {
    return utf8(text.data(), static_cast<int>(text.size()));
}

// Empty when text is not valid UTF-8 (an unpaired surrogate, a stray byte):
// such a name is refused rather than mapped to another file.
bool widen(const std::string& text, std::wstring* out) {
    out->clear();
    if (text.empty()) return true;
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return false;
    out->resize(static_cast<size_t>(size));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out->data(), size);
    return out->find(L'\0') == std::wstring::npos;
}

// The wide form of a UTF-8 path for the file calls. A path near MAX_PATH
// (260) or beyond is made absolute with backslashes and given the prefix
// "\\?\", which lifts that limit; shorter ones stay as given, so that
// relative paths and '/' separators keep working as they do everywhere.
bool wide_path(const std::string& path, std::wstring* out) {
    if (!widen(path, out) || out->empty()) return false;
    if (out->size() < MAX_PATH - 14 || out->rfind(L"\\\\?\\", 0) == 0) return true;
    const DWORD size = GetFullPathNameW(out->c_str(), 0, nullptr, nullptr);
    if (size == 0) return false;
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(out->c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return false;
    full.resize(length);
    for (wchar_t& c : full) {
        if (c == L'/') c = L'\\';
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        *out = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
        *out = L"\\\\?\\" + full;
    }
    return true;
}

// The system's text for an error code, on one line, without its final '.'.
std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text != nullptr) message = utf8(text, static_cast<int>(length));
    if (text != nullptr) LocalFree(text);
    for (char& c : message) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
    if (message.empty()) message = "error " + std::to_string(code);
    return message;
}

std::string failure(const std::string& what, const std::string& path, DWORD code = GetLastError()) {
    return what + " " + path + ": " + system_message(code);
}

std::string bad_name(const std::string& path) { return path + ": not a valid UTF-8 file name"; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// What a path's directory part is, kept exactly as written so that the
// temporary lands beside the file: "dir/" of "dir/x.hex", "C:" of "C:x.hex",
// "" of "x.hex".
std::string directory_prefix(const std::string& path) {
    for (size_t i = path.size(); i > 0; --i) {
        if (is_separator(path[i - 1])) return path.substr(0, i);
    }
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return {};
}

std::string shown_directory(const std::string& prefix) {
    if (prefix.empty()) return ".";
    if (prefix.size() > 1 && is_separator(prefix.back()) && prefix[prefix.size() - 2] != ':') {
        return prefix.substr(0, prefix.size() - 1);
    }
    return prefix;
}

std::string joined(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (is_separator(dir.back())) return dir + name;
    return dir + "/" + name;
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (valid()) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

// ---- Owner-only: a protected DACL with one entry, the current user

struct LocalMemory {
    void* p = nullptr;
    ~LocalMemory() {
        if (p != nullptr) LocalFree(p);
    }
};

// The current user's SID, read once from the process token.
const SID* current_user() {
    static const std::vector<uint8_t> sid = [] {
        std::vector<uint8_t> bytes;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return bytes;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<uint8_t> buffer(size);
        if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            const SID* user =
                static_cast<const SID*>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
            const DWORD length = GetLengthSid(const_cast<SID*>(user));
            const auto* begin = reinterpret_cast<const uint8_t*>(user);
            bytes.assign(begin, begin + length);
        }
        CloseHandle(token);
        return bytes;
    }();
    return sid.empty() ? nullptr : reinterpret_cast<const SID*>(sid.data());
}

// Files: everything but execute (0600). Directories: everything, traverse
// included (0700), inherited by what is created inside unless it brings its
// own DACL, as the tool's files do.
enum class Target { file, directory };

// A security descriptor whose protected DACL grants the current user alone;
// parents' inheritable entries do not reach it.
class PrivateSecurity {
   public:
    explicit PrivateSecurity(Target target) {
        const SID* user = current_user();
        if (user == nullptr) return;
        PSID sid = const_cast<SID*>(user);
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        acl_.resize(acl_size);
        ACL* acl = reinterpret_cast<ACL*>(acl_.data());
        const DWORD access =
            target == Target::directory ? FILE_ALL_ACCESS : FILE_ALL_ACCESS & ~FILE_EXECUTE;
        const DWORD inherit =
            target == Target::directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
        if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
            !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, access, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        ok_ = true;
    }
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    bool ok() const { return ok_; }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    ACL* acl() { return reinterpret_cast<ACL*>(acl_.data()); }

   private:
    std::vector<uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ok_ = false;
};

bool well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
    uint8_t buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// ---- Interrupts

// Each atomic write, from creating its temporary to renaming or removing
// it, holds writes_in_flight shared. An interrupt first sets `stopping`, so
// that no new write begins, then takes the lock exclusively, which waits
// until every write in flight has renamed its file (complete) or removed it.
std::shared_mutex writes_in_flight;
std::atomic<bool> stopping{false};
std::atomic<bool> caller_takes_interrupts{false};
std::atomic<bool> interrupted{false};
std::atomic<unsigned> temporary_counter{0};

// The directory locks this process holds, so that an exit on an interrupt
// removes their lock files as os_unlock_directory would.
struct HeldLock {
    HANDLE handle;
    std::wstring path;
};
std::mutex held_locks_mutex;
std::vector<HeldLock> held_locks;

void release_lock(const HeldLock& lock) {
    CloseHandle(lock.handle);
    // Fails, harmlessly, when another run has opened the file meanwhile
    // (it is opened without FILE_SHARE_DELETE): that run removes it.
    DeleteFileW(lock.path.c_str());
}

void release_held_locks() {
    std::lock_guard guard(held_locks_mutex);
    for (const HeldLock& lock : held_locks) release_lock(lock);
    held_locks.clear();
}

// The console's input mode while os_read_hidden_line has its echo off: the
// mode belongs to the console, not to this process, so an exit on an
// interrupt gives it back.
std::mutex console_mutex;
bool console_changed = false;
DWORD console_mode_before = 0;

void restore_console() {
    std::lock_guard guard(console_mutex);
    if (!console_changed) return;
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), console_mode_before);
    console_changed = false;
}

// The exit of an interrupted run: like _exit, no atexit functions and no
// stream flushes, which other threads may hold locks for.
[[noreturn]] void exit_interrupted() {
    restore_console();
    release_held_locks();
    TerminateProcess(GetCurrentProcess(), 130);
    for (;;) Sleep(INFINITE);
}

// A write that meets an interrupt waits here for the process's exit instead
// of reporting a failure, so that no caller goes on to finish (and exit with
// another status) in the meantime.
[[noreturn]] void park_until_exit() {
    for (;;) Sleep(INFINITE);
}

// Runs on a thread the system starts for the event. Returning TRUE for
// Ctrl-C and Ctrl-Break keeps the process alive; for the console's close,
// log-off and shut-down the system ends the process once the handler
// returns (or after its time-out), so the handler waits instead.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    interrupted.store(true);
    if (caller_takes_interrupts.load()) {
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
        park_until_exit();
    }
    stopping.store(true);
    std::unique_lock all_writes_done(writes_in_flight);
    exit_interrupted();
}

// ---- Files

long long file_size(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return 0;
    }
    return static_cast<long long>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 |
                                  data.nFileSizeLow);
}

// Set for the write the budget refused, whose reason is then the one
// os.h gives for it.
thread_local bool budget_exhausted = false;

// Writes all of data; false with GetLastError set on failure.
bool write_all(HANDLE file, std::span<const char> data) {
    size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
        if (!write_budget_take(chunk)) {
            SetLastError(ERROR_DISK_FULL);
            budget_exhausted = true;
            return false;
        }
        DWORD written = 0;
        if (!WriteFile(file, data.data() + done, chunk, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        done += written;
    }
    return true;
}

std::string concat_in_use(const std::string& path, DWORD code) {
    return "cannot replace " + path + ": it is open in another program (" + system_message(code) +
           "): close it";
}

// MoveFileExW fails while another program (a virus scanner, an indexer, a
// reader without FILE_SHARE_DELETE) has the target open; such opens are
// brief, so the replace is tried again for up to about a second.
bool replace(const std::wstring& from, const std::wstring& to) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesW(to.c_str());
        const bool directory =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || directory ||
            attempt == 20) {
            SetLastError(code);
            return false;
        }
        Sleep(50);
    }
}

// Moves the first `used` bytes of *buffer into a buffer of `capacity` bytes
// and wipes the old one, so that growing leaves no copy of the content in
// released memory.
void grow_wiping(std::string* buffer, size_t used, size_t capacity) {
    std::string bigger(capacity, '\0');
    std::memcpy(bigger.data(), buffer->data(), used);
    SecureZeroMemory(buffer->data(), buffer->size());
    buffer->swap(bigger);
}

// Reads to the end into one buffer of size_hint bytes and one more (a disk
// file's size), so that its end is seen without a second allocation; a file
// that grows meanwhile, and a pipe, grow it by wiping copies.
bool read_all(HANDLE file, const std::string& shown, size_t max_size, size_t size_hint,
              std::string* out, std::string* error) {
    if (!out->empty()) SecureZeroMemory(out->data(), out->size());
    out->clear();
    // In MiB where it is a whole number of them: a count of 8 digits would
    // read as a setup code to the messages' filter (diag).
    const std::string too_large =
        shown + ": larger than " +
        (max_size % (1u << 20) == 0 ? std::to_string(max_size >> 20) + " MiB"
                                    : std::to_string(max_size) + " bytes");
    if (size_hint > max_size) {
        *error = too_large;
        return false;
    }
    size_t capacity = (size_hint > 0 ? size_hint : std::min<size_t>(max_size, 65535)) + 1;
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
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(capacity - used, 1u << 30));
        if (!ReadFile(file, out->data() + used, want, &n, nullptr)) {
            const DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;  // a pipe's end
            *error = shown + ": " + system_message(code);
            ok = false;
            break;
        }
        if (n == 0) break;
        used += n;
    }
    if (!ok) {
        SecureZeroMemory(out->data(), out->size());
        out->clear();
        return false;
    }
    out->resize(used);  // shrinking keeps the buffer: nothing is copied
    return true;
}

}  // namespace

bool os_write_file_atomically(const std::string& path, std::span<const char> data,
                              std::string* error) {
    const std::string prefix = directory_prefix(path);
    const std::string shown_dir = shown_directory(prefix);
    std::wstring target;
    if (!wide_path(path, &target)) {
        *error = bad_name(path);
        return false;
    }
    const bool default_rule = !caller_takes_interrupts.load();
    if (default_rule && stopping.load()) park_until_exit();
    std::shared_lock in_flight(writes_in_flight, std::defer_lock);
    if (default_rule) {
        in_flight.lock();
        if (stopping.load()) {
            in_flight.unlock();
            park_until_exit();
        }
    }
    PrivateSecurity security(Target::file);
    if (!security.ok()) {
        *error = failure("cannot make owner-only permissions for", path);
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Names carry the process id and a counter, so a clash means a
        // leftover of an earlier process with the same id: try the next.
        const std::string temporary = prefix + TEMPORARY_PREFIX +
                                      std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(temporary_counter.fetch_add(1));
        std::wstring wide_temporary;
        if (!wide_path(temporary, &wide_temporary)) {
            *error = bad_name(temporary);
            return false;
        }
        Handle file(CreateFileW(wide_temporary.c_str(), GENERIC_WRITE, 0, security.attributes(),
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            *error = failure("cannot create a temporary file in", shown_dir, code);
            return false;
        }
        // The data must be on disk before the rename makes it visible, or a
        // crash could leave an empty file under the final name.
        budget_exhausted = false;
        bool ok = write_all(file.h, data) && FlushFileBuffers(file.h);
        if (!ok)
            *error = budget_exhausted ? "cannot write " + path + ": No space left on device"
                                      : failure("cannot write", path);
        if (!CloseHandle(file.h) && ok) {
            *error = failure("cannot write", path);
            ok = false;
        }
        file.h = INVALID_HANDLE_VALUE;
        const long long replaced = write_budget_active() ? file_size(target) : 0;
        if (ok && !replace(wide_temporary, target)) {
            const DWORD code = GetLastError();
            // Held past the retries: in use, not damaged.
            *error = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED
                         ? concat_in_use(path, code)
                         : failure("cannot rename a temporary file to", path, code);
            ok = false;
        }
        if (ok) write_budget_give_back(replaced);
        if (!ok) {
            write_budget_give_back(file_size(wide_temporary));
            DeleteFileW(wide_temporary.c_str());
        }
        return ok;
    }
    *error = "cannot find a free temporary name in " + shown_dir;
    return false;
}

bool os_sync_directory(const std::string&, std::string*) { return true; }

bool os_read_file(const std::string& path, size_t max_size, std::string* out, std::string* error) {
    if (path == "-") {
        // Straight from the handle, in one buffer that is wiped when it
        // grows: nothing has read standard input through the C runtime
        // before (a setup code on standard input is read from the handle
        // too), so nothing of it waits in a stdio buffer.
        return read_all(GetStdHandle(STD_INPUT_HANDLE), "standard input", max_size, 0, out, error);
    }
    std::wstring wide;
    if (!wide_path(path, &wide)) {
        *error = bad_name(path);
        return false;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = path + ": is a directory";
        return false;
    }
    Handle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        *error = path + ": " + system_message(GetLastError());
        return false;
    }
    // A file, a pipe or a character device (NUL, CON) is read to its end.
    if (GetFileType(file.h) == FILE_TYPE_UNKNOWN) {
        *error = path + ": not a file or a stream";
        return false;
    }
    LARGE_INTEGER size{};
    const bool disk =
        GetFileType(file.h) == FILE_TYPE_DISK && GetFileSizeEx(file.h, &size) && size.QuadPart >= 0;
    const size_t hint = !disk ? 0
                        : static_cast<unsigned long long>(size.QuadPart) > max_size
                            ? max_size + 1
                            : static_cast<size_t>(size.QuadPart);
    return read_all(file.h, path, max_size, hint, out, error);
}

OsFileKind os_file_kind(const std::string& path) {
    std::wstring wide;
    if (!wide_path(path, &wide)) return OsFileKind::missing;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                       code == ERROR_INVALID_NAME
                   ? OsFileKind::missing
                   : OsFileKind::other;
    }
    // A symbolic link or a junction is a reparse point.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return OsFileKind::other;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return OsFileKind::directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return OsFileKind::other;
    return OsFileKind::regular;
}

bool os_list_directory(const std::string& dir, std::vector<std::string>* names,
                       std::string* error) {
    names->clear();
    std::wstring pattern;
    if (!wide_path(joined(dir, "*"), &pattern)) {
        *error = bad_name(dir);
        return false;
    }
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return true;  // no entry at all, not even "."
        *error = failure("cannot list", dir, code);
        return false;
    }
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") names->push_back(utf8(name));
    } while (FindNextFileW(find, &entry));
    const DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES) {
        *error = failure("cannot list", dir, code);
        return false;
    }
    return true;
}

bool os_remove_file(const std::string& path) {
    std::wstring wide;
    if (!wide_path(path, &wide)) return false;
    const long long size = write_budget_active() ? file_size(wide) : 0;
    if (!DeleteFileW(wide.c_str())) return false;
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
        if (os_remove_file(joined(dir, name))) ++removed;
    }
    return removed;
}

bool os_make_private_directory(const std::string& dir, std::string* error) {
    std::wstring wide;
    if (!wide_path(dir, &wide)) {
        *error = bad_name(dir);
        return false;
    }
    PrivateSecurity security(Target::directory);
    if (!security.ok()) {
        *error = failure("cannot make owner-only permissions for", dir);
        return false;
    }
    if (CreateDirectoryW(wide.c_str(), security.attributes())) return true;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
        // A link to a directory (a junction, a symbolic link) serves as one.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return true;
        *error = "cannot create " + dir + ": a file of that name exists";
        return false;
    }
    *error = failure("cannot create", dir, code);
    return false;
}

namespace {

// What may change a file or a directory's entries, or who may: writing,
// appending (adding files and subdirectories), deleting, and changing its
// permissions or owner.
constexpr DWORD WRITE_ACCESS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Whether an allow entry of dacl grants any of access to a SID other than
// the current user's. The owner is counted like anyone else: owning a
// file is no reason to trust its owner. The system and the
// administrators, who have every file anyway (the root of a POSIX system),
// are not "others".
bool grants_others(const ACL* dacl, DWORD access) {
    if (dacl == nullptr) return true;  // no DACL: everyone has every access
    const SID* user = current_user();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & access) == 0) continue;
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((user != nullptr && EqualSid(sid, const_cast<SID*>(user))) ||
            well_known(sid, WinLocalSystemSid) || well_known(sid, WinBuiltinAdministratorsSid)) {
            continue;
        }
        return true;
    }
    return false;
}

bool owned_by_current_user(PSID owner) {
    const SID* user = current_user();
    return owner != nullptr && user != nullptr && EqualSid(owner, const_cast<SID*>(user));
}

}  // namespace

bool os_is_open_to_others(const std::string& path) {
    std::wstring wide;
    if (!wide_path(path, &wide)) return false;
    PACL dacl = nullptr;
    LocalMemory descriptor;
    if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor.p) != ERROR_SUCCESS) {
        return false;
    }
    return grants_others(dacl, ~DWORD{0});
}

bool os_make_private(const std::string& path, std::string* error) {
    std::wstring wide;
    if (!wide_path(path, &wide)) {
        *error = bad_name(path);
        return false;
    }
    PrivateSecurity security(os_file_kind(path) == OsFileKind::directory ? Target::directory
                                                                         : Target::file);
    if (!security.ok()) {
        *error = failure("cannot make owner-only permissions for", path);
        return false;
    }
    const DWORD code =
        SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, security.acl(), nullptr);
    if (code != ERROR_SUCCESS) {
        *error = failure("cannot make owner-only", path, code);
        return false;
    }
    return true;
}

// The lock is a byte range of DIR/.statichex-lock, held with LockFileEx: a
// directory handle cannot be locked. The file is removed again on unlock, so
// that DIR holds only the run's files; one that a crash left behind is
// simply locked again by the next run.
namespace {

bool lock_directory(const std::string& dir, intptr_t* lock, std::string* error) {
    const std::string path = joined(dir, ".statichex-lock");
    std::wstring wide;
    if (!wide_path(path, &wide)) {
        *error = bad_name(dir);
        return false;
    }
    PrivateSecurity security(Target::file);
    const HANDLE file =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    security.ok() ? security.attributes() : nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Another run's unlock may be removing the file at this moment.
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) {
            if (os_file_kind(path) == OsFileKind::regular) {
                *error = dir + " is in use by another statichex run";
                return false;
            }
        }
        *error = failure("cannot write into", dir, code);
        return false;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        const DWORD code = GetLastError();
        CloseHandle(file);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            *error = dir + " is in use by another statichex run";
        } else {
            *error = failure("cannot lock", dir, code);
        }
        return false;
    }
    {
        std::lock_guard guard(held_locks_mutex);
        held_locks.push_back({file, wide});
    }
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { std::atexit(release_held_locks); });
    *lock = reinterpret_cast<intptr_t>(file);
    return true;
}

void unlock_directory(intptr_t* lock) {
    if (*lock == -1) return;
    const HANDLE file = reinterpret_cast<HANDLE>(*lock);
    *lock = -1;
    std::lock_guard guard(held_locks_mutex);
    for (auto i = held_locks.begin(); i != held_locks.end(); ++i) {
        if (i->handle == file) {
            release_lock(*i);
            held_locks.erase(i);
            return;
        }
    }
}

// The directory held open for as long as the run uses it. Without
// FILE_SHARE_DELETE, nobody can rename or remove it (nor, as NTFS refuses
// to rename a directory below which a handle is open, any directory on the
// path to it) until it is closed.
HANDLE open_directory_handle(const std::string& dir, std::string* error) {
    std::wstring wide;
    if (!wide_path(dir, &wide)) {
        *error = bad_name(dir);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle =
        CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = failure("cannot open", dir);
        return handle;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *error = dir + ": not a directory";
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

bool os_open_run_directory(const std::string& dir, OsRunDirectory* run, std::string* error) {
    if (!os_make_private_directory(dir, error)) return false;
    const HANDLE handle = open_directory_handle(dir, error);
    if (handle == INVALID_HANDLE_VALUE) return false;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory descriptor;
    const DWORD code = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor.p);
    // Whoever owns the directory, or can write to it, can put an image
    // there that the run keeps, or swap the files after the run.
    if (code != ERROR_SUCCESS) {
        *error = failure("cannot read the permissions of", dir, code);
    } else if (!owned_by_current_user(owner)) {
        *error =
            dir +
            " belongs to another account, who could change its files; nothing written: give an "
            "--output directory of your own (statichex creates a new one owner-only)";
    } else if (grants_others(dacl, WRITE_ACCESS)) {
        *error =
            dir +
            " can be written by other accounts or groups, who could change its files; nothing "
            "written: remove their write access (its Security properties), or give a new --output "
            "directory (statichex creates it owner-only)";
    } else if (lock_directory(dir, &run->lock_handle, error)) {
        run->handle = reinterpret_cast<intptr_t>(handle);
        run->path = dir;
        run->readable_by_others = grants_others(dacl, ~DWORD{0});
        return true;
    }
    CloseHandle(handle);
    return false;
}

bool os_open_directory_for_reading(const std::string& dir, OsRunDirectory* run,
                                   std::string* error) {
    const HANDLE handle = open_directory_handle(dir, error);
    if (handle == INVALID_HANDLE_VALUE) return false;
    run->handle = reinterpret_cast<intptr_t>(handle);
    run->path = dir;
    return true;
}

void os_close_directory(OsRunDirectory* run) {
    unlock_directory(&run->lock_handle);
    if (run->handle == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(run->handle));
    run->handle = -1;
}

OsOwnFile os_read_own_file(const std::string& path, size_t max_size, std::string* out,
                           std::string* error) {
    out->clear();
    std::wstring wide;
    if (!wide_path(path, &wide)) {
        *error = "cannot be opened (" + bad_name(path) + ")";
        return OsOwnFile::unreadable;
    }
    // A link is opened as itself, never followed. Another program's open
    // without sharing is brief as a rule (a scanner, an indexer): tried
    // again for about a second, as a rename is.
    Handle file;
    for (int attempt = 0;; ++attempt) {
        file.h = CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL | WRITE_DAC, FILE_SHARE_READ,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        const DWORD code = GetLastError();
        if (file.valid() || (code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION)) {
            break;
        }
        if (attempt == 20) {
            *error = "is open in another program (" + system_message(code) + "): close it";
            return OsOwnFile::in_use;
        }
        Sleep(50);
    }
    if (!file.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return OsOwnFile::missing;
        *error = "cannot be opened (" + system_message(code) + ")";
        return OsOwnFile::unreadable;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        *error = "is not a regular file";
        return OsOwnFile::not_own;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory descriptor;
    if (const DWORD code = GetSecurityInfo(file.h, SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &descriptor.p);
        code != ERROR_SUCCESS) {
        *error = "cannot be read (" + system_message(code) + ")";
        return OsOwnFile::unreadable;
    }
    if (!owned_by_current_user(owner)) {
        *error = "belongs to another account";
        return OsOwnFile::not_own;
    }
    // Another name for the same content (a hard link) would let whoever
    // holds it change a kept image, or read its secrets, after the run.
    if (info.nNumberOfLinks != 1) {
        *error = "has " + std::to_string(info.nNumberOfLinks) +
                 " links (another name reaches its content)";
        return OsOwnFile::not_own;
    }
    if (grants_others(dacl, ~DWORD{0})) {
        PrivateSecurity security(Target::file);
        const DWORD code =
            security.ok()
                ? SetSecurityInfo(file.h, SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, security.acl(), nullptr)
                : GetLastError();
        if (code != ERROR_SUCCESS) {
            *error = "cannot be made owner-only (" + system_message(code) + ")";
            return OsOwnFile::unreadable;
        }
    }
    std::string read_error;
    const uint64_t size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    const size_t hint = size > max_size ? max_size + 1 : static_cast<size_t>(size);
    if (!read_all(file.h, path, max_size, hint, out, &read_error)) {
        *error = "cannot be read (" + read_error + ")";
        return OsOwnFile::unreadable;
    }
    return OsOwnFile::ok;
}

namespace {
// The last of the unhandled-exception filters: ends the process before the
// system's default, which would start Windows Error Reporting (and with it,
// where an administrator configured it, a dump of the process's memory) or,
// under Wine, a debugger that prints the stack.
LONG WINAPI end_on_crash(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

void os_protect_process() {
    // SetErrorMode returns the mode it replaces: keep what the parent set.
    const UINT mode = SetErrorMode(0);
    SetErrorMode(mode | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(end_on_crash);
}

bool os_read_stdin_line(char* line, size_t size, bool* too_long) {
    *too_long = false;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    size_t length = 0;
    bool any = false;
    for (;;) {
        char c = 0;
        DWORD n = 0;
        if (!ReadFile(input, &c, 1, &n, nullptr) || n == 0) break;
        any = true;
        if (c == '\n') break;
        if (length + 1 == size) {
            *too_long = true;
            SecureZeroMemory(&c, sizeof c);
            break;
        }
        line[length++] = c;
        SecureZeroMemory(&c, sizeof c);
    }
    line[length] = '\0';
    return any;
}

bool os_read_hidden_line(const char* prompt, char* line, size_t size, bool* too_long) {
    *too_long = false;
    line[0] = '\0';
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    {
        std::lock_guard guard(console_mutex);
        if (!GetConsoleMode(input, &console_mode_before)) return false;
        // Line input stays on: the console still edits the line and ends it at Enter.
        if (!SetConsoleMode(
                input, (console_mode_before | ENABLE_LINE_INPUT) & ~DWORD{ENABLE_ECHO_INPUT})) {
            return false;
        }
        console_changed = true;
    }
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    size_t length = 0;
    bool ok = false;
    for (;;) {
        wchar_t c = 0;
        DWORD n = 0;
        if (!ReadConsoleW(input, &c, 1, &n, nullptr) || n == 0) break;
        if (c == L'\r') continue;
        if (c == L'\n') {
            ok = true;
            break;
        }
        // Ctrl-Z at the start of a line ends the console's input.
        if (c == 0x1A && length == 0) break;
        // A setup code is ASCII; anything else stands as '?', which no code holds.
        if (length + 1 < size) {
            line[length++] = c < 0x80 ? static_cast<char>(c) : '?';
        } else {
            *too_long = true;
        }
        SecureZeroMemory(&c, sizeof c);
    }
    line[length] = '\0';
    restore_console();
    // The echo that is off ate the line end too.
    std::fputc('\n', stderr);
    return ok;
}

bool os_append_own_file(const std::string& path, size_t keep_size, std::span<const char> data,
                        bool* created, std::string* error) {
    *created = false;
    std::wstring wide;
    if (!wide_path(path, &wide)) {
        *error = bad_name(path);
        return false;
    }
    PrivateSecurity security(Target::file);
    if (!security.ok()) {
        *error = failure("cannot make owner-only permissions for", path);
        return false;
    }
    // Nobody else may write it while it is appended to; a link is opened
    // as itself, never followed.
    Handle file(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0,
                            security.attributes(), OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
    if (!file.valid()) {
        *error = failure("cannot open", path);
        return false;
    }
    *created = GetLastError() != ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION info;
    PSID owner = nullptr;
    LocalMemory descriptor;
    if (GetFileType(file.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        info.nNumberOfLinks != 1 ||
        GetSecurityInfo(file.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor.p) != ERROR_SUCCESS ||
        !owned_by_current_user(owner)) {
        *error = path + ": not a regular file of the run's user with one link";
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size > keep_size ? keep_size : size);
    if (!SetFilePointerEx(file.h, end, nullptr, FILE_BEGIN) ||
        (size > keep_size && !SetEndOfFile(file.h))) {
        *error = failure("cannot write", path);
        return false;
    }
    // What failed to reach the disk is taken back where it can be, so that
    // a later reader does not find what the caller was told is not there.
    const auto take_back = [&](const std::string& reason) {
        *error = reason;
        if (SetFilePointerEx(file.h, end, nullptr, FILE_BEGIN)) SetEndOfFile(file.h);
        return false;
    };
    budget_exhausted = false;
    if (!write_all(file.h, data)) {
        return take_back(budget_exhausted ? "cannot write " + path + ": No space left on device"
                                          : failure("cannot write", path));
    }
    // The test hook of a failing flush sits on the flush itself.
    if (write_fault_injected(path)) {
        return take_back("cannot flush " + path + ": Input/output error (injected)");
    }
    if (!FlushFileBuffers(file.h)) return take_back(failure("cannot flush", path));
    return true;
}

bool os_can_replace(const std::string& path, std::string* error) {
    std::wstring wide;
    if (!wide_path(path, &wide)) {
        *error = bad_name(path);
        return false;
    }
    for (int attempt = 0;; ++attempt) {
        const HANDLE file = CreateFileW(
            wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return true;
        }
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
        if ((code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION &&
             code != ERROR_ACCESS_DENIED) ||
            attempt == 20) {
            *error = path + " is open in another program (" + system_message(code) + "): close it";
            return false;
        }
        Sleep(50);
    }
}

bool os_run_in_progress(const std::string& dir) {
    std::wstring wide;
    if (!wide_path(joined(dir, ".statichex-lock"), &wide)) return false;
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED whole{};
    const bool free = LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole) != 0;
    if (free) UnlockFileEx(file, 0, 1, 0, &whole);
    CloseHandle(file);
    return !free;
}

void os_install_interrupt_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void os_take_interrupts() { caller_takes_interrupts.store(true); }

bool os_interrupted() { return interrupted.load(); }

void os_set_interrupted(bool value) { interrupted.store(value); }

namespace {
bool is_console(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
           GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}
}  // namespace

bool os_stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

bool os_stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

void os_set_binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

std::vector<std::string> os_utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr || count != argc) {
        // Not the command line this process was started with: take argv.
        if (wide != nullptr) LocalFree(wide);
        for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
        return arguments;
    }
    // Reserved, so that no growth leaves a short argument (a setup code) in
    // a released buffer; the wide copies are wiped before they are freed.
    arguments.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::wstring argument(wide[i]);
        arguments.push_back(utf8(argument));
        SecureZeroMemory(argument.data(), argument.size() * sizeof(wchar_t));
        SecureZeroMemory(wide[i], std::wcslen(wide[i]) * sizeof(wchar_t));
    }
    LocalFree(wide);
    return arguments;
}

unsigned long os_process_id() { return GetCurrentProcessId(); }

char os_path_separator() { return '\\'; }

}  // namespace statichex_tool
