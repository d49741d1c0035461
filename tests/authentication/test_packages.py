import pytest

CLIENT_SIDE = [
    "vorn_core.authentication",
    "vorn_core.authentication.client",
    "vorn_core.authentication.client.helper",
    "vorn_core.authentication.client.helper.helper",
    "vorn_core.authentication.client.storage",
    "vorn_core.authentication.client.storage.models",
    "vorn_core.authentication.common",
    "vorn_core.authentication.common.base64_helper",
    "vorn_core.authentication.client.storage.client_storage",
    "vorn_core.authentication.client.storage.repository",
    "vorn_core.authentication.client.storage.repository.base_repository",
]


def imported(*names):
    return "\n".join(f"import {name}" for name in names)


def test_client_side_loads_in_the_order_its_imports_give(load_order):
    result = load_order(
        imported("vorn_core.authentication.client.helper.helper", "vorn_core.authentication.client.storage.client_storage")
    )
    assert [m for m in result.started if m in CLIENT_SIDE] == [m for m in CLIENT_SIDE if m not in result.by_root]


def test_security_package_loads_the_implementation_first(load_order):
    result = load_order(imported("vorn_core.authentication.security"))
    mine = [m for m in result.started if m.startswith("vorn_core.authentication.security")]
    expected = [
        "vorn_core.authentication.security",
        "vorn_core.authentication.security.argon2",
        "vorn_core.authentication.security.hash",
    ]
    assert mine == [m for m in expected if m not in result.by_root]


def test_storage_modules_do_not_load_the_database_layer(load_order):
    result = load_order(
        imported(
            "vorn_core.authentication.token.storage.token_storage",
            "vorn_core.authentication.plugin.storage.storage",
            "vorn_core.authentication.user.storage.user_storage",
            "vorn_core.authentication.user.helper.helper",
        )
    )
    assert not [m for m in result.started if "sqlalchemy" in m or m.endswith((".database", ".config"))]
    assert "vorn_core.authentication.plugin.storage.models" in result.started


@pytest.mark.parametrize(
    "name, doc",
    [
        ("vorn_core.authentication", "Authentication modules."),
        ("vorn_core.authentication.common", "Common Utilities."),
        ("vorn_core.authentication.security", "Security Module for Auth."),
        ("vorn_core.authentication.security.hash", "Base class for password hashing services."),
        ("vorn_core.authentication.security.argon2", "Argon2 Password Hash Service."),
        ("vorn_core.authentication.client", "Authentication Client."),
        ("vorn_core.authentication.client.helper", "Client helpers."),
        ("vorn_core.authentication.client.storage", "Client Storage."),
        ("vorn_core.authentication.client.storage.repository", "Token repository."),
        ("vorn_core.authentication.token", "Token Helpers."),
        ("vorn_core.authentication.token.storage", "Token Storage."),
        ("vorn_core.authentication.token.storage.repository", "Token repository."),
        ("vorn_core.authentication.plugin", "Plugin Authentication Modules."),
        ("vorn_core.authentication.plugin.storage", "Third party integration storage definitions."),
        ("vorn_core.authentication.user", "User modules."),
    ],
)
def test_package_and_module_docstrings(name, doc, own_names):
    import importlib

    module = importlib.import_module(name)
    assert module.__doc__ == doc
    if name != "vorn_core.authentication.security" and hasattr(module, "__path__"):
        assert own_names(module) == []
