"""The NER handler's whole exchange with the masking service ends within 3 seconds, through the HTTP client's own
stack, however the service (or anything between) misbehaves, takes no more of the service's reply than its budget,
leaves the sockets of everything else alone, and leaves nothing behind.

Every wait here is bounded: were the watchdog to cut nothing, a test fails at its time limit, never hangs."""
import json
import logging
import logging.handlers
import pickle
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid

import pytest
import requests

from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler, init_ner_pii_logging_handler

FIELD = "masked_text"
MESSAGE, ARGS = "user %s called from %s", ("jo@example.com", "081234567890")
FORMATTED = "user jo@example.com called from 081234567890"
REGEX_MASKED = "user jo******om called from 0812******7890"
SERVICE_MASKED = "masked by the service"
DEADLINE = 3.2   # the exchange's 3 seconds, and the fallback after them

HOSTILE = ["trickle-head", "trickle-body", "silent", "flood"]


def timed(fn, *args):
    started = time.monotonic()
    result = fn(*args)
    return result, time.monotonic() - started


@pytest.fixture
def timed_posts(monkeypatch):
    """The time each requests.post of the handler takes: the exchange itself, without the local masking after it."""
    post, times = requests.post, []

    def timed_post(url, **kwargs):
        started = time.monotonic()
        try:
            return post(url, **kwargs)
        finally:
            times.append(time.monotonic() - started)

    monkeypatch.setattr(requests, "post", timed_post)
    return times


# One process of hostile callers: threads that each log a few records through a handler of its own
# to the service at the URL its index picks, deadlines spread over the run as a service's clients' would be. It
# reports each exchange's time (the handler's requests.post, timed by a wrapper as a host's would be: what the
# logging call adds after it is local masking and turns at the interpreter lock among the process's threads)
# and masked message, and the threads and descriptors it has before the first call and once the watchdog has ended
# after the last.
HOSTILE_CALLERS = """
import gc, json, logging, os, sys, threading, time
import requests
from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler

post, exchange = requests.post, threading.local()
def timed_post(url, **kwargs):
    started = time.monotonic()
    try:
        return post(url, **kwargs)
    finally:
        exchange.took = time.monotonic() - started
requests.post = timed_post

urls, (message, *args) = json.loads(sys.argv[1]), json.loads(sys.argv[2])
threads_count, calls_each = int(sys.argv[3]), int(sys.argv[4])
tasks = lambda: len(os.listdir("/proc/self/task"))
descriptors = lambda: sorted(os.listdir("/proc/self/fd"))
outcomes = []

class Keep(logging.Handler):
    def emit(self, record):
        self.message = record.getMessage()

def calls(index):
    logger = logging.getLogger(f"hostile-{index}")
    logger.propagate = False
    kept = Keep()
    for handler in (NerLoggerHandler(urls[index % len(urls)], "masked_text", True), kept):
        logger.addHandler(handler)
    time.sleep(index * 3 / threads_count)
    for _ in range(calls_each):
        logger.warning(message, *args)
        outcomes.append((urls[index % len(urls)], exchange.took, kept.message))

gc.collect()
tasks_before, fds_before = tasks(), descriptors()
threads = [threading.Thread(target=calls, args=(index,)) for index in range(threads_count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
until = time.monotonic() + 10
while tasks() != tasks_before and time.monotonic() < until:
    time.sleep(0.1)
gc.collect()
print(json.dumps({"outcomes": outcomes, "tasks": [tasks_before, tasks()], "fds": [fds_before, descriptors()]}))
"""


@pytest.mark.timeout(300)
def test_a_thousand_hostile_exchanges_each_end_in_time_and_leave_nothing_behind(hostile_service):
    # Four processes of 25 threads each, so that turns at the interpreter lock stay short.
    processes, threads_count, calls_each = 4, 25, 10
    urls = json.dumps([hostile_service.url(how) for how in HOSTILE])
    callers = [subprocess.Popen([sys.executable, "-c", HOSTILE_CALLERS, urls, json.dumps([MESSAGE, *ARGS]),
                                 str(threads_count), str(calls_each)],
                                stdout=subprocess.PIPE, text=True) for _ in range(processes)]
    try:   # 33 s when each call keeps its bound
        reports = [json.loads(caller.communicate(timeout=120)[0]) for caller in callers]
    finally:
        for caller in callers:
            caller.kill()
            caller.communicate()
    assert [caller.returncode for caller in callers] == [0] * processes

    outcomes = [outcome for report in reports for outcome in report["outcomes"]]
    assert len(outcomes) == processes * threads_count * calls_each
    assert {message for _, _, message in outcomes} == {REGEX_MASKED}
    slowest = max(outcomes, key=lambda outcome: outcome[1])
    assert slowest[1] < DEADLINE, slowest
    for report in reports:
        assert report["tasks"][1] == report["tasks"][0]
        assert report["fds"][1] == report["fds"][0]


