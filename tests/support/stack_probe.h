// SPDX-License-Identifier: MIT
// Looks for secrets that a call leaves in its dead stack frames. The call
// runs on a thread whose whole stack is a buffer the probe owns, filled with
// a pattern beforehand; once the thread has been joined, every byte the call
// wrote is still there to search (the frames of all the functions it called,
// and the thread's TLS, which the C library keeps at the top of a
// caller-supplied stack).
//
// POSIX threads only. Not under valgrind, whose memcheck marks the memory
// below a returning function's stack pointer inaccessible: reading it is what
// the probe is for. Under AddressSanitizer the locals must live on the real
// stack (the default: no detect_stack_use_after_return); the probe's own
// test shows whether they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class StackProbe {
   public:
    explicit StackProbe(size_t size = size_t{16} << 20);
    ~StackProbe();
    StackProbe(const StackProbe&) = delete;
    StackProbe& operator=(const StackProbe&) = delete;

    // False where the probe cannot see dead frames (valgrind); tests skip.
    static bool usable();

    // Fills the stack with the pattern and runs fn to completion on it.
    // False when the thread could not be started.
    [[nodiscard]] bool run(const std::function<void()>& fn);

    // Bytes from the lowest one the run changed up to the top of the stack.
    size_t used() const { return used_; }
    // Whether the n bytes at needle occur anywhere in the used part.
    bool contains(const void* needle, size_t n) const;

   private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    size_t used_ = 0;
};

// A secret to look for, under a name for the failure message. Any window
// of `window` consecutive bytes of it, at any offset, counts as found (the
// whole of it when window is 0 or not shorter): windows catch a copy that a
// later frame or a record header partly overwrote.
struct Residue {
    std::string name;
    std::vector<uint8_t> bytes;
    size_t window = 0;
};

// The names of the residues found in the probe's stack.
std::vector<std::string> residues_found(const StackProbe& probe,
                                        const std::vector<Residue>& residues);

// Forms in which a number's magnitude may sit in memory, given its
// big-endian bytes: the bytes themselves, and the limb arrays of 32-bit or
// 64-bit words, least significant first (on a little-endian machine both are
// the bytes in reverse order).
std::vector<Residue> number_forms(const std::string& name, const std::vector<uint8_t>& big_endian);

// Forms of a SHA-512 digest: its bytes, and the eight state words H0..H7 as
// 64-bit integers in memory.
std::vector<Residue> digest_forms(const std::string& name, const std::vector<uint8_t>& digest);

// The message schedules of every block of the padded message: each pair of
// consecutive words W[t], W[t+1] (16 bytes, as the 80-word array holds them),
// computed independently of the library. A pair, not single words: a single
// word may survive in a register spill of a round, which no wipe in C reaches;
// the schedule array shows as pairs.
std::vector<Residue> schedule_forms(const std::string& name, const std::vector<uint8_t>& message);
