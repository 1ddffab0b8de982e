// Files that appear complete or not at all: each is written to a temporary
// file in its own directory (created exclusively, owner-only), flushed to
// disk, then renamed over its final name. An interrupt (SIGINT, SIGTERM,
// SIGHUP) lets the writes in flight finish or remove their temporaries, and
// starts no new one, before the process exits with status 130; and
// TEMPORARY_PREFIX marks every temporary, so that leftovers of a killed run
// are never mistaken for a finished file.
#pragma once

#include <span>
#include <string>

// Hidden, and never ending in ".hex" or ".csv".
constexpr char TEMPORARY_PREFIX[] = ".statichex-tmp-";

// Blocks the interrupt signals and starts the thread that takes them: it
// waits for the writes in flight, then exits with status 130. Call once,
// before any other thread starts, so that every thread inherits the mask.
void install_interrupt_cleanup();

// Writes data to path as described above, with mode 0600. On failure
// returns false with a reason in *error; no temporary is left behind and an existing file at path is
// unchanged. Safe to call from several threads. A call that meets an
// interrupt does not return: the process exits with status 130.
[[nodiscard]] bool write_file_atomically(const std::string& path, std::span<const char> data,
                                         std::string* error);

// Flushes a directory's entries (the renames into it) to disk.
[[nodiscard]] bool sync_directory(const std::string& dir, std::string* error);

// Removes the temporaries that a killed run left in dir; returns how many.
int remove_stale_temporaries(const std::string& dir);
