"""OpenTelemetry tracing set-up: the configuration holders, the OTLP set-up
against a real gRPC collector, the Sentry-bridged set-up and the
instrumentation it chooses."""

import pytest
from vorn_core.telemetry.opentelemetry.initializer import (
    FastAPIConfig,
    OpenTelemetryConfig,
    init_otel_with_external_exporter,
)

MISSING = "Endpoint and port must be set before initializing OpenTelemetry."


def test_config_defaults_and_storage():
    config = OpenTelemetryConfig()
    assert (config.endpoint, config.port, config.attributes) == ("", 0, {})
    assert (config.fastapi_config, config.use_langchain, config.provider) == (None, True, None)
    assert OpenTelemetryConfig().attributes is not config.attributes

    attributes = {"service.name": "orders"}
    fastapi_config = FastAPIConfig(app="the-app")
    config = OpenTelemetryConfig("collector", 4317, attributes, fastapi_config, False)
    assert config.attributes is attributes
    assert (config.endpoint, config.port, config.fastapi_config.app) == ("collector", 4317, "the-app")
    assert config.use_langchain is False and config.provider is None
    assert FastAPIConfig(app=None).app is None
    with pytest.raises(TypeError):
        FastAPIConfig()


@pytest.mark.parametrize(
    "endpoint, port",
    [("", 0), ("http://127.0.0.1", 0), ("", 4317), (None, 4317), ("http://127.0.0.1", None)],
)
def test_otlp_setup_needs_endpoint_and_port(endpoint, port):
    from opentelemetry import trace

    before = trace.get_tracer_provider()
    config = OpenTelemetryConfig(endpoint, port)
    with pytest.raises(ValueError) as caught:
        init_otel_with_external_exporter(config)
    assert str(caught.value) == MISSING
    assert config.provider is None
    assert trace.get_tracer_provider() is before


def test_exporter_endpoint_is_endpoint_colon_port(child):
    # The exporter class is read from the module at each call, as a Python
    # module's global would be; a recording subclass sees the endpoint given.
    endpoints = child.json(
        """
        import json
        from vorn_core.telemetry.opentelemetry import initializer

        seen = []


        class RecordingExporter(initializer.OTLPSpanExporter):
            def __init__(self, **kwargs):
                seen.append(kwargs)
                super().__init__(**kwargs)


        initializer.OTLPSpanExporter = RecordingExporter
        for endpoint, port in [("http://127.0.0.1", 4317), ("https://127.0.0.1/v1/", 4318), ("127.0.0.1", "55680")]:
            initializer.init_otel_with_external_exporter(initializer.OpenTelemetryConfig(endpoint, port, use_langchain=False))
        print(json.dumps(seen))
        """
    )
    assert endpoints == [
        {"endpoint": "http://127.0.0.1:4317"},
        {"endpoint": "https://127.0.0.1/v1/:4318"},
        {"endpoint": "127.0.0.1:55680"},
    ]


SERVED_HOST = """
import uvicorn
from fastapi import FastAPI
from langchain_core.runnables import RunnableLambda

from vorn_core.telemetry import FastAPIConfig, OpenTelemetryConfig, TelemetryConfig, init_telemetry

app = FastAPI()
chain = RunnableLambda(lambda n: n + 1) | RunnableLambda(lambda n: n * 2)


@app.get("/items/{item_id}")
async def read_item(item_id: int):
    return {"item_id": item_id, "score": chain.invoke(item_id)}


config = OpenTelemetryConfig(
    "ENDPOINT", RECEIVER_PORT, {"service.name": "orders", "deployment.environment": "test"}, FastAPIConfig(app)
)
init_telemetry(TelemetryConfig(otel_config=config))
uvicorn.run(app, host="127.0.0.1", port=APP_PORT, log_level="warning")
"""


