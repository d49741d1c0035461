import binascii
import re
import uuid

import pytest

import vorn_core.authentication.user.helper as helper_package
from vorn_core.authentication.common.base64_helper import encode_base64
from vorn_core.authentication.user.helper.helper import UserHelper
from vorn_core.authentication.user.storage.models import UserBasic, UserModel
from vorn_core.exception.base import UnauthorizedException

UID = uuid.UUID("3f2a8c1e-5b7d-4e9f-a0c1-2d3e4f5a6b7c")
ID_SEGMENT = "M2YyYThjMWUtNWI3ZC00ZTlmLWEwYzEtMmQzZTRmNWE2Yjdj"

helper = UserHelper()


def user(identifier="alice@example.com", secret="raw-secret", id=UID):
    return UserModel(id=id, identifier=identifier, secret=secret, secret_preview="p", is_active=True, client_id=uuid.uuid4())


def test_class_shape(own_names):
    assert own_names(helper_package) == []
    assert UserHelper.__bases__ == (object,)
    assert (UserHelper.SECRET_PREFIX, UserHelper.SECRET_LENGTH, UserHelper.DELIMITER) == ("sk-user-", 32, ".")
    assert [n for n in vars(UserHelper) if not n.startswith("__") and callable(getattr(UserHelper, n))] == [
        "generate_secret",
        "build_api_key",
        "to_user",
        "_segmentize",
    ]
    assert vars(helper) == {}


def test_generate_secret():
    secrets = {helper.generate_secret() for _ in range(50)}
    assert len(secrets) == 50
    assert all(re.fullmatch(r"[A-Za-z0-9_-]{43}", s) for s in secrets)


@pytest.mark.parametrize("identifier", ["alice@example.com", "first.last", "Zoë", "日本", "", "x" * 90])
def test_built_key_parses_back(identifier):
    record = user(identifier=identifier, secret=helper.generate_secret(), id=uuid.uuid4())
    key = helper.build_api_key(record)
    assert key.startswith("sk-user-") and key.count(".") == 2
    assert len(key.split(".")[0]) == 8 + 48
    assert len(key) == 101 + len(encode_base64(identifier))
    parsed = helper.to_user(key)
    assert type(parsed) is UserBasic
    assert (parsed.id, parsed.identifier, parsed.secret) == (record.id, identifier, record.secret)


def test_key_layout():
    assert helper.build_api_key(user(identifier="abc")) == f"sk-user-{ID_SEGMENT}.YWJj.raw-secret"


def test_record_without_id_builds_a_key_that_does_not_parse():
    key = helper.build_api_key(user(id=None))
    with pytest.raises(UnauthorizedException):
        helper.to_user(key)


@pytest.mark.parametrize(
    "key, expected",
    [
        (f"sk-user-{ID_SEGMENT}.YWJj.s", ("abc", "s")),
        (f"XXXXXXXX{ID_SEGMENT}.YWJj.s", ("abc", "s")),
        (f"sk-user-{ID_SEGMENT}.YWJj.s.more.pieces", ("abc", "s")),
        (f"sk-user-{ID_SEGMENT}..", ("", "")),
    ],
)
def test_parse_table(key, expected):
    parsed = helper.to_user(key)
    assert (parsed.id, parsed.identifier, parsed.secret) == (UID, *expected)


@pytest.mark.parametrize("key", ["", "sk-user-", "sk-user", f"sk-user-{ID_SEGMENT}.YWJj", "12345678a.b"])
def test_too_few_segments_is_invalid_token(key):
    with pytest.raises(UnauthorizedException) as info:
        helper.to_user(key)
    assert str(info.value) == "Invalid token."
    assert info.value.status_code == 401
    # the segment error is caught and replaced too, keeping it as the cause
    assert type(info.value.__cause__) is UnauthorizedException
    assert str(info.value.__cause__) == "Invalid token."
    with pytest.raises(UnauthorizedException) as direct:
        helper._segmentize(key)
    assert str(direct.value) == "Invalid token." and direct.value.__cause__ is None


@pytest.mark.parametrize(
    "key, cause_type",
    [
        (f"sk-user-{encode_base64('not-a-uuid')}.YQ.s", ValueError),
        ("sk-user-YWJjZ.YQ.s", binascii.Error),
        (f"sk-user-{ID_SEGMENT}.YWJjZ.s", binascii.Error),
        (f"sk-user-gA.YQ.s", UnicodeDecodeError),
        (f"sk-user-{ID_SEGMENT}./w.s", UnicodeDecodeError),
        ("sk-user-YWJjZ.gA.s", binascii.Error),  # the id segment is decoded first
        (f"sk-user-{encode_base64('nope')}.gA.s", UnicodeDecodeError),  # identifier decoded before the id is parsed
    ],
)
def test_malformed_segments_keep_their_cause(key, cause_type):
    with pytest.raises(UnauthorizedException) as info:
        helper.to_user(key)
    cause = info.value.__cause__
    assert type(cause) is cause_type
    assert str(info.value) == str(cause)
    assert info.value.status_code == 401


@pytest.mark.parametrize("key", [None, 5, b"sk-user-a.b.c"])
def test_key_that_is_not_text(key):
    with pytest.raises(UnauthorizedException) as info:
        helper.to_user(key)
    assert info.value.__cause__ is not None


def test_secret_never_in_error_text():
    for key in [f"sk-user-..TOPSECRET", f"sk-user-{ID_SEGMENT}.gA.TOPSECRET"]:
        with pytest.raises(UnauthorizedException) as info:
            helper.to_user(key)
        assert "TOPSECRET" not in str(info.value)


def test_subclass_constants_are_read_through_the_instance():
    class Other(UserHelper):
        SECRET_PREFIX = "u-"
        DELIMITER = "~"
        SECRET_LENGTH = 3

    other = Other()
    key = other.build_api_key(user(identifier="abc", secret="s"))
    assert key == f"u-{ID_SEGMENT}~YWJj~s"
    assert other.to_user(key).identifier == "abc"
    assert len(other.generate_secret()) == 4


def test_build_key_with_secret_not_text():
    class Record:
        id = UID
        identifier = "a"
        secret = None

    with pytest.raises(TypeError):
        helper.build_api_key(Record())
