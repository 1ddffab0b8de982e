// SPDX-License-Identifier: MIT
// The tool's Windows OS layer (os_win32.cpp) read back through the Win32 API
// itself: the DACLs it sets, the lock it takes, UTF-8 and long paths, CNG's
// SHA-256, messages on a console, the console control handler, the end of a
// crashed process.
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

// Whether an allow entry of path's DACL grants anything to an account other
// than the current user and the system's (SYSTEM, Administrators).
bool open_to_others(const std::string& path) {
    const std::vector<uint8_t> user = current_user_sid();
    const Dacl dacl = read_dacl(path);
    if (!dacl.present) return true;
    for (const Dacl::Entry& e : dacl.entries) {
        if (e.type != ACCESS_ALLOWED_ACE_TYPE || (e.flags & INHERIT_ONLY_ACE) != 0) continue;
        PSID sid = const_cast<uint8_t*>(e.sid.data());
        if (e.sid == user || IsWellKnownSid(sid, WinLocalSystemSid) ||
            IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
            continue;
        }
        return true;
    }
    return false;
}

// A run directory held for a test: opened (created owner-only) under the
// trust rule, closed at the end.
struct Held {
    OsRunDirectory run;
    ~Held() { os_close_directory(&run); }
};

class OsWin32 : public ::testing::Test {
   protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root_ = utf8(temp) + "statichex-os-" + std::to_string(GetCurrentProcessId()) + "-" + name;
        open(root_, &held_);
    }
    void TearDown() override {
        os_close_directory(&held_.run);
        remove_tree(root_);
    }

    static void open(const std::string& dir, Held* held) {
        std::string error;
        ASSERT_TRUE(os_open_run_directory(dir, &held->run, &error)) << error;
    }

    static void remove_tree(const std::string& dir) {
        WIN32_FIND_DATAW entry;
        const HANDLE find = FindFirstFileW((wide(dir) + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::string path = dir + "\\" + utf8(name);
                if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    remove_tree(path);
                } else {
                    DeleteFileW(wide(path).c_str());
                }
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryW(wide(dir).c_str());
    }

    static std::vector<std::string> names(const OsRunDirectory& dir) {
        std::vector<std::string> list;
        std::string error;
        EXPECT_TRUE(os_list(dir, &list, &error)) << error;
        std::sort(list.begin(), list.end());
        return list;
    }

    std::string root_;
    Held held_;
};

TEST_F(OsWin32, FilesAndDirectoriesGrantTheCurrentUserAlone) {
    const std::vector<uint8_t> user = current_user_sid();
    const std::string dir = root_ + "\\private";
    const std::string file = dir + "\\image.hex";
    Held held;
    open(dir, &held);
    std::string error;
    ASSERT_TRUE(os_write_at(held.run, "image.hex", std::string_view(":00000001FF\n"), &error))
        << error;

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
        EXPECT_FALSE(open_to_others(c.path));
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
    }
    // A kept file that others can read is narrowed through the handle that
    // read it.
    grant_everyone_read(file);
    EXPECT_TRUE(open_to_others(file));
    std::string content;
    EXPECT_EQ(os_read_own_at(held.run, "image.hex", 100, &content, &error), OsOwnFile::ok) << error;
    EXPECT_FALSE(open_to_others(file));
    if (exact) {
        const Dacl narrowed = read_dacl(file);
        EXPECT_TRUE(narrowed.is_protected);
        ASSERT_EQ(narrowed.entries.size(), 1u);
        EXPECT_EQ(narrowed.entries[0].sid, user);
    }
}

TEST_F(OsWin32, AtomicReplaceKeepsBytesAndLeavesNoTemporary) {
    const OsRunDirectory& dir = held_.run;
    std::string error;
    ASSERT_TRUE(os_write_at(dir, "manifest.csv", std::string_view("old\n"), &error)) << error;
    // Bytes as given: LF stays LF, CRLF stays CRLF, a zero byte stays.
    const std::string data("row,name\nCR\r\nzero\0end\n", 23);
    ASSERT_TRUE(os_write_at(dir, "manifest.csv", data, &error)) << error;
    std::string content;
    ASSERT_TRUE(os_read_at(dir, "manifest.csv", 1 << 20, &content, &error)) << error;
    EXPECT_EQ(content, data);
    EXPECT_EQ(names(dir), (std::vector<std::string>{".statichex-lock", "manifest.csv"}));
    EXPECT_EQ(os_kind_at(dir, "manifest.csv"), OsFileKind::regular);
    EXPECT_EQ(os_kind_at(dir, "none"), OsFileKind::missing);
    EXPECT_EQ(os_file_kind(root_), OsFileKind::directory);

    // A name that is not one component is refused, never joined.
    EXPECT_FALSE(os_write_at(dir, "sub\\x.hex", data, &error));
    EXPECT_FALSE(os_write_at(dir, "..", data, &error));
    // A directory in the target's place: the temporary is removed again.
    ASSERT_TRUE(CreateDirectoryW(wide(root_ + "\\taken").c_str(), nullptr));
    EXPECT_FALSE(os_write_at(dir, "taken", data, &error));
    EXPECT_NE(error.find("cannot rename a temporary file to"), std::string::npos) << error;
    EXPECT_EQ(os_kind_at(dir, "taken"), OsFileKind::directory);
    EXPECT_FALSE(os_read_at(dir, "taken", 100, &content, &error));
    EXPECT_EQ(os_remove_stale_temporaries(dir), 0);
}

