"""Sentry set-up, alone and bridged with OpenTelemetry. Every test starts the
Sentry client in its own interpreter, with a transport that keeps envelopes in
memory (no network)."""

import json

import pytest

from vorn_core.telemetry.sentry.initializer import SentryConfig

DSN = "https://public0key@sentry.invalid/42"
MASKED_DSN = "https://***@sentry.invalid/42"
PREFIX = "Initializing Sentry with params: "
NO_PARAMS = {
    "dsn": None,
    "environment": None,
    "release": None,
    "traces_sampler": None,
    "send_default_pii": None,
    "profiles_sample_rate": None,
}

# Records the keyword arguments of every sentry_sdk.init call, then makes it.
RECORD_INIT = """
import sentry_sdk

init_calls = []
_real_init = sentry_sdk.init


def _recording_init(*args, **kwargs):
    init_calls.append((args, kwargs))
    return _real_init(*args, **kwargs)


sentry_sdk.init = _recording_init
"""


def test_config_fields_and_additional_options():
    sampler = lambda context: 0.5  # noqa: E731
    otel = object()
    config = SentryConfig("dsn", "staging", "1.2.3", 0.25, True, sampler, otel, traces_sample_rate=1.0, debug=False)
    assert (config.dsn, config.environment, config.release) == ("dsn", "staging", "1.2.3")
    assert (config.profiles_sample_rate, config.send_default_pii) == (0.25, True)
    assert config.traces_sampler is sampler and config.open_telemetry_config is otel
    assert list(config.additional_options.items()) == [("traces_sample_rate", 1.0), ("debug", False)]

    empty = SentryConfig()
    assert [empty.dsn, empty.environment, empty.release, empty.profiles_sample_rate] == [None] * 4
    assert [empty.send_default_pii, empty.traces_sampler, empty.open_telemetry_config] == [None] * 3
    assert empty.additional_options == {}
    assert SentryConfig().additional_options is not empty.additional_options
    with pytest.raises(TypeError):
        SentryConfig(1, 2, 3, 4, 5, 6, 7, 8)


def test_init_without_config(child):
    result = child.run(
        RECORD_INIT
        + """
from opentelemetry import trace
from opentelemetry.propagate import get_global_textmap
from sentry_capture import dump

from vorn_core.telemetry.sentry.initializer import init_sentry

assert init_sentry() is None
dump({
    "calls": init_calls,
    "tracer_provider": type(trace.get_tracer_provider()).__name__,
    "propagator": type(get_global_textmap()).__name__,
})
"""
    )
    assert result.returncode == 0, result.stderr
    line, dumped = result.stdout.splitlines()
    assert line == PREFIX + repr(NO_PARAMS)
    assert json.loads(dumped) == {
        "calls": [[[], NO_PARAMS]],
        "tracer_provider": "ProxyTracerProvider",
        "propagator": "CompositePropagator",
    }


def test_errors_reach_the_transport(child):
    result = child.json(
        f"""
        import sentry_sdk
        from sentry_capture import CapturingTransport, dump

        from vorn_core.telemetry.sentry.initializer import SentryConfig, init_sentry

        DSN = {DSN!r}
        init_sentry(SentryConfig(DSN, "staging", "orders@1.2.3", transport=CapturingTransport))
        try:
            raise LookupError("no such order")
        except LookupError as exc:
            sentry_sdk.capture_exception(exc)
        sentry_sdk.flush()
        [event] = sentry_sdk.get_client().transport.items("event")
        dump({{
            "environment": event["environment"],
            "release": event["release"],
            "exception": event["exception"]["values"][-1]["type"],
        }})
        """
    )
    assert result == {"environment": "staging", "release": "orders@1.2.3", "exception": "LookupError"}