@pytest.mark.parametrize("endpoint", ["http://127.0.0.1", "127.0.0.1"])
def test_served_request_reaches_the_collector(otlp_receiver, serve, endpoint):
    import httpx
    from opentelemetry.proto.trace.v1.trace_pb2 import Span

    script = SERVED_HOST.replace("ENDPOINT", endpoint).replace("RECEIVER_PORT", str(otlp_receiver.port))
    if endpoint == "127.0.0.1":
        # Without a scheme the exporter takes its channel security from its own setting.
        script = "import os; os.environ['OTEL_EXPORTER_OTLP_INSECURE'] = 'true'\n" + script
    # The batch processor exports on its own schedule; a short one keeps the test quick.
    script = "import os; os.environ['OTEL_BSP_SCHEDULE_DELAY'] = '100'\n" + script
    app = serve(script)
    assert httpx.get(app.base + "/items/3").json() == {"item_id": 3, "score": 8}

    spans = otlp_receiver.wait_for_spans(lambda found: any(s.kind == Span.SPAN_KIND_SERVER for _, s in found))
    servers = [(resource, s) for resource, s in spans if s.kind == Span.SPAN_KIND_SERVER]
    assert len(servers) == 1, app.output()
    resource, server = servers[0]
    assert resource == {"service.name": "orders", "deployment.environment": "test"}
    assert server.name == "GET /items/{item_id}"
    attributes = {a.key: a.value for a in server.attributes}
    assert attributes["http.route"].string_value == "/items/{item_id}"

    # LangChain is instrumented too (the default): the chain's spans belong to the request's trace.
    chain_spans = [s for _, s in spans if s.name == "RunnableSequence.workflow"]
    assert len(chain_spans) == 1
    assert chain_spans[0].trace_id == server.trace_id


def test_sentry_bridged_setup_on_defaults(child):
    result = child.json(
        """
        from opentelemetry import trace
        from opentelemetry.instrumentation.fastapi import FastAPIInstrumentor
        from opentelemetry.instrumentation.langchain import LangchainInstrumentor
        from opentelemetry.propagate import get_global_textmap
        from sentry_sdk.integrations.opentelemetry import SentryPropagator, SentrySpanProcessor
        from sentry_capture import dump

        from vorn_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig, init_otel_sentry

        attributes = {"service.name": "orders"}
        config = OpenTelemetryConfig(attributes=attributes)
        assert init_otel_sentry(config) is None
        provider = config.provider
        dump({
            "installed": trace.get_tracer_provider() is provider,
            "resource": dict(provider.resource.attributes),
            "processors": [type(p).__name__ for p in provider._active_span_processor._span_processors],
            "propagator": isinstance(get_global_textmap(), SentryPropagator),
            "langchain": LangchainInstrumentor().is_instrumented_by_opentelemetry,
            "fastapi": FastAPIInstrumentor().is_instrumented_by_opentelemetry,
        })
        """
    )
    assert result == {
        "installed": True,
        "resource": {"service.name": "orders"},
        "processors": ["SentrySpanProcessor"],
        "propagator": True,
        "langchain": True,
        "fastapi": False,
    }


@pytest.mark.parametrize("setup", ["init_otel_with_external_exporter", "init_otel_sentry"])
def test_instrumentation_follows_the_configuration(child, setup):
    result = child.json(
        f"""
        from fastapi import FastAPI
        from opentelemetry import trace
        from opentelemetry.instrumentation.langchain import LangchainInstrumentor
        from sentry_capture import dump

        from vorn_core.telemetry.opentelemetry import initializer
        from vorn_core.telemetry.opentelemetry.initializer import FastAPIConfig, OpenTelemetryConfig

        result = {{}}
        # Nothing asked for: nothing instrumented.
        config = OpenTelemetryConfig("http://127.0.0.1", 4317, use_langchain=False)
        initializer.{setup}(config)
        result["installed"] = trace.get_tracer_provider() is config.provider
        result["langchain"] = LangchainInstrumentor().is_instrumented_by_opentelemetry

        # The application first: when that fails, LangChain is not reached and the provider stays installed.
        class NoApp:
            pass

        failing = OpenTelemetryConfig("http://127.0.0.1", 4317, fastapi_config=NoApp())
        try:
            initializer.{setup}(failing)
        except AttributeError as exc:
            result["error"] = str(exc)
        result["failing_provider_stored"] = failing.provider is not None
        result["langchain_after_failure"] = LangchainInstrumentor().is_instrumented_by_opentelemetry

        # Both asked for: the app is instrumented (it gets the tracing middleware) and LangChain too.
        app = FastAPI()
        both = OpenTelemetryConfig("http://127.0.0.1", 4317, fastapi_config=FastAPIConfig(app))
        initializer.{setup}(both)
        result["app"] = bool(getattr(app, "_is_instrumented_by_opentelemetry", False))
        result["langchain_both"] = LangchainInstrumentor().is_instrumented_by_opentelemetry
        dump(result)
        """
    )
    assert result == {
        "installed": True,
        "langchain": False,
        "error": "'NoApp' object has no attribute 'app'",
        "failing_provider_stored": True,
        "langchain_after_failure": False,
        "app": True,
        "langchain_both": True,
    }
