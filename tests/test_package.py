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
