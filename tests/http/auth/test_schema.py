import inspect

import pytest

from vorn_core.http.auth.schema import AuthenticationSchema
from vorn_core.http.header import HttpHeaders


def test_interface_cannot_be_created_until_both_operations_exist():
    class OnlyCheck(AuthenticationSchema):
        def is_authenticated(self, headers, only_whitelisted=False):
            return True

    for cls in (AuthenticationSchema, OnlyCheck):
        with pytest.raises(TypeError):
            cls()

    class Both(OnlyCheck):
        def verify_authenticated(self, headers, only_whitelisted=False):
            return super().verify_authenticated(headers, only_whitelisted)

    both = Both()
    assert both.verify_authenticated(headers=HttpHeaders({})) is None
    assert AuthenticationSchema.is_authenticated(both, HttpHeaders({})) is None


def test_operation_declarations():
    for name, doc in [
        ("is_authenticated", "Checks whether or not the user is authenticated using API Key."),
        ("verify_authenticated", "Verifies whether or not the user is authenticated using API Key."),
    ]:
        op = getattr(AuthenticationSchema, name)
        assert op.__isabstractmethod__
        assert op.__doc__.splitlines()[0] == doc
        sig = inspect.signature(op)
        assert list(sig.parameters) == ["self", "headers", "only_whitelisted"]
        assert sig.parameters["headers"].annotation is HttpHeaders
        assert sig.parameters["only_whitelisted"].default is False
