import inspect
import logging
import random
import re
import sys
import textwrap

import pytest

from vorn_core.logger import regex_pii_logger_handler as module
from vorn_core.logger.regex_pii_logger_handler import RegexLoggerHandler, init_regex_pii_logging_handler

REDACTED = "[log message redacted: it could not be masked]"

PATTERNS = {
    "REGEX_KTP": r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])",
    "REGEX_NPWP": r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)",
    "REGEX_EMAIL_ADDRESS": r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})",
}
PHONE_PATTERNS = [
    r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b",
    r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b",
]

KTP = "3271010101900001"   # ninth and tenth digits: 01


class ScanEverything(RegexLoggerHandler):
    """The same patterns written another way: the handler's quick tests, which only serve the
    original patterns, are left out and every text goes through the full scans."""

    REGEX_KTP = re.compile("(?:)" + PATTERNS["REGEX_KTP"])
    REGEX_NPWP = re.compile("(?:)" + PATTERNS["REGEX_NPWP"])
    REGEX_PHONE_NUMBER = [re.compile("(?:)" + text) for text in PHONE_PATTERNS]
    REGEX_EMAIL_ADDRESS = re.compile("(?:)" + PATTERNS["REGEX_EMAIL_ADDRESS"])


BOTH_PATHS = pytest.mark.parametrize("handler_class", [RegexLoggerHandler, ScanEverything])


def test_logger_package_is_empty_and_loads_neither_handler(fresh_python):
    out = fresh_python(
        """
        import sys, types, vorn_core.logger as logger
        print(logger.__doc__)
        print([n for n in vars(logger) if not n.startswith("__")])
        print(sorted(n for n in sys.modules if n.startswith("vorn_core.logger.")), "requests" in sys.modules)
        """
    )
    assert out.splitlines() == ["Logger Modules.", "[]", "[] False"]


def test_class_shape():
    assert RegexLoggerHandler.__bases__ == (logging.Handler,)
    assert RegexLoggerHandler.__doc__ == "Handler for preprocessing log messages using regex."
    assert RegexLoggerHandler.__module__ == module.__name__
    methods = [name for name, value in vars(RegexLoggerHandler).items() if callable(value)]
    assert methods == ["__init__", "process_message_using_regex", "mask_ktp_number", "mask_npwp_number",
                       "mask_phone_number", "mask_email_address", "emit"]
    signatures = {name: str(inspect.signature(getattr(RegexLoggerHandler, name))) for name in methods}
    assert signatures == {
        "__init__": "(self, pii_regex_process_enabled: bool = False)",
        "process_message_using_regex": "(self, message: str) -> str",
        "mask_ktp_number": "(self, ktp_number: str) -> str",
        "mask_npwp_number": "(self, npwp_number: str) -> str",
        "mask_phone_number": "(self, phone_number: str) -> str",
        "mask_email_address": "(self, email_address: str) -> str",
        "emit": "(self, record: logging.LogRecord)",
    }
    assert str(inspect.signature(init_regex_pii_logging_handler)) == (
        "(logger_name: str, pii_regex_process_enabled: bool = False) -> None")


def test_patterns_are_compiled_once_from_their_text():
    for name, text in PATTERNS.items():
        pattern = getattr(RegexLoggerHandler, name)
        assert isinstance(pattern, re.Pattern) and pattern.pattern == text and pattern.flags == re.UNICODE
    phones = RegexLoggerHandler.REGEX_PHONE_NUMBER
    assert type(phones) is list and [p.pattern for p in phones] == PHONE_PATTERNS
    assert all(p.flags == re.UNICODE for p in phones)
    assert RegexLoggerHandler().REGEX_KTP is RegexLoggerHandler().REGEX_KTP


def test_a_new_handler():
    handler = RegexLoggerHandler()
    assert handler.pii_regex_process_enabled is False
    assert (handler.level, handler.formatter, handler.filters) == (logging.NOTSET, None, [])
    assert RegexLoggerHandler(True).pii_regex_process_enabled is True


