import binascii
import re
import uuid

import pytest
from pydantic import ValidationError

import vorn_core.authentication.client as client_package
import vorn_core.authentication.client.helper as helper_package
from vorn_core.authentication.client.helper import helper as module
from vorn_core.authentication.client.helper.helper import ClientHelper
from vorn_core.authentication.client.storage.models import ClientBasic, ClientModel
from vorn_core.authentication.common.base64_helper import encode_base64
from vorn_core.exception import InvalidClientException

UID = uuid.UUID("3f2a8c1e-5b7d-4e9f-a0c1-2d3e4f5a6b7c")
ID_SEGMENT = "M2YyYThjMWUtNWI3ZC00ZTlmLWEwYzEtMmQzZTRmNWE2Yjdj"
SECRET = "s3cr3t-_AbC"

helper = ClientHelper()


def test_class_shape():
    assert module.__doc__ == "Client helper functions."
    assert client_package.__doc__ == "Authentication Client."
    assert helper_package.__doc__ == "Client helpers."
    assert "ClientHelper" not in vars(helper_package)
    assert ClientHelper.__bases__ == (object,)
    assert ClientHelper.__doc__ == "Client helper functions."
    assert (ClientHelper.API_KEY_PREFIX, ClientHelper.API_KEY_LENGTH, ClientHelper.DELIMITER) == ("sk-client-", 32, ".")
    assert ClientHelper.generate_secret.__doc__.startswith("Generate client secret.")
    assert ClientHelper.build_api_key.__doc__.startswith("Build API key.")
    assert ClientHelper.to_client.__doc__.startswith("Convert API key to client.")
    assert ClientHelper._segmentize.__doc__.startswith("Segmentize API key.")
    assert vars(helper) == {}


def test_generate_secret():
    secrets = {helper.generate_secret() for _ in range(50)}
    assert len(secrets) == 50
    assert all(re.fullmatch(r"[A-Za-z0-9_-]{43}", s) for s in secrets)


@pytest.mark.parametrize("name", ["acme", "acme.corp", "with space", "Zoë Ünïcode", "日本", "", "a" * 100])
def test_built_key_parses_back(name):
    record = ClientBasic(id=uuid.uuid4(), name=name, secret=helper.generate_secret())
    key = helper.build_api_key(record)
    assert key.startswith("sk-client-")
    assert key.count(".") == 2
    assert len(key) == 103 + len(encode_base64(name))
    parsed = helper.to_client(key)
    assert type(parsed) is ClientBasic
    assert parsed.model_dump() == record.model_dump()


def test_build_key_layout_from_any_record():
    stored = ClientModel(id=UID, name="acme.corp", secret=SECRET, is_active=True)
    assert helper.build_api_key(stored) == f"sk-client-{ID_SEGMENT}.YWNtZS5jb3Jw.{SECRET}"


def test_build_key_refuses_a_secret_that_is_not_text():
    class Record:
        id = UID
        name = "n"
        secret = 7

    with pytest.raises(TypeError):
        helper.build_api_key(Record())


@pytest.mark.parametrize(
    "key, expected",
    [
        (f"sk-client-{ID_SEGMENT}.YWNtZQ.{SECRET}", ("acme", SECRET)),
        (f"XXXXXXXXXX{ID_SEGMENT}.YWNtZQ.{SECRET}", ("acme", SECRET)),  # prefix is not compared
        (f"sk-client-{ID_SEGMENT}.YWNtZQ.{SECRET}.appended.more", ("acme", SECRET)),
        (f"sk-client-{ID_SEGMENT}..", ("", "")),
        (f"sk-client-{ID_SEGMENT}.YWNtZQ", None),
    ],
)
def test_parse_table(key, expected):
    if expected is None:
        with pytest.raises(InvalidClientException) as info:
            helper.to_client(key)
        assert str(info.value) == "Invalid API Key."
        return
    parsed = helper.to_client(key)
    assert (parsed.id, parsed.name, parsed.secret) == (UID, *expected)


def test_secret_holding_the_delimiter_is_cut():
    key = helper.build_api_key(ClientBasic(id=UID, name="n", secret="left.right"))
    assert helper.to_client(key).secret == "left"


