import inspect
import logging
import threading
import time
from pathlib import Path

import pytest
import requests

from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler, init_ner_pii_logging_handler

REDACTED = "[log message redacted: it could not be masked]"
ENTITIES = ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]
FIELD = "masked_text"

MESSAGE, ARGS = "user %s called from %s", ("jo@example.com", "081234567890")
FORMATTED = "user jo@example.com called from 081234567890"
# what the local regular-expression masking makes of it when the service fails
REGEX_MASKED = "user jo******om called from 0812******7890"
SERVICE_MASKED = "user <EMAIL_ADDRESS> called from <NUMBER>"
# the whole exchange has 3 seconds; a logging call that falls back ends within this
DEADLINE = 3.2


def test_class_shape():
    assert NerLoggerHandler.__bases__ == (logging.Handler,)
    assert NerLoggerHandler.__doc__ == "Handler for preprocessing log messages using NER."
    methods = [name for name, value in vars(NerLoggerHandler).items() if callable(value)]
    assert methods == ["__init__", "process_message_using_ner", "emit"]
    signatures = {name: str(inspect.signature(getattr(NerLoggerHandler, name))) for name in methods}
    assert signatures == {
        "__init__": "(self, api_url: str, api_field: str, pii_ner_process_enabled: bool = False)",
        "process_message_using_ner": "(self, message: str) -> str",
        "emit": "(self, record: logging.LogRecord)",
    }
    assert str(inspect.signature(init_ner_pii_logging_handler)) == (
        "(logger_name: str, api_url: str, api_field: str, pii_ner_process_enabled: bool = False) -> None")
    handler = NerLoggerHandler("http://x", "f")
    assert (handler.api_url, handler.api_field, handler.pii_ner_process_enabled) == ("http://x", "f", False)
    assert (handler.level, handler.formatter, handler.filters) == (logging.NOTSET, None, [])
    assert list(vars(handler))[-3:] == ["api_url", "api_field", "pii_ner_process_enabled"]


def test_the_service_masks_the_formatted_message(masking_service, make_logger, new_capture):
    capture = new_capture()
    logger = make_logger(NerLoggerHandler(masking_service.url("/mask?lang=id"), FIELD, True), capture)
    logger.info(MESSAGE, *ARGS)
    assert capture.seen == [(SERVICE_MASKED, (), SERVICE_MASKED)]
    [(path, content_type, body)] = masking_service.requests
    assert (path, content_type) == ("/mask?lang=id", "application/json")
    assert masking_service.bodies() == [{"text": FORMATTED, "entities": ENTITIES}]
    assert list(masking_service.bodies()[0]) == ["text", "entities"]


@pytest.mark.parametrize("path", ["/error", "/not-json", "/other-member"])
def test_a_failing_service_falls_back_to_local_masking(masking_service, make_logger, new_capture, path):
    capture = new_capture()
    logger = make_logger(NerLoggerHandler(masking_service.url(path), FIELD, True), capture)
    logger.info(MESSAGE, *ARGS)   # raises nothing
    assert capture.seen == [(REGEX_MASKED, (), REGEX_MASKED)]
    assert len(masking_service.requests) == 1


def test_a_closed_port_falls_back_to_local_masking(closed_url, make_logger, new_capture):
    capture = new_capture()
    logger = make_logger(NerLoggerHandler(closed_url, FIELD, True), capture)
    logger.info(MESSAGE, *ARGS)
    assert capture.seen == [(REGEX_MASKED, (), REGEX_MASKED)]


def test_a_service_slower_than_three_seconds_is_given_up(masking_service):
    handler = NerLoggerHandler(masking_service.url("/slow"), FIELD, True)
    started = time.monotonic()
    assert handler.process_message_using_ner(FORMATTED) == REGEX_MASKED
    assert 2.9 <= time.monotonic() - started < DEADLINE


@pytest.mark.parametrize("how", ["member-object", "member-number", "member-null", "huge-number", "deep"])
def test_a_reply_without_text_is_a_failure(hostile_service, make_logger, new_capture, capsys, how):
    # a member that is no text, and valid JSON that the interpreter's parser refuses beside a good member
    capture = new_capture()
    logger = make_logger(NerLoggerHandler(hostile_service.url(how), FIELD, True), capture)
    logger.info(MESSAGE, *ARGS)
    assert capture.seen == [(REGEX_MASKED, (), REGEX_MASKED)]
    assert capsys.readouterr().err == ""


def test_a_service_behind_a_compressing_middleware_is_used(uvicorn_serving, tmp_path):
    with uvicorn_serving(Path(__file__).parent, "compressing_service:app", tmp_path / "server.log") as base:
        message = "user jo@example.com said " + "ok " * 500_000   # 1.5 MB
        reply = requests.post(base + "/mask", json={"text": message, "entities": []}, timeout=3)
        masked = NerLoggerHandler(base + "/mask", FIELD, True).process_message_using_ner(message)
    assert reply.headers["Content-Encoding"] == "gzip"
    assert masked == reply.json()[FIELD] == message.replace("jo@example.com", "<EMAIL_ADDRESS>")