@pytest.mark.parametrize(
    "text, expected",
    [
        # identity numbers: the ninth and tenth digits decide
        (f"KTP {KTP} ok", "KTP 32******01 ok"),
        ("3271010100900001", "3271010100900001"),
        ("3271010172900001", "3271010172900001"),
        ("3271010141900001", "32******01"),
        (f"{KTP}a", f"{KTP}a"),
        (f"{KTP}_x", "32******01_x"),
        (f"{KTP}é", "32******01é"),              # only ASCII letters and digits stop it
        (f"{KTP}٥", "32******01٥"),
        (f"1{KTP}", "132******01"),              # seventeen digits: the last sixteen are the number
        # tax numbers in the dotted form
        ("NPWP 12.345.678.9-012.345.", "NPWP 12.***.***.45."),
        ("12.345.678.9-012.345a", "12.345.678.9-012.345a"),
        ("12.345.678.9-012.345é", "12.345.678.9-012.345é"),  # no word boundary before a Unicode letter
        # phone numbers
        ("081234567890", "0812******7890"),
        ("0812-3456-7890", "0812******7890"),
        ("+6281234567890", "+628******7890"),
        ("6281234567890", "6281******7890"),
        ("0812345678", "0812******5678"),
        ("021 5555 1234", "021 ******1234"),
        ("0812 345 678", "0812****** 678"),
        ("a081234567890", "a081234567890"),
        ("é081234567890", "é081234567890"),
        ("08123456789012", "08123456789012"),
        ("tel 081234567890 / 0812-3456-7890", "tel 0812******7890 / 0812******7890"),
        # e-mail addresses
        ("mail john.doe@example.com now", "mail jo******om now"),
        ("a@b.cd", "a@******cd"),
        # each masking works on what the ones before it left
        ("081234567890@mail.com", "0812******78******om"),
        # every occurrence, also inside tokens the pattern itself would not take
        (f"{KTP} and {KTP}", "32******01 and 32******01"),
        (f"{KTP} and X{KTP}Y", "32******01 and X32******01Y"),
        ("nothing personal here", "nothing personal here"),
        ("", ""),
    ],
)
@BOTH_PATHS
def test_masking(text, expected, handler_class):
    assert handler_class().process_message_using_regex(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("𝟑𝟐𝟕𝟏𝟎𝟏𝟎𝟏01𝟗𝟎𝟎𝟎𝟎𝟏", "𝟑𝟐******𝟎𝟏"),            # astral digits count as one character each
        ("٣٢٧١٠١٠١01٩٠٠٠٠١ x", "٣٢******٠١ x"),
        ("٣٢٧١٠١٠١٠١٩٠٠٠٠١", "٣٢٧١٠١٠١٠١٩٠٠٠٠١"),        # the code itself is ASCII only
        ("١٢.٣٤٥.٦٧٨.٩-٠١٢.٣٤٥", "١٢.***.***.٤٥"),
        ("0812-٣٤٥٦-٧٨٩٠", "0812******٧٨٩٠"),           # blocks of Unicode digits
        ("0812٣٤٥٦٧٨٩٠", "0812٣٤٥٦٧٨٩٠"),               # digits after the code: ASCII only
        ("021\u00a05555\u20031234", "021\u00a0******1234"),  # Unicode white space separates
        ("+62 812 3456 7890", "+62 ******7890"),
        # a lone surrogate (a file name decoded with surrogateescape) is text like any other
        ("file b\udcff.txt of 081234567890", "file b\udcff.txt of 0812******7890"),
    ],
)
@BOTH_PATHS
def test_masking_follows_unicode_classes(text, expected, handler_class):
    assert handler_class().process_message_using_regex(text) == expected


PIECES = ["0", "8", "1", "2", "5", "9", "62", "+62", "-", " ", "\u00a0", "\u2003", "\x1c", "\t", ".", "@", "a", "Z",
          "_", "é", "\udcff", "٣", "٠١", "𝟏", "mail.co", "x.id", "0812", "3456", "7890", "081234567890", KTP,
          "12.345.678.9-012.345", "jo@example.com"]


def test_quick_tests_never_change_a_result():
    rng = random.Random(20241212)
    fast, full = RegexLoggerHandler(), ScanEverything()
    for _ in range(3000):
        text = "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 14)))
        assert fast.process_message_using_regex(text) == full.process_message_using_regex(text), text


def test_each_mask_method_applies_its_own_masking_to_a_whole_text():
    text = f"{KTP} 12.345.678.9-012.345 081234567890 jo@example.com"
    handler = RegexLoggerHandler()
    assert handler.mask_ktp_number(text) == "32******01 12.345.678.9-012.345 081234567890 jo@example.com"
    assert handler.mask_npwp_number(text) == f"{KTP} 12.***.***.45 081234567890 jo@example.com"
    assert handler.mask_phone_number(text) == f"{KTP} 12.345.678.9-012.345 0812******7890 jo@example.com"
    assert handler.mask_email_address(text) == f"{KTP} 12.345.678.9-012.345 081234567890 jo******om"


