"""The NER handler's whole exchange with the masking service ends within 3 seconds, through the HTTP client's own
stack, however the service (or anything between) misbehaves, and leaves nothing behind."""
import json
import socket
import subprocess
import sys
import time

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


# One process of hostile callers: threads that each log a few records through a handler of its own
# to the service at the URL its index picks, deadlines spread over the run as a service's clients' would be. It
# reports each call's time and masked message, and the threads and descriptors it has before the first call and
# once the watchdog has ended after the last.
HOSTILE_CALLERS = """
import gc, json, logging, os, sys, threading, time
from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler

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
        started = time.monotonic()
        logger.warning(message, *args)
        outcomes.append((urls[index % len(urls)], time.monotonic() - started, kept.message))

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


def test_a_thousand_hostile_exchanges_each_end_in_time_and_leave_nothing_behind(hostile_service):
    # Four processes of 25 threads each: a process's own threads only wait for each other's turn at the
    # interpreter lock, so each call's time is the exchange's own.
    processes, threads_count, calls_each = 4, 25, 10
    urls = json.dumps([hostile_service.url(how) for how in HOSTILE])
    callers = [subprocess.Popen([sys.executable, "-c", HOSTILE_CALLERS, urls, json.dumps([MESSAGE, *ARGS]),
                                 str(threads_count), str(calls_each)],
                                stdout=subprocess.PIPE, text=True) for _ in range(processes)]
    reports = [json.loads(caller.communicate(timeout=120)[0]) for caller in callers]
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


def test_a_redirect_late_in_the_exchange_that_blocks_the_send_is_held_to_its_deadline(hostile_service):
    # the message fills the socket buffers of a service that reads nothing of it
    message = FORMATTED + " ok" * (8 << 20)
    handler = NerLoggerHandler(hostile_service.url("late-redirect"), FIELD, True)
    masked, elapsed = timed(handler.process_message_using_ner, message)
    assert masked == REGEX_MASKED + " ok" * (8 << 20)
    # the exchange's 3 seconds, then the local masking of 24 MB (an empty URL fails at once)
    _, masking_alone = timed(NerLoggerHandler("", FIELD).process_message_using_ner, message)
    assert elapsed < DEADLINE + masking_alone


def test_a_connect_after_the_deadline_fails_at_once(hostile_service, monkeypatch):
    post = requests.post

    def late_post(url, **kwargs):   # something slow before the client connects
        time.sleep(3.05)
        return post(url, **kwargs)

    monkeypatch.setattr(requests, "post", late_post)
    handler = NerLoggerHandler(hostile_service.url("mask"), FIELD, True)
    masked, elapsed = timed(handler.process_message_using_ner, FORMATTED)
    assert (masked, elapsed < 3.05 + 0.2) == (REGEX_MASKED, True)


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
