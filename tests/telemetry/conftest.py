"""Stand-ins for the platform's trace collector and Sentry, and helpers that
run tracing set-ups in their own interpreters (tracer providers, propagators,
instrumentations and the Sentry client are process-wide)."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
from concurrent import futures
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent


def child_env(**extra: str) -> dict:
    """The environment of a child interpreter: this one's import path, plus
    this folder for the test helpers (the Sentry capture transport)."""
    paths = [str(HERE), *(p for p in sys.path if p)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths), **extra}


class Child:
    """Runs code in a fresh interpreter."""

    @staticmethod
    def run(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=child_env(),
        )

    def ok(self, code: str) -> str:
        """Standard output of code that must succeed."""
        result = self.run(code)
        if result.returncode != 0:
            raise AssertionError(result.stderr)
        return result.stdout

    def json(self, code: str):
        """The last line of the output of code that must succeed, read as JSON."""
        return json.loads(self.ok(code).strip().splitlines()[-1])


@pytest.fixture
def child():
    return Child()


class OtlpReceiver:
    """An OTLP/gRPC trace collector on loopback that keeps what it receives."""

    def __init__(self):
        import grpc
        from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc

        receiver = self

        class TraceService(trace_service_pb2_grpc.TraceServiceServicer):
            def Export(self, request, context):
                with receiver._lock:
                    receiver._requests.append(request)
                return trace_service_pb2.ExportTraceServiceResponse()

        self._lock = threading.Lock()
        self._requests = []
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        trace_service_pb2_grpc.add_TraceServiceServicer_to_server(TraceService(), self._server)
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self._server.start()

    def stop(self):
        self._server.stop(grace=None)

    def spans(self):
        """(resource attributes, span) for every span received so far."""
        with self._lock:
            requests = list(self._requests)
        found = []
        for request in requests:
            for resource_spans in request.resource_spans:
                attributes = {a.key: a.value.string_value for a in resource_spans.resource.attributes}
                for scope_spans in resource_spans.scope_spans:
                    found.extend((attributes, span) for span in scope_spans.spans)
        return found

    def wait_for_spans(self, predicate, timeout: float = 20):
        deadline = time.monotonic() + timeout
        while True:
            spans = self.spans()
            if predicate(spans) or time.monotonic() > deadline:
                return spans
            time.sleep(0.05)


@pytest.fixture
def otlp_receiver():
    receiver = OtlpReceiver()
    try:
        yield receiver
    finally:
        receiver.stop()


class ServedApp:
    """A host script that serves its app with uvicorn in a child interpreter."""

    def __init__(self, script: str, log: Path, port: int):
        self.port = port
        self.base = f"http://127.0.0.1:{self.port}"
        self._log = log
        self._proc = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(script).replace("APP_PORT", str(self.port))],
            env=child_env(),
            stdout=log.open("wb"),
            stderr=subprocess.STDOUT,
        )
        try:
            self._wait_listening()
        except BaseException:
            self._proc.kill()
            self._proc.wait()
            raise

    def _wait_listening(self):
        # A plain connection, not a request: a probe request would be traced too.
        deadline = time.monotonic() + 60
        while True:
            if self._proc.poll() is not None:
                raise RuntimeError("server exited:\n" + self._log.read_text())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def stop(self) -> int:
        """Asks the server to shut down as an operator would; its exit code."""
        if self._proc.poll() is None:
            self._proc.terminate()
        try:
            return self._proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
            raise

    def output(self) -> str:
        return self._log.read_text()


@pytest.fixture
def serve(tmp_path, free_port):
    """serve(script) starts a script that serves an app on APP_PORT."""
    started = []

    def start(script: str) -> ServedApp:
        app = ServedApp(script, tmp_path / f"server{len(started)}.log", free_port())
        started.append(app)
        stops.callback(app.stop)
        return app

    # Every server is stopped, even when stopping another one fails.
    with contextlib.ExitStack() as stops:
        yield start
