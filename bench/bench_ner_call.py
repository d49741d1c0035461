"""NER masking call benchmark: what holding the masking service's exchange to its deadline costs.

The bound comes from beside the HTTP client's call: an audit hook, installed
once per process when the handler's module is imported, and a watchdog thread
while an exchange has sockets. Three parts:

  audit hook  - a loop of audited events (compile, open, and a bare sys.audit)
                timed in fresh interpreters with and without the module
                imported, alternating; the difference must be within the
                noise of the runs without it for compile and open;
  masked call - NerLoggerHandler.process_message_using_ner against a local
                masking service (uvicorn, in a process of its own) beside a
                bare requests.post to the same service doing the same work
                (raise_for_status, json, the member); at most 1.1x. Again
                with a message of 10,000 characters, plain and with its reply
                in gzip over gzip, and a 1.5 MB message whose reply comes in
                gzip: the client inflates 10 KB at a time, and each stage's
                piece is counted against the reply's budget;
  no I/O      - the same two under a double of requests.post, which connects
                nothing: what the exchange adds to a call by itself.

Run: PYTHONPATH=build/dev .venv/bin/python bench/bench_ner_call.py
"""

import gzip
import json
import os
import statistics
import subprocess
import sys
from unittest.mock import patch

import requests

from _harness import serving, timings

FIELD = "masked_text"
MESSAGE = "user jo@example.com called from 081234567890 about order 42"
TEN_THOUSAND = ("user jo@example.com said " + "ok " * 3_400)[:10_000]
LONG_MESSAGE = "user jo@example.com said " + "ok " * 500_000   # 1.5 MB
ENTITIES = ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]
ROUNDS = 9


# ---------------------------------------------------------------- the masking service


async def masking_app(scope, receive, send):
    """A masking service as small as ASGI allows: every request answered with its text masked, in gzip at /mask-gzip
    and in gzip over gzip at /mask-gzip-gzip."""
    if scope["type"] != "http":
        return
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            break
    text = json.loads(body)["text"] if body else ""
    reply = json.dumps({FIELD: text.replace("jo@example.com", "<EMAIL_ADDRESS>")}).encode()
    headers = [(b"content-type", b"application/json")]
    stages = {"/mask-gzip": 1, "/mask-gzip-gzip": 2}.get(scope["path"], 0)
    for _ in range(stages):
        reply = gzip.compress(reply, 1)
    if stages:
        headers.append((b"content-encoding", b", ".join([b"gzip"] * stages)))
    headers.append((b"content-length", str(len(reply)).encode()))
    await send({"type": "http.response.start", "status": 200, "headers": headers})
    await send({"type": "http.response.body", "body": reply})


# ---------------------------------------------------------------- audit hook


EVENTS_LOOP = """
import os, sys, time
if sys.argv[1] == "with":
    import vorn_core.logger.ner_pii_logger_handler
source, count = "x = 1", 20000
def compiling():
    for _ in range(count):
        compile(source, "<bench>", "exec")
def opening():
    for _ in range(count):
        open(os.devnull, "rb").close()
def auditing():
    for _ in range(count):
        sys.audit("bench.event", 1)
for loop in (compiling, opening, auditing):
    loop()
times = []
for loop in (compiling, opening, auditing):
    best = float("inf")
    for _ in range(5):
        started = time.perf_counter()
        loop()
        best = min(best, time.perf_counter() - started)
    times.append(best / count)
print(*times)
"""


def audited_events():
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    runs = {"without": [], "with": []}
    for _ in range(ROUNDS):
        for kind in runs:
            out = subprocess.run([sys.executable, "-c", EVENTS_LOOP, kind], capture_output=True, text=True,
                                 check=True, env=env).stdout
            runs[kind].append([float(value) for value in out.split()])
    print("audited events, ns per event (median of fresh interpreters; noise = spread of the runs without the module)")
    print(f"  {'event':<10} {'without':>9} {'with':>9} {'diff':>8} {'noise':>8}")
    within = True
    for index, event in enumerate(["compile", "open", "sys.audit"]):
        without = [run[index] * 1e9 for run in runs["without"]]
        with_ = [run[index] * 1e9 for run in runs["with"]]
        diff = statistics.median(with_) - statistics.median(without)
        noise = max(without) - min(without)
        print(f"  {event:<10} {statistics.median(without):9.1f} {statistics.median(with_):9.1f} {diff:8.1f} {noise:8.1f}")
        if event != "sys.audit":
            within &= abs(diff) <= noise
    print(f"  compile and open within noise: {'yes' if within else 'NO'}")
    return within


# ---------------------------------------------------------------- masked call against bare requests.post


def bare_post(url, message):
    response = requests.post(url, json={"text": message, "entities": ENTITIES}, timeout=3)
    response.raise_for_status()
    return response.json()[FIELD]


def side_by_side(title, url, count, message=MESSAGE):
    from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler

    handler = NerLoggerHandler(url, FIELD, True)
    assert handler.process_message_using_ner(message) == bare_post(url, message)
    samples = timings({"bare requests.post": lambda: bare_post(url, message),
                       "masked call": lambda: handler.process_message_using_ner(message)}, count, ROUNDS)
    bare, masked = (statistics.median(samples[name]) for name in ("bare requests.post", "masked call"))
    print(f"{title}, µs per call (median of {ROUNDS} rounds of {count})")
    print(f"  bare requests.post {bare * 1e6:9.1f}")
    print(f"  masked call        {masked * 1e6:9.1f}   {masked / bare:.3f}x")
    return masked / bare


class Reply:
    def raise_for_status(self):
        pass

    def json(self):
        return {FIELD: "masked by the double"}


def main():
    hook_within_noise = audited_events()
    with serving("bench_ner_call:masking_app", probe="/") as base:
        ratios = [side_by_side("masked call against a local service", base + "/mask", 300),
                  side_by_side("a 10,000-character message", base + "/mask", 300, TEN_THOUSAND),
                  side_by_side("a 10,000-character message, its reply in gzip over gzip", base + "/mask-gzip-gzip",
                               300, TEN_THOUSAND),
                  side_by_side("a 1.5 MB message, its reply in gzip", base + "/mask-gzip", 10, LONG_MESSAGE)]
    with patch("requests.post", lambda url, **kwargs: Reply()):
        side_by_side("under a double of requests.post (no I/O)", "http://127.0.0.1:9/mask", 20000)
    within = max(ratios) <= 1.1
    print(f"masked calls within 1.1x of bare requests.post: {'yes' if within else 'NO'}")
    return 0 if hook_within_noise and within else 1


if __name__ == "__main__":
    sys.exit(main())
