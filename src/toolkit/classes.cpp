// Classes made the way a class statement makes them, through their metaclass.
#include "toolkit/toolkit.h"

namespace vorn {

// Bases are always stored as a tuple: an invalid handle or None gives an empty tuple, a tuple is
// kept as is, and any other object becomes a one-item tuple. The qualname falls back to the name
// when none is given.
ClassBuilder::ClassBuilder(nb::handle module, const char *name, nb::handle bases, const char *qualname)
    : module_(module), name_(name), qualname_(qualname ? qualname : name) {
    if (!bases.is_valid() || bases.is_none())
        bases_ = nb::tuple();
    else if (nb::isinstance(bases, py::tuple))
        bases_ = nb::borrow(bases);
    else
        bases_ = nb::make_tuple(bases);
}

ClassBuilder &ClassBuilder::doc(const char *text) {
    doc_ = text;
    return *this;
}

// Items are kept in the order added and written into the namespace in that order by build, so a
// later item with the same name replaces an earlier one.
ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    items_.emplace_back(name, nb::borrow(value));
    return *this;
}

// The annotation is always recorded, but an invalid value adds no attribute, so the field is
// annotated with no class-level default.
ClassBuilder &ClassBuilder::field(const char *name, nb::handle annotation, nb::handle value) {
    annotations_[name] = annotation;
    if (value.is_valid())
        attr(name, value);
    return *this;
}

ClassBuilder &ClassBuilder::kwarg(const char *name, nb::handle value) {
    kwds_[name] = value;
    return *this;
}

ClassBuilder &ClassBuilder::decorate(nb::handle decorator) {
    decorators_.push_back(nb::borrow(decorator));
    return *this;
}

// The function gets the qualname "Qual.fn" and the class cell that build fills in later. Wrappers
// nest in a fixed order: abstractmethod innermost, then staticmethod, classmethod, and property
// outermost.
ClassBuilder &ClassBuilder::def(const Function &fn, As how) {
    nb::object value =
        fn.make(module_.attr("__name__"), module_.attr("__dict__"), qualname_ + "." + fn.name(), class_cell_);
    if (has(how, As::Abstract))
        value = import_from("abc", "abstractmethod")(value);
    if (has(how, As::Static))
        value = import_from("builtins", "staticmethod")(value);
    if (has(how, As::Class))
        value = import_from("builtins", "classmethod")(value);
    if (has(how, As::Property))
        value = import_from("builtins", "property")(value);
    return attr(fn.name().c_str(), value);
}

// Follows the steps a class statement takes: resolve_bases applies any __mro_entries__, and
// prepare_class picks the metaclass and namespace from the bases and the keyword arguments,
// handing back the keywords still left for the metaclass.
nb::object ClassBuilder::build(bool bind_in_module) {
    nb::object types = nb::module_::import_("types");
    nb::object resolved = types.attr("resolve_bases")(bases_);
    nb::tuple prepared = nb::borrow<nb::tuple>(types.attr("prepare_class")(name_, resolved, kwds_));
    nb::object meta = prepared[0];
    nb::object ns = prepared[1];
    nb::dict kwds = nb::borrow<nb::dict>(prepared[2]);

    // These entries are set before the items, so an item of the same name overrides them.
    ns["__module__"] = module_.attr("__name__");
    ns["__qualname__"] = nb::str(qualname_.c_str());
    if (doc_)
        ns["__doc__"] = nb::str(doc_);
    if (nb::len(annotations_) > 0)
        ns["__annotations__"] = annotations_;
    for (auto &item : items_)
        ns[nb::str(item.first.c_str())] = item.second;
    // resolve_bases returns a new tuple only when some base was replaced, such as a generic alias;
    // the bases as given are then kept, as a class statement keeps them.
    if (!resolved.is(bases_))
        ns["__orig_bases__"] = bases_;

    nb::object cls = meta(nb::str(name_.c_str()), resolved, ns, **kwds);
    // The cell gets the class before the decorators run, so functions made by def() see the
    // undecorated class as their defining class. Until this line the list is empty.
    class_cell_.append(cls);
    for (const nb::object &decorator : decorators_)
        cls = decorator(cls);
    if (bind_in_module)
        module_.attr(name_.c_str()) = cls;
    return cls;
}

