// What to_dict does with each kind of value, asked one object at a time by
// the walks that apply it: to_dict itself and the reply pass.
#pragma once

#include "toolkit/toolkit.h"

#include <memory>

namespace vorn::plain_rules {

// What the module body that uses these rules imports, and passes to require_globals.
inline constexpr std::initializer_list<const char *> caller_names = {"datetime", "BaseModel", "Enum"};

// What to_dict does with an object, by the first rule whose isinstance test holds.
enum class Rule : unsigned char { Keep, Sequence, Mapping, DateTime, Model, Member, Other };

// The rules as the JSON helpers' module globals (datetime, BaseModel, Enum)
// say, read once, when the walk starts.
class Rules {
public:
    explicit Rules(nb::handle module_globals);
    ~Rules();
    Rules(const Rules &) = delete;
    Rules &operator=(const Rules &) = delete;

    Rule rule(nb::handle obj);
    // What the rules DateTime, Model, Member and Other stand for: isoformat()
    // of a date-time, model_dump() of a model, the value of an enumeration
    // member, and for other objects their non-empty instance dict (invalid
    // when they have none: then str(obj)).
    nb::object isoformat(nb::handle date_time);
    nb::object dump(nb::handle model);
    nb::object member_value(nb::handle member);
    nb::object instance_dict(nb::handle obj);
    // isinstance(obj, Enum) for the module's Enum.
    bool is_member(nb::handle obj);
    // The exact classes whose values the reply pass formats itself:
    // datetime.datetime, datetime.timezone, uuid.UUID when uuid is loaded
    // (null when not so).
    PyTypeObject *datetime_type();
    PyTypeObject *timezone_type();
    PyTypeObject *uuid_type();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vorn::plain_rules