@pytest.mark.parametrize("url, proxied", [
    ("to-trickle-body", False),       # a redirect: the second socket is held to the first one's deadline
    ("flood", True),                  # through a forward proxy
    ("to-silent", True),              # a proxy, and a redirect through it
], ids=["redirect", "proxy", "proxy and redirect"])
def test_every_socket_of_the_exchange_is_held_to_its_deadline(hostile_service, monkeypatch, url, proxied):
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    if proxied:
        monkeypatch.setenv("HTTP_PROXY", hostile_service.url(""))
        url = f"http://masking.invalid/{url}"
    else:
        url = hostile_service.url(url)
    masked, elapsed = timed(NerLoggerHandler(url, FIELD, True).process_message_using_ner, FORMATTED)
    assert (masked, elapsed < DEADLINE) == (REGEX_MASKED, True)


def test_a_redirect_late_in_the_exchange_that_blocks_the_send_is_held_to_its_deadline(hostile_service, timed_posts):
    # the message fills the socket buffers of a service that reads nothing of it
    message = FORMATTED + " ok" * (8 << 20)
    handler = NerLoggerHandler(hostile_service.url("late-redirect"), FIELD, True)
    assert handler.process_message_using_ner(message) == REGEX_MASKED + " ok" * (8 << 20)
    # the exchange itself: the local masking of 24 MB after it takes 0.5 to 0.9 s, as busy as the machine is
    assert len(timed_posts) == 1 and timed_posts[0] < DEADLINE


def test_a_reply_read_whole_is_used_when_the_deadline_passes_while_it_is_parsed(hostile_service, monkeypatch):
    post = requests.post

    def post_parsing_slowly(url, **kwargs):   # the reply is whole when the call returns; its parsing ends late
        response = post(url, **kwargs)
        parse = response.json
        response.json = lambda: time.sleep(3.1) or parse()
        return response

    monkeypatch.setattr(requests, "post", post_parsing_slowly)
    handler = NerLoggerHandler(hostile_service.url("mask"), FIELD, True)
    assert handler.process_message_using_ner(FORMATTED) == SERVICE_MASKED


def test_a_connect_after_the_deadline_fails_at_once(masking_service, monkeypatch):
    post = requests.post

    def late_post(url, **kwargs):   # something slow before the client connects
        time.sleep(3.05)
        return post(url, **kwargs)

    monkeypatch.setattr(requests, "post", late_post)
    handler = NerLoggerHandler(masking_service.url("/mask"), FIELD, True)
    masked, elapsed = timed(handler.process_message_using_ner, FORMATTED)
    assert (masked, elapsed < 3.05 + 0.2) == (REGEX_MASKED, True)
    # the service accepts in order: once a request of our own is answered, any connect before it was counted
    assert post(masking_service.url("/mask"), json={"text": "probe"}, timeout=5).ok
    assert masking_service.connections == 1


def test_over_tls_a_reply_is_masked_and_a_trickle_is_bounded(hostile_service, monkeypatch):
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(hostile_service.ca_file))
    answered = NerLoggerHandler(hostile_service.url("mask", tls=True), FIELD, True)
    assert answered.process_message_using_ner(FORMATTED) == SERVICE_MASKED
    trickling = NerLoggerHandler(hostile_service.url("trickle-body", tls=True), FIELD, True)
    masked, elapsed = timed(trickling.process_message_using_ner, FORMATTED)
    assert (masked, elapsed < DEADLINE) == (REGEX_MASKED, True)


def test_the_clients_own_records_inside_the_exchange_are_masked_locally(hostile_service, root_logger, make_logger, new_capture):
    capture = new_capture()
    init_ner_pii_logging_handler("", hostile_service.url("trickle-head"), FIELD, True)
    root_logger.addHandler(capture)
    app = make_logger()
    app.propagate = True
    _, elapsed = timed(app.info, MESSAGE, *ARGS)
    assert elapsed < DEADLINE and capture.messages[-1] == REGEX_MASKED
    # urllib3's debug record of the new connection came back to the handler and was masked without a request
    assert any("Starting new HTTP connection" in message for message in capture.messages[:-1])


