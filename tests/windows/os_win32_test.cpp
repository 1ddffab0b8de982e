// SPDX-License-Identifier: MIT
// The tool's Windows OS layer (os_win32.cpp) read back through the Win32 API
// itself: the DACLs it sets, the lock it takes, UTF-8 and long paths, CNG's
// SHA-256, the console control handler, the end of a crashed process.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "statichex/os/os.h"
#include "statichex/run/sha256.h"

using namespace statichex_tool;

namespace {

std::wstring wide(const std::string& text) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<uint8_t> current_user_sid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* begin = static_cast<const uint8_t*>(sid);
    return {begin, begin + GetLengthSid(sid)};
}

struct Dacl {
    bool is_protected = false;
    bool present = false;
    struct Entry {
        BYTE type;
        BYTE flags;
        DWORD mask;
        std::vector<uint8_t> sid;
    };
    std::vector<Entry> entries;
};

Dacl read_dacl(const std::string& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    Dacl result;
    const DWORD rc =
        GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &acl, nullptr, &descriptor);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
    if (rc != ERROR_SUCCESS) return result;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    result.is_protected = (control & SE_DACL_PROTECTED) != 0;
    result.present = acl != nullptr;
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        const auto* begin = static_cast<const uint8_t*>(sid);
        result.entries.push_back({header->AceType, header->AceFlags, allowed->Mask,
                                  std::vector<uint8_t>(begin, begin + GetLengthSid(sid))});
    }
    LocalFree(descriptor);
    return result;
}

// Adds an entry granting Everyone read access, as a share or a careless
// administrator might.
void grant_everyone(const std::string& path, DWORD permissions) {
    uint8_t everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
    PACL old_acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &old_acl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = permissions;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL new_acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &access, old_acl, &new_acl), static_cast<DWORD>(ERROR_SUCCESS));
    std::wstring name = wide(path);
    ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, new_acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(new_acl);
    LocalFree(descriptor);
}

void grant_everyone_read(const std::string& path) { grant_everyone(path, GENERIC_READ); }

std::string read_bytes(const std::string& path) {
    std::string content;
    std::string error;
    EXPECT_TRUE(os_read_file(path, 1 << 20, &content, &error)) << error;
    return content;
}

class OsWin32 : public ::testing::Test {
   protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root_ = utf8(temp) + "statichex-os-" + std::to_string(GetCurrentProcessId()) + "-" + name;
        std::string error;
        ASSERT_TRUE(os_make_private_directory(root_, &error)) << error;
    }
    void TearDown() override { remove_tree(root_); }

    static void remove_tree(const std::string& dir) {
        std::vector<std::string> names;
        std::string error;
        if (!os_list_directory(dir, &names, &error)) return;
        for (const std::string& name : names) {
            const std::string path = dir + "\\" + name;
            if (os_file_kind(path) == OsFileKind::directory) {
                remove_tree(path);
            } else {
                os_remove_file(path);
            }
        }
        RemoveDirectoryW(wide(dir).c_str());
    }

    std::vector<std::string> names(const std::string& dir) {
        std::vector<std::string> list;
        std::string error;
        EXPECT_TRUE(os_list_directory(dir, &list, &error)) << error;
        std::sort(list.begin(), list.end());
        return list;
    }

    std::string root_;
};

