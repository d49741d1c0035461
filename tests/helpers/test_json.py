import datetime
import inspect
import re

from pydantic import BaseModel

from vorn_core.helpers import json as helpers

FUNCTIONS = [
    "filter_json", "convert_keys_to_snake_case", "get_value", "has_value", "merge_dicts",
    "get_value_by_path", "set_value_by_path", "to_dict", "camel_to_snake_case",
]


def test_functions_in_order_with_signatures():
    defined = [name for name, value in vars(helpers).items() if callable(value) and getattr(value, "__module__", None) == helpers.__name__]
    assert defined == FUNCTIONS
    assert str(inspect.signature(helpers.filter_json)) == "(data: Any, fields: List[str]) -> Any"
    assert str(inspect.signature(helpers.set_value_by_path)) == "(target: dict, path: List[str], value: Any) -> None"
    assert str(inspect.signature(helpers.camel_to_snake_case)) == "(text: str) -> str"
    assert helpers.to_dict.__doc__ == "Convert any object to a dictionary recursively."
    assert helpers.filter_json.__doc__.startswith("Filter JSON data based on field paths.")
    for name in ("helloWorld", "APIResponse", "IOStream"):
        assert name in helpers.camel_to_snake_case.__doc__


def test_module_imports():
    assert helpers.__doc__ == "JSON helper functions for filtering and manipulating JSON data."
    assert helpers.re is re and helpers.datetime is datetime.datetime and helpers.BaseModel is BaseModel


def test_helpers_package_imports_no_submodule(fresh_python):
    out = fresh_python(
        """
        import sys, types, vorn_core.helpers
        print(vorn_core.helpers.__doc__)
        # The package root loads the json module; the package itself binds nothing.
        print(sorted(n for n, v in vars(vorn_core.helpers).items()
                     if not n.startswith("__") and not isinstance(v, types.ModuleType)))
        print("vorn_core.helpers.cache" in sys.modules)
        """
    )
    assert out.splitlines() == ["Module for helpers classes and functions.", "[]", "False"]
