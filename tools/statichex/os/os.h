// SPDX-License-Identifier: MIT
// What the statichex tool needs of the operating system, in the tool's own
// words. os_posix.cpp implements it with POSIX calls, os_win32.cpp with the
// Win32 API; CMake compiles one of them, so the subcommands hold no #ifdef.
//
// Paths are UTF-8 everywhere in the tool; the Win32 side converts them to
// UTF-16 at each call. Every function that can fail returns false with a
// one-line reason in *error ("cannot write DIR/x.hex: No space left on
// device"), never a setup code or other secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace statichex_tool {

// Marks every temporary file of the tool: hidden, and never ending in ".hex"
// or ".csv", so that a leftover of a killed run is never taken for a finished
// file.
constexpr char TEMPORARY_PREFIX[] = ".statichex-tmp-";

// Files named by the user (a path, resolved by the system)

// Writes data to path so that it appears complete or not at all: the
// directory that holds path is opened once and the file is written there as
// os_write_at writes it (a temporary, flushed, renamed over path). No
// ownership rule applies: this is the user's own choice of file (gen -o).
[[nodiscard]] bool os_write_file_atomically(const std::string& path, std::span<const char> data,
                                            std::string* error);

// Reads a whole file ("-" is standard input, in binary mode) into *out;
// refuses files over max_size bytes and anything that is not a regular file
// or a stream (a directory, a block device).
[[nodiscard]] bool os_read_file(const std::string& path, size_t max_size, std::string* out,
                                std::string* error);

enum class OsFileKind { missing, regular, directory, other };

// What is at path, without following a symbolic link at its last component
// (a link is `other`).
OsFileKind os_file_kind(const std::string& path);

// Whether path names a directory, also through symbolic links.
bool os_names_directory(const std::string& path);

// The run's directory
//
// A run's files are reached only through a directory handle that the run
// holds and a bare name (no separator, not "." or ".."), never through a
// path again: on POSIX with openat, renameat, unlinkat and fstatat, none
// following a link at the name; on Windows by the held handle's final path
// (a `\\?\` path that names the directory itself, no link on the way).
// Renaming the directory, or putting a link in its place or in a directory
// above it, during a run changes nothing for the run.

// A directory held open for a run (os_open_run_directory) or for reading
// it (os_open_directory_for_reading); closed by os_close_directory or at
// exit.
struct OsRunDirectory {
    intptr_t handle = -1;             // the directory: a descriptor, or a HANDLE
    intptr_t lock_handle = -1;        // Windows: the lock file (a directory cannot be locked)
    std::string path;                 // as the caller gave it, for messages
    std::string final_path;           // Windows: the held directory's own \\?\ path
    std::string owner_id;             // the run's account: a uid, or a SID "S-1-5-..."
    std::string owner_name;           // the same account as the report names it
    bool check_owner = true;          // false: a copy on a file system without owners
    bool narrows = false;             // a run's own (batch): its files open to others are narrowed
    bool readable_by_others = false;  // nobody else can write, but others may list or read it
    uint64_t device = 0, inode = 0;   // POSIX: what path named when it was opened
};

// The trust rule of a run's path, for batch and for verify DIR. Every
// directory from the root to the run's directory belongs to the run's
// account or to the system (root; on Windows also SYSTEM, Administrators
// and TrustedInstaller), and none lets another account replace its entries
// (POSIX: no group or other write bit, except a sticky directory whose
// entry on the path belongs to the run's account or root; Windows: no
// delete, delete-child, write-DAC, write-owner or full control for
// another account, where creating new entries stays allowed, as the root of
// a Windows drive (C:) grants it to every user). A symbolic link (Windows: a reparse point) on
// the path is followed only where the link and the directory holding it
// belong to the run's account or the system. The run's directory itself
// belongs to the run's account and nobody else can write to it at all.
// Anything else is refused, naming the component and what to do.

// Opens dir for a run under the trust rule for the effective user: each
// component reached through the directory before it; a missing last
// component created owner-only inside its held parent. The open handle is
// locked without waiting (flock; LockFileEx on a lock file inside dir):
// false, with "in use" in *error, if another process holds it.
[[nodiscard]] bool os_open_run_directory(const std::string& dir, OsRunDirectory* run,
                                         std::string* error);

// Opens an existing directory to read a run's files from it (verify DIR),
// no lock taken. owner names the account the run must belong to (a user
// name or a number; empty: the effective user); check_owner false skips the
// trust rule and the owner checks of every file (a copy on a file system
// without owners), keeping only that files are regular and no link is
// followed at a name. False with *error when dir cannot be opened or owner
// is no account. When it opens but breaks the trust rule, true with the
// reason in *untrusted: the caller reports it as a problem.
[[nodiscard]] bool os_open_directory_for_reading(const std::string& dir, const std::string& owner,
                                                 bool check_owner, OsRunDirectory* run,
                                                 std::string* untrusted, std::string* error);

// Releases the lock (if any) and the handle; a second call does nothing.
void os_close_directory(OsRunDirectory* run);