@pytest.mark.parametrize("key", ["", "sk-client", "sk-client-", "sk-client-a.b", "short.a.b", "sk-client-abc"])
def test_too_few_segments(key):
    with pytest.raises(InvalidClientException) as info:
        helper.to_client(key)
    assert str(info.value) == "Invalid API Key."
    assert info.value.status_code == 404
    assert info.value.__cause__ is None
    with pytest.raises(InvalidClientException):
        helper._segmentize(key)


def test_segmentize_keeps_every_piece():
    assert helper._segmentize("0123456789a..b.c.") == ["a", "", "b", "c", ""]


@pytest.mark.parametrize(
    "key, cause_type",
    [
        ("sk-client-..", ValueError),  # empty id text is not a UUID
        (f"sk-client-{encode_base64('not-a-uuid')}.YQ.s", ValueError),
        ("sk-client-YWJjZ.YQ.s", binascii.Error),  # 4k+1 id segment
        (f"sk-client-{ID_SEGMENT}.YWJjZ.s", binascii.Error),  # 4k+1 name segment
        (f"sk-client-{ID_SEGMENT}.gA.s", UnicodeDecodeError),
        (f"sk-client-{ID_SEGMENT}.YQé.s", ValueError),
    ],
)
def test_malformed_segments_keep_their_cause(key, cause_type):
    with pytest.raises(InvalidClientException) as info:
        helper.to_client(key)
    cause = info.value.__cause__
    assert type(cause) is cause_type
    assert str(info.value) == str(cause)
    assert info.value.args == (str(cause),)
    assert info.value.status_code == 404


def test_damaged_id_segment_is_reported_before_damaged_name():
    with pytest.raises(InvalidClientException) as info:
        helper.to_client("sk-client-YWJjZ.gA.s")
    assert type(info.value.__cause__) is binascii.Error
    with pytest.raises(InvalidClientException) as info:
        helper.to_client(f"sk-client-{encode_base64('nope')}.gA.s")
    assert type(info.value.__cause__) is UnicodeDecodeError


@pytest.mark.parametrize("key", [None, 42, b"sk-client-a.b.c", ["sk-client-", "a", "b"]])
def test_key_that_is_not_text(key):
    with pytest.raises(InvalidClientException) as info:
        helper.to_client(key)
    assert info.value.__cause__ is not None


def test_no_secret_in_error_texts():
    secret = "TOPSECRETVALUE"
    for key in [f"sk-client-..{secret}", f"sk-client-YWJjZ.YQ.{secret}", f"sk-client-{ID_SEGMENT}.gA.{secret}"]:
        with pytest.raises(InvalidClientException) as info:
            helper.to_client(key)
        assert secret not in str(info.value)
        assert secret not in str(info.value.__cause__)


def test_subclass_overrides_constants_through_the_instance():
    class Short(ClientHelper):
        API_KEY_PREFIX = "ck-"
        DELIMITER = ":"
        API_KEY_LENGTH = 8

    short = Short()
    record = ClientBasic(id=UID, name="n", secret="s")
    key = short.build_api_key(record)
    assert key == f"ck-{ID_SEGMENT}:bg:s"
    assert short.to_client(key) == record
    assert len(short.generate_secret()) == 11


def test_subclass_segmentize_is_used():
    class Fixed(ClientHelper):
        def _segmentize(self, api_key):
            return [ID_SEGMENT, "bg", "from-override"]

    assert Fixed().to_client("anything").secret == "from-override"


def test_invalid_client_raised_inside_passes_unchanged():
    raised = InvalidClientException("own text")

    class Raising(ClientHelper):
        def _segmentize(self, api_key):
            raise raised

    with pytest.raises(InvalidClientException) as info:
        Raising().to_client("x")
    assert info.value is raised


def test_validation_error_of_the_record_becomes_invalid_client():
    class Odd(ClientHelper):
        def _segmentize(self, api_key):
            return [ID_SEGMENT, "bg", None]  # a secret that is not text

    with pytest.raises(InvalidClientException) as info:
        Odd().to_client("x")
    assert isinstance(info.value.__cause__, ValidationError)


def test_base_exceptions_pass_through():
    class Interrupted(ClientHelper):
        def _segmentize(self, api_key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Interrupted().to_client("x")
