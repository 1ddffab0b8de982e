// SPDX-License-Identifier: MIT
// Names of a list of entries (a run's file names), looked up without a set
// or map of strings.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace statichex_tool {

// The names of count entries as a flat sorted table of their hashes and
// indices: 8 bytes an entry where a set or map of the names would take a
// node and a string each. name_of gives an entry's name, made again on a
// lookup for each entry whose hash matches, so that a collision costs a
// comparison and never a wrong answer. hash is 32 bits of std::hash unless
// given.
class NameIndex {
   public:
    using NameOf = std::function<std::string(size_t)>;
    using Hash = std::function<uint32_t(const std::string&)>;
    static constexpr size_t NONE = static_cast<size_t>(-1);

    NameIndex(size_t count, NameOf name_of, Hash hash = {})
        : name_of_(std::move(name_of)), hash_(hash ? std::move(hash) : Hash(std_hash)) {
        entries_.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            entries_.push_back({hash_(name_of_(i)), static_cast<uint32_t>(i)});
        }
        std::sort(entries_.begin(), entries_.end());
    }

    // The first entry (by index) of this name, or NONE.
    size_t find(const std::string& name) const {
        const uint32_t h = hash_(name);
        for (auto e = std::lower_bound(entries_.begin(), entries_.end(), Entry{h, 0});
             e != entries_.end() && e->hash == h; ++e) {
            if (name_of_(e->index) == name) return e->index;
        }
        return NONE;
    }
    bool contains(const std::string& name) const { return find(name) != NONE; }

   private:
    struct Entry {
        uint32_t hash;
        uint32_t index;
        auto operator<=>(const Entry&) const = default;
    };
    static uint32_t std_hash(const std::string& name) {
        return static_cast<uint32_t>(std::hash<std::string>{}(name));
    }

    NameOf name_of_;
    Hash hash_;
    std::vector<Entry> entries_;
};

}  // namespace statichex_tool