TEST_F(OsWin32, NamesOutsideAsciiLongPathsAndVerbatimPaths) {
    std::string error;
    const std::string name =
        "Pr\xc3\xbc"
        "fstand-\xce\xa9-\xe6\x9d\xb1\xe4\xba\xac-\xf0\x9f\x94\x92";  // Prüfstand-Ω-東京-🔒
    Held held;
    open(root_ + "\\" + name, &held);
    ASSERT_TRUE(os_write_at(held.run, "caf\xc3\xa9.hex", std::string_view("x\n"), &error)) << error;
    const std::vector<std::string> listed{".statichex-lock", "caf\xc3\xa9.hex"};
    EXPECT_EQ(names(held.run), listed);
    // The wide name on disk is the UTF-16 of the UTF-8 name.
    EXPECT_NE(GetFileAttributesW((wide(root_) + L"\\Pr\u00fcfstand-\u03a9-\u6771\u4eac-\U0001F512" +
                                  L"\\caf\u00e9.hex")
                                     .c_str()),
              INVALID_FILE_ATTRIBUTES);
    // Not UTF-8: refused, not mapped to some other name.
    EXPECT_FALSE(os_write_at(held.run, "bad\xff.hex", std::string_view("x\n"), &error));
    EXPECT_NE(error.find("not a valid UTF-8 file name"), std::string::npos) << error;

    // Past MAX_PATH (260 characters), each level created inside the one
    // before.
    std::string deep = root_;
    while (deep.size() < 300) {
        deep += "\\" + std::string(40, 'd');
        Held level;
        open(deep, &level);
    }
    Held bottom;
    open(deep, &bottom);
    ASSERT_TRUE(os_write_at(bottom.run, "0001.hex", std::string_view(":00000001FF\n"), &error))
        << error;
    std::string content;
    EXPECT_EQ(os_read_own_at(bottom.run, "0001.hex", 100, &content, &error), OsOwnFile::ok);
    EXPECT_EQ(content, ":00000001FF\n");

    // A verbatim path ("\\?\C:\..."), where only '\' separates: the new
    // directory is made and its files written inside it.
    Held verbatim;
    open("\\\\?\\" + root_ + "\\verbatim", &verbatim);
    ASSERT_TRUE(os_write_at(verbatim.run, "a.hex", std::string_view("x\n"), &error)) << error;
    EXPECT_NE(GetFileAttributesW(wide(root_ + "\\verbatim\\a.hex").c_str()),
              INVALID_FILE_ATTRIBUTES);
}

