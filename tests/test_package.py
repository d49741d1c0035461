import json

import pytest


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


# Modules loaded by `import vorn_core`, in the order in which their loading
# starts (a package before anything inside it): the FastAPI binding pulls in
# the authentication package, whose API-key check brings the client side of
# the credential store.
ROOT_LOAD_ORDER = [
    "vorn_core",
    "vorn_core.api",
    "vorn_core.api.error",
    "vorn_core.api.pagination_meta",
    "vorn_core.api.response",
    "vorn_core.http",
    "vorn_core.http.fastapi",
    "vorn_core.http.auth",
    "vorn_core.http.auth.api_key",
    "vorn_core.authentication",
    "vorn_core.authentication.client",
    "vorn_core.authentication.client.service",
    "vorn_core.authentication.client.service.verify_client_service",
    "vorn_core.authentication.client.helper",
    "vorn_core.authentication.client.helper.helper",
    "vorn_core.authentication.client.storage",
    "vorn_core.authentication.client.storage.models",
    "vorn_core.authentication.common",
    "vorn_core.authentication.common.base64_helper",
    "vorn_core.exception",
    "vorn_core.exception.base",
    "vorn_core.authentication.client.storage.client_storage",
    "vorn_core.authentication.client.storage.repository",
    "vorn_core.authentication.client.storage.repository.base_repository",
    "vorn_core.authentication.client.storage.repository.sqlalchemy",
    "vorn_core.authentication.client.storage.repository.sqlalchemy.repository",
    "vorn_core.authentication.client.storage.repository.sqlalchemy.models",
    "vorn_core.authentication.database",
    "vorn_core.authentication.config",
    "vorn_core.authentication.security",
    "vorn_core.authentication.security.argon2",
    "vorn_core.authentication.security.hash",
    "vorn_core.authentication.database_migration",
    "vorn_core.authentication.database_migration.migration",
    "vorn_core.authentication.database_migration.base_migration",
    "vorn_core.authentication.plugin",
    "vorn_core.authentication.plugin.storage",
    "vorn_core.authentication.plugin.storage.sqlalchemy",
    "vorn_core.authentication.plugin.storage.sqlalchemy.models",
    "vorn_core.authentication.user",
    "vorn_core.authentication.user.storage",
    "vorn_core.authentication.user.storage.repository",
    "vorn_core.authentication.user.storage.repository.sqlalchemy",
    "vorn_core.authentication.user.storage.repository.sqlalchemy.models",
    "vorn_core.authentication.token",
    "vorn_core.authentication.token.storage",
    "vorn_core.authentication.token.storage.repository",
    "vorn_core.authentication.token.storage.repository.sqlalchemy",
    "vorn_core.authentication.token.storage.repository.sqlalchemy.models",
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


def test_root_import_load_order_and_no_side_effects(load_order):
    result = load_order(
        """
        import os, threading
        before = dict(os.environ)
        import vorn_core
        report["env_same"] = dict(os.environ) == before
        report["threads"] = threading.active_count()
        """,
        root_first=False,
    )
    assert result.started == ROOT_LOAD_ORDER
    assert sorted(result.loaded) == sorted(ROOT_LOAD_ORDER)
    assert result.report == {"env_same": True, "threads": 1}


def test_root_import_leaves_the_rest_of_the_package_unloaded(fresh_python):
    out = fresh_python(
        """
        import importlib, json, sys
        import vorn_core
        before = set(sys.modules)
        others = ["vorn_core.http.decorators", "vorn_core.http.input",
                  "vorn_core.authentication.client.service.client_aware_service",
                  "vorn_core.authentication.client.service.create_client_service",
                  "vorn_core.authentication.database_migration.migration_versions.V1_init_table_auth"]
        for name in others:
            importlib.import_module(name)
        print(json.dumps([name in before for name in others]))
        """
    )
    assert json.loads(out) == [False] * 5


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


def test_root_import_needs_none_of_the_optional_libraries(fresh_python):
    # The JWT library, the Redis client, the HTTP client, the OpenTelemetry SDK,
    # exporter and instrumentations and the Sentry library serve only modules the
    # root does not load (FastAPI itself needs the OpenTelemetry API).
    out = fresh_python(
        """
        import json, sys
        optional = ("jose", "redis", "requests", "sentry_sdk", "opentelemetry.sdk", "opentelemetry.exporter",
                    "opentelemetry.instrumentation")
        def is_optional(name):
            return any(name == o or name.startswith(o + ".") for o in optional)
        class Absent:
            def find_spec(self, name, path=None, target=None):
                if is_optional(name):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        sys.meta_path.insert(0, Absent())
        import vorn_core
        from vorn_core.http.auth import ApiKeyAuthenticationSchema
        print(json.dumps(sorted(m for m in sys.modules if is_optional(m))))
        """
    )
    assert json.loads(out) == []


# A finder that makes the named libraries absent, as in an install without
# their extra: each import of one fails as the interpreter's would (a plain
# ImportError with a path where the row asks for one).
_ABSENT = """
import json, sys
absent, plain = {absent!r}, {plain!r}
class Absent:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in absent:
            if plain:
                raise ImportError(f"cannot load {{name}}", name=name, path="/site/" + name)
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, Absent())
def report(attempt):
    try:
        attempt()
    except ImportError as error:
        cause = error.__cause__
        causes = [type(cause).__name__, str(cause), cause.name] if cause else [None]
        print(json.dumps([type(error).__name__, str(error), error.name, error.path, *causes]))
"""


def extra_bringing(library):
    """The extra that pyproject.toml declares for the distribution of `library`."""
    import importlib.metadata
    import re
    import tomllib
    from pathlib import Path

    def normalized(name):
        return re.sub(r"[-_.]+", "-", name).lower()

    distributions = {normalized(d) for d in importlib.metadata.packages_distributions()[library]}
    pyproject = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())
    extras = pyproject["project"]["optional-dependencies"]
    [extra] = [
        name for name, requirements in extras.items()
        if any(normalized(re.match(r"[\w.-]+", r)[0]) in distributions for r in requirements)
    ]  # fmt: skip
    return extra


