// The reply envelope in one pass: from a handler's data to the bytes that
// JSONResponse sends for
//     ApiResponse(data=filter_keys(convert_keys_to_snake_case(to_dict(data)), fields),
//                 meta=meta).model_dump(mode="json")
// without building the four copies in between. The to_dict rules apply while
// walking, keys are renamed through a cache of the keys met in this reply,
// the requested fields are applied as paths while walking (values no path
// selects are never converted), and UTF-8 JSON is written directly, as
// json.dumps(ensure_ascii=False, separators=(",", ":")) writes it, lone
// surrogates escaped. A value of a type the pass does not know is converted
// by pydantic as the envelope converts it; a reply the pass cannot render
// alike (a key that is not text, nesting deeper than pydantic serialises)
// takes the composed path whole.
#include "toolkit/toolkit.h"
#include "vorn_core/helpers/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using vorn::checked;
using vorn::json::PlainRules;
using vorn::json::Rule;

// The reply must take the composed path.
struct Compose {};

// The walk's depth is bounded (max_depth); it tells the interpreter of its
// recursion once every eight levels, which keeps a walk that starts on an
// almost exhausted stack from going on.
class DepthGuard {
public:
    explicit DepthGuard(int depth) : entered_(depth % 8 == 0) {
        if (entered_ && Py_EnterRecursiveCall(" while rendering a reply") != 0)
            throw nb::python_error();
    }
    ~DepthGuard() {
        if (entered_)
            Py_LeaveRecursiveCall();
    }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;

private:
    bool entered_;
};

// pydantic refuses to serialise data nested 255 levels deep; well before
// that the pass leaves the reply to the composed path, which fails as before.
constexpr int max_depth = 200;

// ------------------------------------------------------------------ output