TEST_F(OsWin32, OneLockPerDirectoryRemovedOnUnlock) {
    const std::string dir = root_ + "\\run";
    OsRunDirectory first;
    OsRunDirectory second;
    std::string error;
    ASSERT_TRUE(os_open_run_directory(dir, &first, &error)) << error;
    // LockFileEx locks belong to a handle: a second one conflicts even in
    // the same process, as another run's would.
    EXPECT_FALSE(os_open_run_directory(dir, &second, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    EXPECT_EQ(os_remove_stale_temporaries(first), 0);  // the lock file is no temporary
    // Held without FILE_SHARE_DELETE: the directory cannot be moved away
    // and another put in its place while the run holds it.
    EXPECT_FALSE(MoveFileExW(wide(dir).c_str(), wide(dir + "-moved").c_str(), 0));
    EXPECT_TRUE(os_path_still_names(first));
    os_close_directory(&first);
    EXPECT_FALSE(os_path_still_names(first));
    ASSERT_TRUE(os_open_run_directory(dir, &second, &error)) << error;
    EXPECT_EQ(names(second), std::vector<std::string>{".statichex-lock"});
    os_close_directory(&second);
    os_close_directory(&second);  // a second close does nothing
    EXPECT_FALSE(open_to_others(dir));
}

TEST_F(OsWin32, DirectoryThatOthersCanWriteIsRefused) {
    const std::string dir = root_ + "\\open";
    ASSERT_TRUE(CreateDirectoryW(wide(dir).c_str(), nullptr));
    grant_everyone(dir, FILE_ADD_FILE);
    OsRunDirectory run;
    std::string error;
    EXPECT_FALSE(os_open_run_directory(dir, &run, &error));
    EXPECT_NE(error.find("can be written by other accounts or groups"), std::string::npos) << error;
    EXPECT_NE(error.find(dir), std::string::npos) << error;
}

TEST_F(OsWin32, AnAncestorThatOthersCanChangeIsRefused) {
    // Creating entries beside the run's directory is allowed (the root of
    // a drive grants it to every user); replacing or removing them is not.
    // Wine keeps a DACL as Unix mode bits, where adding entries and
    // removing them are one right.
    if (running_under_wine()) GTEST_SKIP() << "Wine keeps a DACL only as Unix mode bits";
    const std::string parent = root_ + "\\parent";
    ASSERT_TRUE(CreateDirectoryW(wide(parent).c_str(), nullptr));
    grant_everyone(parent, FILE_ADD_SUBDIRECTORY | FILE_ADD_FILE);
    Held allowed;
    open(parent + "\\run", &allowed);
    os_close_directory(&allowed.run);
    grant_everyone(parent, FILE_DELETE_CHILD);
    OsRunDirectory run;
    std::string error;
    EXPECT_FALSE(os_open_run_directory(parent + "\\run", &run, &error));
    EXPECT_NE(error.find(parent + "\\ (on the path of"), std::string::npos) << error;
}

TEST_F(OsWin32, KeptFileMustBeOwnWithOneLink) {
    const OsRunDirectory& dir = held_.run;
    std::string error;
    ASSERT_TRUE(os_write_at(dir, "0001.hex", std::string_view(":00000001FF\n"), &error)) << error;
    std::string content;
    std::string why;
    EXPECT_EQ(os_read_own_at(dir, "0001.hex", 100, &content, &why), OsOwnFile::ok) << why;
    EXPECT_EQ(content, ":00000001FF\n");
    EXPECT_EQ(os_read_own_at(dir, "none.hex", 100, &content, &why), OsOwnFile::missing);
    ASSERT_TRUE(CreateHardLinkW(wide(root_ + "\\second.hex").c_str(),
                                wide(root_ + "\\0001.hex").c_str(), nullptr));
    EXPECT_EQ(os_read_own_at(dir, "0001.hex", 100, &content, &why), OsOwnFile::not_own);
    EXPECT_NE(why.find("has 2 links"), std::string::npos) << why;
}

TEST_F(OsWin32, AppendedFileIsOwnerOnlyCutBackAndFlushed) {
    const OsRunDirectory& dir = held_.run;
    std::string error;
    bool created = false;
    ASSERT_TRUE(os_append_own_at(dir, "journal.csv", 0, std::string_view("a\n"), &created, &error))
        << error;
    EXPECT_TRUE(created);
    EXPECT_FALSE(open_to_others(root_ + "\\journal.csv"));
    // Bytes after keep_size (a line a killed run left unfinished) are cut off.
    ASSERT_TRUE(os_append_own_at(dir, "journal.csv", 2, std::string_view("b"), &created, &error))
        << error;
    ASSERT_TRUE(os_append_own_at(dir, "journal.csv", 2, std::string_view("c\n"), &created, &error))
        << error;
    EXPECT_FALSE(created);
    std::string content;
    ASSERT_TRUE(os_read_at(dir, "journal.csv", 100, &content, &error)) << error;
    EXPECT_EQ(content, "a\nc\n");
    ASSERT_TRUE(CreateHardLinkW(wide(root_ + "\\other.csv").c_str(),
                                wide(root_ + "\\journal.csv").c_str(), nullptr));
    EXPECT_FALSE(
        os_append_own_at(dir, "journal.csv", 4, std::string_view("d\n"), &created, &error));
}

TEST_F(OsWin32, ARecordIsWrittenIntoItsRoom) {
    const OsRunDirectory& dir = held_.run;
    std::string error;
    ASSERT_TRUE(os_write_at(dir, ".statichex-tmp-room", std::string(64, '\0'), &error)) << error;
    ASSERT_TRUE(os_write_from_room_at(dir, ".statichex-tmp-room", "labels.csv",
                                      std::string_view("row\n"), &error))
        << error;
    std::string content;
    ASSERT_TRUE(os_read_at(dir, "labels.csv", 100, &content, &error)) << error;
    EXPECT_EQ(content, "row\n");
    EXPECT_EQ(os_kind_at(dir, ".statichex-tmp-room"), OsFileKind::missing);
    // More than the room held: the rest takes new space.
    ASSERT_TRUE(os_write_at(dir, ".statichex-tmp-room", std::string(2, '\0'), &error)) << error;
    ASSERT_TRUE(os_write_from_room_at(dir, ".statichex-tmp-room", "labels.csv",
                                      std::string_view("row,name\n"), &error))
        << error;
    ASSERT_TRUE(os_read_at(dir, "labels.csv", 100, &content, &error)) << error;
    EXPECT_EQ(content, "row,name\n");
}

TEST_F(OsWin32, AFileOpenInAnotherProgramIsInUseNotDamaged) {
    const OsRunDirectory& dir = held_.run;
    std::string error;
    ASSERT_TRUE(os_write_at(dir, "0001.hex", std::string_view(":00000001FF\n"), &error)) << error;
    EXPECT_TRUE(os_can_replace_at(dir, "0001.hex", &error)) << error;
    EXPECT_TRUE(os_can_replace_at(dir, "none.csv", &error)) << error;
    // Held open without sharing, as some programs hold a file.
    const HANDLE held = CreateFileW(wide(root_ + "\\0001.hex").c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::string content;
    std::string why;
    EXPECT_EQ(os_read_own_at(dir, "0001.hex", 100, &content, &why), OsOwnFile::in_use);
    EXPECT_NE(why.find("open in another program"), std::string::npos) << why;
    EXPECT_FALSE(os_can_replace_at(dir, "0001.hex", &error));
    EXPECT_NE(error.find("open in another program"), std::string::npos) << error;
    EXPECT_FALSE(os_write_at(dir, "0001.hex", std::string_view("x"), &error));
    EXPECT_NE(error.find("open in another program"), std::string::npos) << error;
    CloseHandle(held);
    EXPECT_EQ(os_read_own_at(dir, "0001.hex", 100, &content, &why), OsOwnFile::ok) << why;
}

TEST_F(OsWin32, ARunInProgressIsSeen) {
    // The fixture holds the directory as a run does.
    EXPECT_TRUE(os_run_in_progress(root_));
    OsRunDirectory second;
    std::string error;
    EXPECT_FALSE(os_open_run_directory(root_, &second, &error));  // the look took no lock
    os_close_directory(&held_.run);
    EXPECT_FALSE(os_run_in_progress(root_));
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
        ASSERT_TRUE(sha256_digest(
            std::span(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), digest));
        char text[65];
        for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(text, c.digest) << c.input.size() << " bytes";
    }
}

// A message reaches a console as the characters it holds, whatever the
// console's code page: the line goes to WriteConsoleW as UTF-16. The screen
// is a buffer of this process's console, read back with
// ReadConsoleOutputCharacterW; the output code page is 437, in which the
// UTF-8 bytes of "ü" would show as two other characters, and bytes
// written to the C runtime's standard error would not reach this buffer at
// all. Wine gives a program a console only when its standard streams are a
// terminal: the CTest run without one skips, and os_win32_console runs this
// under script(1), with STATICHEX_CONSOLE_REQUIRED set, so that a missing
// console fails there.
TEST(OsWin32Console, AMessageReachesAConsoleAsItsCharacters) {
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        if (std::getenv("STATICHEX_CONSOLE_REQUIRED") != nullptr) FAIL() << "no console";
        GTEST_SKIP() << "no console (os_win32_console runs this with one)";
    }
    const HANDLE screen =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    const UINT code_page = GetConsoleOutputCP();
    ASSERT_TRUE(SetConsoleOutputCP(437));
    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, screen));

    const std::wstring expected = L"statichex: D:\\Pr\u00FCfstand \u2013 \u6E2C\u8A66";
    os_write_error_line(utf8(expected) + "\n");
    SetStdHandle(STD_ERROR_HANDLE, saved);
    SetConsoleOutputCP(code_page);

    std::wstring shown(expected.size(), L'\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()),
                                            COORD{0, 0}, &read));
    shown.resize(read);
    EXPECT_EQ(utf8(shown), utf8(expected));
    CONSOLE_SCREEN_BUFFER_INFO after{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &after));
    EXPECT_EQ(after.dwCursorPosition.Y, 1) << "the line end";
    EXPECT_EQ(after.dwCursorPosition.X, 0);
    CloseHandle(screen);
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
    EXPECT_TRUE(DeleteFileW(wide(path).c_str()));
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