// Whether dir's path still names the directory that the run holds (checked
// at a run's end: false when it was renamed, or a link or another directory
// put in its place).
bool os_path_still_names(const OsRunDirectory& run);

// Writes data under name in the held directory so that it appears complete
// or not at all: a temporary (TEMPORARY_PREFIX) created exclusively and
// owner-only, flushed to disk, then renamed over name in one step
// (MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on
// Windows). On failure no temporary is left and an existing file under name
// is unchanged. Safe to call from several threads. The bytes are written as
// given (binary).
//
// Interrupts: while the default interrupt rule holds (see below), a call that
// starts after an interrupt does not return: the process exits with 130 once
// the writes in flight are done. After os_take_interrupts(), writes always
// proceed: the caller finishes its run (a manifest) itself.
[[nodiscard]] bool os_write_at(const OsRunDirectory& dir, const std::string& name,
                               std::span<const char> data, std::string* error);

// As os_write_at, but the temporary is room, a file of the held directory
// that this process wrote (os_write_at) to hold back space on disk: data is
// written over it from its start, the file cut to data's size and
// flushed, then renamed over name. The space held back is so never given
// up before the data is in it; only bytes beyond the room's size take new
// space. On failure name is unchanged and room is left for the caller to
// remove.
[[nodiscard]] bool os_write_from_room_at(const OsRunDirectory& dir, const std::string& room,
                                         const std::string& name, std::span<const char> data,
                                         std::string* error);

// The next piece of a text that is written piece by piece; an empty piece
// ends the text. A piece stays valid until the next call, so that a
// producer can build each piece in one buffer that it reuses (and wipes).
using OsTextPieces = std::function<std::span<const char>()>;

// As os_write_from_room_at, with the text taken from pieces in order
// instead of from one buffer, so that the whole text is never held in
// memory: each piece is written at the end of those before it, over the
// room's bytes while they last, and the file is cut at the end of the last.
[[nodiscard]] bool os_write_from_room_at(const OsRunDirectory& dir, const std::string& room,
                                         const std::string& name, const OsTextPieces& pieces,
                                         std::string* error);

// Reads the file name of the held directory into *out: opened without
// following a link and without blocking, and read only when it is a regular
// file (a FIFO or a device there is an error at once); at most max_size
// bytes. *error names the file as dir.path and name join.
[[nodiscard]] bool os_read_at(const OsRunDirectory& dir, const std::string& name, size_t max_size,
                              std::string* out, std::string* error);

// What os_read_own_at found.
// in_use: another program holds the file open without sharing it (Windows:
// a sharing or lock violation that lasted through about a second of
// retries); the file may be fine.
enum class OsOwnFile { ok, missing, not_own, unreadable, in_use };

// Reads a file of the run's account from the held directory: opened once
// without following a link and without blocking; taken (ok) only when that
// handle is a regular file that dir.owner_id owns with one link and that no
// other account can read or write; in a directory held for a run
// (dir.narrows), a file open to others is narrowed to owner-only through
// the same handle instead. Then read through it (at most
// max_size bytes). not_own and unreadable say why in *error, in words that
// follow the file's name ("has 2 links"). The caller wipes *out. Where
// dir.check_owner is false only the type is checked.
[[nodiscard]] OsOwnFile os_read_own_at(const OsRunDirectory& dir, const std::string& name,
                                       size_t max_size, std::string* out, std::string* error);

// os_read_own_at's reason after a file's name and a colon: "a symbolic
// link", "not a regular file", "has 2 links".
std::string os_fault_text(const std::string& reason);

// What is under name in the held directory, without following a link.
OsFileKind os_kind_at(const OsRunDirectory& dir, const std::string& name);

// The names in the held directory, without "." and "..", in no given order;
// with keep, only those it keeps, so that a caller that wants a few names of
// a large directory does not hold all of them.
using OsListKeep = std::function<bool(const std::string& name)>;
[[nodiscard]] bool os_list(const OsRunDirectory& dir, std::vector<std::string>* names,
                           std::string* error, const OsListKeep& keep = {});

// Removes the file name of the held directory; false if it could not be
// removed (already gone included).
bool os_remove_at(const OsRunDirectory& dir, const std::string& name);

// Removes the temporaries (TEMPORARY_PREFIX) that a killed run left in the
// held directory; returns how many.
int os_remove_stale_temporaries(const OsRunDirectory& dir);

// Flushes the held directory's entries (the renames into it) to disk; true
// without doing anything where the platform has no such call
// (MOVEFILE_WRITE_THROUGH already did it).
[[nodiscard]] bool os_sync(const OsRunDirectory& dir, std::string* error);

