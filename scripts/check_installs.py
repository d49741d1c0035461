"""Imports every module of an installed vorn_core, as one install serves it.

Run by scripts/check-installs.sh with the interpreter of an environment that
holds the wheel with the extras named on the command line (none: the core
alone; `all`: every extra) and no test tools:

    python -I scripts/check_installs.py SOURCE_DIR [EXTRA ...]

Every module registered in the sources that needs no extra, or an extra whose
libraries are installed (with that extra or as another one's dependencies),
must import. Every other one must fail with an
ImportError whose message names the extra to install. The store's PostgreSQL
driver comes with the `postgres` extra: an engine for a postgresql:// URL is
made where it is installed and refused, naming the extra, where it is not.
"""

import importlib
import importlib.util
import pathlib
import re
import sys

EXTRAS = ("jwt", "redis", "ner", "telemetry", "postgres")

# The extra each optional module needs to import, by module name: a name
# also covers the modules below it (a package's initialiser imports what its
# modules need). Every module not listed needs no extra.
NEEDS = {
    "vorn_core.authentication.token.service.create_token_service": "jwt",
    "vorn_core.authentication.token.service.revoke_token_service": "jwt",
    "vorn_core.authentication.token.service.verify_token_service": "jwt",
    "vorn_core.authentication.user.service.authentication_service": "jwt",
    "vorn_core.helpers.cache": "redis",
    "vorn_core.logger.ner_pii_logger_handler": "ner",
    "vorn_core.telemetry": "telemetry",
}

# What each extra brings that the modules import. Another extra may bring
# them too (the telemetry extra's libraries need requests): a module is
# served wherever they can all be imported.
LIBRARIES = {
    "jwt": ["jose"],
    "redis": ["redis"],
    "ner": ["requests"],
    "telemetry": ["opentelemetry.sdk", "opentelemetry.exporter.otlp", "opentelemetry.instrumentation.fastapi",
                  "opentelemetry.instrumentation.langchain", "langchain_core", "sentry_sdk"],
    "postgres": ["psycopg2"],
}

REGISTRATION = re.compile(r'VORN_(?:MODULE|PACKAGE|DELEGATE)\(\s*\w+\s*,\s*"(vorn_core(?:\.\w+)*)"')


def registered_modules(source_dir):
    names = set()
    for path in pathlib.Path(source_dir).rglob("*.cpp"):
        names.update(REGISTRATION.findall(path.read_text(encoding="utf-8")))
    return sorted(names)


def extra_of(module):
    for name, extra in NEEDS.items():
        if module == name or module.startswith(name + "."):
            return extra
    return None


def present(extra):
    before = set(sys.modules)
    try:
        return all(importlib.util.find_spec(library) for library in LIBRARIES[extra])
    except ImportError:
        return False
    finally:
        for name in set(sys.modules) - before:
            del sys.modules[name]


def refused_naming(extra, attempt):
    """The ImportError `attempt()` raises, checked to name `extra`; None and a
    reason when it does not fail so. Modules loaded by the attempt are
    forgotten, so the next attempt starts from the same state."""
    before = set(sys.modules)
    try:
        attempt()
    except ImportError as error:
        wanted = f"install vorn_core[{extra}]"
        if wanted not in str(error) or not isinstance(error.__cause__, ImportError):
            return f"{type(error).__name__}: {error} (expected it to say '{wanted}')"
        if error.name != error.__cause__.name or type(error) is not type(error.__cause__):
            return f"{error!r} lost the type or name of {error.__cause__!r}"
        return None
    else:
        return f"succeeded without the {extra} extra"
    finally:
        for name in set(sys.modules) - before:
            del sys.modules[name]


def make_engine():
    from vorn_core.authentication.database import DatabaseAdapter

    # Making the engine imports the driver; nothing connects.
    DatabaseAdapter.initialize("postgresql+psycopg2://check@127.0.0.1:1/check")


def main(source_dir, *named):
    installed = EXTRAS if "all" in named else named
    unknown = set(installed) - set(EXTRAS)
    if unknown:
        sys.exit(f"unknown extras: {sorted(unknown)}")
    brought = [extra for extra in EXTRAS if extra not in installed and present(extra)]
    installed = (*installed, *brought)
    modules = registered_modules(source_dir)
    if len(modules) < 50:
        sys.exit(f"found only {len(modules)} modules registered under {source_dir}")
    served = [m for m in modules if extra_of(m) in (None, *installed)]
    refused = [m for m in modules if m not in served]
    failures = []
    # Everything the install serves first: the refusals below start from a
    # state that already holds every module they do not fail on.
    for module in served:
        try:
            importlib.import_module(module)
        except Exception as error:
            failures.append(f"{module}: {type(error).__name__}: {error}")
    for module in refused:
        reason = refused_naming(extra_of(module), lambda: importlib.import_module(module))
        if reason:
            failures.append(f"{module}: {reason}")
    if "postgres" in installed:
        try:
            make_engine()
        except Exception as error:
            failures.append(f"engine for postgresql://: {type(error).__name__}: {error}")
    else:
        reason = refused_naming("postgres", make_engine)
        if reason:
            failures.append(f"engine for postgresql://: {reason}")
    label = "+".join(named) or "core"
    if brought:
        label += f" (with the libraries of {'+'.join(brought)})"
    if failures:
        print(f"{label}: {len(failures)} failed", *failures, sep="\n  ")
        sys.exit(1)
    print(f"{label}: {len(served)} modules imported, {len(refused)} refused naming their extra")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(*sys.argv[1:])