# Each case: SentryConfig arguments (as source) -> the parameter mapping printed and passed.
PARAMETER_CASES = [
    (
        "DSN, 'prod', \"it's-1.0\", 0.1, True, traces_sample_rate=1.0, debug=False",
        {
            **NO_PARAMS,
            "dsn": "MASKED_DSN",
            "environment": "prod",
            "release": "it's-1.0",
            "send_default_pii": True,
            "profiles_sample_rate": 0.1,
            "traces_sample_rate": 1.0,
            "debug": False,
        },
    ),
    (
        "open_telemetry_config=OpenTelemetryConfig(use_langchain=False), traces_sample_rate=0.5",
        {**NO_PARAMS, "instrumenter": "otel", "traces_sample_rate": 0.5},
    ),
    (
        # An additional option of the same name takes the entry's place.
        "open_telemetry_config=OpenTelemetryConfig(use_langchain=False), traces_sample_rate=0.5, instrumenter='sentry'",
        {**NO_PARAMS, "instrumenter": "sentry", "traces_sample_rate": 0.5},
    ),
    (
        "environment='staging', release=7, send_default_pii=False",
        {**NO_PARAMS, "environment": "staging", "release": 7, "send_default_pii": False},
    ),
]


@pytest.mark.parametrize("arguments, params", PARAMETER_CASES)
def test_parameter_mapping(child, arguments, params):
    result = child.run(
        RECORD_INIT
        + f"""
from sentry_capture import dump

from vorn_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig
from vorn_core.telemetry.sentry.initializer import SentryConfig, init_sentry

DSN = {DSN!r}
config = SentryConfig({arguments})
before = dict(config.additional_options)
init_sentry(config)
assert config.additional_options == before
dump([list(kwargs.items()) for _, kwargs in init_calls])
"""
    )
    assert result.returncode == 0, result.stderr
    line, dumped = result.stdout.splitlines()
    shown = {key: (MASKED_DSN if value == "MASKED_DSN" else value) for key, value in params.items()}
    assert line == PREFIX + repr(shown)
    passed = [[key, DSN if value == "MASKED_DSN" else value] for key, value in params.items()]
    assert json.loads(dumped) == [passed]


@pytest.mark.parametrize(
    "dsn, shown, accepted",
    [
        ("https://public0key@sentry.invalid/42", "https://***@sentry.invalid/42", True),
        ("https://public0key:secret0key@o1.sentry.invalid:8443/api/42", "https://***@o1.sentry.invalid:8443/api/42", True),
        ("https://public0key@sentry.invalid/42?x=@", "https://***@sentry.invalid/42?x=@", True),
        ("https://sentry.invalid/4@2", "https://sentry.invalid/4@2", False),
        ("not a dsn", "not a dsn", False),
    ],
)
def test_printed_dsn_hides_its_keys(child, dsn, shown, accepted):
    result = child.run(
        f"""
        import sentry_capture
        from vorn_core.telemetry.sentry.initializer import SentryConfig, init_sentry

        init_sentry(SentryConfig({dsn!r}))
        """
    )
    assert result.stdout.splitlines()[0] == PREFIX + repr({**NO_PARAMS, "dsn": shown})
    assert "0key" not in result.stdout
    if accepted:
        assert result.returncode == 0, result.stderr
    else:
        # The library refuses the DSN after the line was printed.
        assert result.returncode != 0 and "BadDsn" in result.stderr


def test_printed_options_hide_the_credentials_of_urls(child):
    proxy = "http://proxy0user:proxy0pass@proxy.invalid:3128"
    result = child.run(
        RECORD_INIT
        + f"""
import sentry_capture
from vorn_core.telemetry.sentry.initializer import SentryConfig, init_sentry

init_sentry(SentryConfig({DSN!r}, release="orders@1.2.3", http_proxy={proxy!r}))
sentry_capture.dump(init_calls[0][1]["http_proxy"])
"""
    )
    assert result.returncode == 0, result.stderr
    line, passed = result.stdout.splitlines()
    assert line == PREFIX + repr(
        {**NO_PARAMS, "dsn": MASKED_DSN, "release": "orders@1.2.3", "http_proxy": "http://***@proxy.invalid:3128"})
    assert json.loads(passed) == proxy


def test_unknown_option_fails_after_the_line(child):
    result = child.run(
        """
        from vorn_core.telemetry.sentry.initializer import SentryConfig, init_sentry

        init_sentry(SentryConfig(no_such_option=1))
        """
    )
    assert result.stdout.splitlines() == [PREFIX + repr({**NO_PARAMS, "no_such_option": 1})]
    assert "TypeError: Unknown option 'no_such_option'" in result.stderr


