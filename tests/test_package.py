import json


def test_modules_load_only_when_imported(fresh_python):
    out = fresh_python(
        """
        import json, sys
        import vorn_core.api
        print(json.dumps(sorted(m for m in sys.modules if m.startswith("vorn_core"))))
        """
    )
    loaded = json.loads(out)
    assert "vorn_core.api" in loaded
    assert "vorn_core.http.decorators" not in loaded


def test_packages_have_docstrings_and_paths():
    import vorn_core.api
    import vorn_core.http.auth

    assert vorn_core.api.__doc__ == "API-Related Utilities."
    assert vorn_core.http.auth.__doc__ == "Authentication Module."
    assert vorn_core.http.auth.__path__[0].endswith("vorn_core/http/auth")
    assert vorn_core.http.auth.__spec__.name == "vorn_core.http.auth"


def test_unknown_submodule_is_an_import_error():
    import pytest

    with pytest.raises(ModuleNotFoundError):
        __import__("vorn_core.no_such_module")


ROOT_EXPORTS = [
    "PluginManager",
    "PluginHandler",
    "Plugin",
    "FastApiHttpInterface",
    "Router",
    "ErrorResponse",
    "PaginationMeta",
    "ApiResponse",
    "ConfigService",
]


def test_root_exports_the_nine_classes_of_their_modules():
    import importlib

    import vorn_core

    assert vorn_core.__doc__ == "VORN Core Library Module."
    assert vorn_core.__all__ == ROOT_EXPORTS
    homes = {
        "ErrorResponse": "vorn_core.api.error",
        "PaginationMeta": "vorn_core.api.pagination_meta",
        "ApiResponse": "vorn_core.api.response",
        "FastApiHttpInterface": "vorn_core.http.fastapi",
        "Router": "vorn_core.http.router",
        "PluginHandler": "vorn_core.plugin.handler",
        "PluginManager": "vorn_core.plugin.manager",
        "Plugin": "vorn_core.plugin.plugin",
        "ConfigService": "vorn_core.services.config",
    }
    for name, module in homes.items():
        assert getattr(vorn_core, name) is getattr(importlib.import_module(module), name)
    names = {}
    exec("from vorn_core import *", names)
    assert sorted(n for n in names if n != "__builtins__") == sorted(ROOT_EXPORTS)


def test_http_package_exports():
    import vorn_core.http as http

    assert http.__doc__ == "Exposes abstraction layer that allows for custom HTTP Servers."
    assert http.__all__ == ["FastApiHttpInterface", "HttpInterface", "Router", "HttpHeaders", "BaseRequestModel"]
    names = {}
    exec("from vorn_core.http import *", names)
    assert "AuthenticationSchema" not in names and set(http.__all__) <= set(names)


# Modules loaded by `import vorn_core`, in order of first load. The API-key
# check and the client side of the credential store join this road (inside
# `vorn_core.http.auth`) when the authentication subsystems land.
ROOT_LOAD_ORDER = [
    "vorn_core",
    "vorn_core.api",
    "vorn_core.api.error",
    "vorn_core.api.pagination_meta",
    "vorn_core.api.response",
    "vorn_core.http",
    "vorn_core.http.fastapi",
    "vorn_core.http.auth",
    "vorn_core.http.auth.schema",
    "vorn_core.http.header",
    "vorn_core.http.fastapi_schema",
    "vorn_core.http.schema",
    "vorn_core.http.interface",
    "vorn_core.helpers",
    "vorn_core.helpers.json",
    "vorn_core.http.model",
    "vorn_core.http.router",
    "vorn_core.plugin",
    "vorn_core.plugin.handler",
    "vorn_core.plugin.plugin",
    "vorn_core.plugin.registry",
    "vorn_core.plugin.manager",
    "vorn_core.services",
    "vorn_core.services.config",
]


def test_root_import_load_order_and_no_side_effects(fresh_python):
    # The import system announces each requested name; a package starts
    # loading before any module inside it.
    out = fresh_python(
        """
        import json, os, sys, threading
        order = []
        def started(name):
            if name.startswith("vorn_core") and name not in order:
                parent = name.rpartition(".")[0]
                if parent:
                    started(parent)
                order.append(name)
        sys.addaudithook(lambda event, args: event == "import" and started(args[0]))
        before = dict(os.environ)
        import vorn_core
        print(json.dumps({"order": order, "loaded": sorted(m for m in sys.modules if m.startswith("vorn_core")),
                          "env_same": dict(os.environ) == before, "threads": threading.active_count()}))
        """
    )
    result = json.loads(out)
    authentication = ("vorn_core.authentication", "vorn_core.exception", "vorn_core.http.auth.api_key")
    assert [m for m in result["order"] if not m.startswith(authentication)] == ROOT_LOAD_ORDER
    assert sorted(result["order"]) == result["loaded"]
    assert "vorn_core.http.decorators" not in result["loaded"]
    assert "vorn_core.http.input" not in result["loaded"]
    assert result["env_same"] and result["threads"] == 1


def test_importing_the_router_alone_loads_the_http_layer(fresh_python):
    out = fresh_python(
        """
        import json, sys
        import vorn_core.http.router
        print(json.dumps([m for m in sys.modules if m.startswith("vorn_core")]))
        """
    )
    loaded = json.loads(out)
    assert "vorn_core.http.fastapi" in loaded and "vorn_core.http.decorators" not in loaded
