"""Log masking benchmark: records per second through a logger whose output is masked.

Compares, in one run, three loggers that write the same formatted records to
a stream that discards them:
  plain   - the output handler alone;
  native  - RegexLoggerHandler(True) in front of the same output handler;
  python  - a straightforward pure-Python handler doing the same masking.
It does so on records without personal data (request logs, cache and job
messages) and on a realistic mix in which one record in five carries an
e-mail address, a phone number, an identity-card or a tax number.

Masking must not make logging more than 5x slower than the plain handler on
records without personal data.

A second part masks hostile messages of 200 KB each (long runs on which a
backtracking engine spends the square of their length, and messages made of
addresses and numbers back to back): each must be masked in well under a
second, and the time of each masking (and of each pattern alone) at 100 KB and
200 KB shows that it grows in proportion to the message.

A third part masks messages of 10,000 and 40,000 distinct values of one kind
(identity, tax and phone numbers, e-mail addresses, each between spaces): the
larger must take well under half a second and within 5x the time of the
smaller, as the message is 4x as long.

Run: PYTHONPATH=build/dev .venv/bin/python bench/bench_log_masking.py
"""

import logging
import os
import re
import statistics
import sys
import time
from functools import partial

from vorn_core.logger.regex_pii_logger_handler import RegexLoggerHandler

from _harness import timings
from hostile_messages import distinct_values, hostile

RECORDS = 20_000
ROUNDS = 7


# ---------------------------------------------------------------- pure Python


