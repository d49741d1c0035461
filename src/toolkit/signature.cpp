// Parameters of native functions and the inspect.Signature made from them.
#include "toolkit/toolkit.h"

namespace vorn {
namespace {

// An invalid handle for the default or the annotation leaves that field unset, which
// make_signature reads as having no default or no annotation.
Param make_param(const char *name, Kind kind, nb::handle default_value, nb::handle annotation) {
    Param p;
    p.name = name;
    p.kind = kind;
    if (default_value.is_valid())
        p.default_value = nb::borrow(default_value);
    if (annotation.is_valid())
        p.annotation = nb::borrow(annotation);
    return p;
}

// Maps each Kind to the name of the matching inspect.Parameter constant; the trailing return is
// reached only for a value outside the enum.
const char *kind_name(Kind k) {
    switch (k) {
    case Kind::PositionalOnly: return "POSITIONAL_ONLY";
    case Kind::PositionalOrKeyword: return "POSITIONAL_OR_KEYWORD";
    case Kind::VarPositional: return "VAR_POSITIONAL";
    case Kind::KeywordOnly: return "KEYWORD_ONLY";
    case Kind::VarKeyword: return "VAR_KEYWORD";
    }
    return "POSITIONAL_OR_KEYWORD";
}

}  // namespace

// arg and arg_default differ only in whether a default is stored; both make positional-or-keyword
// parameters, as the kwonly pair does for keyword-only ones.
Param arg(const char *name, nb::handle annotation) {
    return make_param(name, Kind::PositionalOrKeyword, nb::handle(), annotation);
}
Param arg_default(const char *name, nb::handle default_value, nb::handle annotation) {
    return make_param(name, Kind::PositionalOrKeyword, default_value, annotation);
}
Param kwonly(const char *name, nb::handle annotation) {
    return make_param(name, Kind::KeywordOnly, nb::handle(), annotation);
}
Param kwonly_default(const char *name, nb::handle default_value, nb::handle annotation) {
    return make_param(name, Kind::KeywordOnly, default_value, annotation);
}
Param varargs(const char *name, nb::handle annotation) {
    return make_param(name, Kind::VarPositional, nb::handle(), annotation);
}
Param varkw(const char *name, nb::handle annotation) {
    return make_param(name, Kind::VarKeyword, nb::handle(), annotation);
}

// Builds one inspect.Parameter per entry in order, passing default and annotation as keywords only
// when set so that unset ones keep inspect's empty marker; inspect.Signature itself raises
// ValueError on a bad order or a duplicate name.
nb::object make_signature(const std::vector<Param> &params, nb::handle return_annotation) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::list items;
    for (const Param &p : params) {
        nb::dict kw;
        if (p.default_value.is_valid())
            kw["default"] = p.default_value;
        if (p.annotation.is_valid())
            kw["annotation"] = p.annotation;
        items.append(parameter(p.name.c_str(), parameter.attr(kind_name(p.kind)), **kw));
    }
    // Without a return annotation, Signature's own default applies.
    if (return_annotation.is_valid())
        return inspect.attr("Signature")(items, nb::arg("return_annotation") = return_annotation);
    return inspect.attr("Signature")(items);
}

}  // namespace vorn
