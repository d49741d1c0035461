// camel_to_snake_case is two regular-expression substitutions and a
// lower-casing. Keys of replies are almost always plain ASCII: for them the
// same substitutions are done here, byte by byte, with the result the
// regular-expression engine gives; any other text goes through `re`. The
// key walk reads dicts and text through the C API: it runs on every reply.
#include "vorn_core/helpers/_snake_case.h"

#include <deque>
#include <vector>

namespace vorn::snake_case {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The two substitutions and the lower-casing, done on ASCII text exactly as
// the regular-expression engine does them: leftmost matches, scanning on
// after each match. `first` must hold n + n / 2 + 1 bytes, `out` twice that.
size_t ascii_camel_to_snake(const char *s, size_t n, char *first, char *out) {
    // (.)([A-Z][a-z]+) -> \1_\2   ("." is anything but a line feed)
    size_t m = 0;
    for (size_t i = 0; i < n;) {
        if (i + 2 < n && s[i] != '\n' && is_upper(s[i + 1]) && is_lower(s[i + 2])) {
            first[m++] = s[i];
            first[m++] = '_';
            first[m++] = s[i + 1];
            for (i += 2; i < n && is_lower(s[i]); ++i)
                first[m++] = s[i];
        } else {
            first[m++] = s[i++];
        }
    }
    // ([a-z0-9])([A-Z]) -> \1_\2, then lower-case.
    size_t k = 0;
    for (size_t i = 0; i < m;) {
        char c = first[i];
        if (i + 1 < m && (is_lower(c) || is_digit(c)) && is_upper(first[i + 1])) {
            out[k++] = c;
            out[k++] = '_';
            out[k++] = char(first[i + 1] + ('a' - 'A'));
            i += 2;
        } else {
            out[k++] = is_upper(c) ? char(c + ('a' - 'A')) : c;
            ++i;
        }
    }
    return k;
}

nb::object ascii_camel_to_snake(const char *s, size_t n) {
    size_t first_size = n + n / 2 + 1, out_size = 2 * first_size;
    char stack[384];
    std::vector<char> heap;
    char *first = stack;
    if (first_size + out_size > sizeof stack) {
        heap.resize(first_size + out_size);
        first = heap.data();
    }
    size_t k = ascii_camel_to_snake(s, n, first, first + first_size);
    return checked(PyUnicode_FromStringAndSize(first + first_size, (Py_ssize_t) k));
}

// The conversion of plain ASCII text (an exact str), invalid for any other.
nb::object ascii_camel_to_snake(nb::handle text) {
    if (!PyUnicode_CheckExact(text.ptr()))
        return nb::object();
    Py_ssize_t size;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) {
        PyErr_Clear();   // lone surrogates: not plain text
        return nb::object();
    }
    AsciiScan scan = scan_ascii(s, (size_t) size);
    if (!scan.ascii)
        return nb::object();
    if (!scan.upper)   // neither pattern can match, lower-casing changes nothing
        return nb::borrow(text);
    return ascii_camel_to_snake(s, (size_t) size);
}

// The general path, for text that is not plain ASCII (and anything else,
// which fails in `re` as it should).
nb::object regex_camel_to_snake(nb::handle globals, nb::handle text) {
    nb::object re = module_global(globals, "re");
    nb::str replacement("\\1_\\2");
    nb::object step1 = re.attr("sub")("(.)([A-Z][a-z]+)", replacement, text);
    nb::object step2 = re.attr("sub")("([a-z0-9])([A-Z])", replacement, step1);
    return step2.attr("lower")();
}

}  // namespace

nb::object camel_to_snake_case(Call &call) {
    nb::object result = ascii_camel_to_snake(call[0]);
    return result.is_valid() ? result : regex_camel_to_snake(call.globals(), call[0]);
}

// ------------------------------------------------------------------ Renamer

static GlobalName camel_name{"camel_to_snake_case"};

Renamer::Renamer(nb::handle globals)
    : globals_(globals), camel_(module_global(globals, camel_name)), native_(runs(camel_, camel_to_snake_case)) {}

nb::object Renamer::operator()(nb::handle key) {
    if (!native_)
        return camel_(key);
    if (!PyUnicode_CheckExact(key.ptr()))
        return regex_camel_to_snake(globals_, key);
    nb::object known = remembered(key);
    if (known.is_valid())
        return known;
    nb::object result = ascii_camel_to_snake(key);
    if (!result.is_valid())
        result = regex_camel_to_snake(globals_, key);
    set_item(renamed_, key, result);
    return result;
}

nb::object Renamer::plain(nb::handle key) {
    if (!native_ || !PyUnicode_CheckExact(key.ptr()))
        return nb::object();
    nb::object known = remembered(key);
    if (known.is_valid())
        return known;
    nb::object result = ascii_camel_to_snake(key);
    if (result.is_valid())
        set_item(renamed_, key, result);
    return result;
}

