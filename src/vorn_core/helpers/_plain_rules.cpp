// The rules of to_dict are isinstance tests in a fixed order. Most values of
// a reply are of a few types, so the rule is decided once per type where
// the type alone provably decides it.
#include "vorn_core/helpers/_plain_rules.h"

#include <utility>
#include <vector>

namespace vorn::plain_rules {

namespace {

// Decides the rule by type where that is provably what the isinstance tests
// would say, and remembers it per type for the length of one call.
//
// isinstance(obj, C) is issubclass(type(obj), C) when (1) C's metaclass does
// the standard instance check (type.__instancecheck__) and (2) obj.__class__
// is type(obj): attribute lookup on the type is the generic one (or only
// adds __getattr__, which __class__ never reaches) and no class but object
// defines __class__. Types failing either test take the isinstance tests for
// every object.
class RuleByType {
public:
    RuleByType(nb::handle datetime, nb::handle base_model, nb::handle enum_)
        : classes_{datetime, base_model, enum_} {}
    RuleByType(const RuleByType &) = delete;
    RuleByType &operator=(const RuleByType &) = delete;
    ~RuleByType() {
        for (auto &entry : seen_)
            Py_DECREF((PyObject *) entry.first);
    }

    // False when the rule must come from isinstance tests on the object.
    bool lookup(nb::handle obj, Rule &rule) {
        PyTypeObject *type = Py_TYPE(obj.ptr());
        for (auto &entry : seen_)
            if (entry.first == type) {
                if (entry.second == unknown)
                    return false;
                rule = Rule(entry.second);
                return true;
            }
        if (seen_.size() == 32)   // an unusually varied reply: test each object
            return false;
        unsigned char decided = decide(type);
        seen_.emplace_back((PyTypeObject *) Py_NewRef((PyObject *) type), decided);
        if (decided == unknown)
            return false;
        rule = Rule(decided);
        return true;
    }

private:
    static constexpr unsigned char unknown = 0xff;

    unsigned char decide(PyTypeObject *type) {
        if (!classes_known() || !reports_own_class(type))
            return unknown;
        auto sub = [&](nb::handle cls) { return PyType_IsSubtype(type, (PyTypeObject *) cls.ptr()) != 0; };
        if (sub(py::str) || sub(py::int_) || sub(py::float_))
            return (unsigned char) Rule::Keep;
        if (sub(py::list) || sub(py::tuple))
            return (unsigned char) Rule::Sequence;
        if (sub(py::dict))
            return (unsigned char) Rule::Mapping;
        if (sub(classes_[0]))
            return (unsigned char) Rule::DateTime;
        if (sub(classes_[1]))
            return (unsigned char) Rule::Model;
        if (sub(classes_[2]))
            return (unsigned char) Rule::Member;
        return (unsigned char) Rule::Other;
    }

    // The module's datetime, BaseModel and Enum are classes whose metaclass
    // does the standard instance check.
    bool classes_known() {
        if (classes_state_ == 0) {
            classes_state_ = 2;
            for (nb::handle cls : classes_)
                if (!PyType_Check(cls.ptr()) || !standard_instance_check(cls.type()))
                    classes_state_ = 1;
        }
        return classes_state_ == 2;
    }

    static bool standard_instance_check(nb::handle metaclass) {
        if (metaclass.is(py::type))
            return true;
        return first_in_mro(metaclass, "__instancecheck__").is(own_entry(py::type, "__instancecheck__"));
    }

    static bool reports_own_class(PyTypeObject *type) {
        nb::handle t(reinterpret_cast<PyObject *>(type));
        if (PyType_GetSlot(type, Py_tp_getattro) != (void *) PyObject_GenericGetAttr &&
            !first_in_mro(t, "__getattribute__").is(own_entry(py::object, "__getattribute__")))
            return false;
        return first_in_mro(t, "__class__").is(own_entry(py::object, "__class__"));
    }

    // type.__dict__[name] of a built-in type.
    static nb::object own_entry(nb::handle type, const char *name) {
        return type.attr("__dict__")[name];
    }

