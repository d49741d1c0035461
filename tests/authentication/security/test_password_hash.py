import abc
import inspect

import argon2
import pytest

import vorn_core.authentication.security as security
from vorn_core.authentication.security.argon2 import Argon2PasswordHashService
from vorn_core.authentication.security.hash import PasswordHashService


@pytest.fixture(scope="module")
def service():
    return Argon2PasswordHashService()


@pytest.fixture(scope="module")
def stored(service):
    return service.hash("correct horse")


def test_package_exports_both_classes():
    assert security.__doc__ == "Security Module for Auth."
    assert security.__all__ == ["PasswordHashService", "Argon2PasswordHashService"]
    assert security.PasswordHashService is PasswordHashService
    assert security.Argon2PasswordHashService is Argon2PasswordHashService


def test_interface_is_an_abstract_class():
    assert PasswordHashService.__bases__ == (abc.ABC,)
    assert PasswordHashService.__doc__ == "Base class for password hashing services."
    assert sorted(PasswordHashService.__abstractmethods__) == ["hash", "verify"]
    assert [n for n in vars(PasswordHashService) if n in ("hash", "verify")] == ["hash", "verify"]
    assert str(inspect.signature(PasswordHashService.hash)) == "(self, password: str) -> str"
    assert (
        str(inspect.signature(PasswordHashService.verify))
        == "(self, password: str, hashed_password: str) -> bool"
    )
    assert PasswordHashService.hash.__doc__.startswith("Hashes a password.")
    assert PasswordHashService.verify.__doc__.startswith("Verifies a password against a hashed password.")
    with pytest.raises(TypeError):
        PasswordHashService()


@pytest.mark.parametrize("defined", [("hash",), ("verify",)])
def test_partial_implementation_cannot_be_instantiated(defined):
    body = {name: (lambda self, *a: None) for name in defined}
    partial = type("Partial", (PasswordHashService,), body)
    with pytest.raises(TypeError):
        partial()


def test_complete_implementation_in_python():
    class Plain(PasswordHashService):
        def hash(self, password):
            return password[::-1]

        def verify(self, password, hashed_password):
            return password[::-1] == hashed_password

    assert Plain().verify("abc", Plain().hash("abc"))


def test_hash_is_argon2id_with_library_defaults(service, stored):
    assert Argon2PasswordHashService.__bases__ == (PasswordHashService,)
    assert Argon2PasswordHashService.__doc__ == "Argon2 Password Hash Service."
    defaults = argon2.PasswordHasher()
    params = argon2.extract_parameters(stored)
    assert params.type is argon2.Type.ID
    assert (params.time_cost, params.memory_cost, params.parallelism) == (
        defaults.time_cost,
        defaults.memory_cost,
        defaults.parallelism,
    )
    assert (params.hash_len, params.salt_len) == (defaults.hash_len, defaults.salt_len)
    assert stored.startswith("$argon2id$")
    assert argon2.PasswordHasher().verify(stored, "correct horse")


def test_two_hashes_differ_and_both_verify(service, stored):
    other = service.hash("correct horse")
    assert other != stored
    assert service.verify("correct horse", other)
    assert service.verify("correct horse", stored)


def test_hash_made_under_other_costs_verifies(service):
    cheap = argon2.PasswordHasher(time_cost=1, memory_cost=8, parallelism=1, type=argon2.Type.ID).hash("pw")
    assert service.verify("pw", cheap)
    argon2i = argon2.PasswordHasher(type=argon2.Type.I).hash("pw")
    assert service.verify("pw", argon2i)


@pytest.mark.parametrize(
    "password, hashed",
    [
        ("wrong horse", None),
        ("", None),
        (None, None),
        ("correct horse", ""),
        ("correct horse", "not a hash"),
        ("correct horse", "$argon2id$v=19$m=65536,t=3,p=4$broken"),
        ("correct horse", 42),
    ],
)
def test_verify_answers_false_without_raising(service, stored, password, hashed):
    assert service.verify(password, stored if hashed is None else hashed) is False


def test_swapped_arguments_give_false(service, stored):
    assert service.verify(stored, "correct horse") is False


def test_verify_with_none_hash_is_false(service):
    assert service.verify("x", None) is False


def test_verify_true_is_a_bool(service, stored):
    assert service.verify("correct horse", stored) is True


@pytest.mark.parametrize("password", [None, 12, object()])
def test_hash_passes_library_errors_through(service, password):
    with pytest.raises(Exception) as expected:
        argon2.PasswordHasher(type=argon2.Type.ID).hash(password)
    with pytest.raises(expected.type) as info:
        service.hash(password)
    assert str(info.value) == str(expected.value)


def test_verify_lets_base_exceptions_through(service, stored):
    class Password(str):
        def encode(self, *args):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        service.verify(Password("correct horse"), stored)


def test_bytes_password_is_hashed_like_the_library():
    service = Argon2PasswordHashService()
    assert service.verify(b"bytes pw", service.hash(b"bytes pw"))
