import copy

import pytest

from vorn_core.helpers.json import get_value_by_path, merge_dicts, set_value_by_path


def test_merge_dicts_deep_and_inputs_unchanged():
    d1 = {"x": 1, "n": {"p": 1}, "l": [1]}
    d2 = {"n": {"q": 2}, "y": 3, "l": [2]}
    before = copy.deepcopy((d1, d2))
    result = merge_dicts(d1, d2)
    assert list(result.items()) == [("x", 1), ("n", {"p": 1, "q": 2}), ("l", [2]), ("y", 3)]
    assert (d1, d2) == before
    assert result["l"] is d2["l"]


@pytest.mark.parametrize(
    "d1,d2,expected",
    [
        ({"k": {"a": 1}}, {"k": "text"}, {"k": "text"}),
        ({"k": "text"}, {"k": {"a": 1}}, {"k": {"a": 1}}),
        ({"k": {"a": {"b": 1, "c": 2}}}, {"k": {"a": {"c": 3}}}, {"k": {"a": {"b": 1, "c": 3}}}),
        ({}, {}, {}),
    ],
)
def test_merge_dicts_cases(d1, d2, expected):
    assert merge_dicts(d1, d2) == expected


def test_merge_dicts_needs_copy_and_items():
    with pytest.raises(AttributeError):
        merge_dicts(1, {})
    with pytest.raises(AttributeError):
        merge_dicts({}, 1)


USERS = {"users": [{"name": "a"}, {"name": "b"}, 5], "team": {"lead": {"name": "c"}}}


@pytest.mark.parametrize(
    "path,expected",
    [
        (["users", "name"], ["a", "b"]),
        (["users", "age"], None),
        (["team", "lead", "name"], "c"),
        (["team", "missing", "name"], None),
        (["team", "lead", "name", "x"], None),
        ([], USERS),
        (["users", "name", "x"], None),
    ],
)
def test_get_value_by_path(path, expected):
    assert get_value_by_path(USERS, path) == expected


def test_get_value_by_path_fans_out_over_lists_again():
    data = {"a": [{"b": {"c": 1}}, {"b": {"c": 2}}, {"b": {}}]}
    assert get_value_by_path(data, ["a", "b", "c"]) == [1, 2]


def test_set_value_by_path_creates_levels():
    target = {"a": {"keep": 1}}
    set_value_by_path(target, ["a", "b", "c"], 5)
    set_value_by_path(target, ["top"], 6)
    assert target == {"a": {"keep": 1, "b": {"c": 5}}, "top": 6}


@pytest.mark.parametrize(
    "target,path,error",
    [({"a": 1}, [], IndexError), ({"a": [1]}, ["a", "b", "c"], TypeError), ({"a": 5}, ["a", "b"], TypeError),
     ({"a": "xbx"}, ["a", "b", "c"], TypeError)],
)
def test_set_value_by_path_errors_leave_target_unchanged(target, path, error):
    before = copy.deepcopy(target)
    with pytest.raises(error):
        set_value_by_path(target, path, 1)
    assert target == before
