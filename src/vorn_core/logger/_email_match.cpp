// E-mail addresses found as the masking pattern finds them, in linear time.
#include "vorn_core/logger/_email_match.h"

namespace vorn::email_match {

namespace {

bool letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool alnum(char32_t c) { return letter(c) || (c >= '0' && c <= '9'); }
// [a-zA-Z0-9.-]
bool domain_char(char32_t c) { return alnum(c) || c == '.' || c == '-'; }
// [a-zA-Z0-9._%+-]
bool local_char(char32_t c) { return domain_char(c) || c == '_' || c == '%' || c == '+'; }

template <class Unit>
scratch::Vector<Span> find_in(std::basic_string_view<Unit> text) {
    auto at = [&](size_t i) { return (char32_t) (std::make_unsigned_t<Unit>) text[i]; };
    const size_t n = text.size();
    scratch::Vector<Span> found;
    size_t resume = 0;  // where the search goes on: the end of the last match
    for (size_t sign = text.find(Unit('@')); sign != text.npos; sign = text.find(Unit('@'), sign + 1)) {
        size_t start = sign;
        while (start > resume && local_char(at(start - 1)))
            --start;
        if (start == sign)
            continue;
        size_t domain_end = sign + 1;
        while (domain_end < n && domain_char(at(domain_end)))
            ++domain_end;
        // The last dot with two letters after it and at least one domain
        // character before it.
        size_t dot = domain_end >= sign + 5 ? domain_end - 3 : 0;
        while (dot >= sign + 2 && !(at(dot) == '.' && letter(at(dot + 1)) && letter(at(dot + 2))))
            --dot;
        if (dot < sign + 2)
            continue;
        size_t end = dot + 3;
        while (end < domain_end && letter(at(end)))
            ++end;
        found.push_back({start, end});
        resume = end;
    }
    return found;
}

}  // namespace

scratch::Vector<Span> find_all(std::string_view text) { return find_in(text); }
scratch::Vector<Span> find_all(std::u32string_view text) { return find_in(text); }

// Every matched character is ASCII, so a match's UTF-8 bytes are its text.
nb::list addresses(nb::handle text, const std::optional<std::string_view> &utf8) {
    nb::list values;
    if (utf8) {
        for (const Span &span : find_all(*utf8))
            values.append(checked(
                PyUnicode_FromStringAndSize(utf8->data() + span.start, (Py_ssize_t) (span.end - span.start))));
        return values;
    }
    scratch::Text code_points;
    scratch::append_code_points(text, code_points);
    for (const Span &span : find_all(std::u32string_view(code_points)))
        values.append(checked(PyUnicode_Substring(text.ptr(), (Py_ssize_t) span.start, (Py_ssize_t) span.end)));
    return values;
}

}  // namespace vorn::email_match