def test_subclass_patterns_are_used():
    class Digits(RegexLoggerHandler):
        REGEX_EMAIL_ADDRESS = re.compile(r"(\d{3})")

    assert Digits().process_message_using_regex("abc 123 def") == "abc 12******23 def"


def test_overridden_methods_are_used(make_logger, new_capture):
    class KeepDomains(RegexLoggerHandler):
        def mask_email_address(self, email_address):
            return re.sub(r"[\w.]+@", "***@", email_address)

    class AlsoCards(RegexLoggerHandler):
        def process_message_using_regex(self, message):
            return super().process_message_using_regex(message).replace("4111", "####")

    assert KeepDomains().process_message_using_regex(f"{KTP} jo@example.com") == "32******01 ***@example.com"
    capture = new_capture()
    logger = make_logger(AlsoCards(True), capture)
    logger.info("card %s mail %s", "4111", "jo@example.com")
    assert capture.messages == ["card #### mail jo******om"]


def test_emit_rewrites_the_record_for_later_handlers(make_logger, new_capture):
    capture = new_capture()
    logger = make_logger(RegexLoggerHandler(True), capture)
    logger.info("card %s paid 100%% to %s", KTP, "jo@example.com")
    assert capture.seen == [("card 32******01 paid 100% to jo******om", (), "card 32******01 paid 100% to jo******om")]


def test_disabled_handler_leaves_the_record_alone(make_logger, new_capture):
    capture = new_capture()
    logger = make_logger(RegexLoggerHandler(), capture)
    args = (KTP,)
    logger.info("card %s", *args)
    assert capture.seen == [("card %s", args, f"card {KTP}")]


def test_exception_text_passes_unmasked(make_logger, new_capture):
    capture = new_capture()
    logger = make_logger(RegexLoggerHandler(True), capture)
    try:
        raise ValueError(KTP)
    except ValueError:
        logger.exception("failed for %s", KTP)
    assert capture.messages == ["failed for 32******01"]


def test_installer_adds_a_new_handler_after_the_existing_ones(make_logger, new_capture):
    first = new_capture()
    logger = make_logger(first)
    assert init_regex_pii_logging_handler(logger.name, True) is None
    init_regex_pii_logging_handler(logger.name)
    added = logger.handlers[1:]
    assert logger.handlers[0] is first and [type(h) for h in added] == [RegexLoggerHandler] * 2
    assert [h.pii_regex_process_enabled for h in added] == [True, False]
    later = new_capture()
    logger.addHandler(later)
    logger.warning("to %s", "jo@example.com")
    assert first.messages == ["to jo@example.com"] and later.messages == ["to jo******om"]


def test_on_the_root_logger_it_runs_after_the_handlers_of_descendants(root_logger, make_logger, new_capture):
    child_capture, root_capture = new_capture(), new_capture()
    init_regex_pii_logging_handler("", True)
    root_logger.addHandler(root_capture)
    child = make_logger(child_capture)
    child.propagate = True
    child.info("mail %s", "jo@example.com")
    assert child_capture.messages == ["mail jo@example.com"]
    assert root_capture.messages == ["mail jo******om"]


def test_a_masking_handler_alone_writes_nothing(make_logger, capsys):
    logger = make_logger(RegexLoggerHandler(True))
    logger.error("mail %s", "jo@example.com")
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("message, args", [("card %s %s", (KTP,)), ("card %d", ("x",)), ("card %(k)s", ({"j": KTP},))])
def test_a_message_that_does_not_format_is_redacted_and_reported(make_logger, handle_errors, message, args, new_capture):
    handler, capture = RegexLoggerHandler(True), new_capture()
    errors = handle_errors(handler)
    logger = make_logger(handler, capture)
    try:
        raise LookupError("the caller's own")
    except LookupError as outer:
        logger.info(message, *args)   # raises nothing
        assert sys.exception() is outer   # the caller's handled error is back after the report
    assert capture.seen == [(REDACTED, (), REDACTED)]
    assert len(errors) == 1
    error, msg, handled_args = errors[0]
    assert isinstance(error, (TypeError, ValueError, KeyError)) and (msg, handled_args) == (REDACTED, ())