TEST_F(OsWin32, FilesAndDirectoriesGrantTheCurrentUserAlone) {
    const std::vector<uint8_t> user = current_user_sid();
    const std::string dir = root_ + "/private";
    const std::string file = dir + "/image.hex";
    std::string error;
    ASSERT_TRUE(os_make_private_directory(dir, &error)) << error;
    ASSERT_TRUE(os_write_file_atomically(file, std::string_view(":00000001FF\n"), &error)) << error;

    struct Case {
        std::string path;
        DWORD mask;
    };
    // A file: everything but execute (0600); a directory: everything (0700).
    // Wine keeps a file's permissions as its Unix mode bits and reads back a
    // DACL made from them (the user and SYSTEM, inheritable, unprotected):
    // there only what the bits can hold is checked, the DACL itself on
    // Windows.
    const bool exact = !running_under_wine();
    for (const Case& c :
         {Case{dir, FILE_ALL_ACCESS}, Case{file, FILE_ALL_ACCESS & ~FILE_EXECUTE}}) {
        SCOPED_TRACE(c.path);
        const Dacl dacl = read_dacl(c.path);
        EXPECT_TRUE(dacl.present);
        EXPECT_FALSE(os_is_open_to_others(c.path));
        const auto own = std::find_if(dacl.entries.begin(), dacl.entries.end(),
                                      [&](const Dacl::Entry& e) { return e.sid == user; });
        ASSERT_NE(own, dacl.entries.end());
        EXPECT_EQ(own->type, ACCESS_ALLOWED_ACE_TYPE);
        if (exact) {
            EXPECT_TRUE(dacl.is_protected);
            EXPECT_EQ(dacl.entries.size(), 1u);
            EXPECT_EQ(own->mask & c.mask, c.mask);
            EXPECT_EQ(own->mask & FILE_EXECUTE, c.mask & FILE_EXECUTE);
        }

        grant_everyone_read(c.path);
        EXPECT_TRUE(os_is_open_to_others(c.path));
        ASSERT_TRUE(os_make_private(c.path, &error)) << error;
        EXPECT_FALSE(os_is_open_to_others(c.path));
        if (exact) {
            const Dacl narrowed = read_dacl(c.path);
            EXPECT_TRUE(narrowed.is_protected);
            ASSERT_EQ(narrowed.entries.size(), 1u);
            EXPECT_EQ(narrowed.entries[0].sid, user);
        }
    }
}

TEST_F(OsWin32, AtomicReplaceKeepsBytesAndLeavesNoTemporary) {
    const std::string path = root_ + "/manifest.csv";
    std::string error;
    ASSERT_TRUE(os_write_file_atomically(path, std::string_view("old\n"), &error)) << error;
    // Bytes as given: LF stays LF, CRLF stays CRLF, a zero byte stays.
    const std::string data("row,name\nCR\r\nzero\0end\n", 23);
    ASSERT_TRUE(os_write_file_atomically(path, data, &error)) << error;
    EXPECT_EQ(read_bytes(path), data);
    EXPECT_EQ(names(root_), std::vector<std::string>{"manifest.csv"});
    EXPECT_EQ(os_file_kind(path), OsFileKind::regular);
    EXPECT_EQ(os_file_kind(root_), OsFileKind::directory);
    EXPECT_EQ(os_file_kind(root_ + "/none"), OsFileKind::missing);

    // A missing directory: a reason naming it, and nothing created.
    EXPECT_FALSE(os_write_file_atomically(root_ + "/no/such.hex", data, &error));
    EXPECT_NE(error.find("cannot create a temporary file in " + root_ + "/no"), std::string::npos)
        << error;
    // A directory in the target's place: the temporary is removed again.
    ASSERT_TRUE(os_make_private_directory(root_ + "/taken", &error)) << error;
    EXPECT_FALSE(os_write_file_atomically(root_ + "/taken", data, &error));
    EXPECT_NE(error.find("cannot rename a temporary file to"), std::string::npos) << error;
    EXPECT_EQ(names(root_), (std::vector<std::string>{"manifest.csv", "taken"}));
    EXPECT_EQ(os_remove_stale_temporaries(root_), 0);
}

