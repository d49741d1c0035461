"""The telemetry package and its one entry point, `init_telemetry`."""

import pytest

import vorn_core.telemetry as telemetry
from vorn_core.telemetry import initializer
from vorn_core.telemetry.opentelemetry import initializer as otel_initializer
from vorn_core.telemetry.sentry import initializer as sentry_initializer

MODULES = [
    "vorn_core.telemetry",
    "vorn_core.telemetry.initializer",
    "vorn_core.telemetry.opentelemetry",
    "vorn_core.telemetry.opentelemetry.initializer",
    "vorn_core.telemetry.sentry",
    "vorn_core.telemetry.sentry.initializer",
]


def test_package_exports():
    assert telemetry.__all__ == ["OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry", "FastAPIConfig"]
    assert telemetry.TelemetryConfig is initializer.TelemetryConfig
    assert telemetry.init_telemetry is initializer.init_telemetry
    assert telemetry.OpenTelemetryConfig is otel_initializer.OpenTelemetryConfig
    assert telemetry.FastAPIConfig is otel_initializer.FastAPIConfig
    assert telemetry.SentryConfig is sentry_initializer.SentryConfig
    for hidden in ("init_sentry", "init_otel_with_external_exporter", "init_otel_sentry"):
        assert not hasattr(telemetry, hidden)
    for package in (telemetry.opentelemetry, telemetry.sentry):
        assert not hasattr(package, "__all__")
        assert [name for name in vars(package) if not name.startswith("_")] == ["initializer"]

    # The modules share one set of classes and functions.
    assert initializer.init_otel_with_external_exporter is otel_initializer.init_otel_with_external_exporter
    assert initializer.init_sentry is sentry_initializer.init_sentry
    assert sentry_initializer.init_otel_sentry is otel_initializer.init_otel_sentry
    assert sentry_initializer.OpenTelemetryConfig is otel_initializer.OpenTelemetryConfig


@pytest.mark.parametrize(
    "module, name, parameters",
    [
        (initializer, "init_telemetry", "(config)"),
        (initializer, "TelemetryConfig", "(sentry_config=None, otel_config=None)"),
        (sentry_initializer, "init_sentry", "(config=None)"),
        (
            sentry_initializer,
            "SentryConfig",
            "(dsn=None, environment=None, release=None, profiles_sample_rate=None, send_default_pii=None,"
            " traces_sampler=None, open_telemetry_config=None, **kwargs)",
        ),
        (otel_initializer, "init_otel_with_external_exporter", "(initializer)"),
        (otel_initializer, "init_otel_sentry", "(initializer)"),
        (otel_initializer, "FastAPIConfig", "(app)"),
        (
            otel_initializer,
            "OpenTelemetryConfig",
            "(endpoint='', port=0, attributes=None, fastapi_config=None, use_langchain=True)",
        ),
    ],
)
def test_signatures(module, name, parameters):
    import inspect

    value = getattr(module, name)
    assert value.__module__ == module.__name__
    # Parameter names, kinds and defaults; annotations aside.
    signature = inspect.signature(value)
    plain = [p.replace(annotation=inspect.Parameter.empty) for p in signature.parameters.values()]
    assert str(signature.replace(parameters=plain, return_annotation=inspect.Signature.empty)) == parameters


def test_loading_follows_the_imports(child):
    loaded = child.json(
        """
        import json, sys
        import vorn_core
        # FastAPI itself loads the OpenTelemetry API, but not the SDK, the instrumentations or Sentry.
        prefixes = ("vorn_core.telemetry", "sentry_sdk", "opentelemetry.sdk", "opentelemetry.instrumentation")
        before = sorted(m for m in sys.modules if m.startswith(prefixes))
        import vorn_core.telemetry.sentry
        after = [m for m in sys.modules if m.startswith("vorn_core.telemetry")]
        libraries = [m for m in ("sentry_sdk", "opentelemetry.instrumentation.langchain", "fastapi") if m in sys.modules]
        print(json.dumps([before, sorted(after), libraries]))
        """
    )
    assert loaded == [[], sorted(MODULES), ["sentry_sdk", "opentelemetry.instrumentation.langchain", "fastapi"]]


def test_a_missing_library_fails_the_import(child):
    result = child.run(
        """
        import sys
        sys.modules["opentelemetry.instrumentation.langchain"] = None
        import vorn_core
        import vorn_core.telemetry
        """
    )
    assert result.returncode != 0
    assert "ModuleNotFoundError: import of opentelemetry.instrumentation.langchain halted" in result.stderr


def test_telemetry_config():
    config = telemetry.TelemetryConfig()
    assert (config.sentry_config, config.otel_config) == (None, None)
    sentry, otel = telemetry.SentryConfig(), telemetry.OpenTelemetryConfig()
    config = telemetry.TelemetryConfig(sentry, otel)
    assert config.sentry_config is sentry and config.otel_config is otel


def test_init_telemetry_with_nothing_to_start(capsys):
    from opentelemetry import trace

    before = trace.get_tracer_provider()
    assert telemetry.init_telemetry(telemetry.TelemetryConfig()) is None
    assert capsys.readouterr() == ("", "")
    assert trace.get_tracer_provider() is before

    with pytest.raises(AttributeError):
        telemetry.init_telemetry(None)

    otel = telemetry.OpenTelemetryConfig()
    with pytest.raises(ValueError, match=r"^Endpoint and port must be set before initializing OpenTelemetry\.$"):
        telemetry.init_telemetry(telemetry.TelemetryConfig(otel_config=otel))
    assert otel.provider is None and trace.get_tracer_provider() is before


def test_sentry_wins_over_otlp(child):
    result = child.run(
        """
        import json
        import sentry_sdk
        from opentelemetry import trace
        from vorn_core.telemetry import OpenTelemetryConfig, SentryConfig, TelemetryConfig, init_telemetry

        otel = OpenTelemetryConfig("http://127.0.0.1", 4317)
        init_telemetry(TelemetryConfig(SentryConfig(environment="staging"), otel))
        print(json.dumps([
            otel.provider is None,
            type(trace.get_tracer_provider()).__name__,
            sentry_sdk.get_client().options["environment"],
        ]))
        """
    )
    assert result.returncode == 0, result.stderr
    line, dumped = result.stdout.splitlines()
    assert line.startswith("Initializing Sentry with params: {'dsn': None, 'environment': 'staging',")
    assert dumped == '[true, "ProxyTracerProvider", "staging"]'
