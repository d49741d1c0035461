"""Deep nesting ends in RecursionError, not in a crash, on a thread whose
stack is about twice what Python's own JSON encoder needs for the same data."""

import pytest

STACK_KIB = 512

CASE = """
import json, threading
from vorn_core.helpers.json import convert_keys_to_snake_case, filter_json, merge_dicts, to_dict

def nested(make, depth=100_000):
    value = make(None)
    for _ in range(depth):
        value = make(value)
    return value

deep_dict = nested(lambda inner: {{"someKey": inner}})
deep_list = nested(lambda inner: [inner])
outcome = []

def run():
    try:
        {call}
        outcome.append("finished")
    except RecursionError:
        outcome.append("RecursionError")

threading.stack_size({stack} * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome[0])
"""


@pytest.mark.parametrize(
    "call",
    [
        "json.dumps(deep_dict)",  # the yardstick: this stack is enough for it
        "to_dict(deep_dict)",
        "to_dict(deep_list)",
        "convert_keys_to_snake_case(deep_dict)",
        "convert_keys_to_snake_case(deep_list)",
        "filter_json(deep_list, ['someKey'])",
        "merge_dicts(deep_dict, deep_dict)",
    ],
)
def test_deep_nesting_on_a_small_stack(fresh_python, call):
    assert fresh_python(CASE.format(call=call, stack=STACK_KIB)).strip() == "RecursionError"
