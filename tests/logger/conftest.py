import json
import logging
import re
import socket
import subprocess
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest


class Capture(logging.Handler):
    """Keeps what each record holds when this handler sees it."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        self.seen.append((record.msg, record.args, record.getMessage()))

    @property
    def messages(self):
        return [message for _, _, message in self.seen]


def bench_messages():
    """The masking benchmark's module of messages."""
    bench = str(Path(__file__).resolve().parents[2] / "bench")
    sys.path.insert(0, bench)
    try:
        import hostile_messages
    finally:
        sys.path.remove(bench)
    return hostile_messages


@pytest.fixture
def hostile_messages():
    """The masking benchmark's hostile messages of a given size, by kind."""
    return bench_messages().hostile


@pytest.fixture
def distinct_values():
    """The masking benchmark's messages of a given number of distinct values of one kind, by kind:
    the name of the masking method and the message."""
    return bench_messages().distinct_values


@pytest.fixture
def new_capture():
    return Capture


@pytest.fixture
def make_logger():
    """Fresh loggers that keep their records to themselves; their handlers are removed afterwards."""
    made = []

    def make(*handlers):
        logger = logging.getLogger(f"vorn-test.{uuid.uuid4().hex}")
        logger.propagate = False
        logger.setLevel(logging.DEBUG)
        for handler in handlers:
            logger.addHandler(handler)
        made.append(logger)
        return logger

    yield make
    for logger in made:
        for handler in list(logger.handlers):
            logger.removeHandler(handler)


@pytest.fixture
def root_logger():
    """The root logger at DEBUG; the handlers a test adds are removed afterwards."""
    root = logging.getLogger()
    level, handlers = root.level, list(root.handlers)
    root.setLevel(logging.DEBUG)
    yield root
    for handler in list(root.handlers):
        if handler not in handlers:
            root.removeHandler(handler)
    root.setLevel(level)


@pytest.fixture
def handle_errors():
    """Replaces a handler's handleError; records the error being handled at each call."""

    def watch(handler):
        errors = []

        def handle_error(record):
            import sys

            errors.append((sys.exc_info()[1], record.msg, record.args))

        handler.handleError = handle_error
        return errors

    return watch


# ---------------------------------------------------------------- masking service stand-in


def stand_in_masking(text):
    """What a masking service might answer: each e-mail address or long digit run replaced by its entity name."""
    text = re.sub(r"\S+@\S+\.\w+", "<EMAIL_ADDRESS>", text)
    return re.sub(r"\+?\d[\d.\- ]{8,}\d", "<NUMBER>", text)


class MaskingService:
    """A local HTTP service answering by path: a masked text, or one way of failing. It counts the connections it
    accepted and keeps the requests it read."""

    def __init__(self):
        self.requests = []
        self.release = threading.Event()
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                service.requests.append((self.path, self.headers.get("Content-Type"), body))
                path = self.path.split("?")[0]
                if path == "/slow":
                    service.release.wait(10)
                    return self.reply(200, json.dumps({"masked_text": "too late"}))
                text = json.loads(body)["text"]
                replies = {
                    "/mask": (200, json.dumps({"masked_text": stand_in_masking(text), "entities": []})),
                    "/error": (500, json.dumps({"masked_text": "not to be used"})),
                    "/not-json": (200, "<html>busy</html>"),
                    "/other-member": (200, json.dumps({"result": stand_in_masking(text)})),
                    "/array": (200, json.dumps([stand_in_masking(text)])),
                    "/string": (200, json.dumps(stand_in_masking(text))),
                }
                self.reply(*replies.get(path, (404, "{}")))

            def reply(self, status, text):
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(ThreadingHTTPServer):
            def process_request(self, request, client_address):   # in the order they were accepted
                service.connections += 1
                super().process_request(request, client_address)

        self.connections = 0
        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_port}{path}"

    def bodies(self):
        return [json.loads(body) for _, _, body in self.requests]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def masking_service():
    service = MaskingService()
    try:
        yield service
    finally:
        service.close()


@pytest.fixture
def closed_url():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}/mask"


class HostileService:
    """hostile_service.py in a process of its own, over plain HTTP and over TLS with a certificate of a test CA."""

    def __init__(self, directory):
        import trustme

        self.ca = trustme.CA()
        self.ca_file = directory / "ca.pem"
        self.ca.cert_pem.write_to_path(str(self.ca_file))
        issued = self.ca.issue_cert("127.0.0.1")
        cert, key = directory / "cert.pem", directory / "key.pem"
        issued.cert_chain_pems[0].write_to_path(str(cert))
        issued.private_key_pem.write_to_path(str(key))
        script = Path(__file__).with_name("hostile_service.py")
        self.process = subprocess.Popen([sys.executable, str(script), str(cert), str(key)],
                                        stdout=subprocess.PIPE, text=True)
        try:
            self.port, self.tls_port = map(int, self.process.stdout.readline().split())
        except BaseException:
            self.close()
            raise

    def url(self, how, tls=False):
        return f"https://127.0.0.1:{self.tls_port}/{how}" if tls else f"http://127.0.0.1:{self.port}/{how}"

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


@pytest.fixture(scope="session")
def hostile_service(tmp_path_factory):
    service = HostileService(tmp_path_factory.mktemp("hostile-service"))
    try:
        yield service
    finally:
        service.close()
