// JSON text written as json.dumps(ensure_ascii=False, separators=(",", ":"))
// writes it, straight into a byte buffer: text, numbers and the digits of
// dates.
#pragma once

#include "toolkit/toolkit.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn::json_writer {

// Most pieces of a reply are a few bytes long (keys, numbers, short text): a
// copy of up to 32 bytes is done with loads and stores that overlap, not a
// call into the C library.
inline void copy_bytes(char *to, const char *from, size_t n) {
    auto overlapping = [&](auto word) {
        decltype(word) head, tail;
        std::memcpy(&head, from, sizeof head);
        std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
        std::memcpy(to, &head, sizeof head);
        std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
    };
    struct Sixteen {
        char bytes[16];
    };
    if (n > 32)
        std::memcpy(to, from, n);
    else if (n >= 16)
        overlapping(Sixteen{});
    else if (n >= 8)
        overlapping(uint64_t{});
    else if (n >= 4)
        overlapping(uint32_t{});
    else
        for (size_t i = 0; i < n; ++i)
            to[i] = from[i];
}

// A growing byte buffer that the writer fills.
class Out {
public:
    // `reuse`: start from the buffer the thread's last reply left, and leave
    // this one for the next (unless it grew large), so that replies of the
    // same size write into memory already mapped.
    explicit Out(bool reuse = false);
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
    ~Out();
    void put(char c) {
        reserve(1);
        data_[size_++] = c;
    }
    void put(const char *s, size_t n) {
        reserve(n);
        copy_bytes(data_ + size_, s, n);
        size_ += n;
    }
    template <size_t N> void literal(const char (&s)[N]) { put(s, N - 1); }
    // Room for n bytes at the end; commit(k) keeps the first k written there.
    char *room(size_t n) {
        reserve(n);
        return data_ + size_;
    }
    void commit(size_t n) { size_ += n; }
    const char *data() const { return data_; }
    size_t size() const { return size_; }
    nb::object bytes() const;

private:
    void reserve(size_t n) {
        if (n > capacity_ - size_)
            grow(n);
    }
    void grow(size_t n);

    bool reuse_;
    char inline_[512];
    char *data_ = inline_;
    size_t size_ = 0, capacity_ = sizeof inline_;
};

extern const char hex_digits[];

// Any str, as json.dumps writes it (lone surrogates escaped).
void write_text(Out &out, nb::handle text);
// UTF-8 text as a JSON string.
void write_utf8_text(Out &out, const char *s, size_t n);
// The UTF-8 of a str (subclasses by their text), null when it holds lone
// surrogates, which UTF-8 cannot carry.
const char *utf8_or_null(nb::handle text, Py_ssize_t &n);
// float.__repr__ (infinities and NaN as null, as pydantic's JSON mode makes them).
void write_float(Out &out, double x);
// int.__repr__ of an exact int.
void write_int(Out &out, nb::handle value);
// The last two and six decimal digits of v, written at p.
void two_digits(char *p, long v);
void six_digits(char *p, long v);

}  // namespace vorn::json_writer
