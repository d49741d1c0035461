// The regular-expression masking of a text and the rewriting of a log record.
#include "vorn_core/logger/_masking.h"

#include "vorn_core/logger/_email_match.h"
#include "vorn_core/logger/_replacement.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace vorn::masking {

namespace {

// ---------------------------------------------------------------- quick tests
//
// Most messages hold no personal data, and scanning them with five regular
// expressions is what masking costs. Each pattern below comes with a test of
// a condition that every match needs, made over the text's UTF-8 bytes; when
// it fails the pattern cannot match and its scan is skipped. A byte of a
// non-ASCII character may belong to a Unicode digit, word character or white
// space, so it counts as each: the tests can only say "maybe", never miss.

using Utf8 = std::string_view;

bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool maybe_digit(unsigned char c) { return ascii_digit(c) || c >= 0x80; }
// `[-\s]`: a hyphen or white space (for text, \s includes \x1c to \x1f).
bool maybe_separator(unsigned char c) {
    return c == '-' || c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c >= 0x80;
}

template <class Test>
bool has_run(Utf8 text, size_t length, Test test) {
    size_t run = 0;
    for (unsigned char c : text)
        if (!test(c))
            run = 0;
        else if (++run >= length)
            return true;
    return false;
}

// Sixteen digits.
bool may_hold_identity_number(Utf8 text) { return has_run(text, 16, maybe_digit); }

// "[.][\d][-]": a dot one character (one to four bytes) before a hyphen.
bool may_hold_tax_number(Utf8 text) {
    for (size_t i = 2; i < text.size(); ++i) {
        if (text[i] != '-')
            continue;
        size_t from = i >= 5 ? i - 5 : 0;
        if (text.substr(from, i - 1 - from).find('.') != Utf8::npos)
            return true;
    }
    return false;
}

// Prefix, code and at least seven more digits, all ASCII: ten in a row.
bool may_hold_plain_phone_number(Utf8 text) { return has_run(text, 10, ascii_digit); }

// "\d{3,4}[-\s]\d{3,4}": three digits, a separator, three digits.
bool may_hold_separated_phone_number(Utf8 text) {
    for (size_t i = 0; i + 7 <= text.size(); ++i) {
        const auto *c = reinterpret_cast<const unsigned char *>(text.data() + i);
        if (maybe_digit(c[0]) && maybe_digit(c[1]) && maybe_digit(c[2]) && maybe_separator(c[3]) &&
            maybe_digit(c[4]) && maybe_digit(c[5]) && maybe_digit(c[6]))
            return true;
    }
    return false;
}

// An at sign.
bool may_hold_email_address(Utf8 text) { return text.find('@') != Utf8::npos; }

// ---------------------------------------------------------------- rules

struct Pattern {
    const char *text;
    bool (*may_match)(Utf8);
    // The matched values, found natively in time linear in the text, for a
    // pattern on which the regular-expression engine can spend far longer;
    // given the text and its UTF-8 form, if it has one.
    nb::list (*find)(nb::handle text, const std::optional<Utf8> &utf8) = nullptr;
};

// How one kind is found and masked: the class attribute holding its pattern
// (a list for phone numbers), the group taken from each match, and what of
// the taken value stays visible around a fixed mask.
struct Rule {
    const char *attribute;
    Pattern patterns[2];
    size_t pattern_count;
    int group;
    Py_ssize_t head;
    const char *inserted;
    Py_ssize_t tail;
};

const Rule rules[] = {
    {"REGEX_KTP",
     {{R"((\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9]))", may_hold_identity_number}},
     1, 1, 2, "******", 2},
    {"REGEX_NPWP",
     {{R"(([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b))", may_hold_tax_number}},
     1, 1, 2, ".***.***.", 2},
    {"REGEX_PHONE_NUMBER",
     {{R"((?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b)",
       may_hold_plain_phone_number},
      {R"((?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b)",
       may_hold_separated_phone_number}},
     2, 0, 4, "******", 4},
    {"REGEX_EMAIL_ADDRESS",
     {{R"(([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}))", may_hold_email_address, email_match::addresses}},
     1, 1, 2, "******", 2},
};

const char *const redacted = "[log message redacted: it could not be masked]";

// The quick test speaks only for the pattern it was written for: the same
// source text compiled with no flags (re.UNICODE, 32, is what compile adds for text).
bool is_original(nb::handle pattern, const Pattern &original) {
    nb::object source = attr_or(pattern, "pattern");
    if (!source.is_valid() || !PyUnicode_Check(source.ptr()) ||
        PyUnicode_CompareWithASCIIString(source.ptr(), original.text) != 0)
        return false;
    nb::object flags = attr_or(pattern, "flags");
    return flags.is_valid() && flags.equal(nb::int_(32));
}

// The UTF-8 form of the text being masked, read once for all the patterns
// that see the same text, and read without leaving anything in the text:
// PyUnicode_AsUTF8AndSize keeps the form it makes of a text that is not
// ASCII inside the str for the rest of the str's life (a host's kept 10 MB
// Latin-1 text would grow by 20 MB), so only an ASCII str, whose UTF-8 form
// is its own buffer, is read that way. Any other text is encoded into bytes
// of our own, given back with the reading; so is a subclass of str, whose
// isascii may say anything.
class Utf8Reading {
public:
    // The UTF-8 form of `text`, or none when it has none: a lone surrogate (a
    // file name decoded with surrogateescape) cannot be encoded.
    const std::optional<Utf8> &of(nb::handle text) {
        if (text.ptr() == text_.ptr())
            return utf8_;
        text_ = nb::borrow(text);
        copy_ = nb::object();
        utf8_.reset();
        static GlobalName isascii("isascii");
        if (PyUnicode_CheckExact(text.ptr()) && call_method(text, isascii.name()).ptr() == Py_True) {
            utf8_.emplace(utf8(text));
        } else if (PyObject *copy = PyUnicode_AsUTF8String(text.ptr())) {
            copy_ = nb::steal(copy);
            utf8_.emplace(PyBytes_AsString(copy), (size_t) PyBytes_Size(copy));
        } else if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            PyErr_Clear();
        } else {
            throw nb::python_error();
        }
        return utf8_;
    }

private:
    nb::object text_, copy_;
    std::optional<Utf8> utf8_;
};