TEST_F(OsWin32, NamesOutsideAsciiAndLongPaths) {
    std::string error;
    const std::string name =
        "Pr\xc3\xbc"
        "fstand-\xce\xa9-\xe6\x9d\xb1\xe4\xba\xac-\xf0\x9f\x94\x92";  // Prüfstand-Ω-東京-🔒
    const std::string dir = root_ + "/" + name;
    ASSERT_TRUE(os_make_private_directory(dir, &error)) << error;
    ASSERT_TRUE(os_write_file_atomically(dir + "/caf\xc3\xa9.hex", std::string_view("x\n"), &error))
        << error;
    EXPECT_EQ(names(root_), std::vector<std::string>{name});
    EXPECT_EQ(names(dir), std::vector<std::string>{"caf\xc3\xa9.hex"});
    EXPECT_EQ(read_bytes(dir + "/caf\xc3\xa9.hex"), "x\n");
    // The wide name on disk is the UTF-16 of the UTF-8 name.
    EXPECT_NE(GetFileAttributesW(
                  (wide(root_) + L"\\Pr\u00fcfstand-\u03a9-\u6771\u4eac-\U0001F512").c_str()),
              INVALID_FILE_ATTRIBUTES);
    // Not UTF-8: refused, not mapped to some other name.
    EXPECT_FALSE(os_write_file_atomically(root_ + "/bad\xff.hex", std::string_view("x\n"), &error));
    EXPECT_NE(error.find("not a valid UTF-8 file name"), std::string::npos) << error;

    // Past MAX_PATH (260 characters).
    std::string deep = root_;
    while (deep.size() < 300) {
        deep += "/" + std::string(40, 'd');
        ASSERT_TRUE(os_make_private_directory(deep, &error)) << error;
    }
    ASSERT_TRUE(
        os_write_file_atomically(deep + "/0001.hex", std::string_view(":00000001FF\n"), &error))
        << error;
    EXPECT_EQ(read_bytes(deep + "/0001.hex"), ":00000001FF\n");
    EXPECT_EQ(os_file_kind(deep + "/0001.hex"), OsFileKind::regular);
    EXPECT_FALSE(os_is_open_to_others(deep + "/0001.hex"));
}

TEST_F(OsWin32, OneLockPerDirectoryRemovedOnUnlock) {
    OsRunDirectory first;
    OsRunDirectory second;
    std::string error;
    ASSERT_TRUE(os_open_run_directory(root_, &first, &error)) << error;
    // LockFileEx locks belong to a handle: a second one conflicts even in
    // the same process, as another run's would.
    EXPECT_FALSE(os_open_run_directory(root_, &second, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    EXPECT_EQ(os_remove_stale_temporaries(root_), 0);  // the lock file is no temporary
    // Held without FILE_SHARE_DELETE: the directory cannot be moved away
    // and another put in its place while the run holds it.
    EXPECT_FALSE(MoveFileExW(wide(root_).c_str(), wide(root_ + "-moved").c_str(), 0));
    os_close_directory(&first);
    EXPECT_EQ(names(root_), std::vector<std::string>{});
    ASSERT_TRUE(os_open_run_directory(root_, &second, &error)) << error;
    os_close_directory(&second);
    os_close_directory(&second);  // a second close does nothing
    // A new directory is created owner-only.
    ASSERT_TRUE(os_open_run_directory(root_ + "/new", &first, &error)) << error;
    os_close_directory(&first);
    EXPECT_FALSE(os_is_open_to_others(root_ + "/new"));
}

TEST_F(OsWin32, DirectoryThatOthersCanWriteIsRefused) {
    grant_everyone(root_, FILE_ADD_FILE);
    OsRunDirectory run;
    std::string error;
    EXPECT_FALSE(os_open_run_directory(root_, &run, &error));
    EXPECT_NE(error.find("can be written by other accounts or groups"), std::string::npos) << error;
    EXPECT_NE(error.find(root_), std::string::npos) << error;
}

TEST_F(OsWin32, KeptFileMustBeOwnWithOneLink) {
    const std::string image = root_ + "/0001.hex";
    std::string error;
    ASSERT_TRUE(os_write_file_atomically(image, std::string_view(":00000001FF\n"), &error))
        << error;
    std::string content;
    std::string why;
    EXPECT_EQ(os_read_own_file(image, 100, &content, &why), OsOwnFile::ok) << why;
    EXPECT_EQ(content, ":00000001FF\n");
    EXPECT_EQ(os_read_own_file(root_ + "/none.hex", 100, &content, &why), OsOwnFile::missing);
    ASSERT_TRUE(CreateHardLinkW(wide(root_ + "/second.hex").c_str(), wide(image).c_str(), nullptr));
    EXPECT_EQ(os_read_own_file(image, 100, &content, &why), OsOwnFile::not_own);
    EXPECT_NE(why.find("has 2 links"), std::string::npos) << why;
}

TEST_F(OsWin32, ReadFileRefusesDirectoriesAndWhatDoesNotFit) {
    std::string content;
    std::string error;
    EXPECT_FALSE(os_read_file(root_, 100, &content, &error));
    EXPECT_NE(error.find("is a directory"), std::string::npos) << error;
    EXPECT_FALSE(os_read_file(root_ + "/missing.hex", 100, &content, &error));
    EXPECT_EQ(error.rfind(root_ + "/missing.hex: ", 0), 0u) << error;
    ASSERT_TRUE(os_write_file_atomically(root_ + "/five", std::string_view("12345"), &error))
        << error;
    EXPECT_FALSE(os_read_file(root_ + "/five", 4, &content, &error));
    EXPECT_NE(error.find("larger than 4 bytes"), std::string::npos) << error;
    EXPECT_TRUE(content.empty());
    EXPECT_TRUE(os_read_file(root_ + "/five", 5, &content, &error)) << error;
    EXPECT_EQ(content, "12345");
}

TEST(OsWin32Sha256, PublishedVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // FIPS 180-2, appendix B.1 and B.3, and the empty message.
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        uint8_t digest[32];
        sha256_digest(std::span(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()),
                      digest);
        char text[65];
        for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(text, c.digest) << c.input.size() << " bytes";
    }
}

// Ctrl-C and Ctrl-Break once the caller takes interrupts: only the flag is
// raised, the process goes on, and writes still proceed. (The default rule,
// an exit with 130 once the writes in flight are done, is what the tool's
// end-to-end test of an interrupted batch sees from outside.)
TEST(OsWin32Interrupts, TakenInterruptsRaiseTheFlagOnly) {
    // The system delivers a console event by starting a thread at the
    // exported CtrlRoutine, which runs the registered handlers (and, if none
    // takes the event, ends the process). Starting that thread here is the
    // same delivery without a console, which a test under Wine lacks.
    using ThreadStart = DWORD(WINAPI*)(void*);
    ThreadStart ctrl_routine = nullptr;
    for (const wchar_t* module : {L"kernelbase.dll", L"kernel32.dll"}) {
        if (HMODULE m = GetModuleHandleW(module); m != nullptr && ctrl_routine == nullptr) {
            ctrl_routine = reinterpret_cast<ThreadStart>(
                reinterpret_cast<void*>(GetProcAddress(m, "CtrlRoutine")));
        }
    }
    if (ctrl_routine == nullptr) GTEST_SKIP() << "no CtrlRoutine to deliver a console event";
    os_install_interrupt_handler();
    os_take_interrupts();
    EXPECT_FALSE(os_interrupted());
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
        HANDLE thread =
            CreateThread(nullptr, 0, ctrl_routine,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(event)), 0, nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_TRUE(os_interrupted()) << event;
    }
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    std::string error;
    const std::string path =
        utf8(temp) + "statichex-os-interrupt-" + std::to_string(GetCurrentProcessId());
    EXPECT_TRUE(os_write_file_atomically(path, std::string_view("after\n"), &error)) << error;
    EXPECT_TRUE(os_remove_file(path));
}

