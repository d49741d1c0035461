import json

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


def loaded_after(fresh_python, *imports):
    """Modules of the package whose import started, in that order, while running the imports.

    A finder placed first sees each module when its import starts (sys.modules is ordered by
    when each module finished). It goes in after the package root, whose own finder takes the
    first place when it loads; what the root loads itself is left out (second result).
    """
    lines = [
        "import json, sys",
        "import vorn_core",
        "by_root = [m for m in sys.modules if m.startswith('vorn_core')]",
        "started = []",
        "class Recorder:",
        "    def find_spec(self, name, path=None, target=None):",
        "        started.append(name)",
        "sys.meta_path.insert(0, Recorder())",
        *(f"import {name}" for name in imports),
        'print(json.dumps([[m for m in started if m.startswith("vorn_core")], by_root]))',
    ]
    out = fresh_python("\n".join(lines))
    started, by_root = json.loads(out)
    return started, set(by_root)


def test_client_side_loads_in_the_order_its_imports_give(fresh_python):
    loaded, by_root = loaded_after(
        fresh_python,
        "vorn_core.authentication.client.helper.helper",
        "vorn_core.authentication.client.storage.client_storage",
    )
    assert [m for m in loaded if m in CLIENT_SIDE] == [m for m in CLIENT_SIDE if m not in by_root]


def test_security_package_loads_the_implementation_first(fresh_python):
    loaded, by_root = loaded_after(fresh_python, "vorn_core.authentication.security")
    mine = [m for m in loaded if m.startswith("vorn_core.authentication.security")]
    expected = [
        "vorn_core.authentication.security",
        "vorn_core.authentication.security.argon2",
        "vorn_core.authentication.security.hash",
    ]
    assert mine == [m for m in expected if m not in by_root]


def test_storage_modules_do_not_load_the_database_layer(fresh_python):
    new, _ = loaded_after(
        fresh_python,
        "vorn_core.authentication.token.storage.token_storage",
        "vorn_core.authentication.plugin.storage.storage",
        "vorn_core.authentication.user.storage.user_storage",
        "vorn_core.authentication.user.helper.helper",
    )
    assert not [m for m in new if "sqlalchemy" in m or m.endswith((".database", ".config"))]
    assert "vorn_core.authentication.plugin.storage.models" in new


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