nb::object Renamer::remembered(nb::handle key) {
    if (!renamed_.is_valid())
        renamed_ = checked(PyDict_New());
    return dict_get(renamed_, key);
}

// ------------------------------------------------------------------ convert_keys

namespace {

// Plain data (what to_dict gives) is renamed without running any Python code:
// exact dicts and lists, ASCII text keys, leaves of the built-in types. Then
// nothing can change a container while it is walked, and the walk reads the
// containers in place. Anything else met on the way ends that attempt (its
// partial result is dropped unseen) and the walk starts over with strong
// snapshots of every container, as a walk over shallow copies.
struct NotPlain {};

struct SnakeKeys {
    SnakeKeys(nb::handle globals, bool careful) : rename(globals), careful(careful || !rename.native()) {}

    VORN_NOT_INLINED nb::object key(nb::handle k) {
        if (careful)
            return rename(k);
        nb::object result = rename.plain(k);
        if (!result.is_valid())
            throw NotPlain{};
        return result;
    }

    nb::object operator()(nb::handle data) {
        if (!careful && !is_plain_builtin(data))
            throw NotPlain{};
        if (is_exact_dict(data) || is_dict(data))
            return rename_dict(data);
        if (is_list(data))
            return rename_list(data);
        return nb::borrow(data);
    }

    VORN_NOT_INLINED nb::object rename_dict(nb::handle data) {
        RecursionGuard guard(" while converting keys");
        // Walk a snapshot of the items, so nothing done below can disturb
        // the walk.
        Snapshot items(pool, careful);
        items.take_mapping(data);
        bool shaped = rename.native() && is_exact_dict(data);
        if (shaped)
            if (const Shape *shape = find_shape(items))
                return fill(*shape, items);
        nb::object result = checked(PyDict_New());
        std::vector<nb::object> renamed;
        for (size_t i = 0; i < items.size(); i += 2) {
            nb::object new_key = key(items[i]);
            nb::object new_value = (*this)(items[i + 1]);
            set_item(result, new_key, new_value);
            if (shaped)
                renamed.push_back(std::move(new_key));
        }
        if (shaped && items.size() >= 6 && shapes.size() < 16)
            remember(items, std::move(renamed));
        return result;
    }

    VORN_NOT_INLINED nb::object rename_list(nb::handle data) {
        RecursionGuard guard(" while converting keys");
        Snapshot items(pool, careful);
        items.take_iterable(data);
        nb::object result = checked(PyList_New((Py_ssize_t) items.size()));
        if (careful)   // code of others may run meanwhile: no empty slots on show
            for (size_t i = 0; i < items.size(); ++i)
                PyList_SetItem(result.ptr(), (Py_ssize_t) i, Py_NewRef(Py_None));
        for (size_t i = 0; i < items.size(); ++i)
            PyList_SetItem(result.ptr(), (Py_ssize_t) i, (*this)(items[i]).release().ptr());
        return result;
    }

    // Records of one reply share their keys. A dict whose keys are the very
    // key objects, in the same order, of one met before gets its result from
    // a copy of that result's key layout, values then set in the same order:
    // the same entries, without building the table key by key.
    struct Shape {
        std::vector<nb::object> keys, renamed;
        nb::object layout;   // renamed keys -> None, in insertion order
    };

    const Shape *find_shape(const Snapshot &items) const {
        size_t n = items.size() / 2;
        for (const Shape &shape : shapes) {
            if (shape.keys.size() != n)
                continue;
            size_t i = 0;
            while (i < n && shape.keys[i].is(items[2 * i]))
                ++i;
            if (i == n)
                return &shape;
        }
        return nullptr;
    }

    VORN_NOT_INLINED nb::object fill(const Shape &shape, const Snapshot &items) {
        nb::object result = checked(PyDict_Copy(shape.layout.ptr()));
        for (size_t i = 0; i < shape.renamed.size(); ++i) {
            nb::object value = (*this)(items[2 * i + 1]);
            set_item(result, shape.renamed[i], value);
        }
        return result;
    }

    VORN_NOT_INLINED void remember(const Snapshot &items, std::vector<nb::object> renamed) {
        Shape shape;
        shape.layout = checked(PyDict_New());
        for (size_t i = 0; i < renamed.size(); ++i) {
            shape.keys.push_back(nb::borrow(items[2 * i]));
            set_item(shape.layout, renamed[i], Py_None);
        }
        shape.renamed = std::move(renamed);
        shapes.push_back(std::move(shape));
    }

    Renamer rename;
    bool careful;
    std::deque<Shape> shapes;  // stable addresses while values are converted
    SnapshotPool pool;   // the snapshots of the walks under way
};

}  // namespace

nb::object convert_keys_to_snake_case(Call &call) {
    try {
        return SnakeKeys(call.globals(), false)(call[0]);
    } catch (const NotPlain &) {
    }
    return SnakeKeys(call.globals(), true)(call[0]);
}

bool is_native_key_renaming(nb::handle fn) { return runs(fn, convert_keys_to_snake_case); }

}  // namespace vorn::snake_case