def test_failed_bridge_leaves_sentry_uninitialised(child):
    result = child.json(
        RECORD_INIT
        + """
import io
import sys

from opentelemetry import trace
from opentelemetry.instrumentation.langchain import LangchainInstrumentor
from sentry_capture import dump

from vorn_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig
from vorn_core.telemetry.sentry.initializer import SentryConfig, init_sentry

DSN = "https://public0key@sentry.invalid/42"


class NoApp:
    pass


otel = OpenTelemetryConfig(fastapi_config=NoApp())
captured, sys.stdout = sys.stdout, io.StringIO()
try:
    init_sentry(SentryConfig(DSN, open_telemetry_config=otel))
    error = None
except AttributeError as exc:
    error = type(exc).__name__
printed, sys.stdout = sys.stdout.getvalue(), captured
dump({
    "error": error,
    "printed": printed,
    "init_calls": len(init_calls),
    "provider_installed": otel.provider is not None and trace.get_tracer_provider() is otel.provider,
    "langchain": LangchainInstrumentor().is_instrumented_by_opentelemetry,
})
"""
    )
    assert result == {
        "error": "AttributeError",
        "printed": "",
        "init_calls": 0,
        "provider_installed": True,
        "langchain": False,
    }


BRIDGED_HOST = r"""
DSN = DSN_VALUE
import json
import socket
import threading
import time

import sentry_sdk
import uvicorn
from fastapi import FastAPI
from opentelemetry import trace
from opentelemetry.propagate import get_global_textmap
from sentry_sdk.integrations.opentelemetry import SentryPropagator

from sentry_capture import CapturingTransport, dump
from vorn_core.telemetry import FastAPIConfig, OpenTelemetryConfig, SentryConfig, TelemetryConfig, init_telemetry

app = FastAPI()


@app.get("/orders/{order_id}")
async def read_order(order_id: int):
    return {"order_id": order_id}


otel = OpenTelemetryConfig(attributes={"service.name": "orders"}, fastapi_config=FastAPIConfig(app), use_langchain=False)
bridged_before_init = []
_real_init = sentry_sdk.init


def _checking_init(**kwargs):
    bridged_before_init.append(trace.get_tracer_provider() is otel.provider)
    return _real_init(**kwargs)


sentry_sdk.init = _checking_init
unused = OpenTelemetryConfig("http://127.0.0.1", 4317)
config = SentryConfig(DSN, traces_sample_rate=1.0, transport=CapturingTransport, open_telemetry_config=otel)
init_telemetry(TelemetryConfig(sentry_config=config, otel_config=unused))

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning"))
thread = threading.Thread(target=server.run)
thread.start()
while not server.started:
    time.sleep(0.02)
# A bare HTTP request: Sentry's own client integrations would replace the trace header of an HTTP library's.
with socket.create_connection(("127.0.0.1", port)) as connection:
    connection.sendall(
        b"GET /orders/5 HTTP/1.1\r\nHost: orders\r\nConnection: close\r\n"
        b"sentry-trace: 0123456789abcdef0123456789abcdef-0123456789abcdef-1\r\n\r\n"
    )
    raw = b"".join(iter(lambda: connection.recv(65536), b""))
answer = json.loads(raw.split(b"\r\n\r\n", 1)[1])
server.should_exit = True
thread.join()
sentry_sdk.flush()
transactions = sentry_sdk.get_client().transport.items("transaction")
dump({
    "answer": answer,
    "bridged_before_init": bridged_before_init,
    "propagator": isinstance(get_global_textmap(), SentryPropagator),
    "unused_provider": unused.provider,
    "transactions": [(t["transaction"], t["contexts"]["trace"]["trace_id"]) for t in transactions],
})
""".replace("DSN_VALUE", repr(DSN))


def test_bridged_sentry_traces_a_served_request(child):
    result = child.json(BRIDGED_HOST)
    trace_id = "0123456789abcdef0123456789abcdef"
    assert result == {
        "answer": {"order_id": 5},
        "bridged_before_init": [True],
        "propagator": True,
        "unused_provider": None,
        # The incoming trace header is continued by the OpenTelemetry span that Sentry received.
        "transactions": [["GET /orders/{order_id}", trace_id]],
    }
