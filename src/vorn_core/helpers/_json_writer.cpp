// The JSON writer. Text is the bulk of a reply: it is read sixteen bytes at
// a time up to the first byte that needs an escape. Values are read through
// the C API directly: the writer runs once per value of every reply.
#include "vorn_core/helpers/_json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::json_writer {

namespace {

struct Spare {
    char *data = nullptr;
    size_t capacity = 0;
};

constexpr size_t kept_capacity = 4 << 20;

// A C++ buffer (no Python object) per thread, freed when the thread ends.
Spare &spare() {
    struct Slot {
        Spare buffer;
        ~Slot() { std::free(buffer.data); }
    };
    static thread_local Slot slot;
    return slot.buffer;
}

}  // namespace

Out::Out(bool reuse) : reuse_(reuse) {
    if (reuse && spare().data) {
        data_ = spare().data;
        capacity_ = spare().capacity;
        spare() = {};
    }
}

Out::~Out() {
    if (data_ == inline_)
        return;
    if (reuse_ && capacity_ <= kept_capacity) {
        std::free(spare().data);
        spare() = {data_, capacity_};
    } else {
        std::free(data_);
    }
}

nb::object Out::bytes() const { return checked(PyBytes_FromStringAndSize(data_, (Py_ssize_t) size_)); }

void Out::grow(size_t n) {
    size_t capacity = capacity_ * 2 >= size_ + n ? capacity_ * 2 : size_ + n;
    char *data = static_cast<char *>(std::malloc(capacity));
    if (!data)
        throw std::bad_alloc();
    std::memcpy(data, data_, size_);
    if (data_ != inline_)
        std::free(data_);
    data_ = data;
    capacity_ = capacity;
}

extern const char hex_digits[] = "0123456789abcdef";

namespace {

// json.dumps(ensure_ascii=False) escapes '"', '\\' and the C0 controls and
// writes every other character as it is.
void write_escape(Out &out, unsigned c) {
    switch (c) {
    case '"': return out.literal("\\\"");
    case '\\': return out.literal("\\\\");
    case '\b': return out.literal("\\b");
    case '\f': return out.literal("\\f");
    case '\n': return out.literal("\\n");
    case '\r': return out.literal("\\r");
    case '\t': return out.literal("\\t");
    default: {
        char *p = out.room(6);
        p[0] = '\\', p[1] = 'u', p[2] = hex_digits[(c >> 12) & 15], p[3] = hex_digits[(c >> 8) & 15];
        p[4] = hex_digits[(c >> 4) & 15], p[5] = hex_digits[c & 15];
        out.commit(6);
    }
    }
}

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the 8 bytes of `w` needs an escape: a control (< 0x20),
// '"' or '\\'.
inline bool word_needs_escape(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    uint64_t control = (w - ones * 0x20) & ~w;
    uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    return ((control | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs) != 0;
}

// How many bytes at the start of s[0, n) need no escape. Most text needs
// none: it is read sixteen bytes at a time (eight without SSE2), its last
// bytes in one read that overlaps the one before, and only text that holds
// an escape is read byte by byte from where the reads found it.
size_t clean_prefix(const char *s, size_t n) {
    size_t i = 0;
#if defined(__SSE2__) && defined(__GNUC__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    auto escapes = [&](size_t at) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at));
        __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(w, control), w));   // w <= 0x1F
        return (unsigned) _mm_movemask_epi8(bad);
    };
    for (; i + 16 <= n; i += 16)
        if (unsigned mask = escapes(i))
            return i + (size_t) __builtin_ctz(mask);
    if (i == n || (n >= 16 && !escapes(n - 16)))
        return n;
#endif
    auto word = [&](size_t at) {
        uint64_t w;
        std::memcpy(&w, s + at, 8);
        return w;
    };
    if (n - i >= 8 && n - i < 16 && !word_needs_escape(word(i)) && !word_needs_escape(word(n - 8)))
        return n;
    for (; i + 8 <= n; i += 8)
        if (word_needs_escape(word(i)))
            break;
    while (i < n && !needs_escape((unsigned char) s[i]))
        ++i;
    return i;
}

// Most floats a service sends are short decimals (prices, scores, ratios).
// When m / 10**k, with m of at most 15 digits and k the fewest decimals up to
// six, reads back as x, those are float.__repr__'s digits: no two decimals of
// at most 15 digits read back as one double, so none shorter does either.
// Positional text only, for 1e-4 <= |x| < 1e15; false, with nothing
// written, for any other x.
bool write_short_decimal(Out &out, double x) {
    static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    constexpr double round_bias = 4503599627370496.0;   // 2**52: adding it rounds to an integer
    double magnitude = std::fabs(x);
    if (!(magnitude >= 1e-4 && magnitude < 1e15))
        return false;
    for (size_t k = 0; k < sizeof powers / sizeof *powers; ++k) {
        double scaled = magnitude * powers[k];
        if (scaled >= 1e15)
            return false;
        double m = (scaled + round_bias) - round_bias;
        if (m / powers[k] != magnitude)
            continue;
        char digits[24];
        size_t n = (size_t) (std::to_chars(digits, digits + sizeof digits, (uint64_t) m).ptr - digits);
        char *start = out.room(40), *o = start;
        if (std::signbit(x))
            *o++ = '-';
        if (k == 0) {
            std::memcpy(o, digits, n), o += n;
            *o++ = '.', *o++ = '0';
        } else if (n > k) {
            std::memcpy(o, digits, n - k), o += n - k;
            *o++ = '.';
            std::memcpy(o, digits + n - k, k), o += k;
        } else {
            *o++ = '0', *o++ = '.';
            for (size_t i = n; i < k; ++i)
                *o++ = '0';
            std::memcpy(o, digits, n), o += n;
        }
        out.commit((size_t) (o - start));
        return true;
    }
    return false;
}

}  // namespace

