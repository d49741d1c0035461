// Working memory of the masking that goes back to the system when it is freed.
//
// The allocator keeps what a program frees to reuse it, and after a large
// block is freed it keeps blocks up to that size too (its threshold for
// mapping pages of their own rises with each such block). On a thread of
// its own, an arena, what it keeps stays with the thread: one huge message
// masked on a pool thread would hold tens of megabytes there for good. A
// large block here is mapped pages of its own, unmapped when freed, whatever
// the allocator has seen; small ones come from the allocator as usual.
#pragma once

#include "toolkit/toolkit.h"

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define VORN_SCRATCH_PAGES 1
#endif

namespace vorn::scratch {

// Blocks from this size on are pages of their own. Mapping them costs a
// system call and the first touch of each page, little beside the work a
// block this large serves. Below it the allocator's reuse is worth more: at
// 1 MiB, messages of 40,000 values (0.8 MB) took up to a tenth longer.
inline constexpr size_t own_pages_from = size_t(4) << 20;

template <class T>
struct Allocator {
    using value_type = T;

    Allocator() = default;
    template <class U>
    Allocator(const Allocator<U> &) {}

    T *allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
#ifdef VORN_SCRATCH_PAGES
        if (bytes >= own_pages_from) {
            void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pages == MAP_FAILED)
                throw std::bad_alloc();
            return static_cast<T *>(pages);
        }
#endif
        return static_cast<T *>(::operator new(bytes));
    }
    void deallocate(T *block, size_t n) {
#ifdef VORN_SCRATCH_PAGES
        if (n * sizeof(T) >= own_pages_from) {
            munmap(block, n * sizeof(T));
            return;
        }
#endif
        ::operator delete(block);
    }

    template <class U>
    bool operator==(const Allocator<U> &) const { return true; }
};

template <class T>
using Vector = std::vector<T, Allocator<T>>;
using Text = std::basic_string<char32_t, std::char_traits<char32_t>, Allocator<char32_t>>;

// Appends the code points of a str to `into`: how the masking reads a text
// that it works on as code points.
inline void append_code_points(nb::handle text, Text &into) {
    const size_t at = into.size(), length = (size_t) PyUnicode_GetLength(text.ptr());
    into.resize(at + length);
    if (!PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4 *>(into.data() + at), (Py_ssize_t) length, 0))
        throw nb::python_error();
}

}  // namespace vorn::scratch
