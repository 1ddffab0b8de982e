// SPDX-License-Identifier: MIT
// Text forms the tool reads and writes: hexadecimal digits and JSON strings.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace statichex_tool {

// An owned text in one heap block (its size, then its bytes), or no block
// when empty: a field that most rows leave empty (a reason, a UUID) costs a
// pointer, and one that every row holds (a file name) a block of its size,
// rather than a string's 32-byte header. Not for secrets: it never wipes.
class PackedText {
   public:
    PackedText() = default;
    PackedText(std::string_view text) { assign(text); }  // NOLINT: converts as a string does
    PackedText(const PackedText& other) { assign(other.view()); }
    PackedText(PackedText&&) noexcept = default;
    PackedText& operator=(const PackedText& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    PackedText& operator=(PackedText&&) noexcept = default;
    PackedText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    ~PackedText() = default;

    std::string_view view() const {
        if (!block_) return {};
        uint32_t size = 0;
        std::memcpy(&size, block_.get(), sizeof size);
        return {block_.get() + sizeof size, size};
    }
    operator std::string_view() const { return view(); }  // NOLINT
    std::string str() const { return std::string(view()); }
    bool empty() const { return !block_; }
    size_t size() const { return view().size(); }
    friend bool operator==(const PackedText& a, std::string_view b) { return a.view() == b; }

   private:
    // A text longer than 4 GiB is cut: no field of a run comes near it.
    void assign(std::string_view text) {
        if (text.empty()) {
            block_.reset();
            return;
        }
        const auto size = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
        std::unique_ptr<char[]> block(new char[sizeof size + size]);
        std::memcpy(block.get(), &size, sizeof size);
        std::memcpy(block.get() + sizeof size, text.data(), size);
        block_ = std::move(block);
    }

    std::unique_ptr<char[]> block_;
};

// N owned texts in one heap block (their sizes, two bytes each, then their
// bytes one after another), or no block when all are empty: the texts that
// every row of a run holds (a name, a setup ID, a file name) cost one
// pointer and one block, rather than a string's 32-byte header each or a
// block each. A text is cut at 65,535 bytes: a CSV record is at most 64 KiB
// with its required columns, so no field of a run reaches it. Not for
// secrets: it never wipes.
template <size_t N>
class PackedTexts {
   public:
    PackedTexts() = default;
    PackedTexts(const PackedTexts& other) { *this = other; }
    PackedTexts(PackedTexts&&) noexcept = default;
    PackedTexts& operator=(const PackedTexts& other) {
        if (this != &other) {
            std::array<std::string_view, N> texts;
            for (size_t k = 0; k < N; ++k) texts[k] = other.get(k);
            assign(texts);
        }
        return *this;
    }
    PackedTexts& operator=(PackedTexts&&) noexcept = default;
    ~PackedTexts() = default;

    std::string_view get(size_t k) const {
        if (!block_) return {};
        size_t at = N * sizeof(uint16_t);
        for (size_t j = 0; j < k; ++j) at += size_at(j);
        return {block_.get() + at, size_at(k)};
    }
    // Replaces text k, keeping the others.
    void set(size_t k, std::string_view text) {
        std::array<std::string, N> kept;
        std::array<std::string_view, N> texts;
        for (size_t j = 0; j < N; ++j) {
            kept[j] = j == k ? std::string(text) : std::string(get(j));
            texts[j] = kept[j];
        }
        assign(texts);
    }

   private:
    size_t size_at(size_t k) const {
        uint16_t size = 0;
        std::memcpy(&size, block_.get() + k * sizeof size, sizeof size);
        return size;
    }
    void assign(const std::array<std::string_view, N>& texts) {
        size_t total = 0;
        std::array<uint16_t, N> sizes{};
        for (size_t k = 0; k < N; ++k) {
            sizes[k] = static_cast<uint16_t>(std::min<size_t>(texts[k].size(), UINT16_MAX));
            total += sizes[k];
        }
        if (total == 0) {
            block_.reset();
            return;
        }
        std::unique_ptr<char[]> block(new char[sizeof sizes + total]);
        std::memcpy(block.get(), sizes.data(), sizeof sizes);
        size_t at = sizeof sizes;
        for (size_t k = 0; k < N; ++k) {
            std::memcpy(block.get() + at, texts[k].data(), sizes[k]);
            at += sizes[k];
        }
        block_ = std::move(block);
    }

    std::unique_ptr<char[]> block_;
};

// A text of at most N bytes kept in place, for a short value that every
// row of a run holds (a row key): no heap block and no string header. A
// longer text is cut to N bytes, so it holds only values of a known width.
template <size_t N>
class InlineText {
    static_assert(N < 256, "the size is one byte");

   public:
    InlineText() = default;
    InlineText(std::string_view text) { *this = text; }  // NOLINT: converts as a string does
    InlineText& operator=(std::string_view text) {
        size_ = static_cast<uint8_t>(text.size() < N ? text.size() : N);
        text.copy(data_, size_);
        return *this;
    }
    operator std::string_view() const { return {data_, size_}; }  // NOLINT
    std::string_view view() const { return {data_, size_}; }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }

   private:
    char data_[N] = {};
    uint8_t size_ = 0;
};

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// Uppercase hexadecimal digits of bytes, two per byte.
std::string hex_upper(std::span<const uint8_t> bytes);

// value in hexadecimal, zero-padded to at least digits digits (as printf's
// "%0*X"; lowercase unless upper): 8 digits hold any 32-bit value.
std::string hex_fixed(uint32_t value, int digits, bool upper = true);

// value in decimal, zero-padded to at least digits digits (as printf's
// "%0*zu").
std::string decimal_fixed(size_t value, int digits);

// Decodes hexadecimal digits of either case, two per byte. Returns false for
// an odd count or any other character.
[[nodiscard]] bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>* out);

// A JSON string literal of text: quotes and backslashes escaped, well-formed
// UTF-8 as it stands, control characters and any other byte as \u00XX (a
// byte of a name that is not UTF-8 cannot make the JSON invalid).
std::string json_string(const std::string& text);

// Whether text is well-formed UTF-8 (no overlong form, surrogate or code
// point above U+10FFFF).
bool is_utf8(const std::string& text);

}  // namespace statichex_tool