void write_utf8_text(Out &out, const char *s, size_t n) {
    char *p = out.room(n + 2);
    size_t i = clean_prefix(s, n);
    p[0] = '"';
    copy_bytes(p + 1, s, i);
    if (i == n) {
        p[n + 1] = '"';
        return out.commit(n + 2);
    }
    out.commit(i + 1);
    size_t start = i;
    for (; i < n; ++i) {
        unsigned char c = (unsigned char) s[i];
        if (!needs_escape(c))
            continue;
        out.put(s + start, i - start);
        write_escape(out, c);
        start = i + 1;
    }
    out.put(s + start, n - start);
    out.put('"');
}

namespace {

// Text holding lone surrogates, which UTF-8 cannot carry: code point by code
// point, each surrogate as its JSON escape.
void write_text_by_code_point(Out &out, nb::handle text) {
    Py_UCS4 *chars = PyUnicode_AsUCS4Copy(text.ptr());
    if (!chars)
        throw nb::python_error();
    std::unique_ptr<Py_UCS4, void (*)(void *)> hold(chars, PyMem_Free);
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    out.put('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = chars[i];
        if (c < 0x80) {
            if (needs_escape((unsigned char) c))
                write_escape(out, c);
            else
                out.put((char) c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            write_escape(out, c);
            continue;
        }
        char *p = out.room(4);
        if (c < 0x800) {
            p[0] = char(0xC0 | (c >> 6)), p[1] = char(0x80 | (c & 0x3F));
            out.commit(2);
        } else if (c < 0x10000) {
            p[0] = char(0xE0 | (c >> 12)), p[1] = char(0x80 | ((c >> 6) & 0x3F)), p[2] = char(0x80 | (c & 0x3F));
            out.commit(3);
        } else {
            p[0] = char(0xF0 | (c >> 18)), p[1] = char(0x80 | ((c >> 12) & 0x3F));
            p[2] = char(0x80 | ((c >> 6) & 0x3F)), p[3] = char(0x80 | (c & 0x3F));
            out.commit(4);
        }
    }
    out.put('"');
}

}  // namespace

// The UTF-8 of a str (subclasses by their text), null when it holds lone
// surrogates, which UTF-8 cannot carry.
const char *utf8_or_null(nb::handle text, Py_ssize_t &n) {
    if (const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n))
        return s;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        throw nb::python_error();
    PyErr_Clear();
    return nullptr;
}

// Any str, as json.dumps writes it (lone surrogates escaped, as the envelope
// response renders them).
void write_text(Out &out, nb::handle text) {
    Py_ssize_t n;
    if (const char *s = utf8_or_null(text, n))
        return write_utf8_text(out, s, (size_t) n);
    write_text_by_code_point(out, text);
}

// float.__repr__: the shortest digits that read back as the same double,
// positional when the decimal exponent is in [-4, 16), else d.ddde+XX.
// pydantic's JSON mode has made infinities and NaN None.
void write_float(Out &out, double x) {
    if (!std::isfinite(x))
        return out.literal("null");
    if (write_short_decimal(out, x))
        return;
    char sci[32];
    const char *end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
    char *start = out.room(32), *o = start;
    const char *p = sci;
    if (*p == '-')
        *o++ = *p++;
    char digits[24] = {'0'};
    int n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.')
            digits[n++] = *p;
    int exponent = 0;   // "e+16", "e-05": the text is not terminated
    bool negative = p + 1 < end && p[1] == '-';
    for (p += 2; p < end; ++p)
        exponent = exponent * 10 + (*p - '0');
    if (negative)
        exponent = -exponent;
    int point = exponent + 1;   // digits before the decimal point
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            *o++ = '0', *o++ = '.';
            for (int i = 0; i < -point; ++i)
                *o++ = '0';
            std::memcpy(o, digits, (size_t) n), o += n;
        } else if (point >= n) {
            std::memcpy(o, digits, (size_t) n), o += n;
            for (int i = n; i < point; ++i)
                *o++ = '0';
            *o++ = '.', *o++ = '0';
        } else {
            std::memcpy(o, digits, (size_t) point), o += point;
            *o++ = '.';
            std::memcpy(o, digits + point, (size_t) (n - point)), o += n - point;
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, (size_t) (n - 1)), o += n - 1;
        }
        *o++ = 'e', *o++ = exponent < 0 ? '-' : '+';
        int e = exponent < 0 ? -exponent : exponent;
        if (e >= 100)
            *o++ = char('0' + e / 100);
        *o++ = char('0' + e / 10 % 10), *o++ = char('0' + e % 10);
    }
    out.commit((size_t) (o - start));
}

// int.__repr__ of an exact int.
void write_int(Out &out, nb::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (!overflow) {
        char *p = out.room(24);
        out.commit((size_t) (std::to_chars(p, p + 24, v).ptr - p));
        return;
    }
    nb::object text = checked(PyObject_Repr(value.ptr()));
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        throw nb::python_error();
    out.put(s, (size_t) n);
}

void two_digits(char *p, long v) { p[0] = char('0' + v / 10 % 10), p[1] = char('0' + v % 10); }

void six_digits(char *p, long v) {
    for (int i = 5; i >= 0; --i, v /= 10)
        p[i] = char('0' + v % 10);
}


}  // namespace vorn::json_writer