    // The entry for `name` in the first class dict along type.__mro__ that has one.
    static nb::object first_in_mro(nb::handle type, const char *name) {
        for (nb::handle cls : type.attr("__mro__")) {
            nb::object ns = cls.attr("__dict__");
            if (contains(ns, nb::str(name)))
                return ns[name];
        }
        return nb::none();
    }

    nb::handle classes_[3];
    int classes_state_ = 0;   // 0 not yet tested, 1 not known, 2 known
    std::vector<std::pair<PyTypeObject *, unsigned char>> seen_;
};

// The isinstance tests themselves, in rule order.
Rule isinstance_rule(nb::handle obj, nb::handle datetime, nb::handle base_model, nb::handle enum_) {
    if (nb::isinstance(obj, py::str) || nb::isinstance(obj, py::int_) || nb::isinstance(obj, py::float_) ||
        nb::isinstance(obj, py::bool_))
        return Rule::Keep;
    if (nb::isinstance(obj, py::list) || nb::isinstance(obj, py::tuple))
        return Rule::Sequence;
    if (nb::isinstance(obj, py::dict))
        return Rule::Mapping;
    if (nb::isinstance(obj, datetime))
        return Rule::DateTime;
    if (nb::isinstance(obj, base_model))
        return Rule::Model;
    if (nb::isinstance(obj, enum_))
        return Rule::Member;
    return Rule::Other;
}

nb::handle name(const char *text, nb::object &slot) {
    if (!slot.is_valid())
        slot = interned(text);
    return slot;
}

}  // namespace

struct Rules::State {
    explicit State(nb::handle globals)
        : datetime(module_global(globals, "datetime")), base_model(module_global(globals, "BaseModel")),
          enum_(module_global(globals, "Enum")), by_type(datetime, base_model, enum_) {}

    nb::object datetime, base_model, enum_;
    RuleByType by_type;
    nb::object isoformat, model_dump, value, dict_name;
    nb::object datetime_class, timezone_class, uuid_class;
    bool uuid_looked_up = false;
};

Rules::Rules(nb::handle module_globals) : state_(new State(module_globals)) {}
Rules::~Rules() = default;

Rule Rules::rule(nb::handle obj) {
    Rule rule;
    if (!state_->by_type.lookup(obj, rule))
        rule = isinstance_rule(obj, state_->datetime, state_->base_model, state_->enum_);
    return rule;
}

nb::object Rules::isoformat(nb::handle date_time) {
    return call_method(date_time, name("isoformat", state_->isoformat));
}

nb::object Rules::dump(nb::handle model) { return call_method(model, name("model_dump", state_->model_dump)); }

nb::object Rules::member_value(nb::handle member) {
    return checked(PyObject_GetAttr(member.ptr(), name("value", state_->value).ptr()));
}

nb::object Rules::instance_dict(nb::handle obj) {
    nb::object attrs = attr_or(obj, name("__dict__", state_->dict_name));
    return attrs.is_valid() && truthy(attrs) ? attrs : nb::object();
}

bool Rules::is_member(nb::handle obj) { return nb::isinstance(obj, state_->enum_); }

PyTypeObject *Rules::datetime_type() {
    if (!state_->datetime_class.is_valid())
        state_->datetime_class = import_from("datetime", "datetime");
    return (PyTypeObject *) state_->datetime_class.ptr();
}

PyTypeObject *Rules::timezone_type() {
    if (!state_->timezone_class.is_valid())
        state_->timezone_class = import_from("datetime", "timezone");
    return (PyTypeObject *) state_->timezone_class.ptr();
}

// No instance of uuid.UUID can exist before the module is loaded: it is not
// loaded for the asking.
PyTypeObject *Rules::uuid_type() {
    if (!state_->uuid_looked_up) {
        state_->uuid_looked_up = true;
        nb::object module = nb::steal(PyImport_GetModule(nb::str("uuid").ptr()));
        if (!module.is_valid() && PyErr_Occurred())
            throw nb::python_error();
        if (module.is_valid()) {
            nb::object cls = attr_or(module, "UUID");
            if (cls.is_valid() && PyType_Check(cls.ptr()))
                state_->uuid_class = cls;
        }
    }
    return state_->uuid_class.is_valid() ? (PyTypeObject *) state_->uuid_class.ptr() : nullptr;
}

}  // namespace vorn::plain_rules