// value[:head] + inserted + value[-tail:], counted in code points.
nb::object masked_value(nb::handle value, const Rule &rule) {
    Py_ssize_t length = (Py_ssize_t) nb::len(value);
    return value[nb::slice(Py_ssize_t(0), std::min(rule.head, length))] + nb::str(rule.inserted) +
           value[nb::slice(std::max<Py_ssize_t>(0, length - rule.tail), length)];
}

// Finds all matches in the text as received, then replaces every occurrence
// of each matched value, so a value is masked wherever it stands. The quick
// test reads the text in place: every record logged runs it. A text with no
// UTF-8 form gets the full scan.
nb::object mask_with(nb::handle pattern, const Rule &rule, const Pattern *original, nb::object text,
                     Utf8Reading &reading) {
    bool as_original = original && PyUnicode_Check(text.ptr()) && is_original(pattern, *original);
    if (as_original) {
        const std::optional<Utf8> &utf8 = reading.of(text);
        if (utf8 && !original->may_match(*utf8))
            return text;
    }
    nb::list taken;
    if (as_original && original->find) {
        taken = original->find(text, reading.of(text));
    } else {
        if (pattern.attr("search")(text).is_none())
            return text;
        for (nb::handle match : pattern.attr("finditer")(text))
            taken.append(match.attr("group")(rule.group));
    }
    if (taken.size() > 1) {
        nb::object replaced = replacement::replace_each(text, taken, {rule.head, rule.inserted, rule.tail});
        if (replaced.is_valid())
            return replaced;
    }
    for (nb::handle value : taken) {
        nb::object masked = masked_value(value, rule);
        text = checked(PyUnicode_Replace(text.ptr(), value.ptr(), masked.ptr(), -1));
    }
    return text;
}

// The report of handleError reads the error from sys.exc_info() and walks
// its traceback, so the error is made the one being handled, with a
// traceback entry for the logging call's frame when it reached us without one.
void report(nb::handle handler, nb::handle record, nb::python_error &error) {
    nb::object exc = nb::borrow(error.value());
    nb::object traceback = error.traceback();
    if (!traceback.is_valid() || traceback.is_none()) {
        if (PyFrameObject *frame = PyEval_GetFrame()) {
            PyErr_SetRaisedException(exc.inc_ref().ptr());
            PyTraceBack_Here(frame);
            exc = nb::steal(PyErr_GetRaisedException());
        }
    }
    while_handling(exc, [&] { handler.attr("handleError")(record); });
}

}  // namespace

void add_patterns(ClassBuilder &handler_class) {
    nb::object compile = import_from("re", "compile");
    for (const Rule &rule : rules) {
        if (rule.pattern_count == 1) {
            handler_class.attr(rule.attribute, compile(rule.patterns[0].text));
            continue;
        }
        nb::list patterns;
        for (size_t i = 0; i < rule.pattern_count; ++i)
            patterns.append(compile(rule.patterns[i].text));
        handler_class.attr(rule.attribute, patterns);
    }
}

namespace {

nb::object mask_kind(nb::handle source, Pii kind, nb::handle text, Utf8Reading &reading) {
    const Rule &rule = rules[(int) kind];
    nb::object held = source.attr(rule.attribute);
    nb::object result = nb::borrow(text);
    if (rule.pattern_count == 1)
        return mask_with(held, rule, &rule.patterns[0], result, reading);
    size_t i = 0;
    for (nb::handle pattern : held) {
        result = mask_with(pattern, rule, i < rule.pattern_count ? &rule.patterns[i] : nullptr, result, reading);
        ++i;
    }
    return result;
}

}  // namespace

nb::object mask(nb::handle source, Pii kind, nb::handle text) {
    Utf8Reading reading;
    return mask_kind(source, kind, text, reading);
}

nb::object mask_all(nb::handle source, nb::handle text) {
    Utf8Reading reading;
    nb::object result = nb::borrow(text);
    for (Pii kind : {Pii::IdentityNumber, Pii::TaxNumber, Pii::PhoneNumber, Pii::EmailAddress})
        result = mask_kind(source, kind, result, reading);
    return result;
}

nb::object install(Call &call, const char *handler_class) {
    nb::list arguments;
    for (size_t i = 1; i < call.size(); ++i)
        arguments.append(call[i]);
    nb::object handler = module_global(call, handler_class)(*nb::tuple(arguments));
    module_global(call, "logging").attr("getLogger")(call[0]).attr("addHandler")(handler);
    return nb::none();
}

void rewrite_record(nb::handle handler, nb::handle record, Masking masking, nb::handle context) {
    nb::object message;
    try {
        message = masking(context, record.attr("getMessage")());
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception))
            throw;
        record.attr("msg") = nb::str(redacted);
        record.attr("args") = nb::tuple();
        report(handler, record, error);
        return;
    }
    record.attr("msg") = message;
    record.attr("args") = nb::tuple();
}

}  // namespace vorn::masking
