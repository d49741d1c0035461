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
// takes the composed path whole. Every reply runs this pass: it reads
// dicts, lists and text through the C API directly.
#include "vorn_core/helpers/_reply.h"
#include "vorn_core/helpers/_field_paths.h"
#include "vorn_core/helpers/_json_writer.h"
#include "vorn_core/helpers/_plain_rules.h"
#include "vorn_core/helpers/_snake_case.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::reply {

namespace {

using namespace json_writer;
using plain_rules::Rule;

// The reply must take the composed path.
struct Compose {};

// Values lie wherever the allocator put them: asking for an object's memory
// a little before its type is read lets the reads of a dict's values overlap.
inline void prefetch(const void *p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void) p;
#endif
}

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
        if (entered_ && has_thread_state())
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

// Text that pydantic reads as UTF-8 (keys, text subclasses): one with lone
// surrogates makes it fail, so such a reply takes the composed path.
void write_strict_text(Out &out, nb::handle text) {
    Py_ssize_t n;
    const char *s = utf8_or_null(text, n);
    if (!s)
        throw Compose{};
    write_utf8_text(out, s, (size_t) n);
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
        : out(true), rules(module_globals), rename(module_globals), envelope_(envelope) {}
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    ~Reply() {
        if (has_thread_state())
            for (auto &entry : key_index_)
                Py_DECREF(entry.first);
    }

    Out out;
    plain_rules::Rules rules;
    snake_case::Renamer rename;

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
        if (type == &PyList_Type)
            return list(obj, depth);
        ++calls_;   // from here on code may run (or objects be made, and collected)
        if (type == &PyTuple_Type)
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
                leaf(item);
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
        for_each_mapping_item(mapping, [&](nb::handle key, nb::handle value) { set_item(copy, key, value); });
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
        // value that is not a leaf is written, and from the first one whose
        // writing may have run code on, each item is read afresh from where it
        // stood. Code run meanwhile may change the dict, and then the walk
        // stops as iterating a dict does.
        std::vector<Item> &items = items_at(depth, (size_t) size);
        Shape &shape = shape_at(depth);
        bool same = (size_t) size == shape.sources.size();
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        for (size_t i = 0; PyDict_Next(d.ptr(), &pos, &k, &v); ++i) {
            same = same && k == shape.sources[i];
            items[i] = Item{k, v, pos};
            prefetch(v);   // its type is read next, once the keys before it are written
        }
        bool fresh = same;
        if (!same) {
            std::vector<PyObject *> keys((size_t) size);
            for (size_t i = 0; i < keys.size(); ++i)
                keys[i] = items[i].key;
            reshape(shape, keys);   // may run code: the items read so far are stale
        }
        if (shape.collides) {
            ++calls_;
            return renamed_dict(merged(d, shape), depth);
        }
        out.put('{');
        size_t n = shape.keys.size();
        for (size_t i = 0; i < n; ++i) {
            if (!fresh) {
                Py_ssize_t at = i ? items[i - 1].after : 0;
                if (!PyDict_Next(d.ptr(), &at, &k, &v) || k != shape.sources[i])
                    raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
            } else {
                v = items[i].value;
            }
            if (i)
                out.put(',');
            const std::string &text = shape.keys[i]->writable();
            out.put(text.data(), text.size());
            if (is_leaf(v)) {
                leaf(v);
                continue;
            }
            nb::object value = nb::borrow(v);
            uint64_t calls = calls_;
            data(value, depth + 1);
            if (calls_ != calls) {
                fresh = false;
                if (PyDict_Size(d.ptr()) != size)
                    raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
        }
        out.put('}');
    }

    // A borrowed item of the dict being written at one depth, with the
    // position after it.
    struct Item {
        PyObject *key, *value;
        Py_ssize_t after;
    };

    // Room for `size` items at `depth`, kept from dict to dict.
    std::vector<Item> &items_at(int depth, size_t size) {
        if (items_.size() <= (size_t) depth)
            items_.resize((size_t) depth + 1);
        std::vector<Item> &items = items_[(size_t) depth];
        if (items.size() < size)
            items.resize(size);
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
        ++calls_;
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
                raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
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
                raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        out.put('}');
    }

    // The items of any iterable as a JSON array, each written by `write`.
    template <typename Write> void array(nb::handle obj, Write write) {
        out.put('[');
        bool first = true;
        for_each_element(obj, [&](nb::handle item) {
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
        nb::object renamed = rename(k);
        if (!PyUnicode_Check(renamed.ptr()))
            throw Compose{};
        Key entry{renamed, std::string(), !renamed.is(k)};
        Py_ssize_t n;
        if (const char *s = utf8_or_null(renamed, n)) {   // else pydantic cannot write it: see writable()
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
            for_each_element(obj, [&](nb::handle item) { result.items.push_back(nb::borrow(item)); });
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
                for_each_element(obj, [&](nb::handle item) { result.items.push_back(nb::borrow(item)); });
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

    // Paths read what to_dict and the renaming make of each value (one
    // level at a time, through plain()); the selection is kept as Levels
    // and written once complete.
    struct Paths {
        using Level = Reply::Level;
        using Cursor = Level *;

        nb::object base_value(nb::handle view, nb::handle name) { return lookup(view, name); }

        template <typename F> bool each_item(nb::handle value, int depth, F f) {
            Plain below = reply.plain(value, depth);
            if (below.form != Form::List)
                return false;
            for (const nb::object &item : below.items)
                f(item);
            return true;
        }

        field_paths::Read read(nb::handle value, int depth, nb::object &dict) {
            Plain here = reply.plain(value, depth);
            if (here.form != Form::Dict)
                return field_paths::Read::Nothing;
            dict = here.view;
            return field_paths::Read::Dict;
        }

        nb::object step(nb::handle value, nb::handle name, int depth) {
            Plain here = reply.plain(value, depth);
            return here.form == Form::Dict ? lookup(here.view, name) : nb::object();
        }

        bool has(nb::handle value, nb::handle name, int depth, nb::object &leaf) {
            leaf = step(value, name, depth);
            return leaf.is_valid();
        }

        nb::object get(nb::handle, nb::handle) { return nb::object(); }   // has() reads every leaf

        Level new_level() { return Level(); }
        bool empty(const Level &level) { return level.slots.empty(); }
        Cursor root(Level &level) { return &level; }

        bool down(Cursor &cursor, nb::handle name) {
            Slot *slot = cursor->find(name);
            if (!slot) {
                slot = &cursor->add(name);
                slot->level.reset(new Level);
            } else if (slot->whole.is_valid()) {
                return false;
            }
            cursor = slot->level.get();
            return true;
        }

        void place(Cursor &cursor, nb::handle name, nb::object value) {
            Slot *slot = cursor->find(name);
            if (!slot)
                slot = &cursor->add(name);
            slot->whole = std::move(value);
            slot->level.reset();
        }

        Reply &reply;
    };

    // What the bases select from one dict, written as its members.
    struct Members {
        void open(nb::handle key) {
            if (!first)
                reply.out.put(',');
            first = false;
            write_strict_text(reply.out, key);
            reply.out.put(':');
        }
        void whole(nb::handle name, nb::handle value, int depth) {
            open(name);
            reply.data(value, depth + 1);
        }
        void items(nb::handle name, std::vector<Level> &kept, int depth) {
            open(name);
            reply.out.put('[');
            for (size_t i = 0; i < kept.size(); ++i) {
                if (i)
                    reply.out.put(',');
                reply.write_level(kept[i], depth + 2);
            }
            reply.out.put(']');
        }
        void below(nb::handle name, Level &level, int depth) {
            open(name);
            reply.write_level(level, depth + 1);
        }

        Reply &reply;
        bool first = true;
    };

    // filter_keys, then written: a list filters each item; a dict keeps the
    // listed bases in the order of their first mention; anything else is
    // written whole.
    void filtered(nb::handle obj, field_paths::Selector<Paths> &fields, int depth) {
        DepthGuard guard(depth);
        Plain top = plain(obj, depth);
        if (top.form == Form::List) {
            out.put('[');
            for (size_t i = 0; i < top.items.size(); ++i) {
                if (i)
                    out.put(',');
                filtered(top.items[i], fields, depth + 1);
            }
            return out.put(']');
        }
        if (top.form != Form::Dict)
            return data(obj, depth);
        out.put('{');
        Members members{*this};
        fields.select_bases(top.view, top.view, depth, members);
        out.put('}');
    }

    static nb::object lookup(nb::handle view, nb::handle key) {
        PyObject *value = PyDict_GetItemWithError(view.ptr(), key.ptr());
        if (!value && PyErr_Occurred())
            throw nb::python_error();
        return value ? nb::borrow(value) : nb::object();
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
    std::deque<std::vector<Item>> items_;   // by depth
    // Counts the steps that may run code (or make objects, and so collect):
    // while it stands still, the items a dict has given stay as they were.
    uint64_t calls_ = 0;
    const std::string no_offset_;
};

}  // namespace

nb::object render(nb::handle module_globals, nb::handle data, nb::handle meta, nb::handle fields,
                  nb::handle envelope) {
    Reply reply(module_globals, envelope);
    try {
        reply.out.literal("{\"data\":");
        if (truthy(fields)) {
            field_paths::Plan plan = field_paths::plan(fields);
            Reply::Paths paths{reply};
            field_paths::Selector<Reply::Paths> selector(plan, paths);
            reply.filtered(data, selector, 0);
        } else {
            reply.data(data, 0);
        }
        reply.out.literal(",\"meta\":");
        reply.jsonable(meta, 0);
        reply.out.put('}');
    } catch (const Compose &) {
        return nb::object();
    }
    return reply.out.bytes();
}

}  // namespace vorn::reply
