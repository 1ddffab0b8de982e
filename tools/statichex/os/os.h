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
#include <span>
#include <string>
#include <vector>

namespace statichex_tool {

// Marks every temporary file of the tool: hidden, and never ending in ".hex"
// or ".csv", so that a leftover of a killed run is never taken for a finished
// file.
constexpr char TEMPORARY_PREFIX[] = ".statichex-tmp-";

// ---- Files that appear complete or not at all

// Writes data to a temporary file (TEMPORARY_PREFIX) in path's directory,
// created exclusively and owner-only, flushes it to disk, then replaces path
// with it in one step (rename; MoveFileExW with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH). On failure no temporary is left and an existing
// file at path is unchanged. Safe to call from several threads. The bytes are
// written as given (binary: no line-end translation).
//
// Interrupts: while the default interrupt rule holds (see below), a call that
// starts after an interrupt does not return: the process exits with 130 once
// the writes in flight are done. After os_take_interrupts(), writes always
// proceed: the caller finishes its run (a manifest) itself.
//
// Tests of a full disk where none can be mounted: when the environment
// variable STATICHEX_TEST_WRITE_BUDGET holds a decimal count N, the disk
// has N bytes free when the process starts: a write that does not fit fails
// as on a full disk ("No space left on device"), and a file that is
// replaced, removed (os_remove_file) or left unfinished frees its bytes.
[[nodiscard]] bool os_write_file_atomically(const std::string& path, std::span<const char> data,
                                            std::string* error);

// Flushes a directory's entries (the renames into it) to disk; true without
// doing anything where the platform has no such call (MOVEFILE_WRITE_THROUGH
// already did it).
[[nodiscard]] bool os_sync_directory(const std::string& dir, std::string* error);

// Reads a whole file ("-" is standard input, in binary mode) into *out;
// refuses files over max_size bytes and anything that is not a regular file
// or a stream.
[[nodiscard]] bool os_read_file(const std::string& path, size_t max_size, std::string* out,
                                std::string* error);

enum class OsFileKind { missing, regular, directory, other };

// What is at path, without following a symbolic link (a link is `other`).
OsFileKind os_file_kind(const std::string& path);

// The names (not paths) in dir, without "." and "..", in no given order.
[[nodiscard]] bool os_list_directory(const std::string& dir, std::vector<std::string>* names,
                                     std::string* error);

// Removes a file; false if it could not be removed (already gone included).
bool os_remove_file(const std::string& path);

// Removes the temporaries (TEMPORARY_PREFIX) that a killed run left in dir;
// returns how many.
int os_remove_stale_temporaries(const std::string& dir);

// ---- Owner-only files and directories (0600 / 0700; on Windows a protected
// DACL that grants the current user alone)

// Creates dir owner-only if it does not exist; an existing directory is
// left as it is (true).
[[nodiscard]] bool os_make_private_directory(const std::string& dir, std::string* error);

// Whether anyone but the current user has any access to path (on Windows,
// SYSTEM and Administrators aside; the owner counts like anyone else).
bool os_is_open_to_others(const std::string& path);

// Narrows an existing file or directory to owner-only.
[[nodiscard]] bool os_make_private(const std::string& path, std::string* error);

// ---- The run's directory

// A directory held open for a run (os_open_run_directory) or for reading
// it (os_open_directory_for_reading); closed by os_close_directory or at
// exit.
//
// While one is open, every path of the form DIR/NAME that the file
// functions above are given (DIR as the caller gave it to the open, NAME
// without a separator, as join_path makes it) reaches NAME through the
// held handle, never through DIR's name again: on POSIX with openat,
// renameat, unlinkat and fstatat, none following a symbolic link at NAME,
// and os_read_file then reads only a regular file and never blocks (a FIFO
// or a device there is an error at once). Renaming DIR, or putting a link
// in its place, during a run changes nothing for the run. On Windows the
// directory is held open without FILE_SHARE_DELETE, which keeps it (and
// the path to it) from being renamed or removed while it is held; names
// are still looked up through the path. Several directories may be open at
// once, from any threads; a path is reached through the one whose path it
// begins with (a run's directory before one opened for reading).
struct OsRunDirectory {
    intptr_t handle = -1;             // the directory: a descriptor, or a HANDLE
    intptr_t lock_handle = -1;        // Windows: the lock file (a directory cannot be locked)
    std::string path;                 // as the caller gave it
    bool readable_by_others = false;  // nobody else can write, but others may list or read it
};

// Opens dir for a run: creates it owner-only if it does not exist; an
// existing one is used only when the effective user owns it and no other
// user or group can write to it (POSIX: no group or other write bit, which
// also covers POSIX ACL entries through the mask; Windows: the owner is the
// current user and no allow entry of its DACL grants another account or
// group write access, SYSTEM and Administrators aside); otherwise false,
// with the directory and what to do in *error, before anything is written.
// The path is resolved first (a link the user gave to a directory serves
// as that directory); the resolved directory is then opened without
// following a link. The open handle is locked without waiting (flock;
// LockFileEx on a lock file inside dir): false, with "in use" in *error,
// if another process holds it.
[[nodiscard]] bool os_open_run_directory(const std::string& dir, OsRunDirectory* run,
                                         std::string* error);

// Opens an existing directory to read a run's files from it (verify):
// no ownership check and no lock, but the files are reached through the
// handle and read as os_open_run_directory's are.
[[nodiscard]] bool os_open_directory_for_reading(const std::string& dir, OsRunDirectory* run,
                                                 std::string* error);

// Releases the lock (if any) and the handle; a second call does nothing.
void os_close_directory(OsRunDirectory* run);

// What os_read_own_file found.
// in_use: another program holds the file open without sharing it (Windows:
// a sharing or lock violation that lasted through about a second of
// retries); the file may be fine.
enum class OsOwnFile { ok, missing, not_own, unreadable, in_use };

// Reads a file of the open run directory that a rerun may keep: opened once
// without following a link and without blocking; kept (ok) only when that
// handle is a regular file that the effective user owns with one link (on
// Windows: no reparse point, one link, owned by the current user); then,
// through the same handle, narrowed to owner-only where it was not, and
// read (at most max_size bytes). not_own and unreadable say why in *error,
// in words that follow "its image" ("has 2 links"). The caller wipes *out.
[[nodiscard]] OsOwnFile os_read_own_file(const std::string& path, size_t max_size, std::string* out,
                                         std::string* error);

// Appends data to a file of the open run directory that only the
// effective user can reach, creating it owner-only when it is missing, and
// flushes it to disk before returning: a journal that is never rewritten.
// An existing file is used only when it is a regular file owned by the
// effective user with one link (as os_read_own_file keeps one), opened
// without following a link; bytes after keep_size (a line cut short by a
// killed run) are cut off before the append. *created says whether the
// file was made here: its name reaches the disk with the directory's next
// flush, which the caller makes. False with a reason in *error (never the
// data) when any step fails; the file is then cut back to keep_size where
// it can be, and otherwise holds a part of data that the caller's reader
// tells from a complete line or takes as written. Test hook: a
// STATICHEX_TEST_FAIL_WRITES item for the file's name (write_budget.h)
// fails the flush of that append.
[[nodiscard]] bool os_append_own_file(const std::string& path, size_t keep_size,
                                      std::span<const char> data, bool* created,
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
[[nodiscard]] bool os_can_replace(const std::string& path, std::string* error);

// ---- Interrupts (SIGINT, SIGTERM, SIGHUP, SIGQUIT; Ctrl-C, Ctrl-Break,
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

// ---- Standard streams and the process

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
