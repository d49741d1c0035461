// What other native modules use of vorn_core.helpers.json.
#pragma once

#include "toolkit/toolkit.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace vorn::json {

// filter_json for plain data (what to_dict and key renaming give): a
// dictionary is read by key only and no other value is read at all, so a
// client's path such as "name.upper" or "id.__class__" selects nothing.
nb::object filter_keys(nb::handle data, nb::handle fields);

// True when `fn` is the module's own to_dict, convert_keys_to_snake_case or
// camel_to_snake_case (not a replacement a host put in its place).
bool is_native_to_dict(nb::handle fn);
bool is_native_key_renaming(nb::handle fn);

// What to_dict does with an object, by the first rule whose isinstance test holds.
enum class Rule : unsigned char { Keep, Sequence, Mapping, DateTime, Model, Member, Other };

// The rules of to_dict and convert_keys_to_snake_case one object at a time,
// for a walk that applies them as it goes (the reply renderer). The module's
// globals (datetime, BaseModel, Enum, camel_to_snake_case) are read once, when
// the walk starts.
class PlainRules {
public:
    explicit PlainRules(nb::handle module_globals);
    ~PlainRules();
    PlainRules(const PlainRules &) = delete;
    PlainRules &operator=(const PlainRules &) = delete;

    // The camel_to_snake_case that the renaming calls is the module's own.
    bool native_renaming() const;
    Rule rule(nb::handle obj);
    // What the rules Model, Member and Other stand for: model_dump() of a
    // model, the value of an enumeration member, and for other objects their
    // non-empty instance dict (invalid when they have none: then str(obj)).
    nb::object dump(nb::handle model);
    nb::object member_value(nb::handle member);
    nb::object instance_dict(nb::handle obj);
    // camel_to_snake_case(key) (an exact str that needs no change is returned as it is).
    nb::object rename(nb::handle key);
    // isinstance(obj, Enum) for the module's Enum.
    bool is_member(nb::handle obj);
    // The exact classes whose values the renderer formats itself: the
    // module's datetime when it is datetime.datetime, datetime.timezone,
    // uuid.UUID when uuid is loaded (null when not so).
    PyTypeObject *datetime_type();
    PyTypeObject *timezone_type();
    PyTypeObject *uuid_type();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The response fields grouped by base name, in order of first mention, and
// where each base name stands among them.
// The paths below a base as a tree of names, so that a record is matched
// against the names it holds rather than against every path.
struct PathNode {
    nb::dict children;           // name -> index of its node in FieldBase::nodes
    std::vector<size_t> ends;    // sub-paths that end at this node
    std::vector<size_t> below;   // sub-paths that run on below it
};
struct FieldBase {
    nb::object name;
    bool bare = false;                                  // the base name is itself one of the fields
    std::vector<std::vector<nb::object>> sub_paths;     // paths below it, without the base
    std::vector<PathNode> nodes;                        // their tree; nodes[0] is the base's value
};

// How a value on a path is read: as a dict whose keys the names are looked up
// in; as nothing a path can run into; or in a way that only walking a path
// tells (every path below is then kept).
enum class Read { Dict, Nothing, Opaque };

// The sub-paths of `base` that can lead to a value below `source`, in the
// order of the fields. `read(value, level, dict)` says how the value at
// `level` names below the base is read, setting `dict` for Read::Dict. The
// cost follows the names a record holds, not the number of paths.
template <typename ReadFn>
void paths_below(const FieldBase &base, nb::handle source, ReadFn read, std::vector<size_t> &found) {
    found.clear();
    if (base.nodes.empty())
        return;
    struct Pending {
        size_t node;
        nb::object value;
        int level;
    };
    std::vector<Pending> pending{{0, nb::borrow(source), 0}};
    while (!pending.empty()) {
        Pending here = std::move(pending.back());
        pending.pop_back();
        const PathNode &node = base.nodes[here.node];
        nb::object dict;
        Read how = read(here.value, here.level, dict);
        if (how == Read::Nothing)
            continue;
        if (how == Read::Opaque) {
            found.insert(found.end(), node.below.begin(), node.below.end());
            continue;
        }
        auto reached = [&](nb::handle child, nb::handle value) {
            size_t at = nb::cast<size_t>(child);
            const PathNode &next = base.nodes[at];
            found.insert(found.end(), next.ends.begin(), next.ends.end());
            if (!next.below.empty())
                pending.push_back(Pending{at, nb::borrow(value), here.level + 1});
        };
        if (PyDict_Size(dict.ptr()) < PyDict_Size(node.children.ptr())) {
            vorn::for_each_item(dict, [&](nb::handle key, nb::handle value) {
                nb::object child = vorn::dict_get(node.children, key);
                if (child.is_valid())
                    reached(child, value);
            });
        } else {
            vorn::for_each_item(node.children, [&](nb::handle key, nb::handle child) {
                nb::object value = vorn::dict_get(dict, key);
                if (value.is_valid())
                    reached(child, value);
            });
        }
    }
    std::sort(found.begin(), found.end());
}
struct FieldPlan {
    std::vector<FieldBase> bases;
    nb::dict positions;   // base name -> its index in `bases`
};
FieldPlan plan_fields(nb::handle fields);

// The bytes of the reply envelope {"data": ..., "meta": ...} that the composed
// path sends: JSONResponse's rendering of
//     ApiResponse(data=filter_keys(convert_keys_to_snake_case(to_dict(data)), fields),
//                 meta=meta).model_dump(mode="json")
// in one pass, with lone surrogates escaped. `module_globals` are the JSON
// helpers' globals, `envelope` the ApiResponse class (for values pydantic
// converts). Invalid when the reply must take the composed path.
nb::object render_reply(nb::handle module_globals, nb::handle data, nb::handle meta, nb::handle fields,
                        nb::handle envelope);

}  // namespace vorn::json