// A crash of a process that holds setup codes ends it at once with the
// exception's code: no error dialog, no Windows Error Reporting (which could
// write a dump) and, under Wine, no debugger printing the stack.
// After os_protect_process the last unhandled-exception filter is the
// tool's, and it ends the process at once with the exception's code: a
// crash never reaches the system's error reporting, which could write a
// dump of memory that holds setup codes, nor Wine's debugger. (A real crash
// cannot tell this apart from outside: the exit code is the exception's
// either way, so the filter is called as the system would call it.) The
// error dialog is off as well.
// The child of the death test: exits 3 or 4 when the set-up is missing, 5
// when the filter returns, else with the filter's code.
[[noreturn]] void crash_through_the_filter() {
    os_protect_process();
    const UINT mode = SetErrorMode(0);
    if ((mode & SEM_NOGPFAULTERRORBOX) == 0) std::_Exit(3);
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
    if (filter == nullptr) std::_Exit(4);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    EXCEPTION_POINTERS pointers{&record, nullptr};
    filter(&pointers);
    std::_Exit(5);
}

TEST(OsWin32ProtectDeathTest, ACrashEndsTheProcessWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(crash_through_the_filter(),
                ::testing::ExitedWithCode(static_cast<int>(EXCEPTION_ACCESS_VIOLATION)), "");
}

}  // namespace
