"""The NER handler under the doubles a host tests its logging with: each is called in place of the
masking service, and nothing reaches the service itself."""
import types
from contextlib import ExitStack
from unittest.mock import patch

import pytest
import requests
import requests_mock
import responses

from vorn_core.logger import ner_pii_logger_handler
from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler

FIELD = "masked_text"
MESSAGE, ARGS = "user %s called from %s", ("jo@example.com", "081234567890")
FORMATTED = "user jo@example.com called from 081234567890"
REGEX_MASKED = "user jo******om called from 0812******7890"
DOUBLE_MASKED = "user <masked by the double>"
BODY = {"text": FORMATTED, "entities": ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]}


class Reply:
    """A response as a hand-written double gives it."""

    def __init__(self, data=None, error=None):
        self.data, self.error = data, error

    def raise_for_status(self):
        if self.error:
            raise self.error

    def json(self):
        if isinstance(self.data, Exception):
            raise self.data
        return self.data


def replying(outcome):
    """A double of requests.post: returns a Reply, or raises `outcome` when it is an exception."""
    calls = []

    def post(*args, **kwargs):
        calls.append((args, kwargs))
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    post.calls = calls
    return post


class Down(Exception):
    """The request error of a double module that brings its own."""


@pytest.fixture
def put_double(monkeypatch):
    """put(how, post): puts `post` where a host's way of testing (`how`) puts it, until the test ends."""
    with ExitStack() as patches:
        def put(how, post):
            if how == "patch requests.post":
                patches.enter_context(patch("requests.post", post))
            elif how == "patch the handler module's requests.post":
                patches.enter_context(patch("vorn_core.logger.ner_pii_logger_handler.requests.post", post))
            elif how == "monkeypatch requests.post":
                monkeypatch.setattr(requests, "post", post)
            elif how == "a double of the module's requests":
                double = patches.enter_context(patch("vorn_core.logger.ner_pii_logger_handler.requests"))
                double.post = post
            else:   # a plain namespace that brings its own request error
                namespace = types.SimpleNamespace(post=post, exceptions=types.SimpleNamespace(RequestException=Down))
                monkeypatch.setattr(ner_pii_logger_handler, "requests", namespace)

        yield put


HOW = ["patch requests.post", "patch the handler module's requests.post", "monkeypatch requests.post",
       "a double of the module's requests"]


@pytest.mark.parametrize("how", HOW)
def test_a_double_of_requests_post_is_called_as_the_service(
        how, put_double, masking_service, make_logger, new_capture, capsys):
    post = replying(Reply({FIELD: DOUBLE_MASKED}))
    put_double(how, post)
    capture = new_capture()
    url = masking_service.url("/mask")
    make_logger(NerLoggerHandler(url, FIELD, True), capture).info(MESSAGE, *ARGS)
    assert capture.seen == [(DOUBLE_MASKED, (), DOUBLE_MASKED)]
    assert post.calls == [((url,), {"json": BODY, "timeout": 3})]
    assert masking_service.requests == [] and capsys.readouterr().err == ""


@pytest.mark.parametrize("how", HOW + ["a namespace with its own exceptions"])
@pytest.mark.parametrize("outcome", [
    requests.exceptions.ConnectionError("service down"),
    Reply(error=requests.exceptions.HTTPError("503 Server Error")),
    Reply(requests.exceptions.JSONDecodeError("Expecting value", "<html>", 0)),
    Reply({"other": "member"}),
], ids=["connection error", "error status", "not JSON", "no such member"])
def test_a_double_that_fails_has_the_message_masked_locally(
        how, outcome, put_double, masking_service, make_logger, new_capture, capsys):
    if how == "a namespace with its own exceptions" and isinstance(outcome, Exception):
        outcome = Down("service down")
    put_double(how, replying(outcome))
    capture = new_capture()
    make_logger(NerLoggerHandler(masking_service.url("/mask"), FIELD, True), capture).info(MESSAGE, *ARGS)
    assert capture.seen == [(REGEX_MASKED, (), REGEX_MASKED)]
    assert masking_service.requests == [] and capsys.readouterr().err == ""


def test_a_double_of_the_session_class_the_client_uses_is_called(masking_service):
    with patch("requests.sessions.Session") as session_class:
        session = session_class.return_value.__enter__.return_value
        session.request.return_value = Reply({FIELD: DOUBLE_MASKED})
        masked = NerLoggerHandler(masking_service.url("/mask"), FIELD, True).process_message_using_ner(FORMATTED)
    assert masked == DOUBLE_MASKED and masking_service.requests == []


# ---------------------------------------------------------------- doubles of the client's sessions and transport


def test_a_double_of_session_post_is_heard(masking_service):
    url = masking_service.url("/mask")
    with patch("requests.Session.post", return_value=Reply({FIELD: DOUBLE_MASKED})) as post:
        assert NerLoggerHandler(url, FIELD, True).process_message_using_ner(FORMATTED) == DOUBLE_MASKED
    [(args, kwargs)] = post.call_args_list
    assert args == (url,) and kwargs["json"] == BODY
    assert masking_service.requests == []


@pytest.mark.parametrize("reply, masked", [
    ({"json": {FIELD: DOUBLE_MASKED}}, DOUBLE_MASKED),
    ({"body": requests.exceptions.ConnectionError("service down")}, REGEX_MASKED),
    ({"status": 500, "json": {FIELD: "not to be used"}}, REGEX_MASKED),
])
def test_responses_is_heard(masking_service, reply, masked):
    url = masking_service.url("/mask")
    with responses.RequestsMock() as mocked:
        call = mocked.post(url, **reply)
        assert NerLoggerHandler(url, FIELD, True).process_message_using_ner(FORMATTED) == masked
        assert call.call_count == 1
    assert masking_service.requests == []


@pytest.mark.parametrize("reply, masked", [
    ({"json": {FIELD: DOUBLE_MASKED}}, DOUBLE_MASKED),
    ({"exc": requests.exceptions.ConnectionError}, REGEX_MASKED),
    ({"status_code": 500, "json": {FIELD: "not to be used"}}, REGEX_MASKED),
])
def test_requests_mock_is_heard(masking_service, reply, masked):
    url = masking_service.url("/mask")
    with requests_mock.Mocker() as mocked:
        mocked.post(url, **reply)
        assert NerLoggerHandler(url, FIELD, True).process_message_using_ner(FORMATTED) == masked
        assert mocked.call_count == 1 and mocked.last_request.json() == BODY
    assert masking_service.requests == []


def test_a_mock_of_requests_post_as_hosts_write_it(masking_service, make_logger, new_capture):
    capture, url = new_capture(), masking_service.url("/mask")
    logger = make_logger(NerLoggerHandler(url, FIELD, True), capture)
    with patch("requests.post") as post:
        post.return_value.json.return_value = {FIELD: DOUBLE_MASKED}
        logger.info(MESSAGE, *ARGS)
        post.assert_called_once_with(url, json=BODY, timeout=3)
        post.side_effect = requests.exceptions.ConnectionError   # the service is down
        logger.info(MESSAGE, *ARGS)
    assert capture.messages == [DOUBLE_MASKED, REGEX_MASKED] and masking_service.requests == []


def test_a_double_of_the_request_function_the_client_uses_is_called(masking_service):
    url = masking_service.url("/mask")
    with patch("requests.api.request", return_value=Reply({FIELD: DOUBLE_MASKED})) as request:
        assert NerLoggerHandler(url, FIELD, True).process_message_using_ner(FORMATTED) == DOUBLE_MASKED
    request.assert_called_once_with("post", url, data=None, json=BODY, timeout=3)
    assert masking_service.requests == []
