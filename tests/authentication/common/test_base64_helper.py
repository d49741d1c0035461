import base64
import binascii
import uuid

import pytest

from vorn_core.authentication.common.base64_helper import decode_base64, encode_base64

UID = uuid.UUID("3f2a8c1e-5b7d-4e9f-a0c1-2d3e4f5a6b7c")

ENCODE_CASES = [
    ("", ""),
    ("a", "YQ"),
    ("ab", "YWI"),
    ("abc", "YWJj"),
    ("acme.corp", "YWNtZS5jb3Jw"),
    ("Zoë", "Wm_Dqw"),
    ("??>", "Pz8-"),
    ("日本", "5pel5pys"),
    (UID, "M2YyYThjMWUtNWI3ZC00ZTlmLWEwYzEtMmQzZTRmNWE2Yjdj"),
    (str(UID), "M2YyYThjMWUtNWI3ZC00ZTlmLWEwYzEtMmQzZTRmNWE2Yjdj"),
    (42, "NDI"),
]


@pytest.mark.parametrize("value, encoded", ENCODE_CASES)
def test_encode_is_unpadded_urlsafe_of_the_text_form(value, encoded):
    assert encode_base64(value) == encoded
    assert encoded == base64.urlsafe_b64encode(str(value).encode()).decode().rstrip("=")
    assert "=" not in encoded and "." not in encoded
    assert decode_base64(encoded) == str(value)


def test_uuid_segment_is_48_characters():
    for _ in range(20):
        assert len(encode_base64(uuid.uuid4())) == 48


@pytest.mark.parametrize(
    "encoded, text",
    [
        ("", ""),
        ("YQ", "a"),
        ("YWI", "ab"),
        ("YWJj", "abc"),
        ("YWJj====", "abc"),
        ("YQ==", "a"),
        ("Pz8-", "??>"),
        ("Pz8+", "??>"),
        ("Wm_Dqw", "Zoë"),
        ("Wm/Dqw", "Zoë"),
        ("YW Jj", "abc"),
        ("YW*Jj", "abc"),
        ("YR", "a"),  # leftover low bits are not examined
    ],
)
def test_decode_is_lenient_like_the_standard_decoder(encoded, text):
    assert decode_base64(encoded) == text


@pytest.mark.parametrize(
    "encoded, error",
    [
        ("Y", binascii.Error),
        ("YWJjZ", binascii.Error),
        ("YW*", binascii.Error),  # skipped character makes the last group incomplete
        ("gA", UnicodeDecodeError),  # a lone continuation byte
        ("/w", UnicodeDecodeError),
        ("YWJé", ValueError),
    ],
)
def test_decode_errors_are_the_standard_ones(encoded, error):
    with pytest.raises(error) as info:
        decode_base64(encoded)
    assert isinstance(info.value, ValueError)
    with pytest.raises(type(info.value)) as expected:
        base64.urlsafe_b64decode(encoded + "=" * (4 - len(encoded) % 4)).decode()
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("value", [None, b"YWJj", 12])
def test_decode_refuses_what_is_not_text(value):
    with pytest.raises(TypeError):
        decode_base64(value)


def test_encode_of_a_lone_surrogate_is_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        encode_base64("\ud800")


@pytest.mark.parametrize("length", range(0, 14))
def test_decodable_lengths(length):
    text = "QUJD" * 4
    segment = text[:length]
    if length % 4 == 1:
        with pytest.raises(binascii.Error):
            decode_base64(segment)
    else:
        assert decode_base64(segment) == base64.urlsafe_b64decode(segment + "=" * (-length % 4)).decode()


def test_text_with_a_str_subclass_and_an_object_with_str():
    class Name(str):
        pass

    class Box:
        def __str__(self):
            return "boxed"

    assert encode_base64(Name("abc")) == "YWJj"
    assert decode_base64(encode_base64(Box())) == "boxed"


def test_signatures_and_docs():
    import inspect

    import vorn_core.authentication.common as common
    import vorn_core.authentication.common.base64_helper as module

    assert module.__doc__ == "Base64 helper."
    assert common.__doc__ == "Common Utilities."
    assert str(inspect.signature(encode_base64)) == "(to_encode: Any) -> str"
    assert str(inspect.signature(decode_base64)) == "(to_decode: str) -> str"
    assert encode_base64.__doc__.startswith("Encode base64.")
    assert "This function will trim the '=' padding." in encode_base64.__doc__
    assert decode_base64.__doc__.startswith("Decode base64.")
    assert "Note that the string will be padded with '=' to make it a multiple of 4." in decode_base64.__doc__