def test_an_exchange_inside_an_exchange_keeps_the_outer_deadline(hostile_service, monkeypatch):
    post = requests.post
    inner = NerLoggerHandler(hostile_service.url("trickle-body"), FIELD, True)
    inner_outcome = []

    def post_that_masks_again(url, **kwargs):
        if inner_outcome:
            return post(url, **kwargs)   # the inner exchange's own call
        inner_outcome.append(None)
        time.sleep(1)
        inner_outcome[:] = timed(inner.process_message_using_ner, FORMATTED)
        raise requests.exceptions.ConnectionError("the outer service is down")

    monkeypatch.setattr(requests, "post", post_that_masks_again)
    outer = NerLoggerHandler(hostile_service.url("mask"), FIELD, True)
    masked, elapsed = timed(outer.process_message_using_ner, FORMATTED)
    assert masked == REGEX_MASKED and inner_outcome[0] == REGEX_MASKED
    assert 1.9 < inner_outcome[1] < 2.2 and elapsed < DEADLINE


def test_a_socket_the_hook_cannot_read_still_connects(masking_service, monkeypatch):
    class Unreadable(socket.socket):
        def fileno(self):
            raise RuntimeError("no descriptor to show")

    connected = []

    def post(url, **kwargs):
        with Unreadable() as sock:
            sock.connect(("127.0.0.1", masking_service.server.server_port))
            connected.append(True)
        raise requests.exceptions.ConnectionError("no reply")

    monkeypatch.setattr(requests, "post", post)
    assert NerLoggerHandler(masking_service.url("/mask"), FIELD, True).process_message_using_ner(FORMATTED) == REGEX_MASKED
    assert connected == [True]


def test_a_forked_child_has_no_watchdog_and_is_still_bounded(hostile_service, fresh_python):
    out = fresh_python(f"""
        import json, os, threading, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)   # forking with threads, on purpose
        from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler

        url = {hostile_service.url("trickle-body")!r}
        under_way = threading.Thread(target=NerLoggerHandler(url, "masked_text", True).process_message_using_ner,
                                     args=("x",))
        under_way.start()
        time.sleep(0.5)
        parent_tasks = len(os.listdir("/proc/self/task"))   # this thread, the logging one and the watchdog
        pid = os.fork()
        if pid == 0:
            tasks_after_fork = len(os.listdir("/proc/self/task"))
            started = time.monotonic()
            masked = NerLoggerHandler(url, "masked_text", True).process_message_using_ner("{FORMATTED}")
            print(json.dumps([tasks_after_fork, masked, time.monotonic() - started]), flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        under_way.join()
        print(json.dumps(parent_tasks))
    """)
    child, parent = map(json.loads, out.splitlines())
    assert parent == 3
    tasks_after_fork, masked, elapsed = child
    assert (tasks_after_fork, masked, elapsed < DEADLINE) == (1, REGEX_MASKED, True)


def test_under_gevent_only_the_exchanges_own_socket_is_shut_down(hostile_service, fresh_python):
    out = fresh_python(f"""
        from gevent import monkey
        monkey.patch_all()
        import json, socket, time
        import gevent
        from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler

        def another_greenlets_exchange():
            # connected while the masking exchange is under way on the same thread, read past its deadline
            with socket.create_connection(("127.0.0.1", {hostile_service.port})) as sock:
                sock.sendall(b"POST /trickle-body HTTP/1.1\\r\\nContent-Length: 0\\r\\n\\r\\n")
                received, until = [], time.monotonic() + 4.5
                while time.monotonic() < until:
                    chunk = sock.recv(100)
                    if not chunk:
                        return "closed", received
                    received.append(time.monotonic())
                return "open", received

        other = gevent.spawn(another_greenlets_exchange)
        started = time.monotonic()
        handler = NerLoggerHandler({hostile_service.url("trickle-head")!r}, "masked_text", True)
        masked = handler.process_message_using_ner("{FORMATTED}")
        elapsed = time.monotonic() - started
        state, received = other.get()
        print(json.dumps([masked, elapsed, state, sum(at - started > 3.5 for at in received)]))
    """)
    masked, elapsed, state, received_after_deadline = json.loads(out)
    assert (masked, elapsed < DEADLINE) == (REGEX_MASKED, True)
    assert state == "open" and received_after_deadline >= 1