def test_the_standard_report_of_a_redacted_record_holds_no_personal_data(make_logger, capsys):
    logger = make_logger(RegexLoggerHandler(True))
    card = KTP
    logger.info("card %s %s", card)
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and REDACTED in err and KTP not in err


# ---------------------------------------------------------------- memory

KEPT_TEXTS = {
    "ASCII": f"mail jo@example.com, card {KTP}",
    "Latin-1": f"Zoë, jo@example.com, card {KTP}, tel 081234567890",
    "BMP": "Дмитрий jo@example.com ٣٢٧١٠١٠١01٩٠٠٠٠١ and ann@example.com",
    "astral": "𝒜 jo@example.com 𝟑𝟐𝟕𝟏𝟎𝟏𝟎𝟏01𝟗𝟎𝟎𝟎𝟎𝟏",
    "lone surrogate": "file b\udcff.txt jo@example.com 081234567890",
    "a subclass of str": type("Text", (str,), {})(f"Zoë jo@example.com ann@example.com {KTP}"),
}


@pytest.mark.parametrize("text", KEPT_TEXTS.values(), ids=KEPT_TEXTS)
def test_masking_leaves_the_callers_string_as_it_found_it(text, make_logger):
    # Reading a text's UTF-8 form through the C API keeps that form inside the
    # str for the rest of its life: a host's kept string would grow by up to
    # three times its size each time it is logged.
    size = sys.getsizeof(text)
    handler = RegexLoggerHandler(True)
    for mask in (handler.process_message_using_regex, handler.mask_ktp_number, handler.mask_npwp_number,
                 handler.mask_phone_number, handler.mask_email_address):
        mask(text)
    make_logger(handler).info(text)
    make_logger(handler).info("%s", text)
    assert sys.getsizeof(text) == size


def in_child(fresh_python, body):
    """Runs `body` in a fresh interpreter, with rss_mib() giving its resident memory in MiB."""
    return fresh_python(textwrap.dedent("""
        import os
        def rss_mib():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
    """) + textwrap.dedent(body))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process's memory from /proc")
def test_a_huge_messages_memory_goes_back_when_its_masking_ends(fresh_python):
    # A pool thread masks one message of 20 million characters, full of
    # distinct addresses, then ordinary records (none with two values to
    # replace at once). What masking the huge one took is given back.
    out = in_child(fresh_python, """
        import logging, os
        from concurrent.futures import ThreadPoolExecutor
        from vorn_core.logger.regex_pii_logger_handler import RegexLoggerHandler

        handler = RegexLoggerHandler(True)

        def log(message, *args):
            record = logging.LogRecord("app", logging.INFO, "app.py", 1, message, args, None)
            handler.emit(record)
            return record.msg

        ordinary = [("GET /api/orders/%d 200 in %.1f ms", i, 12.5) for i in range(900)]
        ordinary += [("password reset for %s", f"u{i}@example.com") for i in range(100)]
        with ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda call: log(*call), ordinary))
            before = rss_mib()
            huge = " ".join(f"u{i}@mail.co.id" for i in range(1_100_000))
            masked = pool.submit(log, huge).result()
            assert len(huge) > 20_000_000 and masked.startswith("u0******id u1******id"), masked[:40]
            del huge, masked
            list(pool.map(lambda call: log(*call), ordinary))
            print(rss_mib() - before)
    """)
    # The masking's own buffers for that message come to some 200 MiB; what
    # stays is the allocator's keep of Python's share (its list of values).
    assert float(out) < 32, out


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process's memory from /proc")
def test_a_kept_latin1_string_does_not_grow_when_masked(fresh_python):
    out = in_child(fresh_python, """
        import logging, os, sys
        from vorn_core.logger.regex_pii_logger_handler import RegexLoggerHandler

        text = "".join(f"Zoë Ærø {i:07d} jo{i}@example.com, " for i in range(330_000))
        size, before = sys.getsizeof(text), rss_mib()
        handler = RegexLoggerHandler(True)
        for _ in range(3):
            handler.process_message_using_regex(text)
            handler.emit(logging.LogRecord("app", logging.INFO, "app.py", 1, text, (), None))
        print(len(text), sys.getsizeof(text) - size, rss_mib() - before)
    """)
    # The string holds no copy of its text in another form; the process keeps
    # no more than the allocator's keep of one masking's garbage.
    length, grown, rss_grown = out.split()
    assert int(length) > 10_000_000 and int(grown) == 0 and float(rss_grown) < 24, out