# Each way a module comes to need a library: its own body imports it (into its
# namespace or as a module global), its package's body loads a module that
# does, or it imports another module that does.
@pytest.mark.parametrize(
    "module, absent",
    [
        ("vorn_core.helpers.cache", "redis"),
        ("vorn_core.helpers.cache.redis", "redis"),
        ("vorn_core.logger.ner_pii_logger_handler", "requests"),
        ("vorn_core.authentication.token.service.verify_token_service", "jose"),
        ("vorn_core.authentication.user.service.authentication_service", "jose"),
        # The LangChain instrumentation's own undeclared need, met by the extra.
        ("vorn_core.telemetry", "langchain_core"),
        ("vorn_core.telemetry.sentry.initializer", "sentry_sdk"),
    ],
)
def test_a_module_whose_library_is_missing_names_the_extra_that_brings_it(fresh_python, module, absent):
    out = fresh_python(_ABSENT.format(absent=[absent], plain=False) + f"report(lambda: __import__({module!r}))")
    message = f"No module named {absent!r}"
    assert json.loads(out) == [
        "ModuleNotFoundError", f"{message}; install vorn_core[{extra_bringing(absent)}]", absent, None,
        "ModuleNotFoundError", message, absent,
    ]  # fmt: skip


def test_a_plain_import_error_keeps_its_class_name_and_path(fresh_python):
    out = fresh_python(_ABSENT.format(absent=["redis"], plain=True) + "report(lambda: __import__('vorn_core.helpers.cache'))")
    assert json.loads(out) == [
        "ImportError", f"cannot load redis; install vorn_core[{extra_bringing('redis')}]", "redis", "/site/redis",
        "ImportError", "cannot load redis", "redis",
    ]  # fmt: skip


def test_the_store_names_the_extra_of_its_postgresql_driver(fresh_python):
    # SQLAlchemy imports the driver as it makes the engine; another driver's
    # absence is none of the package's extras.
    out = fresh_python(
        _ABSENT.format(absent=["psycopg2", "asyncpg"], plain=False)
        + """
from vorn_core.authentication.config import AuthenticationDbSettings
from vorn_core.authentication.database import DatabaseAdapter, initialize_authentication_db
report(lambda: DatabaseAdapter.initialize("postgresql://u@127.0.0.1:1/db"))
report(lambda: initialize_authentication_db(AuthenticationDbSettings(
    database_authentication_url="postgresql+psycopg2://u@127.0.0.1:1/db", auth_secret_key="k")))
report(lambda: DatabaseAdapter.initialize("postgresql+asyncpg://u@127.0.0.1:1/db"))
"""
    )
    extra = extra_bringing("psycopg2")
    named = ["ModuleNotFoundError", f"No module named 'psycopg2'; install vorn_core[{extra}]", "psycopg2", None,
             "ModuleNotFoundError", "No module named 'psycopg2'", "psycopg2"]  # fmt: skip
    first, second, other = map(json.loads, out.splitlines())
    assert first == second == named
    assert other == ["ModuleNotFoundError", "No module named 'asyncpg'", "asyncpg", None, None]