class Out {
public:
    // `reuse`: start from the buffer the thread's last reply left, and leave
    // this one for the next (unless it grew large), so that replies of the
    // same size write into memory already mapped.
    explicit Out(bool reuse = false) : reuse_(reuse) {
        if (reuse && spare().data) {
            data_ = spare().data;
            capacity_ = spare().capacity;
            spare() = {};
        }
    }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
    ~Out() {
        if (data_ == inline_)
            return;
        if (reuse_ && capacity_ <= kept_capacity) {
            std::free(spare().data);
            spare() = {data_, capacity_};
        } else {
            std::free(data_);
        }
    }
    void put(char c) {
        reserve(1);
        data_[size_++] = c;
    }
    void put(const char *s, size_t n) {
        reserve(n);
        std::memcpy(data_ + size_, s, n);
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
    nb::object bytes() const { return checked(PyBytes_FromStringAndSize(data_, (Py_ssize_t) size_)); }

private:
    struct Buffer {
        char *data = nullptr;
        size_t capacity = 0;
    };
    static constexpr size_t kept_capacity = 4 << 20;
    // A C++ buffer (no Python object) per thread, freed when the thread ends.
    static Buffer &spare() {
        struct Slot {
            Buffer buffer;
            ~Slot() { std::free(buffer.data); }
        };
        static thread_local Slot slot;
        return slot.buffer;
    }

    void reserve(size_t n) {
        if (n > capacity_ - size_)
            grow(n);
    }
    void grow(size_t n) {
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

    bool reuse_;
    char inline_[512];
    char *data_ = inline_;
    size_t size_ = 0, capacity_ = sizeof inline_;
};

const char hex_digits[] = "0123456789abcdef";

// ------------------------------------------------------------------ leaves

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

void write_utf8_text(Out &out, const char *s, size_t n) {
    char *p = out.room(n + 2);
    // Most text needs no escape: find the first byte that does, eight at a time.
    size_t i = 0;
    for (uint64_t w; i + 8 <= n; i += 8) {
        std::memcpy(&w, s + i, 8);
        if (word_needs_escape(w))
            break;
    }
    while (i < n && !needs_escape((unsigned char) s[i]))
        ++i;
    p[0] = '"';
    std::memcpy(p + 1, s, i);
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

// The UTF-8 of a str (subclasses by their text), null when it holds lone
// surrogates, which UTF-8 cannot carry.
const char *utf8_of(nb::handle text, Py_ssize_t &n) {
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
    if (const char *s = utf8_of(text, n))
        return write_utf8_text(out, s, (size_t) n);
    write_text_by_code_point(out, text);
}

// Text that pydantic reads as UTF-8 (keys, text subclasses): one with lone
// surrogates makes it fail, so such a reply takes the composed path.
void write_strict_text(Out &out, nb::handle text) {
    Py_ssize_t n;
    const char *s = utf8_of(text, n);
    if (!s)
        throw Compose{};
    write_utf8_text(out, s, (size_t) n);
}

// float.__repr__: the shortest digits that read back as the same double,
// positional when the decimal exponent is in [-4, 16), else d.ddde+XX.
// pydantic's JSON mode has made infinities and NaN None.
void write_float(Out &out, double x) {
    if (!std::isfinite(x))
        return out.literal("null");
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

// ------------------------------------------------------------------ the pass

// One key as the reply writes it: `"renamed":`.
struct Key {
    nb::object renamed;
    std::string text;   // empty when the renamed key holds lone surrogates
    bool changed;       // renamed differs from the key

    // pydantic fails on a key it cannot encode as UTF-8: a reply that writes
    // one takes the composed path, which fails as it always has.
    const std::string &writable() const {
        if (text.empty())
            throw Compose{};
        return text;
    }
};

class Reply {
public:
    Reply(nb::handle module_globals, nb::handle envelope)
        : out(true), rules(module_globals), envelope_(envelope) {}
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    ~Reply() {
        for (auto &entry : key_index_)
            Py_DECREF(entry.first);
    }

    Out out;
    PlainRules rules;

    // ---------------------------------------------------------------- data: the to_dict rules

    // A value of the exact types written as they are (text, numbers, booleans,
    // None): true once written. A non-finite float is null, as pydantic's
    // JSON mode makes it; but where pydantic has converted already
    // (`converted`), it kept the float and json.dumps refuses it.
    bool leaf(nb::handle obj, bool converted = false) {
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (type == &PyUnicode_Type)
            write_text(out, obj);
        else if (obj.is_none())
            out.literal("null");
        else if (type == &PyLong_Type)
            write_int(out, obj);
        else if (type == &PyFloat_Type) {
            double x = PyFloat_AsDouble(obj.ptr());
            if (converted && !std::isfinite(x))
                throw Compose{};
            write_float(out, x);
        } else if (type == &PyBool_Type)
            obj.is(Py_True) ? out.literal("true") : out.literal("false");
        else
            return false;
        return true;
    }

    void data(nb::handle obj, int depth) {
        if (leaf(obj))
            return;
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (depth >= max_depth)
            throw Compose{};
        DepthGuard guard(depth);
        if (type == &PyDict_Type)
            return dict(obj, depth);
        if (type == &PyList_Type || type == &PyTuple_Type)
            return sequence(obj, depth);
        if (!views_.empty()) {
            auto seen = views_.find(obj.ptr());
            if (seen != views_.end())
                return renamed_dict(seen->second.view, depth);
        }
        switch (rules.rule(obj)) {
        case Rule::Keep: return jsonable(obj, depth);
        case Rule::Sequence: return sequence(obj, depth);
        case Rule::Mapping: return dict(plain_copy(obj), depth);
        case Rule::DateTime: return date_time(obj);
        // A level each: model_dump may answer another model, __dict__ another object.
        case Rule::Model: return data(rules.dump(obj), depth + 1);
        case Rule::Member: return data(rules.member_value(obj), depth + 1);
        case Rule::Other: break;
        }
        if (PyTypeObject *uuid_type = rules.uuid_type(); uuid_type && type == uuid_type)
            return uuid(obj);
        nb::object attrs = rules.instance_dict(obj);
        if (attrs.is_valid())
            return data(attrs, depth + 1);
        text(checked(PyObject_Str(obj.ptr())));
    }

    // Text that to_dict gives: exact text as it is, a subclass as pydantic reads it.
    void text(nb::handle value) {
        if (PyUnicode_CheckExact(value.ptr()))
            write_text(out, value);
        else
            write_strict_text(out, value);
    }

    void sequence(nb::handle obj, int depth) {
        if (PyList_CheckExact(obj.ptr()))
            return list(obj, depth);
        array(obj, [&](nb::handle item) { data(item, depth + 1); });
    }

    // An exact list, read afresh at each step as the list iterator does.
    void list(nb::handle l, int depth) {
        out.put('[');
        for (Py_ssize_t i = 0; i < PyList_Size(l.ptr()); ++i) {
            if (i)
                out.put(',');
            PyObject *item = PyList_GetItem(l.ptr(), i);
            if (is_leaf(item)) {
                data(item, depth + 1);
                continue;
            }
            nb::object held = nb::borrow(item);
            data(held, depth + 1);
        }
        out.put(']');
    }

    // A dict of the items of a mapping that to_dict turns into a dict.
    static nb::object plain_copy(nb::handle mapping) {
        nb::object copy = checked(PyDict_New());
        vorn::for_each_mapping_item(mapping, [&](nb::handle key, nb::handle value) { vorn::set_item(copy, key, value); });
        return copy;
    }

    // The items of an exact dict with their keys renamed. When two keys
    // rename to one text, the entry keeps the first one's place and the last
    // one's value, as the renaming does.
    void dict(nb::handle d, int depth) {
        Py_ssize_t size = PyDict_Size(d.ptr());
        if (size == 0)
            return out.literal("{}");
        // One pass takes the items, borrowed: no code runs until the first
        // value that is not a leaf is written, and after that each item is
        // read afresh from where it stood. Code run meanwhile may change the
        // dict, and then the walk stops as iterating a dict does.
        Items &items = items_at(depth);
        Shape &shape = shape_at(depth);
        bool same = (size_t) size == shape.sources.size();
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
            same = same && k == shape.sources[items.values.size()];
            items.keys.push_back(k);
            items.values.push_back(v);
            items.after.push_back(pos);
        }
        bool fresh = same;
        if (!same)
            reshape(shape, items.keys);   // may run code: the items read so far are stale
        if (shape.collides)
            return renamed_dict(merged(d, shape), depth);
        out.put('{');
        size_t n = shape.keys.size();
        for (size_t i = 0; i < n; ++i) {
            if (!fresh) {
                Py_ssize_t at = i ? items.after[i - 1] : 0;
                if (!PyDict_Next(d.ptr(), &at, &k, &v) || k != shape.sources[i])
                    vorn::raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
            } else {
                v = items.values[i];
            }
            if (i)
                out.put(',');
            const std::string &text = shape.keys[i]->writable();
            out.put(text.data(), text.size());
            if (is_leaf(v)) {
                data(v, depth + 1);
                continue;
            }
            nb::object value = nb::borrow(v);
            fresh = false;
            data(value, depth + 1);
            if (PyDict_Size(d.ptr()) != size)
                vorn::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        out.put('}');
    }

    // Borrowed items of the dict being written at one depth, with the
    // position after each.
    struct Items {
        std::vector<PyObject *> keys, values;
        std::vector<Py_ssize_t> after;
    };

    Items &items_at(int depth) {
        if (items_.size() <= (size_t) depth)
            items_.resize((size_t) depth + 1);
        Items &items = items_[(size_t) depth];
        items.keys.clear();
        items.values.clear();
        items.after.clear();
        return items;
    }

    // Values whose writing runs no Python code.
    static bool is_leaf(PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
               value == Py_None;
    }

    // The renamed keys of a dict. The records of one reply share their key
    // objects, in the same order: a dict whose keys are the very objects of
    // the last dict met at its depth takes that one's keys.
    struct Shape {
        std::vector<PyObject *> sources;   // held by the key cache
        std::vector<const Key *> keys;
        bool renamed = false;    // some key changes
        bool collides = false;   // two keys change into one
    };

    Shape &shape_at(int depth) {
        if (shapes_.size() <= (size_t) depth)
            shapes_.resize((size_t) depth + 1);
        return shapes_[(size_t) depth];
    }

    // The shape of a dict (no code runs while the last one is recognised).
    const Shape &shape_of(nb::handle d, int depth) {
        Shape &shape = shape_at(depth);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        size_t i = 0, n = shape.sources.size();
        bool same = (size_t) PyDict_Size(d.ptr()) == n;
        while (same && PyDict_Next(d.ptr(), &pos, &k, &v))
            same = k == shape.sources[i++];
        if (same)
            return shape;
        std::vector<PyObject *> keys;
        pos = 0;
        while (PyDict_Next(d.ptr(), &pos, &k, &v))
            keys.push_back(k);
        reshape(shape, keys);
        return shape;
    }

    // `shape` made anew for the given keys (borrowed until held here).
    void reshape(Shape &shape, const std::vector<PyObject *> &sources) {
        std::vector<nb::object> held;   // renaming may run code
        for (PyObject *source : sources)
            held.push_back(nb::borrow(source));
        shape.sources.clear();
        shape.keys.clear();
        bool renamed = false;
        for (const nb::object &source : held) {
            const Key &key = this->key(source.ptr());
            renamed |= key.changed;
            shape.keys.push_back(&key);
            shape.sources.push_back(source.ptr());
        }
        shape.renamed = renamed;
        shape.collides = renamed && collide(shape.keys);
    }

    // Keys that rename to one text: the dict of renamed keys, each holding
    // the last value, at the first one's place, as the renaming builds it.
    static nb::object merged(nb::handle d, const Shape &shape) {
        nb::object result = checked(PyDict_New());
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        size_t i = 0;
        while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
            if (i == shape.keys.size() || k != shape.sources[i])
                vorn::raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
            if (PyDict_SetItem(result.ptr(), shape.keys[i++]->renamed.ptr(), v) < 0)
                throw nb::python_error();
        }
        return result;
    }

    static bool collide(const std::vector<const Key *> &keys) {
        if (keys.size() <= 16) {
            for (size_t i = 1; i < keys.size(); ++i)
                for (size_t j = 0; j < i; ++j)
                    if (keys[i]->renamed.equal(keys[j]->renamed))
                        return true;
            return false;
        }
        nb::object distinct = checked(PySet_New(nullptr));
        for (const Key *key : keys)
            if (PySet_Add(distinct.ptr(), key->renamed.ptr()) < 0)
                throw nb::python_error();
        return (size_t) PySet_Size(distinct.ptr()) != keys.size();
    }

    // A dict whose keys are renamed already: a view, or a dict of keys that met.
    void renamed_dict(nb::handle d, int depth) {
        keyed_dict(d, [&](nb::handle value) { data(value, depth + 1); });
    }

    // A dict whose keys go out as they stand, each value written by `write`.
    template <typename Write> void keyed_dict(nb::handle d, Write write) {
        out.put('{');
        Py_ssize_t pos = 0, size = PyDict_Size(d.ptr());
        PyObject *k, *v;
        bool first = true;
        while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
            nb::object key = nb::borrow(k), value = nb::borrow(v);
            if (!first)
                out.put(',');
            first = false;
            write_strict_text(out, key);
            out.put(':');
            write(value);
            if (PyDict_Size(d.ptr()) != size)
                vorn::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        out.put('}');
    }

    // The items of any iterable as a JSON array, each written by `write`.
    template <typename Write> void array(nb::handle obj, Write write) {
        out.put('[');
        bool first = true;
        vorn::for_each_element(obj, [&](nb::handle item) {
            if (!first)
                out.put(',');
            first = false;
            write(item);
        });
        out.put(']');
    }

    // ---------------------------------------------------------------- keys

    // A key renamed, through the cache of keys met in this reply (by object:
    // the records of a reply share their key objects).
    const Key &key(PyObject *k) {
        auto found = key_index_.find(k);
        if (found != key_index_.end())
            return *found->second;
        if (!PyUnicode_Check(k))
            throw Compose{};   // the renaming fails on it, as it must
        nb::object renamed = rules.rename(k);
        if (!PyUnicode_Check(renamed.ptr()))
            throw Compose{};
        Key entry{renamed, std::string(), !renamed.is(k)};
        Py_ssize_t n;
        if (const char *s = utf8_of(renamed, n)) {   // else pydantic cannot write it: see writable()
            Out text;
            write_utf8_text(text, s, (size_t) n);
            text.put(':');
            entry.text.assign(text.data(), text.size());
        }
        keys_.push_back(std::move(entry));
        key_index_.emplace(Py_NewRef(k), &keys_.back());
        return keys_.back();
    }

    // ---------------------------------------------------------------- pydantic's JSON form

    // What the envelope's model_dump(mode="json") makes of a value in its Any
    // field, written: plain values as they are, enumeration members by their
    // value, text subclasses by their text, anything else converted by the
    // envelope itself.
    void jsonable(nb::handle obj, int depth, bool converted = false) {
        if (leaf(obj, converted))
            return;
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (depth >= max_depth)
            throw Compose{};
        DepthGuard guard(depth);
        if (type == &PyList_Type || type == &PyTuple_Type)
            return array(obj, [&](nb::handle item) { jsonable(item, depth + 1, converted); });
        if (type == &PyDict_Type && text_keys(obj))
            return keyed_dict(obj, [&](nb::handle value) { jsonable(value, depth + 1, converted); });
        if (type != &PyDict_Type && rules.is_member(obj))
            return jsonable(rules.member_value(obj), depth + 1, converted);
        if (PyUnicode_Check(obj.ptr()))
            return write_strict_text(out, obj);
        nb::object plain;
        try {
            nb::object dump = envelope_(nb::arg("data") = obj).attr("model_dump")(nb::arg("mode") = "json");
            plain = checked(PyObject_GetItem(dump.ptr(), nb::str("data").ptr()));
        } catch (nb::python_error &) {
            throw Compose{};   // the composed path fails as it always has, at its own first fault
        }
        jsonable(plain, depth, true);
    }

    // Keys pydantic leaves as they are (it writes other keys as text).
    static bool text_keys(nb::handle d) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(d.ptr(), &pos, &k, &v))
            if (!PyUnicode_CheckExact(k))
                return false;
        return true;
    }

    // ---------------------------------------------------------------- date-times and UUIDs

    // isoformat() of a datetime. An exact datetime.datetime with no zone or a
    // fixed offset is formatted here from its pickled state (the same fields
    // isoformat reads); others answer their own isoformat().
    void date_time(nb::handle obj) {
        if (Py_TYPE(obj.ptr()) == rules.datetime_type()) {
            nb::object reduced = checked(PyObject_CallMethod(obj.ptr(), "__reduce__", nullptr));
            nb::handle args = PyTuple_GetItem(reduced.ptr(), 1);
            if (!args.is_valid())
                throw nb::python_error();
            nb::handle state = PyTuple_GetItem(args.ptr(), 0);
            nb::handle zone = PyTuple_Size(args.ptr()) > 1 ? nb::handle(PyTuple_GetItem(args.ptr(), 1)) : nb::none();
            const std::string *offset = zone.is_none() ? &no_offset_ : fixed_offset(zone);
            if (offset && state.is_valid() && PyBytes_Check(state.ptr()) && PyBytes_Size(state.ptr()) == 10) {
                const unsigned char *b = (const unsigned char *) PyBytes_AsString(state.ptr());
                long year = b[0] * 256L + b[1], micro = (long(b[7]) << 16) | (long(b[8]) << 8) | b[9];
                char *start = out.room(48), *o = start;
                *o++ = '"';
                two_digits(o, year / 100), two_digits(o + 2, year % 100), o += 4;
                *o++ = '-', two_digits(o, b[2] & 0x7F), o += 2, *o++ = '-', two_digits(o, b[3]), o += 2;
                *o++ = 'T', two_digits(o, b[4]), o += 2, *o++ = ':', two_digits(o, b[5]), o += 2;
                *o++ = ':', two_digits(o, b[6]), o += 2;
                if (micro)
                    *o++ = '.', six_digits(o, micro), o += 6;
                std::memcpy(o, offset->data(), offset->size()), o += offset->size();
                *o++ = '"';
                out.commit((size_t) (o - start));
                return;
            }
        }
        text(checked(PyObject_CallMethod(obj.ptr(), "isoformat", nullptr)));
    }

    // "+HH:MM[:SS[.ffffff]]" of a datetime.timezone (a fixed offset, whatever
    // the date), null for zones of other kinds.
    const std::string *fixed_offset(nb::handle zone) {
        for (auto &known : offsets_)
            if (known.first.is(zone))
                return &known.second;
        if (Py_TYPE(zone.ptr()) != rules.timezone_type())
            return nullptr;
        nb::object delta = zone.attr("utcoffset")(nb::none());
        long long days = nb::cast<long long>(delta.attr("days")), seconds = nb::cast<long long>(delta.attr("seconds")),
                  micro = nb::cast<long long>(delta.attr("microseconds"));
        char sign = '+';
        if (days < 0) {
            sign = '-';
            long long total = -(days * 86400000000LL + seconds * 1000000LL + micro);
            seconds = total / 1000000, micro = total % 1000000;
        }
        char text[32], *o = text;
        *o++ = sign;
        two_digits(o, (long) (seconds / 3600)), o += 2, *o++ = ':', two_digits(o, (long) (seconds / 60 % 60)), o += 2;
        if (seconds % 60 || micro) {
            *o++ = ':', two_digits(o, (long) (seconds % 60)), o += 2;
            if (micro)
                *o++ = '.', six_digits(o, (long) micro), o += 6;
        }
        offsets_.emplace_back(nb::borrow(zone), std::string(text, (size_t) (o - text)));
        return &offsets_.back().second;
    }

    // str() of an exact uuid.UUID: its 128-bit number in hex, hyphenated 8-4-4-4-12.
    void uuid(nb::handle obj) {
        nb::object number = checked(PyObject_GetAttrString(obj.ptr(), "int"));
        if (!PyLong_CheckExact(number.ptr()))
            return write_text(out, checked(PyObject_Str(obj.ptr())));
        nb::object sixty_four = nb::int_(64);
        nb::object upper = checked(PyNumber_Rshift(number.ptr(), sixty_four.ptr()));
        // A number outside [0, 2**128) (set past the constructor) is str()'s to write.
        unsigned long long high = PyLong_AsUnsignedLongLong(upper.ptr());
        if (high == (unsigned long long) -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError))
                throw nb::python_error();
            PyErr_Clear();
            return write_text(out, checked(PyObject_Str(obj.ptr())));
        }
        unsigned long long low = PyLong_AsUnsignedLongLongMask(number.ptr());
        if (PyErr_Occurred())
            throw nb::python_error();
        char hex[32];
        for (int i = 15; i >= 0; --i, high >>= 4)
            hex[i] = hex_digits[high & 15];
        for (int i = 31; i >= 16; --i, low >>= 4)
            hex[i] = hex_digits[low & 15];
        char *start = out.room(38), *o = start;
        *o++ = '"';
        for (int i = 0; i < 32; ++i) {
            if (i == 8 || i == 12 || i == 16 || i == 20)
                *o++ = '-';
            *o++ = hex[i];
        }
        *o++ = '"';
        out.commit((size_t) (o - start));
    }

    // ---------------------------------------------------------------- filtered data

    // What to_dict makes of an object, one level deep: a dict (then `view`
    // holds it with renamed keys and the source's own values), a list (then
    // `items` holds the source's items), or anything else.
    enum class Form { Dict, List, Other };
    struct Plain {
        Form form = Form::Other;
        nb::object view;                 // Dict: renamed key -> source value
        std::vector<nb::object> items;   // List
    };

    struct SeenView {
        nb::object source;   // held, so its address names it for the whole reply
        nb::object view;
    };

    Plain plain(nb::handle obj, int depth) {
        Plain result;
        if (depth >= max_depth)
            throw Compose{};
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
            obj.is_none())
            return result;
        if (type == &PyList_Type || type == &PyTuple_Type) {
            result.form = Form::List;
            vorn::for_each_element(obj, [&](nb::handle item) { result.items.push_back(nb::borrow(item)); });
            return result;
        }
        auto seen = views_.find(obj.ptr());
        if (seen != views_.end()) {
            result.form = Form::Dict;
            result.view = seen->second.view;
            return result;
        }
        nb::object source;   // the dict to_dict converts in obj's place
        bool remember = true;   // a view made of more than the object's own dict
        if (type == &PyDict_Type) {
            source = nb::borrow(obj);
            remember = false;
        } else {
            switch (rules.rule(obj)) {
            case Rule::Keep:
            case Rule::DateTime: return result;
            case Rule::Sequence:
                result.form = Form::List;
                vorn::for_each_element(obj, [&](nb::handle item) { result.items.push_back(nb::borrow(item)); });
                return result;
            case Rule::Mapping: source = plain_copy(obj); break;
            case Rule::Model:
                source = rules.dump(obj);
                if (!PyDict_Check(source.ptr())) {   // to_dict converts whatever model_dump answers
                    DepthGuard guard(depth);
                    return plain(source, depth + 1);
                }
                break;
            case Rule::Member: {
                DepthGuard guard(depth);
                return plain(rules.member_value(obj), depth + 1);
            }
            case Rule::Other: {
                if (PyTypeObject *uuid_type = rules.uuid_type(); uuid_type && type == uuid_type)
                    return result;
                nb::object attrs = rules.instance_dict(obj);
                if (!attrs.is_valid())
                    return result;
                DepthGuard guard(depth);
                return plain(attrs, depth + 1);
            }
            }
        }
        // A dict whose keys the renaming leaves as they are is its own view.
        const Shape &shape = shape_of(source, depth);
        result.form = Form::Dict;
        result.view = shape.renamed ? merged(source, shape) : source;
        if (remember)
            views_.emplace(obj.ptr(), SeenView{nb::borrow(obj), result.view});
        return result;
    }

    // The selection being built for one dict: its keys in the order they are
    // first set, each holding a value taken whole or a level below.
    struct Level;
    struct Slot {
        nb::object key;
        nb::object whole;               // valid: the value, taken whole
        std::unique_ptr<Level> level;   // otherwise: what is selected below
    };
    struct Level {
        std::vector<Slot> slots;
        nb::object index;   // key -> position, once there are many slots

        Slot *find(nb::handle key) {
            if (index.is_valid()) {
                PyObject *at = PyDict_GetItemWithError(index.ptr(), key.ptr());
                if (!at && PyErr_Occurred())
                    throw nb::python_error();
                return at ? &slots[(size_t) PyLong_AsSsize_t(at)] : nullptr;
            }
            for (Slot &slot : slots)
                if (slot.key.is(key) || slot.key.equal(key))
                    return &slot;
            return nullptr;
        }
        Slot &add(nb::handle key) {
            slots.push_back(Slot{nb::borrow(key), nb::object(), nullptr});
            if (index.is_valid() || slots.size() > 8) {
                if (!index.is_valid()) {
                    index = checked(PyDict_New());
                    for (size_t i = 0; i + 1 < slots.size(); ++i)
                        set_index(slots[i].key, i);
                }
                set_index(key, slots.size() - 1);
            }
            return slots.back();
        }
        void set_index(nb::handle key, size_t at) {
            nb::object position = checked(PyLong_FromSsize_t((Py_ssize_t) at));
            if (PyDict_SetItem(index.ptr(), key.ptr(), position.ptr()) < 0)
                throw nb::python_error();
        }
    };

    // filter_keys, then written: a list filters each item; a dict keeps the
    // listed bases in the order of their first mention; anything else is
    // written whole.
    void filtered(nb::handle obj, const vorn::json::FieldPlan &plan, int depth) {
        DepthGuard guard(depth);
        Plain top = plain(obj, depth);
        if (top.form == Form::List) {
            out.put('[');
            for (size_t i = 0; i < top.items.size(); ++i) {
                if (i)
                    out.put(',');
                filtered(top.items[i], plan, depth + 1);
            }
            return out.put(']');
        }
        if (top.form != Form::Dict)
            return data(obj, depth);
        out.put('{');
        bool first = true;
        auto open = [&](nb::handle key) {
            if (!first)
                out.put(',');
            first = false;
            write_strict_text(out, key);
            out.put(':');
        };
        for (size_t at : selected_bases(top.view, plan, depth)) {
            const vorn::json::FieldBase &base = plan.bases[at];
            nb::object value = lookup(top.view, base.name);
            if (!value.is_valid())
                continue;
            if (base.bare) {
                open(base.name);
                data(value, depth + 1);
                continue;
            }
            Plain below = plain(value, depth + 1);
            if (below.form == Form::List) {
                std::vector<Level> kept;
                for (const nb::object &item : below.items) {
                    Level level;
                    select(item, base, level, depth + 2);
                    if (!level.slots.empty())
                        kept.push_back(std::move(level));
                }
                if (kept.empty())
                    continue;
                open(base.name);
                out.put('[');
                for (size_t i = 0; i < kept.size(); ++i) {
                    if (i)
                        out.put(',');
                    write_level(kept[i], depth + 2);
                }
                out.put(']');
            } else {
                Level level;
                select(value, base, level, depth + 1);
                if (level.slots.empty())
                    continue;
                open(base.name);
                write_level(level, depth + 1);
            }
        }
        out.put('}');
    }

    // The bases that may select from a dict, in the order of the fields: all
    // of them, or, for a dict with fewer keys than there are bases, those
    // among its keys (records of a long list then cost their own size,
    // whatever the number of fields).
    std::vector<size_t> &selected_bases(nb::handle view, const vorn::json::FieldPlan &plan, int depth) {
        if (base_scratch_.size() <= (size_t) depth)
            base_scratch_.resize((size_t) depth + 1);
        std::vector<size_t> &at = base_scratch_[(size_t) depth];
        at.clear();
        if ((size_t) PyDict_Size(view.ptr()) >= plan.bases.size()) {
            for (size_t i = 0; i < plan.bases.size(); ++i)
                at.push_back(i);
            return at;
        }
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(view.ptr(), &pos, &k, &v)) {
            PyObject *position = PyDict_GetItemWithError(plan.positions.ptr(), k);
            if (!position && PyErr_Occurred())
                throw nb::python_error();
            if (position)
                at.push_back((size_t) PyLong_AsSsize_t(position));
        }
        std::sort(at.begin(), at.end());
        return at;
    }

    static nb::object lookup(nb::handle view, nb::handle key) {
        PyObject *value = PyDict_GetItemWithError(view.ptr(), key.ptr());
        if (!value && PyErr_Occurred())
            throw nb::python_error();
        return value ? nb::borrow(value) : nb::object();
    }

    // Only the paths that can lead somewhere below `source` are walked.
    void select(nb::handle source, const vorn::json::FieldBase &base, Level &target, int depth) {
        std::vector<size_t> paths;
        vorn::json::paths_below(base, source, [&](nb::handle value, int level, nb::object &dict) {
            Plain here = plain(value, depth + level);
            if (here.form != Form::Dict)
                return vorn::json::Read::Nothing;
            dict = here.view;
            return vorn::json::Read::Dict;
        }, paths);
        for (size_t i : paths)
            walk(source, base.sub_paths[i], target, depth);
    }

    // The value at the end of `path` below `source`, placed into `target`
    // with the levels on the way; a path that leads nowhere adds nothing, and
    // one that runs on below a value already taken whole adds nothing either.
    void walk(nb::handle source, const std::vector<nb::object> &path, Level &target, int depth) {
        size_t last = path.size() - 1;
        nb::object current = nb::borrow(source);
        for (size_t i = 0; i <= last; ++i) {
            Plain here = plain(current, depth + (int) i);
            if (here.form != Form::Dict)
                return;
            current = lookup(here.view, path[i]);
            if (!current.is_valid())
                return;
        }
        Level *level = &target;
        for (size_t i = 0; i < last; ++i) {
            Slot *slot = level->find(path[i]);
            if (!slot) {
                slot = &level->add(path[i]);
                slot->level.reset(new Level);
            } else if (slot->whole.is_valid()) {
                return;
            }
            level = slot->level.get();
        }
        Slot *slot = level->find(path[last]);
        if (!slot)
            slot = &level->add(path[last]);
        slot->whole = std::move(current);
        slot->level.reset();
    }

    void write_level(const Level &level, int depth) {
        if (depth >= max_depth)
            throw Compose{};
        out.put('{');
        for (size_t i = 0; i < level.slots.size(); ++i) {
            const Slot &slot = level.slots[i];
            if (i)
                out.put(',');
            write_strict_text(out, slot.key);
            out.put(':');
            if (slot.whole.is_valid())
                data(slot.whole, depth + 1);
            else
                write_level(*slot.level, depth + 1);
        }
        out.put('}');
    }

private:
    nb::handle envelope_;
    std::deque<Key> keys_;
    std::unordered_map<PyObject *, const Key *> key_index_;   // strong keys
    std::unordered_map<PyObject *, SeenView> views_;
    std::vector<std::pair<nb::object, std::string>> offsets_;
    std::deque<Shape> shapes_;   // by depth; references stay valid as it grows
    std::deque<Items> items_;    // by depth
    std::deque<std::vector<size_t>> base_scratch_;   // by depth
    const std::string no_offset_;
};

}  // namespace

namespace vorn::json {

nb::object render_reply(nb::handle module_globals, nb::handle data, nb::handle meta, nb::handle fields,
                        nb::handle envelope) {
    Reply reply(module_globals, envelope);
    try {
        reply.out.literal("{\"data\":");
        if (vorn::truthy(fields))
            reply.filtered(data, plan_fields(fields), 0);
        else
            reply.data(data, 0);
        reply.out.literal(",\"meta\":");
        reply.jsonable(meta, 0);
        reply.out.put('}');
    } catch (const Compose &) {
        return nb::object();
    }
    return reply.out.bytes();
}

}  // namespace vorn::json
