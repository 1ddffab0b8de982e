// SPDX-License-Identifier: MIT
#include "support/stack_probe.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes no call writes by chance in this order; the buffer repeats them.
constexpr std::array<uint8_t, 8> kPattern = {0xC3, 0x5A, 0x96, 0x3C, 0xE1, 0x7B, 0x0F, 0xD2};

// Under valgrind the preloaded core's name shows in LD_PRELOAD.
bool under_valgrind() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

// The call runs below a 64 KiB gap. The thread's exit (TLS destructors,
// the allocator's thread cache) runs from the thread's first frame down and
// would overwrite the frames the call left; the gap keeps it above them.
void* run_call(void* arg) {
    uint8_t gap[64 * 1024];
    asm volatile("" : : "r"(gap) : "memory");
    (*static_cast<const std::function<void()>*>(arg))();
    asm volatile("" : : "r"(gap) : "memory");
    return nullptr;
}

constexpr size_t kNumberWindow = 12;
constexpr size_t kSchedulePair = 16;

uint64_t load_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

std::vector<uint8_t> native_bytes(const uint64_t* words, size_t count) {
    std::vector<uint8_t> out(count * 8);
    std::memcpy(out.data(), words, out.size());
    return out;
}

// A word that shows only where the schedule put it: at least four non-zero
// bytes (the zero words of a short block and its small length word do not).
bool distinctive(uint64_t w) {
    int nonzero = 0;
    for (int i = 0; i < 8; ++i) nonzero += ((w >> (8 * i)) & 0xFF) != 0;
    return nonzero >= 4;
}

}  // namespace

StackProbe::StackProbe(size_t size) : size_((size + 0xFFFF) & ~size_t{0xFFFF}) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

StackProbe::~StackProbe() {
    if (base_ != nullptr) munmap(base_, size_);
}

bool StackProbe::usable() { return !under_valgrind(); }

bool StackProbe::run(const std::function<void()>& fn) {
    if (base_ == nullptr) return false;
    std::memcpy(base_, kPattern.data(), kPattern.size());
    for (size_t done = kPattern.size(); done < size_; done *= 2) {
        std::memcpy(base_ + done, base_, std::min(done, size_ - done));
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    bool started =
        pthread_attr_setstack(&attr, base_, size_) == 0 &&
        pthread_create(&thread, &attr, run_call, const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
    if (started) started = pthread_join(thread, nullptr) == 0;
    // size_ is a multiple of the pattern's length (whole pages).
    size_t i = 0;
    while (i < size_ && std::memcmp(base_ + i, kPattern.data(), kPattern.size()) == 0) {
        i += kPattern.size();
    }
    used_ = size_ - i;
    return started;
}

bool StackProbe::contains(const void* needle, size_t n) const {
    if (n == 0) return false;
    return memmem(base_ + (size_ - used_), used_, needle, n) != nullptr;
}

std::vector<std::string> residues_found(const StackProbe& probe,
                                        const std::vector<Residue>& residues) {
    std::vector<std::string> found;
    for (const Residue& r : residues) {
        const size_t n = r.bytes.size();
        const size_t w = r.window == 0 || r.window >= n ? n : r.window;
        for (size_t offset = 0; offset + w <= n; ++offset) {
            if (probe.contains(r.bytes.data() + offset, w)) {
                found.push_back(r.name + " (bytes " + std::to_string(offset) + ".." +
                                std::to_string(offset + w - 1) + ")");
                break;
            }
        }
    }
    return found;
}

std::vector<Residue> number_forms(const std::string& name, const std::vector<uint8_t>& big_endian) {
    auto first =
        std::find_if(big_endian.begin(), big_endian.end(), [](uint8_t b) { return b != 0; });
    std::vector<uint8_t> be(first, big_endian.end());
    std::vector<uint8_t> le(be.rbegin(), be.rend());
    static_assert(std::endian::native == std::endian::little,
                  "limb forms assume little-endian words");
    return {{name + ", big-endian bytes", be, kNumberWindow},
            {name + ", 32- or 64-bit limbs", le, kNumberWindow}};
}

std::vector<Residue> digest_forms(const std::string& name, const std::vector<uint8_t>& digest) {
    uint64_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = load_be64(digest.data() + 8 * i);
    return {{name + ", digest bytes", digest, kNumberWindow},
            {name + ", state words", native_bytes(words, 8), kNumberWindow}};
}

std::vector<Residue> schedule_forms(const std::string& name, const std::vector<uint8_t>& message) {
    // FIPS 180-4 5.1.2 padding and 6.4.2 step 1, written out here so that
    // the test does not take the schedule from the code it checks.
    std::vector<uint8_t> padded = message;
    padded.push_back(0x80);
    while (padded.size() % 128 != 112) padded.push_back(0);
    const uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
    for (int i = 0; i < 8; ++i) padded.push_back(0);
    for (int i = 7; i >= 0; --i) padded.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    auto s0 = [](uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); };
    auto s1 = [](uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); };

    std::vector<Residue> out;
    for (size_t block = 0; block < padded.size() / 128; ++block) {
        uint64_t w[80];
        for (int t = 0; t < 16; ++t) w[t] = load_be64(padded.data() + 128 * block + 8 * t);
        for (int t = 16; t < 80; ++t) w[t] = s1(w[t - 2]) + w[t - 7] + s0(w[t - 15]) + w[t - 16];
        for (int t = 0; t + 1 < 80; ++t) {
            if (!distinctive(w[t]) || !distinctive(w[t + 1])) continue;
            out.push_back({name + ", schedule of block " + std::to_string(block) + ", W" +
                               std::to_string(t) + " W" + std::to_string(t + 1),
                           native_bytes(w + t, 2), kSchedulePair});
        }
    }
    return out;
}
