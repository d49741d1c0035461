"""The NER handler under the doubles a host tests its logging with: each is called in place of the
masking service, as requests.post calls it, and nothing reaches the service itself."""
import io
import json
import tempfile
import types
import warnings
from contextlib import ExitStack, contextmanager
from pathlib import Path
from unittest.mock import DEFAULT, create_autospec, patch

import httpretty
import pytest
import requests
import requests_mock
import responses
import urllib3
import vcr
import yaml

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


# ---------------------------------------------------------------- every place a host puts its double
# Each double records what it is given, as plain data, and answers DOUBLE_MASKED; the handler must give it
# exactly what requests.post itself gives it under the same double, and get the same result.


def recording(calls, reply):
    def double(*args, **kwargs):
        calls.append((args, kwargs))
        return reply
    return double


def mock_recording(double, calls):
    double.return_value.json.return_value = {FIELD: DOUBLE_MASKED}
    double.side_effect = lambda *args, **kwargs: calls.append((args, kwargs)) or DEFAULT
    return double


def sent(request, timeout):
    """What a double below the session sees of a prepared request."""
    return request.method, request.url, request.body, dict(request.headers), timeout


REPLY_BODY = json.dumps({FIELD: DOUBLE_MASKED})


class HostAdapter(requests.adapters.BaseAdapter):
    def __init__(self, calls):
        super().__init__()
        self.calls = calls

    def send(self, request, **kwargs):
        self.calls.append(sent(request, kwargs["timeout"]))
        response = requests.Response()
        response.status_code, response._content, response.request, response.url = 200, REPLY_BODY.encode(), request, request.url
        return response

    def close(self):
        pass


def host_connection(calls):
    class HostConnection(urllib3.connection.HTTPConnection):
        def request(self, method, url, body=None, headers=None, **kwargs):
            calls.append((method, url, body, dict(headers), self.timeout))

        def getresponse(self):
            return urllib3.response.HTTPResponse(
                body=io.BytesIO(REPLY_BODY.encode()), status=200, preload_content=False,
                headers={"Content-Type": "application/json", "Content-Length": str(len(REPLY_BODY))})

    return HostConnection


@contextmanager
def patched_post(url, calls):
    with patch("requests.post") as post:
        mock_recording(post, calls)
        yield


@contextmanager
def one_double_for_post_and_api_post(url, calls):
    double = recording(calls, Reply({FIELD: DOUBLE_MASKED}))
    with patch("requests.post", double), patch("requests.api.post", double):
        yield


@contextmanager
def one_double_for_request_and_api_request(url, calls):
    double = recording(calls, Reply({FIELD: DOUBLE_MASKED}))
    with patch("requests.request", double), patch("requests.api.request", double):
        yield


@contextmanager
def autospec_of_post(url, calls):
    with patch("requests.post", mock_recording(create_autospec(requests.post), calls)):
        yield


@contextmanager
def monkeypatched_module(url, calls):
    double = types.SimpleNamespace(post=recording(calls, Reply({FIELD: DOUBLE_MASKED})), exceptions=requests.exceptions)
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.setattr(ner_pii_logger_handler, "requests", double)
        yield


@contextmanager
def session_class(url, calls):
    with patch("requests.sessions.Session") as cls:
        session = cls.return_value.__enter__.return_value
        session.request.side_effect = recording(calls, Reply({FIELD: DOUBLE_MASKED}))
        yield


@contextmanager
def with_responses(url, calls):
    def answer(request):
        calls.append(sent(request, request.req_kwargs["timeout"]))
        return 200, {}, REPLY_BODY

    with responses.RequestsMock() as mocked:
        mocked.add_callback(responses.POST, url, callback=answer, content_type="application/json")
        yield


@contextmanager
def with_requests_mock(url, calls):
    def answer(request, context):
        calls.append((request.method, request.url, request.body, dict(request.headers), request.timeout))
        return {FIELD: DOUBLE_MASKED}

    with requests_mock.Mocker() as mocked:
        mocked.post(url, json=answer)
        yield