# ---------------------------------------------------------------- the reply's budget

# One logging call in a fresh process: an ordinary one to the answering service first, then one to the service
# under test. It reports the second's masked message and time, how far it raised the process's peak memory over the
# first (ru_maxrss, KiB), and how much more is resident once it is over (KiB).
ONE_CALL_IN_A_CHILD = """
import json, logging, resource, sys, time
from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler

ordinary_url, url, message = sys.argv[1:4]
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))   # a reply read without end fails soon, not the machine

class Keep(logging.Handler):
    def emit(self, record):
        self.message = record.getMessage()

def resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

def call(url):
    logger = logging.getLogger(url)
    logger.propagate = False
    kept = Keep()
    logger.addHandler(NerLoggerHandler(url, "masked_text", True))
    logger.addHandler(kept)
    started = time.monotonic()
    logger.warning(message)
    return kept.message, time.monotonic() - started

call(ordinary_url)
peak, before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, resident()
masked, elapsed = call(url)
print(json.dumps([masked, elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak, resident() - before]))
"""
SHORT = "call jo@example.com 0812345678"   # 30 characters


@pytest.mark.parametrize("how", ["gush-unsized", "gush-sized", "gush-chunked", "big-50", "big-5",
                                 "gzip-bomb", "chunked-bomb", "stacked-bomb", "deflate-bomb", "empty-3", "empty-4"])