@pytest.mark.parametrize("path", ["/array", "/string"])
def test_a_reply_that_is_not_an_object_redacts_the_record(masking_service, make_logger, new_capture, handle_errors, path):
    handler, capture = NerLoggerHandler(masking_service.url(path), FIELD, True), new_capture()
    errors = handle_errors(handler)
    logger = make_logger(handler, capture)
    logger.info(MESSAGE, *ARGS)   # raises nothing
    assert capture.seen == [(REDACTED, (), REDACTED)]
    [(error, msg, args)] = errors
    assert isinstance(error, Exception) and (msg, args) == (REDACTED, ())
    assert FORMATTED not in str(error) and ARGS[0] not in str(error)
    with pytest.raises(type(error)):
        handler.process_message_using_ner(FORMATTED)


def test_the_standard_report_of_a_bad_reply(masking_service, make_logger, capsys):
    logger = make_logger(NerLoggerHandler(masking_service.url("/array"), FIELD, True))
    logger.info(MESSAGE, *ARGS)
    err = capsys.readouterr().err
    assert err.startswith("--- Logging error ---\nTraceback") and "TypeError" in err and REDACTED in err
    assert "AttributeError" not in err and ARGS[0] not in err


def test_a_message_that_does_not_format_is_redacted_without_a_request(masking_service, make_logger, new_capture, handle_errors):
    handler, capture = NerLoggerHandler(masking_service.url("/mask"), FIELD, True), new_capture()
    errors = handle_errors(handler)
    logger = make_logger(handler, capture)
    logger.info("user %s %s", ARGS[0])
    assert capture.seen == [(REDACTED, (), REDACTED)]
    assert isinstance(errors[0][0], TypeError) and masking_service.requests == []


@pytest.mark.parametrize("url, enabled", [("SERVICE", False), ("", True), ("", False)])
def test_switched_off_it_sends_nothing_and_leaves_the_record(masking_service, make_logger, new_capture, url, enabled):
    capture = new_capture()
    handler = NerLoggerHandler(masking_service.url("/mask") if url else url, FIELD, enabled)
    logger = make_logger(handler, capture)
    logger.info(MESSAGE, *ARGS)
    assert capture.seen == [(MESSAGE, ARGS, FORMATTED)]
    assert masking_service.requests == []


def test_an_unusable_url_is_a_request_failure():
    assert NerLoggerHandler("", FIELD).process_message_using_ner("nothing personal") == "nothing personal"
    assert NerLoggerHandler("", FIELD).process_message_using_ner(FORMATTED) == REGEX_MASKED
    assert NerLoggerHandler("ftp://127.0.0.1/x", FIELD).process_message_using_ner(FORMATTED) == REGEX_MASKED


def test_on_the_root_logger_at_debug_it_does_not_mask_its_own_requests_through_the_service(
        masking_service, root_logger, make_logger, new_capture):
    capture = new_capture()
    init_ner_pii_logging_handler("", masking_service.url("/mask"), FIELD, True)
    root_logger.addHandler(capture)
    app = make_logger()
    app.propagate = True
    app.info(MESSAGE, *ARGS)
    assert len(masking_service.requests) == 1
    assert capture.messages[-1] == SERVICE_MASKED
    # the HTTP client's own records went through the handler, masked locally
    assert any("127.0.0.1" in message for message in capture.messages[:-1])


def test_each_thread_masks_through_the_service(masking_service, make_logger, new_capture):
    capture = new_capture()
    logger = make_logger(NerLoggerHandler(masking_service.url("/mask"), FIELD, True), capture)
    threads = [threading.Thread(target=logger.info, args=(MESSAGE, *ARGS)) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert capture.messages == [SERVICE_MASKED] * 4 and len(masking_service.requests) == 4


def test_installer_adds_a_new_handler_after_the_existing_ones(make_logger, new_capture):
    first = new_capture()
    logger = make_logger(first)
    assert init_ner_pii_logging_handler(logger.name, "http://127.0.0.1:1/", FIELD) is None
    [added] = logger.handlers[1:]
    assert type(added) is NerLoggerHandler
    assert (added.api_url, added.api_field, added.pii_ner_process_enabled) == ("http://127.0.0.1:1/", FIELD, False)


def test_a_long_message_is_still_masked_by_the_service(masking_service):
    message = "user jo@example.com said " + "ok " * 300_000   # about 900 KB
    handler = NerLoggerHandler(masking_service.url("/mask"), FIELD, True)
    assert handler.process_message_using_ner(message) == message.replace("jo@example.com", "<EMAIL_ADDRESS>")