// Without a known defining class, the MRO of self's type (or of self, when self is a class) is
// searched for the first class whose own __dict__ holds this very function, either directly or as
// the __func__ of a wrapper such as classmethod.
nb::object super_of(Call &call, nb::handle self) {
    nb::handle defining = call.defining_class();
    if (defining.is_valid())
        return import_from("builtins", "super")(defining, self);
    nb::handle function = call.function();
    nb::object name = function.attr("__name__");
    nb::handle owner = PyType_Check(self.ptr()) ? self : self.type();
    for (nb::handle cls : nb::borrow<nb::tuple>(owner.attr("__mro__"))) {
        nb::object held = cls.attr("__dict__").attr("get")(name);
        if (held.is(function) || attr_or(held, "__func__").is(function))
            return import_from("builtins", "super")(cls, self);
    }
    raise(PyExc_RuntimeError, "super(): no class in the MRO defines " + name_of(function));
}

nb::object optional(nb::handle type) { return import_from("typing", "Optional")[type]; }

// Folds the types with | from left to right: {int, str, None} gives int | str | None. An empty
// list gives an invalid object.
nb::object union_of(std::initializer_list<nb::handle> types) {
    nb::object result;
    for (nb::handle t : types)
        result = result.is_valid() ? result | t : nb::borrow(t);
    return result;
}

nb::object or_none(nb::handle type) { return union_of({type, nb::none()}); }

nb::object callable_of(std::initializer_list<nb::handle> params, nb::handle result) {
    nb::list args;
    for (nb::handle p : params)
        args.append(p);
    return import_from("typing", "Callable")[nb::make_tuple(args, result)];
}

// Callable[..., result]: any parameters.
nb::object callable_of(nb::handle result) {
    return import_from("typing", "Callable")[nb::make_tuple(nb::ellipsis(), result)];
}

nb::object annotated(nb::handle type, std::initializer_list<nb::handle> metadata) {
    nb::list items;
    items.append(type);
    for (nb::handle m : metadata)
        items.append(m);
    return import_from("typing", "Annotated")[nb::tuple(items)];
}

nb::object mapped(nb::handle type) { return import_from("sqlalchemy.orm", "Mapped")[type]; }

// A single argument is used as the key itself, so the result is generic[X] and not generic[(X,)].
nb::object subscript(nb::handle generic, std::initializer_list<nb::handle> args) {
    nb::object key;
    if (args.size() == 1) {
        key = nb::borrow(*args.begin());
    } else {
        nb::list items;
        for (nb::handle a : args)
            items.append(a);
        key = nb::tuple(items);
    }
    // A generic pydantic model parameterised from module-level code binds the
    // new class into that module and names it the class's module. Native code
    // is never module-level code, whatever Python frame happens to be
    // innermost, so undo that: the class belongs to the generic's module, as
    // it does when a function body parameterises it.
    PyObject *globals = PyEval_GetGlobals();
    // No globals means no Python frame is running; locals that differ from globals mean the
    // innermost frame is a function body. In both cases the plain subscript is enough.
    PyObject *locals = globals ? PyEval_GetLocals() : nullptr;
    if (!locals) {
        PyErr_Clear();
        return generic[key];
    }
    if (locals != globals)
        return generic[key];
    nb::dict module_dict = nb::borrow<nb::dict>(globals);
    // A set of the module's names taken before the subscript.
    nb::object names_before = nb::steal(PySet_New(module_dict.ptr()));
    if (!names_before.is_valid())
        throw nb::python_error();
    nb::object result = generic[key];
    nb::list added;
    // Only names that are new and bound to the result are removed; a name that existed before is
    // left alone even if it now points at the result.
    for (auto [name, value] : module_dict)
        if (value.is(result) && !PySet_Contains(names_before.ptr(), name.ptr()))
            added.append(name);
    if (nb::len(added) > 0) {
        for (nb::handle name : added)
            if (PyDict_DelItem(module_dict.ptr(), name.ptr()) < 0)
                PyErr_Clear();   // already gone: nothing to undo
        result.attr("__module__") = generic.attr("__module__");
    }
    return result;
}

}  // namespace vorn