def test_a_reply_past_the_budget_is_cut_fails_and_leaves_no_memory_taken(hostile_service, how):
    # at loopback speed: a body with no length, a terabyte announced, endless chunks, a 50 MiB masked text, one of
    # 5 MiB (it may arrive whole between two looks at the wire), and compressed replies that inflate to 256 MiB
    # (gzip, sized or in chunks, and deflate) or 1 GiB (gzip over gzip) from a few hundred KB on the wire or less,
    # and stacks of gzip whose innermost stage inflates gigabytes of empty blocks to nothing
    child = subprocess.run([sys.executable, "-c", ONE_CALL_IN_A_CHILD, hostile_service.url("mask"),
                            hostile_service.url(how), SHORT], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    masked, elapsed, peak_growth, resident_growth = json.loads(child.stdout)
    assert masked == NerLoggerHandler("", FIELD).process_message_using_ner(SHORT)   # the regular expressions'
    assert elapsed < DEADLINE
    assert peak_growth < 64 << 10 and resident_growth < 16 << 10


@pytest.mark.parametrize("message", [
    "ok jo@example.com " * 80_000,           # 1.5 MB
    "jo@example.com " + "é" * 800_000,       # 1.6 MB of text, 4.8 MB once escaped in the request and the reply
], ids=["long", "escaped"])
@pytest.mark.parametrize("how", ["echo", "gzip-echo", "gzip-gzip-echo"])
def test_a_long_message_is_still_masked_by_the_service(hostile_service, message, how):
    # the service echoes the text, address and all, where the regular expressions would have masked it
    assert NerLoggerHandler(hostile_service.url(how), FIELD, True).process_message_using_ner(message) == message


def test_what_a_thread_inflates_counts_against_its_own_exchange_only(hostile_service):
    # a bomb inflates on one thread while a later exchange on another waits for an honest reply
    masked = {}

    def mask(how, after):
        time.sleep(after)
        masked[how] = NerLoggerHandler(hostile_service.url(how), FIELD, True).process_message_using_ner(FORMATTED)

    threads = [threading.Thread(target=mask, args=args) for args in (("slow-gzip-bomb", 0), ("slow-mask", 0.3))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert masked == {"slow-gzip-bomb": REGEX_MASKED, "slow-mask": SERVICE_MASKED}


OURS, HOSTS = "vorn_core masking exchange", "a host's tool"


@pytest.mark.parametrize("taken, tools, past_budget", [
    ([], [OURS, None], "gzip-bomb"),
    ([3], [HOSTS, OURS], "gzip-bomb"),
    ([3, 4], [HOSTS, HOSTS], "gush-sized"),   # no id to count under: the budget on the wire alone holds
])
def test_the_decoded_count_takes_a_tool_id_no_one_holds(hostile_service, fresh_python, taken, tools, past_budget):
    out = fresh_python(f"""
        import json, sys
        for tool_id in {taken!r}:
            sys.monitoring.use_tool_id(tool_id, {HOSTS!r})
        from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler

        masked = [NerLoggerHandler(url, "masked_text", True).process_message_using_ner("{SHORT}")
                  for url in ({hostile_service.url("mask")!r}, {hostile_service.url(past_budget)!r})]
        print(json.dumps([[sys.monitoring.get_tool(tool_id) for tool_id in (3, 4)], masked]))
    """)
    assert json.loads(out) == [tools, [SERVICE_MASKED, NerLoggerHandler("", FIELD).process_message_using_ner(SHORT)]]


@pytest.mark.parametrize("held_at_import, taken_after_reset, host_callback, tools", [
    ([], [3], True, [HOSTS, OURS]),      # a host's tool resets monitoring, then takes 3 with a callback of its own
    ([], [3], False, [HOSTS, OURS]),     # ... or without one: the package's callback stays registered under 3
    ([3], [], False, [OURS, None]),      # the package counted under 4; the host frees every id and takes none
], ids=["taken with a callback", "taken without a callback", "freed"])
def test_the_decoded_count_goes_on_when_a_host_tool_frees_or_takes_its_id(hostile_service, fresh_python,
                                                                          held_at_import, taken_after_reset,
                                                                          host_callback, tools):
    out = fresh_python(f"""
        import json, resource, sys
        monitoring = sys.monitoring
        for tool_id in {held_at_import!r}:
            monitoring.use_tool_id(tool_id, {HOSTS!r})
        from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler

        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))   # a bomb inflated whole fails soon
        mask = lambda how: NerLoggerHandler({hostile_service.url("")!r} + how, "masked_text", True).process_message_using_ner("{SHORT}")
        first = mask("mask")
        for tool_id in range(6):   # a host's tool that resets monitoring
            if monitoring.get_tool(tool_id) is not None:
                monitoring.free_tool_id(tool_id)
        for tool_id in {taken_after_reset!r}:
            monitoring.use_tool_id(tool_id, {HOSTS!r})
            if {host_callback!r}:
                monitoring.register_callback(tool_id, monitoring.events.PY_RETURN, lambda code, offset, value: None)
        # 3 MiB inflated, under the budget: each return counted once, and the service's text is used
        honest = mask("gzip-big-3") == "x" * (3 << 20)
        masked = [first, honest, mask("gzip-bomb"), mask("empty-3"), mask("mask")]
        print(json.dumps([[monitoring.get_tool(tool_id) for tool_id in (3, 4)], masked]))
    """)
    fallback = NerLoggerHandler("", FIELD).process_message_using_ner(SHORT)
    assert json.loads(out) == [tools, [SERVICE_MASKED, True, fallback, fallback, SERVICE_MASKED]]


# ---------------------------------------------------------------- sockets that are not the exchange's


class StatsdHandler(logging.Handler):
    """Sends each record in a datagram, on a UDP socket it connects at its first record."""

    def __init__(self):
        super().__init__()
        self.collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.collector.bind(("127.0.0.1", 0))
        self.collector.settimeout(5)
        self.sock, self.sent, self.errors = None, [], []

    def emit(self, record):
        try:
            if self.sock is None:
                self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.sock.connect(self.collector.getsockname())
            self.sock.send(record.getMessage().encode())
            self.sent.append(record.getMessage())
        except OSError as error:
            self.errors.append(error)

    def received(self):
        return [self.collector.recv(65536).decode() for _ in self.sent], self.errors

    def close(self):
        for sock in (self.sock, self.collector):
            if sock:
                sock.close()
        super().close()


class CollectedSocketHandler(logging.handlers.SocketHandler):
    """The standard library's SocketHandler, to a collector that keeps each record's message and counts the
    connections it accepts."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(5)
        super().__init__(*self.listener.getsockname())
        self.sent, self.collected, self.connections = [], [], 0
        self.collecting = threading.Thread(target=self.collect, daemon=True)
        self.collecting.start()

    def emit(self, record):
        self.sent.append(record.getMessage())
        super().emit(record)

    def collect(self):
        try:
            while True:
                connection, _ = self.listener.accept()
                self.connections += 1
                with connection, connection.makefile("rb") as stream:
                    while head := stream.read(4):
                        self.collected.append(pickle.loads(stream.read(struct.unpack(">L", head)[0]))["msg"])
        except OSError:
            pass   # the listener closed, or nothing came for 5 s

    def received(self):
        super().close()   # the collector then reads to the end of the one connection it should have had
        deadline = time.monotonic() + 5
        while len(self.collected) < len(self.sent) and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.collected, ["connections: %d" % self.connections] if self.connections != 1 else []

    def close(self):
        super().close()
        self.listener.close()
        self.collecting.join(10)


class RedisListHandler(logging.Handler):
    """Pushes each record onto a Redis list through a pooled client; notes the connection's id at its first record."""

    def __init__(self, server):
        import redis

        super().__init__()
        self.addFilter(lambda record: not record.name.startswith("redis"))   # the client's own, while it connects
        self.redis = redis.Redis(**server._asdict(), socket_timeout=5, socket_connect_timeout=5)
        self.key, self.sent, self.first_id = f"vorn-test:{uuid.uuid4().hex}", [], None

    def emit(self, record):
        self.redis.rpush(self.key, record.getMessage())
        self.sent.append(record.getMessage())
        if self.first_id is None:
            self.first_id = self.redis.client_id()

    def received(self):
        connection_id = self.redis.client_id()   # the same connection, not a new one made quietly
        pushed = [item.decode() for item in self.redis.lrange(self.key, 0, -1)]
        return pushed, [] if connection_id == self.first_id else [f"reconnected: {self.first_id} -> {connection_id}"]

    def close(self):
        self.redis.delete(self.key)
        self.redis.close()
        super().close()


@pytest.fixture(params=["udp", "socket-handler", "redis"])
def side_handler(request):
    """A host's handler beside the masking one that connects a socket of its own at its first record."""
    made = {
        "udp": StatsdHandler,
        "socket-handler": CollectedSocketHandler,
        "redis": lambda: RedisListHandler(request.getfixturevalue("redis_server")),
    }[request.param]()
    try:
        yield made
    finally:
        made.close()


def test_a_socket_a_handler_connects_inside_the_exchange_outlives_its_deadline(hostile_service, root_logger,
                                                                                make_logger, side_handler):
    # the client's debug records reach the root logger's handlers from inside the exchange with a silent service
    masking = NerLoggerHandler(hostile_service.url("silent"), FIELD, True)
    for handler in (masking, side_handler):
        root_logger.addHandler(handler)
    app = make_logger()
    app.propagate = True
    _, elapsed = timed(app.info, MESSAGE, *ARGS)
    root_logger.removeHandler(masking)
    for index in range(5):
        app.info("after the deadline %d", index)

    assert elapsed < DEADLINE
    assert any("Starting new HTTP connection" in message for message in side_handler.sent)
    assert REGEX_MASKED in side_handler.sent and side_handler.sent[-1] == "after the deadline 4"
    assert side_handler.received() == (side_handler.sent, [])


def test_a_datagram_socket_the_exchange_connects_is_not_its_own(hostile_service, monkeypatch):
    post, metrics = requests.post, []

    def post_with_metrics(url, **kwargs):   # a host's wrapper that reports each call in a datagram
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.connect(collector.getsockname())
        metrics.append(sock)
        return post(url, **kwargs)

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as collector:
        collector.bind(("127.0.0.1", 0))
        collector.settimeout(5)
        monkeypatch.setattr(requests, "post", post_with_metrics)
        masked, elapsed = timed(NerLoggerHandler(hostile_service.url("silent"), FIELD, True).process_message_using_ner,
                                FORMATTED)
        with metrics[0] as sock:
            sock.send(b"masking.failed:1|c")
            assert (masked, elapsed < DEADLINE, collector.recv(100)) == (REGEX_MASKED, True, b"masking.failed:1|c")


def test_a_reply_a_handler_reads_inside_the_exchange_is_not_its_own(hostile_service):
    # a host's handler on the HTTP client's own logger that fetches a reply past the budget at its first record
    fetched = []

    class Fetching(logging.Handler):
        def emit(self, record):
            if not fetched:
                fetched.append(None)
                fetched[0] = len(requests.get(hostile_service.url("big-5"), timeout=5).content)

    client_logger, fetching = logging.getLogger("urllib3"), Fetching()
    level = client_logger.level
    client_logger.setLevel(logging.DEBUG)   # (setLevel, which clears the loggers' cache of levels)
    client_logger.addHandler(fetching)
    try:
        masked = NerLoggerHandler(hostile_service.url("mask"), FIELD, True).process_message_using_ner(FORMATTED)
    finally:
        client_logger.removeHandler(fetching)
        client_logger.setLevel(level)
    assert (masked, fetched) == (SERVICE_MASKED, [(5 << 20) + len('{"masked_text": ""}')])
