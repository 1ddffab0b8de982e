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

#include <sddl.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "statichex/os/os.h"
#include "statichex/os/os_common.h"
#include "statichex/os/write_budget.h"

namespace statichex_tool {

namespace {

using os_common::WriteInFlight;

// Text and paths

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

// Owner-only: a protected DACL with one entry, the current user

struct LocalMemory {
    void* p = nullptr;
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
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

// Interrupts (os_common's rule)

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

// The console's close, log-off and shut-down end the process once the
// handler returns: it waits instead, for the run to finish its records.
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
    if (os_common::interrupt_arrived() == os_common::InterruptAction::carry_on) {
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
        park_until_exit();
    }
    exit_interrupted();
}

// Files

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

// Whether a directory is at path (a rename over it fails with access
// denied, which is no program holding a file open).
bool is_directory_path(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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

// Reads to the end into *out (os_common::read_growing): size_hint is a disk
// file's size, 0 where it is not known (a pipe, a console).
bool read_all(HANDLE file, const std::string& shown, size_t max_size, size_t size_hint,
              std::string* out, std::string* error) {
    const auto read_some = [&](char* to, size_t want, std::string* why) -> long long {
        DWORD n = 0;
        const DWORD most = static_cast<DWORD>(std::min<size_t>(want, 1u << 30));
        if (ReadFile(file, to, most, &n, nullptr)) return n;
        const DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;  // a pipe's end
        *why = shown + ": " + system_message(code);
        return -1;
    };
    std::optional<size_t> size;
    if (size_hint > 0) size = size_hint;
    return os_common::read_growing(shown, max_size, size, out, error, read_some);
}

// The steps of an atomic write once its target is known: data into a new
// owner-only temporary that next_temporary names (false, with the reason in
// its second argument, when it cannot), flushed and closed, then renamed over
// target. path names the target and shown_dir its directory in messages. A
// name that exists already is a leftover of an earlier process with the same
// id: the next is tried, 100 in all. On failure the temporary is removed and
// the write budget gets its bytes back.
bool write_through_temporary(const std::function<bool(std::wstring*, std::string*)>& next_temporary,
                             const std::wstring& target, const std::string& path,
                             const std::string& shown_dir, std::span<const char> data,
                             std::string* error) {
    const WriteInFlight in_flight;
    PrivateSecurity security(Target::file);
    if (!security.ok()) {
        *error = failure("cannot make owner-only permissions for", path);
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring temporary;
        if (!next_temporary(&temporary, error)) return false;
        Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security.attributes(),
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
        if (ok && !replace(temporary, target)) {
            const DWORD code = GetLastError();
            // Held past the retries: in use, not damaged.
            *error = (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) &&
                             !is_directory_path(target)
                         ? concat_in_use(path, code)
                         : failure("cannot rename a temporary file to", path, code);
            ok = false;
        }
        if (ok) write_budget_give_back(replaced);
        if (!ok) {
            write_budget_give_back(file_size(temporary));
            DeleteFileW(temporary.c_str());
        }
        return ok;
    }
    *error = "cannot find a free temporary name in " + shown_dir;
    return false;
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
    return write_through_temporary(
        [&prefix](std::wstring* temporary, std::string* why) {
            const std::string name = prefix + os_common::temporary_name(GetCurrentProcessId());
            if (wide_path(name, temporary)) return true;
            *why = bad_name(name);
            return false;
        },
        target, path, shown_dir, data, error);
}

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

bool os_names_directory(const std::string& path) {
    std::wstring wide;
    if (!wide_path(path, &wide)) return false;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

// Accounts and rights

// A SID as text ("S-1-5-21-..."), the form OsRunDirectory keeps.
std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = utf8(text);
    LocalFree(text);
    return out;
}

// The SID that text names, into *bytes; false when it names none.
bool sid_from_text(const std::string& text, std::vector<uint8_t>* bytes) {
    std::wstring wide;
    PSID sid = nullptr;
    if (!widen(text, &wide) || !ConvertStringSidToSidW(wide.c_str(), &sid)) return false;
    const auto* begin = static_cast<const uint8_t*>(sid);
    bytes->assign(begin, begin + GetLengthSid(sid));
    LocalFree(sid);
    return true;
}

// The account name of a SID as "DOMAIN\name", or the SID's text.
std::string account_name(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        return sid_text(sid);
    }
    return domain_size > 0 ? utf8(domain) + "\\" + utf8(name) : utf8(name);
}

// NT SERVICE\TrustedInstaller, which owns the system's own directories.
constexpr char TRUSTED_INSTALLER[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The accounts that hold every file anyway, as root does on POSIX: SYSTEM,
// the Administrators and TrustedInstaller.
bool system_account(PSID sid) {
    if (well_known(sid, WinLocalSystemSid) || well_known(sid, WinBuiltinAdministratorsSid)) {
        return true;
    }
    static const std::vector<uint8_t> installer = [] {
        std::vector<uint8_t> bytes;
        (void)sid_from_text(TRUSTED_INSTALLER, &bytes);
        return bytes;
    }();
    return !installer.empty() && EqualSid(sid, const_cast<uint8_t*>(installer.data()));
}

// Whether sid is the run's account or a system account.
bool trusted(PSID sid, PSID owner) {
    return sid != nullptr && (EqualSid(sid, owner) || system_account(sid));
}

// The mask and SID of an entry that allows access, of every allow type: the
// plain and callback entries (mask, then SID), the object and callback
// object entries (mask, flags, up to two GUIDs, then SID). False for any
// other entry (a deny entry only takes rights away; audit and label entries
// grant none). A compound entry, which names a server and a client, is
// taken as granting everything to an unknown account.
bool allowed_entry(const ACE_HEADER* header, ACCESS_MASK* mask, PSID* sid) {
    switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
            const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
            *mask = ace->Mask;
            *sid = const_cast<DWORD*>(&ace->SidStart);
            return true;
        }
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
            const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
            const uint8_t* at = reinterpret_cast<const uint8_t*>(&ace->ObjectType);
            if ((ace->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
            if ((ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) at += sizeof(GUID);
            *mask = ace->Mask;
            *sid = const_cast<uint8_t*>(at);
            return true;
        }
        case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
            *mask = ~ACCESS_MASK{0};
            *sid = nullptr;
            return true;
        default:
            return false;
    }
}

// Whether an allow entry of dacl grants any of access to an account that
// is neither owner nor a system account. Owning a file is no reason to
// trust its owner: the owner is counted like anyone else unless it is the
// run's account.
bool grants_others(const ACL* dacl, DWORD access, PSID owner) {
    if (dacl == nullptr) return true;  // no DACL: everyone has every access
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        ACCESS_MASK mask = 0;
        PSID sid = nullptr;
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || !allowed_entry(header, &mask, &sid)) {
            continue;
        }
        // CREATOR OWNER and CREATOR GROUP are placeholders that take effect
        // only when inherited, as the creator's own SID.
        if (sid != nullptr &&
            (well_known(sid, WinCreatorOwnerSid) || well_known(sid, WinCreatorGroupSid))) {
            continue;
        }
        if ((mask & access) != 0 && !trusted(sid, owner)) return true;
    }
    return false;
}

// What may change a file or a directory's entries, or who may: writing,
// appending (adding files and subdirectories), deleting, and changing its
// permissions or owner.
constexpr DWORD WRITE_ACCESS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// What lets another account replace or remove an entry on the path, or
// change its protection: delete (the entry), delete-child (the directory
// holding it), write-DAC, write-owner, full control. Creating new entries
// beside it (which the root of a drive grants every user) does not.
constexpr DWORD REPLACE_ACCESS = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// The owner and DACL of an open handle.
struct Protection {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory descriptor;
    DWORD read(HANDLE handle) {
        return GetSecurityInfo(handle, SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &descriptor.p);
    }
};

// Paths of the run's directory

// A path as messages show it: without the "\\?\" prefix.
std::string shown_path(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return "\\\\" + utf8(path.substr(8));
    if (path.rfind(L"\\\\?\\", 0) == 0) return utf8(path.substr(4));
    return utf8(path);
}

// Splits an absolute or relative path into its root ("\\?\C:\" or
// "\\?\UNC\server\share\") and its components. A "\\?\" path is taken as
// written (only '\' separates there); any other is made absolute first.
bool split_path(const std::wstring& given, std::wstring* root, std::vector<std::wstring>* parts) {
    std::wstring full;
    if (given.rfind(L"\\\\?\\", 0) == 0) {
        full = given.substr(4);
        if (full.rfind(L"UNC\\", 0) == 0) full = L"\\\\" + full.substr(4);
    } else {
        const DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
        if (size == 0) return false;
        full.assign(size, L'\0');
        const DWORD length = GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
        if (length == 0 || length >= size) return false;
        full.resize(length);
        for (wchar_t& c : full) {
            if (c == L'/') c = L'\\';
        }
    }
    size_t start = 0;
    if (full.rfind(L"\\\\", 0) == 0) {
        const size_t server = full.find(L'\\', 2);
        if (server == std::wstring::npos) return false;
        const size_t share = full.find(L'\\', server + 1);
        start = share == std::wstring::npos ? full.size() : share + 1;
        *root = L"\\\\?\\UNC\\" + full.substr(2, start - 2);
        if (root->back() != L'\\') *root += L'\\';
    } else if (full.size() >= 2 && full[1] == L':') {
        *root = L"\\\\?\\" + full.substr(0, 2) + L"\\";
        start = full.size() > 2 && full[2] == L'\\' ? 3 : 2;
    } else {
        return false;
    }
    parts->clear();
    while (start < full.size()) {
        const size_t end = std::min(full.find(L'\\', start), full.size());
        if (end > start) parts->push_back(full.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// Opens a directory or a reparse point on the run's path as itself, never
// following it, without FILE_SHARE_DELETE: while it is open nobody can
// rename or remove it (nor, as NTFS refuses to rename a directory below
// which a handle is open, any directory above it).
HANDLE open_step(const std::wstring& path) {
    return CreateFileW(path.c_str(),
                       FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The final path of what a path names, its links followed ("\\?\C:\...").
bool final_path_of(const std::wstring& path, std::wstring* out) {
    Handle followed(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!followed.valid()) return false;
    const DWORD size = GetFinalPathNameByHandleW(followed.h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (size == 0) return false;
    out->assign(size, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(followed.h, out->data(), size, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= size) return false;
    out->resize(length);
    return true;
}

// A directory on the path, held open, with its owner and DACL (which point
// into the descriptor the system allocated: a Step is moved, never copied).
struct Step {
    std::unique_ptr<Handle> handle;
    std::wstring path;  // ends with '\'
    std::unique_ptr<Protection> protection = std::make_unique<Protection>();
};

// Walks dir from its root under the trust rule for owner (os.h): each
// component opened as itself while the directories before it are held; a
// reparse point (a junction, a symbolic link) followed only where it and
// the directory holding it belong to owner or a system account, by walking
// its final path in its place; a missing last component created
// owner-only when create is set. Returns the handle of the last directory,
// its path with its protection in *last; INVALID_HANDLE_VALUE with *error
// naming the component and what to do. The last directory's own owner and
// rights are the caller's to check.
HANDLE walk_trusted(const std::string& dir, PSID owner, bool create, Step* last,
                    std::string* error) {
    std::wstring given;
    std::wstring root;
    std::vector<std::wstring> parts;
    if (!widen(dir, &given) || given.empty() || !split_path(given, &root, &parts)) {
        *error = bad_name(dir);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::wstring> pending(parts.rbegin(), parts.rend());
    std::vector<Step> steps;
    const auto start_at = [&](const std::wstring& top) {
        steps.clear();
        Step s;
        s.path = top;
        s.handle = std::make_unique<Handle>(open_step(top));
        if (!s.handle->valid()) {
            *error = failure("cannot open", shown_path(top));
            return false;
        }
        s.protection->read(s.handle->h);
        steps.push_back(std::move(s));
        return true;
    };
    if (!start_at(root)) return INVALID_HANDLE_VALUE;
    int links = 0;
    while (!pending.empty()) {
        const std::wstring name = pending.back();
        pending.pop_back();
        if (name == L".") continue;
        if (name == L"..") {
            if (steps.size() > 1) steps.pop_back();
            continue;
        }
        const Step& holder = steps.back();
        const std::string held = shown_path(holder.path);
        const std::string on_path = held + " (on the path of " + dir + ")";
        if (!trusted(holder.protection->owner, owner)) {
            *error = on_path + " belongs to another account (" +
                     account_name(holder.protection->owner) +
                     "), who could replace what it holds; give a directory on a path of your own";
            return INVALID_HANDLE_VALUE;
        }
        if (grants_others(holder.protection->dacl,
                          FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL, owner)) {
            *error = on_path +
                     " lets other accounts remove or replace what it holds (delete-child, "
                     "change permissions or full control): remove those rights (its Security "
                     "properties), or give a directory on a path of your own";
            return INVALID_HANDLE_VALUE;
        }
        Step next;
        next.path = holder.path + name;
        next.handle = std::make_unique<Handle>(open_step(next.path));
        if (!next.handle->valid()) {
            const DWORD code = GetLastError();
            const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
            if (missing && pending.empty() && create) {
                PrivateSecurity security(Target::directory);
                if (!security.ok() ||
                    (!CreateDirectoryW(next.path.c_str(), security.attributes()) &&
                     GetLastError() != ERROR_ALREADY_EXISTS)) {
                    *error = failure("cannot create", dir);
                    return INVALID_HANDLE_VALUE;
                }
                pending.push_back(name);  // looked at again, as any other entry
                continue;
            }
            *error = failure("cannot open", dir, code);
            return INVALID_HANDLE_VALUE;
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(next.handle->h, &info) ||
            next.protection->read(next.handle->h) != ERROR_SUCCESS) {
            *error = failure("cannot read the permissions of", shown_path(next.path));
            return INVALID_HANDLE_VALUE;
        }
        const std::string here = shown_path(next.path);
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            if (!trusted(next.protection->owner, owner)) {
                *error = here + " (on the path of " + dir + ") is a link of another account (" +
                         account_name(next.protection->owner) +
                         "), who could point it elsewhere; give the path without it";
                return INVALID_HANDLE_VALUE;
            }
            std::wstring target;
            std::wstring target_root;
            std::vector<std::wstring> target_parts;
            if (++links > 40 || !final_path_of(next.path, &target) ||
                !split_path(target, &target_root, &target_parts)) {
                *error = failure("cannot follow the link", here);
                return INVALID_HANDLE_VALUE;
            }
            pending.insert(pending.end(), target_parts.rbegin(), target_parts.rend());
            if (!start_at(target_root)) return INVALID_HANDLE_VALUE;
            continue;
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            *error = (pending.empty() ? dir : here) + ": not a directory";
            return INVALID_HANDLE_VALUE;
        }
        // The last directory's own rights are the caller's to check (no
        // other account may write to it at all).
        if (!pending.empty() &&
            grants_others(next.protection->dacl, DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL,
                          owner)) {
            *error = here + " (on the path of " + dir +
                     ") can be removed or its permissions changed by other accounts: remove "
                     "those rights (its Security properties), or give a directory of your own";
            return INVALID_HANDLE_VALUE;
        }
        next.path += L'\\';
        steps.push_back(std::move(next));
    }
    Step& found = steps.back();
    const HANDLE handle = found.handle->h;
    found.handle->h = INVALID_HANDLE_VALUE;  // the caller's now
    last->path = found.path;
    last->protection->read(handle);
    return handle;
}

// The run's own directory: it belongs to owner and no other account can
// write to it at all.
bool own_run_directory(const std::string& dir, const Protection& p, PSID owner,
                       std::string* error) {
    if (p.owner == nullptr || !EqualSid(p.owner, owner)) {
        *error = dir + " belongs to another account (" + account_name(p.owner) +
                 "), who could change its files";
        return false;
    }
    if (grants_others(p.dacl, WRITE_ACCESS, owner)) {
        *error = dir + " can be written by other accounts or groups, who could change its files: "
                       "remove their write access (its Security properties)";
        return false;
    }
    return true;
}

// The lock is a byte range of DIR\.statichex-lock, held with LockFileEx: a
// directory handle cannot be locked. The file is removed again on unlock, so
// that DIR holds only the run's files; one that a crash left behind is
// simply locked again by the next run.
bool lock_directory(const std::string& dir, const std::wstring& final_dir, intptr_t* lock,
                    std::string* error) {
    const std::wstring wide = final_dir + L"\\.statichex-lock";
    PrivateSecurity security(Target::file);
    const HANDLE file =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    security.ok() ? security.attributes() : nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Another run's unlock may be removing the file at this moment.
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) {
            const DWORD attributes = GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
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

// The directory's own path without its final '\'.
std::wstring without_separator(std::wstring path) {
    if (path.size() > 1 && path.back() == L'\\' && path[path.size() - 2] != L':') path.pop_back();
    return path;
}

void hold(HANDLE handle, const Step& last, const std::string& dir, PSID owner,
          OsRunDirectory* run) {
    run->handle = reinterpret_cast<intptr_t>(handle);
    run->path = dir;
    run->final_path = utf8(without_separator(last.path));
    run->owner_id = sid_text(owner);
    run->owner_name = account_name(owner);
    run->readable_by_others = grants_others(last.protection->dacl, ~DWORD{0}, owner);
}

// The wide path of name in the held directory; false for a name that is
// not one component or not UTF-8.
bool entry_path(const OsRunDirectory& dir, const std::string& name, std::wstring* out) {
    std::wstring base;
    std::wstring wide;
    if (!os_common::is_bare_name(name) || !widen(dir.final_path, &base) || !widen(name, &wide) ||
        wide.find_first_of(L":*?\"<>|") != std::wstring::npos) {
        return false;
    }
    *out = base + (base.empty() || base.back() == L'\\' ? L"" : L"\\") + wide;
    return true;
}

std::string shown_entry(const OsRunDirectory& dir, const std::string& name) {
    if (dir.path.empty()) return name;
    const char last = dir.path.back();
    if (last == '/' || last == '\\') return dir.path + name;
    return dir.path + (dir.path.find('\\') != std::string::npos ? "\\" : "/") + name;
}

std::vector<uint8_t> owner_sid(const OsRunDirectory& dir) {
    std::vector<uint8_t> bytes;
    (void)sid_from_text(dir.owner_id, &bytes);
    return bytes;
}

long long file_size_at(const std::wstring& path) { return file_size(path); }

// Opens a file of the held directory as itself (a reparse point is never
// followed) for reading, and checks through that handle that it is a
// regular file on disk: neither a directory, a reparse point, a pipe nor a
// device. access adds to GENERIC_READ | READ_CONTROL.
enum class EntryOpen { ok, missing, not_regular, failed, in_use };
EntryOpen open_entry(const std::wstring& path, DWORD access, Handle* file,
                     BY_HANDLE_FILE_INFORMATION* info, DWORD* code) {
    // Another program's open without sharing is brief as a rule (a scanner,
    // an indexer): tried again for about a second, as a rename is.
    for (int attempt = 0;; ++attempt) {
        file->h = CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL | access, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        *code = GetLastError();
        if (file->valid() || (*code != ERROR_SHARING_VIOLATION && *code != ERROR_LOCK_VIOLATION)) {
            break;
        }
        if (attempt == 20) return EntryOpen::in_use;
        Sleep(50);
    }
    if (!file->valid()) {
        return *code == ERROR_FILE_NOT_FOUND || *code == ERROR_PATH_NOT_FOUND ? EntryOpen::missing
                                                                              : EntryOpen::failed;
    }
    if (GetFileType(file->h) != FILE_TYPE_DISK || !GetFileInformationByHandle(file->h, info) ||
        (info->dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return EntryOpen::not_regular;
    }
    return EntryOpen::ok;
}

}  // namespace

bool os_open_run_directory(const std::string& dir, OsRunDirectory* run, std::string* error) {
    PSID owner = const_cast<SID*>(current_user());
    if (owner == nullptr) {
        *error = "cannot open " + dir + ": the current account is unknown";
        return false;
    }
    Step last;
    const HANDLE handle = walk_trusted(dir, owner, true, &last, error);
    if (handle == INVALID_HANDLE_VALUE) {
        *error += "; nothing written";
        return false;
    }
    if (!own_run_directory(dir, *last.protection, owner, error)) {
        *error += last.protection->owner != nullptr && EqualSid(last.protection->owner, owner)
                      ? "; nothing written (or give a new --output directory: statichex creates "
                        "it owner-only)"
                      : "; nothing written: give an --output directory of your own (statichex "
                        "creates a new one owner-only)";
        CloseHandle(handle);
        return false;
    }
    if (!lock_directory(dir, without_separator(last.path), &run->lock_handle, error)) {
        CloseHandle(handle);
        return false;
    }
    hold(handle, last, dir, owner, run);
    run->narrows = true;
    return true;
}

bool os_open_directory_for_reading(const std::string& dir, const std::string& owner,
                                   bool check_owner, OsRunDirectory* run, std::string* untrusted,
                                   std::string* error) {
    std::vector<uint8_t> account;
    if (owner.empty()) {
        const SID* user = current_user();
        if (user != nullptr) {
            const auto* begin = reinterpret_cast<const uint8_t*>(user);
            account.assign(begin, begin + GetLengthSid(const_cast<SID*>(user)));
        }
    } else if (!sid_from_text(owner, &account)) {
        std::wstring wide;
        uint8_t sid[SECURITY_MAX_SID_SIZE];
        DWORD sid_size = sizeof sid;
        wchar_t domain[256];
        DWORD domain_size = 256;
        SID_NAME_USE use;
        if (widen(owner, &wide) &&
            LookupAccountNameW(nullptr, wide.c_str(), sid, &sid_size, domain, &domain_size, &use)) {
            account.assign(sid, sid + GetLengthSid(sid));
        }
    }
    if (account.empty()) {
        *error = "--owner " + owner + ": no such account";
        return false;
    }
    PSID sid = account.data();
    untrusted->clear();
    Step last;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (check_owner) {
        handle = walk_trusted(dir, sid, false, &last, untrusted);
        if (handle != INVALID_HANDLE_VALUE)
            (void)own_run_directory(dir, *last.protection, sid, untrusted);
    } else {
        std::string ignored;
        handle = walk_trusted(dir, sid, false, &last, &ignored);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        // Opened anyway, through its final path, so that the report says
        // what else is wrong; the path's fault is one of its problems.
        std::wstring given;
        std::wstring final;
        if (!widen(dir, &given) || !wide_path(dir, &given) || !final_path_of(given, &final)) {
            *error = failure("cannot open", dir);
            return false;
        }
        handle = open_step(final);
        if (handle == INVALID_HANDLE_VALUE) {
            *error = failure("cannot open", dir);
            return false;
        }
        last.path = final + L"\\";
        last.protection->read(handle);
    }
    hold(handle, last, dir, sid, run);
    run->check_owner = check_owner;
    return true;
}

void os_close_directory(OsRunDirectory* run) {
    unlock_directory(&run->lock_handle);
    if (run->handle == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(run->handle));
    run->handle = -1;
}

bool os_path_still_names(const OsRunDirectory& run) {
    std::wstring wide;
    if (!wide_path(run.path, &wide)) return false;
    Handle now(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    return now.valid() && GetFileInformationByHandle(now.h, &a) &&
           GetFileInformationByHandle(reinterpret_cast<HANDLE>(run.handle), &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool os_write_at(const OsRunDirectory& dir, const std::string& name, std::span<const char> data,
                 std::string* error) {
    const std::string path = shown_entry(dir, name);
    std::wstring target;
    if (!entry_path(dir, name, &target)) {
        *error = bad_name(path);
        return false;
    }
    return write_through_temporary(
        [&dir](std::wstring* temporary, std::string*) {
            // A name of ours in a directory whose path entry_path took for
            // the target: it cannot fail here.
            (void)entry_path(dir, os_common::temporary_name(GetCurrentProcessId()), temporary);
            return true;
        },
        target, path, dir.path, data, error);
}

bool os_write_from_room_at(const OsRunDirectory& dir, const std::string& room,
                           const std::string& name, const OsTextPieces& pieces,
                           std::string* error) {
    const std::string path = shown_entry(dir, name);
    std::wstring from;
    std::wstring target;
    if (!entry_path(dir, room, &from) || !entry_path(dir, name, &target)) {
        *error = bad_name(path);
        return false;
    }
    const WriteInFlight in_flight;
    const long long held = file_size_at(from);
    const size_t room_size = static_cast<size_t>(std::max(held, 0LL));
    size_t end = 0;
    {
        Handle file(CreateFileW(from.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.valid()) {
            *error = failure("cannot write", path);
            return false;
        }
        // The bytes written over the room's are its own; only what goes
        // beyond it takes new space. The file pointer follows `end`.
        bool ok = true;
        budget_exhausted = false;
        for (std::span<const char> piece = pieces(); ok && !piece.empty(); piece = pieces()) {
            const size_t over = end < room_size ? std::min(piece.size(), room_size - end) : 0;
            for (size_t done = 0; ok && done < over;) {
                DWORD written = 0;
                const DWORD chunk = static_cast<DWORD>(std::min<size_t>(over - done, 1u << 20));
                ok =
                    WriteFile(file.h, piece.data() + done, chunk, &written, nullptr) && written > 0;
                done += written;
            }
            ok = ok && write_all(file.h, piece.subspan(over));
            end += piece.size();
        }
        ok = ok && SetEndOfFile(file.h) && FlushFileBuffers(file.h);
        if (!ok) {
            *error = budget_exhausted ? "cannot write " + path + ": No space left on device"
                                      : failure("cannot write", path);
            return false;
        }
    }
    if (held > static_cast<long long>(end)) {
        write_budget_give_back(held - static_cast<long long>(end));
    }
    const long long replaced = write_budget_active() ? file_size_at(target) : 0;
    if (!replace(from, target)) {
        const DWORD code = GetLastError();
        *error = (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) &&
                         !is_directory_path(target)
                     ? concat_in_use(path, code)
                     : failure("cannot rename a temporary file to", path, code);
        return false;
    }
    write_budget_give_back(replaced);
    return true;
}

bool os_read_at(const OsRunDirectory& dir, const std::string& name, size_t max_size,
                std::string* out, std::string* error) {
    const std::string path = shown_entry(dir, name);
    if (!out->empty()) SecureZeroMemory(out->data(), out->size());
    out->clear();
    std::wstring wide;
    if (!entry_path(dir, name, &wide)) {
        *error = bad_name(path);
        return false;
    }
    Handle file;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD code = 0;
    switch (open_entry(wide, 0, &file, &info, &code)) {
        case EntryOpen::ok:
            break;
        case EntryOpen::not_regular:
            *error = path + ": not a regular file";
            return false;
        case EntryOpen::missing:
        case EntryOpen::failed:
        case EntryOpen::in_use:
            *error = path + ": " + system_message(code);
            return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    const size_t hint = size > max_size ? max_size + 1 : static_cast<size_t>(size);
    return read_all(file.h, path, max_size, hint, out, error);
}

OsOwnFile os_read_own_at(const OsRunDirectory& dir, const std::string& name, size_t max_size,
                         std::string* out, std::string* error) {
    if (!out->empty()) SecureZeroMemory(out->data(), out->size());
    out->clear();
    std::wstring wide;
    if (!entry_path(dir, name, &wide)) {
        *error = "is not a file name";
        return OsOwnFile::not_own;
    }
    Handle file;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD code = 0;
    switch (open_entry(wide, dir.narrows ? WRITE_DAC : 0, &file, &info, &code)) {
        case EntryOpen::ok:
            break;
        case EntryOpen::missing:
            return OsOwnFile::missing;
        case EntryOpen::not_regular:
            *error = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                         ? "is a symbolic link"
                         : "is not a regular file";
            return OsOwnFile::not_own;
        case EntryOpen::failed:
            *error = "cannot be opened (" + system_message(code) + ")";
            return OsOwnFile::unreadable;
        case EntryOpen::in_use:
            *error = "is open in another program (" + system_message(code) + "): close it";
            return OsOwnFile::in_use;
    }
    if (dir.check_owner) {
        std::vector<uint8_t> owner = owner_sid(dir);
        Protection p;
        if (const DWORD read = p.read(file.h); read != ERROR_SUCCESS) {
            *error = "cannot be read (" + system_message(read) + ")";
            return OsOwnFile::unreadable;
        }
        if (owner.empty() || p.owner == nullptr || !EqualSid(p.owner, owner.data())) {
            *error = "belongs to another account (" + account_name(p.owner) + ")";
            return OsOwnFile::not_own;
        }
        // Another name for the same content (a hard link) would let whoever
        // holds it change the file, or read its secrets, after the run.
        if (info.nNumberOfLinks != 1) {
            *error = "has " + std::to_string(info.nNumberOfLinks) +
                     " links (another name reaches its content)";
            return OsOwnFile::not_own;
        }
        if (grants_others(p.dacl, ~DWORD{0}, owner.data())) {
            if (!dir.narrows) {
                *error = "is open to other accounts";
                return OsOwnFile::not_own;
            }
            PrivateSecurity security(Target::file);
            const DWORD set = security.ok()
                                  ? SetSecurityInfo(file.h, SE_FILE_OBJECT,
                                                    DACL_SECURITY_INFORMATION |
                                                        PROTECTED_DACL_SECURITY_INFORMATION,
                                                    nullptr, nullptr, security.acl(), nullptr)
                                  : GetLastError();
            if (set != ERROR_SUCCESS) {
                *error = "cannot be made owner-only (" + system_message(set) + ")";
                return OsOwnFile::unreadable;
            }
        }
    }
    std::string read_error;
    const uint64_t size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    const size_t hint = size > max_size ? max_size + 1 : static_cast<size_t>(size);
    if (!read_all(file.h, "", max_size, hint, out, &read_error)) {
        *error =
            "cannot be read (" + read_error.substr(std::min<size_t>(2, read_error.size())) + ")";
        return OsOwnFile::unreadable;
    }
    return OsOwnFile::ok;
}

OsFileKind os_kind_at(const OsRunDirectory& dir, const std::string& name) {
    std::wstring wide;
    if (!entry_path(dir, name, &wide)) return OsFileKind::other;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? OsFileKind::missing
                                                                            : OsFileKind::other;
    }
    if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return OsFileKind::other;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return OsFileKind::directory;
    return OsFileKind::regular;
}

bool os_list(const OsRunDirectory& dir, std::vector<std::string>* names, std::string* error,
             const OsListKeep& keep) {
    names->clear();
    std::wstring pattern;
    if (!entry_path(dir, "x", &pattern)) {
        *error = bad_name(dir.path);
        return false;
    }
    pattern.back() = L'*';
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return true;  // no entry at all, not even "."
        *error = failure("cannot list", dir.path, code);
        return false;
    }
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        std::string narrow = utf8(name);
        if (!keep || keep(narrow)) names->push_back(std::move(narrow));
    } while (FindNextFileW(find, &entry));
    const DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES) {
        *error = failure("cannot list", dir.path, code);
        return false;
    }
    return true;
}

bool os_remove_at(const OsRunDirectory& dir, const std::string& name) {
    std::wstring wide;
    if (!entry_path(dir, name, &wide)) return false;
    const long long size = write_budget_active() ? file_size_at(wide) : 0;
    if (!DeleteFileW(wide.c_str())) return false;
    write_budget_give_back(size);
    return true;
}

// MOVEFILE_WRITE_THROUGH already flushed each rename.
bool os_sync(const OsRunDirectory&, std::string*) { return true; }

bool os_append_own_at(const OsRunDirectory& dir, const std::string& name, size_t keep_size,
                      std::span<const char> data, bool* created, std::string* error) {
    *created = false;
    const std::string path = shown_entry(dir, name);
    std::wstring wide;
    if (!entry_path(dir, name, &wide)) {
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
    Protection p;
    const std::vector<uint8_t> owner = owner_sid(dir);
    if (GetFileType(file.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        info.nNumberOfLinks != 1 || p.read(file.h) != ERROR_SUCCESS || owner.empty() ||
        p.owner == nullptr || !EqualSid(p.owner, const_cast<uint8_t*>(owner.data()))) {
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
    if (write_fault_injected(name)) {
        return take_back("cannot flush " + path + ": Input/output error (injected)");
    }
    if (!FlushFileBuffers(file.h)) return take_back(failure("cannot flush", path));
    return true;
}

bool os_can_replace_at(const OsRunDirectory& dir, const std::string& name, std::string* error) {
    const std::string path = shown_entry(dir, name);
    std::wstring wide;
    if (!entry_path(dir, name, &wide)) {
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
    const bool separated = !dir.empty() && (dir.back() == '/' || dir.back() == '\\');
    if (!wide_path(dir + (separated ? "" : "\\") + ".statichex-lock", &wide)) return false;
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

void os_install_interrupt_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }

namespace {
// A console's input or screen buffer: a character device that has a
// console mode (NUL is a character device too, but has none).
bool is_console_handle(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
           GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

bool is_console(DWORD which) { return is_console_handle(GetStdHandle(which)); }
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

void os_write_error_line(std::string_view line) {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring wide;
    // A console shows UTF-16 as its characters whatever its code page; the
    // bytes would be read in that code page. A line that is not UTF-8 (a
    // name's bytes) goes as it is.
    if (is_console_handle(handle) && widen(std::string(line), &wide)) {
        // What stdio holds goes first, so that the lines keep their order.
        std::fflush(stderr);
        DWORD written = 0;
        if (WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written,
                          nullptr) &&
            written == wide.size()) {
            return;
        }
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
}

char os_path_separator() { return '\\'; }

}  // namespace statichex_tool