@contextmanager
def vcr_replay(url, calls):
    interaction = {
        "request": {"method": "POST", "uri": url, "body": json.dumps(BODY), "headers": {}},
        "response": {"status": {"code": 200, "message": "OK"}, "headers": {"Content-Type": ["application/json"]},
                     "body": {"string": REPLY_BODY}},
    }
    with tempfile.TemporaryDirectory() as directory:
        cassette = Path(directory) / "masking.yaml"
        cassette.write_text(yaml.safe_dump({"version": 1, "interactions": [interaction]}))

        def seen(request):
            calls.append((request.method, request.uri, request.body, dict(request.headers)))
            return request

        recorder = vcr.VCR(record_mode="none", match_on=["method", "uri", "body"], before_record_request=seen)
        with recorder.use_cassette(str(cassette), allow_playback_repeats=True) as played:
            calls.clear()   # the cassette's own request, seen as it loads
            yield
            assert played.play_count == 2


@contextmanager
def with_httpretty(url, calls):
    def answer(request, uri, headers):
        calls.append((request.method, uri, request.body, dict(request.headers)))
        return 200, {"Content-Type": "application/json"}, REPLY_BODY

    httpretty.reset()
    httpretty.enable()
    try:
        httpretty.register_uri(httpretty.POST, url, body=answer)
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "datetime.datetime.utcnow", DeprecationWarning)   # httpretty's own
            yield
    finally:
        httpretty.disable()
        httpretty.reset()


@contextmanager
def session_init_mounting_an_adapter(url, calls):
    init = requests.Session.__init__

    def mounting(self, *args, **kwargs):
        init(self, *args, **kwargs)
        self.mount("http://", HostAdapter(calls))

    with patch.object(requests.Session, "__init__", mounting):
        yield


@contextmanager
def patched_adapter_class(url, calls):
    with patch("requests.sessions.HTTPAdapter", lambda: HostAdapter(calls)):
        yield


@contextmanager
def patched_connection_class(url, calls):
    with patch.object(urllib3.connectionpool.HTTPConnectionPool, "ConnectionCls", host_connection(calls)):
        yield


POST_CALL = {"json": BODY, "timeout": 3}
DOUBLES = {   # the double, and the call it must be given, where it sees the call itself
    "patch requests.post": (patched_post, lambda url: [((url,), POST_CALL)]),
    "requests.post and requests.api.post": (one_double_for_post_and_api_post, lambda url: [((url,), POST_CALL)]),
    "requests.request and requests.api.request": (
        one_double_for_request_and_api_request, lambda url: [(("post", url), {"data": None, **POST_CALL})]),
    "create_autospec": (autospec_of_post, lambda url: [((url,), POST_CALL)]),
    "monkeypatch of the module's requests": (monkeypatched_module, lambda url: [((url,), POST_CALL)]),
    "requests.sessions.Session": (
        session_class, lambda url: [((), {"method": "post", "url": url, "data": None, **POST_CALL})]),
    "responses": (with_responses, None),
    "requests-mock": (with_requests_mock, None),
    "vcrpy replay": (vcr_replay, None),
    "httpretty": (with_httpretty, None),
    "Session.__init__ mounting an adapter": (session_init_mounting_an_adapter, None),
    "patched HTTPAdapter class": (patched_adapter_class, None),
    "patched ConnectionCls": (patched_connection_class, None),
}


@pytest.mark.parametrize("double, call", DOUBLES.values(), ids=DOUBLES.keys())
def test_each_host_double_is_given_the_call_requests_post_makes(double, call, masking_service):
    url, calls = masking_service.url("/mask"), []
    with double(url, calls):
        masked = NerLoggerHandler(url, FIELD, True).process_message_using_ner(FORMATTED)
        heard, calls[:] = list(calls), []
        reply = ner_pii_logger_handler.requests.post(url, json=BODY, timeout=3)
        reply.raise_for_status()
        assert (masked, heard) == (reply.json()[FIELD], calls)
    assert masked == DOUBLE_MASKED and heard
    if call:
        assert heard == call(url)
    assert masking_service.requests == []