class PyRegexLoggerHandler(logging.Handler):
    REGEX_KTP = re.compile(r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])")
    REGEX_NPWP = re.compile(r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)")
    REGEX_PHONE_NUMBER = [
        re.compile(r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b"),
        re.compile(r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b"),
    ]
    REGEX_EMAIL_ADDRESS = re.compile(r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})")

    @staticmethod
    def _mask(text, pattern, group, head, inserted, tail):
        for value in [m.group(group) for m in pattern.finditer(text)]:
            text = text.replace(value, value[:head] + inserted + value[-tail:])
        return text

    def process(self, text):
        text = self._mask(text, self.REGEX_KTP, 1, 2, "******", 2)
        text = self._mask(text, self.REGEX_NPWP, 1, 2, ".***.***.", 2)
        for pattern in self.REGEX_PHONE_NUMBER:
            text = self._mask(text, pattern, 0, 4, "******", 4)
        return self._mask(text, self.REGEX_EMAIL_ADDRESS, 1, 2, "******", 2)

    def emit(self, record):
        record.msg = self.process(record.getMessage())
        record.args = ()


# ---------------------------------------------------------------- records

CLEAN = [
    ("GET /api/orders/%d 200 in %.1f ms", (4711, 12.5)),
    ("POST /api/notes/ 201 in %.1f ms", (31.25,)),
    ("cache miss for key %s", ("orders::4711::items",)),
    ("job %s finished: %d rows in %.2f s", ("nightly-export", 15230, 4.21)),
    ("plug-in %s registered with %d routes", ("catalog", 4)),
    ("retrying request to %s (attempt %d of %d)", ("http://inventory.internal/v2/stock", 2, 5)),
    ("user 3f2c9a61-8d0e-4b7a-9c55-0e1d2f3a4b5c authenticated for client %s", ("shop-frontend",)),
    ("order 2024-000153 total %.2f EUR, 3 items, status %s", (129.9, "PAID")),
]
PERSONAL = [
    ("password reset requested for %s", ("john.doe@example.com",)),
    ("sms sent to %s", ("081234567890",)),
    ("identity check for %s passed", ("3271010101900001",)),
    ("invoice for tax number %s", ("12.345.678.9-012.345",)),
    ("callback number %s, mail %s", ("+62 812 3456 7890", "ops@example.co.id")),
]


def mixed(count):
    """Four clean records to one with personal data."""
    result, clean, personal = [], 0, 0
    for i in range(count):
        if i % 5 == 4:
            result.append(PERSONAL[personal % len(PERSONAL)])
            personal += 1
        else:
            result.append(CLEAN[clean % len(CLEAN)])
            clean += 1
    return result


def only_clean(count):
    return [CLEAN[i % len(CLEAN)] for i in range(count)]


# ---------------------------------------------------------------- loggers


def make_logger(name, sink, masking=None):
    logger = logging.getLogger(f"bench.{name}")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    if masking is not None:
        logger.addHandler(masking)
    output = logging.StreamHandler(sink)
    output.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    logger.addHandler(output)
    return logger


def log_all(logger, records):
    for message, args in records:
        logger.info(message, *args)


def records_per_second(loggers, records):
    times = timings({name: partial(log_all, logger) for name, logger in loggers.items()}, 1, ROUNDS, args=(records,))
    return {name: len(records) / statistics.median(spent) for name, spent in times.items()}


# ---------------------------------------------------------------- hostile messages


def seconds(fn, text):
    started = time.perf_counter()
    fn(text)
    return time.perf_counter() - started


def hostile_messages():
    handler = RegexLoggerHandler()
    steps = {"KTP": handler.mask_ktp_number, "NPWP": handler.mask_npwp_number,
             "phone": handler.mask_phone_number, "e-mail": handler.mask_email_address}
    small, large = hostile(100_000), hostile(200_000)
    print(f"\nhostile messages: seconds to mask one of 200 KB (growth from 100 KB in brackets)")
    print(f"{'message':<40}{'whole':>16}" + "".join(f"{name:>16}" for name in steps))
    worst = 0.0
    for kind, text in large.items():
        row = []
        for fn in [handler.process_message_using_regex, *steps.values()]:
            spent, half = seconds(fn, text), seconds(fn, small[kind])
            row.append(f"{spent:>9.4f} ({spent / max(half, 1e-6):3.1f}x)")
        worst = max(worst, seconds(handler.process_message_using_regex, text))
        print(f"{kind:<40}" + "".join(f"{cell:>16}" for cell in row))
    print(f"slowest whole masking of a 200 KB hostile message: {worst:.3f} s")


def best_seconds(fn, text, rounds=ROUNDS):
    return min(seconds(fn, text) for _ in range(rounds))


def many_distinct_values():
    handler = RegexLoggerHandler()
    small, large = distinct_values(10_000), distinct_values(40_000)
    print(f"\nmany distinct values: seconds to mask a message of 10,000 and of 40,000, best of {ROUNDS} rounds")
    print(f"{'values':<28}{'size':>10}{'10,000':>10}{'40,000':>10}{'growth':>9}")
    slowest, steepest = 0.0, 0.0
    for kind, (method, text) in large.items():
        mask = getattr(handler, method)
        spent, quarter = best_seconds(mask, text), best_seconds(mask, small[kind][1])
        slowest, steepest = max(slowest, spent), max(steepest, spent / quarter)
        print(f"{kind:<28}{len(text) // 1000:>7} KB{quarter:>10.4f}{spent:>10.4f}{spent / quarter:>8.1f}x")
    print(f"40,000 values: slowest {slowest:.3f} s, largest growth from 10,000 {steepest:.1f}x (4x the text)")


def main():
    with open(os.devnull, "w") as sink:
        loggers = {
            "plain": make_logger("plain", sink),
            "native": make_logger("native", sink, RegexLoggerHandler(True)),
            "python": make_logger("python", sink, PyRegexLoggerHandler()),
        }
        # Both maskings agree on every record used here.
        for message, args in PERSONAL + CLEAN:
            text = message % args
            assert RegexLoggerHandler().process_message_using_regex(text) == PyRegexLoggerHandler().process(text)

        print(f"Python {sys.version.split()[0]}, {RECORDS} records per round, median of {ROUNDS} rounds")
        print(f"{'records':<22}{'plain':>12}{'native':>12}{'python':>12}{'plain/native':>15}{'plain/python':>15}")
        for label, records in (("without personal data", only_clean(RECORDS)), ("mixed (1 in 5)", mixed(RECORDS))):
            rates = records_per_second(loggers, records)
            print(f"{label:<22}" + "".join(f"{rates[n]:>10,.0f}/s" for n in loggers)
                  + f"{rates['plain'] / rates['native']:>14.2f}x{rates['plain'] / rates['python']:>14.2f}x")
    hostile_messages()
    many_distinct_values()


if __name__ == "__main__":
    main()