// Appends data to the file name of the held directory that only the run's
// account can reach, creating it owner-only when it is missing, and
// flushes it to disk before returning: a journal that is never rewritten.
// An existing file is used only when it is a regular file owned by the
// run's account with one link (as os_read_own_at takes one), opened
// without following a link; bytes after keep_size (a line cut short by a
// killed run) are cut off before the append. *created says whether the
// file was made here: its name reaches the disk with the directory's next
// flush, which the caller makes. False with a reason in *error (never the
// data) when any step fails; the file is then cut back to keep_size where
// it can be, and otherwise holds a part of data that the caller's reader
// tells from a complete line or takes as written. Test hook: a
// STATICHEX_TEST_FAIL_WRITES item for the file's name (write_budget.h)
// fails the flush of that append.
[[nodiscard]] bool os_append_own_at(const OsRunDirectory& dir, const std::string& name,
                                    size_t keep_size, std::span<const char> data, bool* created,
                                    std::string* error);

// Whether a run holds dir's lock (os_open_run_directory) at this moment,
// in this process or another: tried without waiting, and given back at
// once. False when dir cannot be opened or holds no lock.
bool os_run_in_progress(const std::string& dir);

// Whether path could be replaced now: on Windows, that it can be opened
// for DELETE access (no other program holds it without FILE_SHARE_DELETE),
// tried again for about a second as a rename is; a missing file can. False
// with "PATH is open in another program: close it" in *error. Always true
// on POSIX, where an open file never stops a rename.
[[nodiscard]] bool os_can_replace_at(const OsRunDirectory& dir, const std::string& name,
                                     std::string* error);

// Interrupts (SIGINT, SIGTERM, SIGHUP, SIGQUIT; Ctrl-C, Ctrl-Break,
// console close)

// Starts taking interrupts; call once in main before any other thread
// starts. The default rule: an interrupt lets the writes in flight finish,
// starts no new one, and exits with status 130.
void os_install_interrupt_handler();

// From now on an interrupt only sets the flag that os_interrupted() reads:
// the caller lets its writes in flight finish, starts no new one, writes
// what records the run, and exits with 130 itself.
void os_take_interrupts();

// Whether an interrupt has arrived.
bool os_interrupted();

// For a host that receives interrupts itself and never installs the
// handler (the Python module, whose interpreter owns SIGINT): raises the
// flag that os_interrupted() reads, as an interrupt would after
// os_take_interrupts(), or lowers it again before the host's next run.
void os_set_interrupted(bool interrupted);

// Standard streams and the process

// Keeps the process's end from killing its records or leaking its secrets;
// call first in main, before any other thread starts. A write to a closed
// pipe fails with an error (EPIPE) instead of ending the process with
// SIGPIPE, so that a run whose reader went away still finishes its records.
// No core dump is written, whatever `ulimit -c` says: RLIMIT_CORE is set to
// 0 and, on Linux, the process is made not dumpable, which also covers a
// core_pattern that pipes to a crash collector and keeps other processes of
// the same user from attaching a debugger or reading its memory. On Windows
// a crash ends the process at once with the exception's code, without the
// error dialog and without Windows Error Reporting, which could write a
// dump; a fail-fast exception still reaches it (Windows lets no program
// refuse that), and a debugger of the same user can still attach.
void os_protect_process();

// Reads one line from the terminal that is standard input with the
// terminal's echo off, so that what is typed never appears on the screen:
// prints the prompt on standard error once the echo is off, reads up to the
// line end, turns the echo back on (also when an interrupt ends the process
// meanwhile) and ends the prompt's line on standard error. Stores at most
// size - 1 characters and a NUL in line (size > 0), without the line end;
// the rest of a longer line is read and dropped, and *too_long says so.
// False at the end of the input, on a read error, or when standard input is
// not a terminal. The caller wipes line.
[[nodiscard]] bool os_read_hidden_line(const char* prompt, char* line, size_t size, bool* too_long);

// Reads one line from standard input straight from its descriptor (handle),
// a byte at a time, so that no stdio buffer keeps a copy and nothing after
// the line is consumed. Stores at most size - 1 characters and a NUL in line
// (size > 0), without the line end; a longer line sets *too_long and stops
// reading there. False when the input ends before any byte or on a read
// error. The caller wipes line.
[[nodiscard]] bool os_read_stdin_line(char* line, size_t size, bool* too_long);

// Whether standard input / standard error is a terminal (a console).
bool os_stdin_is_terminal();
bool os_stderr_is_terminal();

// Writes one UTF-8 line of the tool's messages to standard error as one
// write. On a Windows console it goes through WriteConsoleW as UTF-16, so
// that a path such as D:\Pruefstand with its umlaut shows in the console's
// own terms whatever its code page; to a file or a pipe, and on POSIX, it
// goes as the UTF-8 bytes. A failure shows in ferror(stderr).
void os_write_error_line(std::string_view line);

// Puts standard input and output in binary mode (no CRLF translation on
// Windows; nothing to do on POSIX).
void os_set_binary_stdio();

// The program's arguments as UTF-8 (on Windows from the wide command line;
// elsewhere argv as given).
std::vector<std::string> os_utf8_arguments(int argc, char** argv);

// The character that separates a path's parts: '/' on POSIX, '\' on
// Windows (which takes '/' too).
char os_path_separator();

// The current process id, for temporary names.
unsigned long os_process_id();

}  // namespace statichex_tool
