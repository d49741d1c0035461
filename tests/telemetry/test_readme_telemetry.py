"""The README's two tracing set-ups, each run as written in its own interpreter:
spans to the suite's stand-in collector, or to Sentry through a transport that
keeps them here. Each instruments its app once and says only what the README
says it prints."""

import json
import re

COLLECTOR = 'endpoint="http://collector", port=4317,'

# After a block: one request to its app, and every span sent.
REQUEST = """
from fastapi.testclient import TestClient
from opentelemetry import trace
with TestClient(app) as client:
    client.get("/missing")
trace.get_tracer_provider().force_flush()
"""


def test_the_collector_block_instruments_its_app_and_the_spans_reach_the_collector(child, otlp_receiver, readme_blocks):
    collector, _ = readme_blocks("Telemetry")
    assert COLLECTOR in collector
    here = f'endpoint="http://127.0.0.1", port={otlp_receiver.port},'
    result = child.run(collector.replace(COLLECTOR, here) + REQUEST)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    spans = otlp_receiver.wait_for_spans(lambda spans: any(span.name.startswith("GET") for _, span in spans))
    assert any(span.name.startswith("GET") for _, span in spans)
    assert {attributes["service.name"] for attributes, _ in spans} == {"orders"}


def test_the_sentry_block_prints_its_settings_once_and_instruments_its_app(child, readme_blocks):
    _, sentry = readme_blocks("Telemetry")
    promised = re.search(r"# prints: (.*)\.\.\.\}", sentry).group(1)
    # The suite's transport keeps what the client would send; the request's
    # transaction shows the app traced.
    code = "import sentry_capture\n" + sentry + REQUEST + (
        "import sentry_sdk\n"
        "sentry_capture.dump([t['transaction'] for t in sentry_sdk.get_client().transport.items('transaction')])\n"
    )
    result = child.run(code)
    assert result.returncode == 0, result.stderr
    printed, transactions = result.stdout.splitlines()
    assert printed.startswith(promised) and "key@" not in printed
    assert result.stderr == ""
    assert json.loads(transactions)
