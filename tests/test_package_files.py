"""The package directory on disk: native modules' __file__, delegate files, installed files."""

import importlib
import importlib.metadata
import inspect
from pathlib import Path

import pytest

import vorn_core

SOURCE_DIR = Path(__file__).resolve().parents[1] / "vorn_core"
PACKAGE_DIR = Path(vorn_core.__path__[0])


@pytest.mark.parametrize(
    "name, parent",
    [
        ("vorn_core.http.router", "http"),
        ("vorn_core.http.auth.schema", "http/auth"),
        ("vorn_core.http", "http"),
        ("vorn_core.http.auth", "http/auth"),
        ("vorn_core.helpers.json", "helpers"),
    ],
)
def test_native_module_file_stands_in_its_package_directory(name, parent):
    module = importlib.import_module(name)
    assert Path(module.__file__).parent == PACKAGE_DIR / parent
    assert module.__spec__.origin == module.__file__ and module.__spec__.has_location
    if hasattr(module, "__path__"):
        assert module.__path__ == [str(PACKAGE_DIR / parent)]
    assert not hasattr(module, "__cached__")
    # Tools that look for source fail cleanly: there is none.
    with pytest.raises((OSError, TypeError)):
        inspect.getsource(module)


def test_native_body_runs_only_registered_delegate_bodies():
    from vorn_core import _native_body

    for body in ("vorn_core.no_such_module", "vorn_core.http.router"):
        with pytest.raises(ImportError, match=f"no native delegate body named {body}"):
            _native_body(__name__, body)


def source_files():
    if not SOURCE_DIR.is_dir():
        return []
    return sorted(
        p.relative_to(SOURCE_DIR)
        for p in SOURCE_DIR.rglob("*")
        if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc"
    )


def test_root_of_the_package_directory_is_no_python_package():
    # vorn_core/__init__.py would make the directory win over the extension.
    assert not (SOURCE_DIR / "__init__.py").exists()


def test_imported_package_holds_the_source_tree_files():
    # In CI the package comes from the installed wheel; in a development build
    # the directory is linked. Either way every file must stand beside the
    # extension with the same content.
    for rel in source_files():
        installed = PACKAGE_DIR / rel
        assert installed.is_file(), f"{rel} missing from {PACKAGE_DIR}"
        assert installed.read_bytes() == (SOURCE_DIR / rel).read_bytes()


def test_installed_distribution_records_the_package_files():
    extension = Path(vorn_core.__file__).resolve()
    try:
        dist = importlib.metadata.distribution("vorn_core")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("vorn_core is not installed as a distribution")
    recorded = {Path(dist.locate_file(f)).resolve() for f in dist.files or ()}
    if extension not in recorded:
        pytest.skip("the imported vorn_core is a development build, not the installed wheel")
    for rel in source_files():
        assert (PACKAGE_DIR / rel).resolve() in recorded, f"{rel} not recorded by the wheel"
