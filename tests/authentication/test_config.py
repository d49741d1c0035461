import inspect

import pytest

from vorn_core.authentication.config import AuthenticationDbSettings
from vorn_core.authentication.security.argon2 import Argon2PasswordHashService

VARIABLES = ("DATABASE_AUTHENTICATION_URL", "AUTH_SECRET_KEY", "AUTH_ALGORITHM", "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES")
URL = "postgresql+psycopg2://u@h/db"

URL_MISSING = (
    "database_authentication_url must be provided either through initialization or "
    "DATABASE_AUTHENTICATION_URL environment variable"
)
KEY_MISSING = "auth_secret_key must be provided either through initialization or AUTH_SECRET_KEY environment variable"


@pytest.fixture
def env(monkeypatch, store_state):
    """No settings object yet and none of the four variables set; the returned
    function sets some of them."""
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)

    def set_variables(**values):
        for name, value in values.items():
            monkeypatch.setenv(name, value)

    return set_variables


def initialized(settings):
    return settings.__dict__.get("_AuthenticationDbSettings__initialized")


def test_module_and_class_shape():
    import vorn_core.authentication
    import vorn_core.authentication.config as config

    assert vorn_core.authentication.__doc__ == "Authentication modules."
    assert config.__doc__ == "Basic Authentication Configuration."
    assert AuthenticationDbSettings.__doc__ == "Authentication Database Connection Settings."
    assert AuthenticationDbSettings.__new__.__doc__ == "Singleton pattern implementation."
    assert AuthenticationDbSettings.__bases__ == (object,)
    assert AuthenticationDbSettings.__dict__["_AuthenticationDbSettings__initialized"] is False
    assert AuthenticationDbSettings.auth_algorithm == "HS256"
    assert AuthenticationDbSettings.auth_access_token_expire_minutes == 43200
    params = inspect.signature(AuthenticationDbSettings.__init__).parameters
    assert list(params) == [
        "self", "database_authentication_url", "auth_secret_key", "auth_algorithm", "auth_access_token_expire_minutes"
    ]  # fmt: skip
    assert all(p.kind is p.KEYWORD_ONLY and p.default is None for p in list(params.values())[1:])


def test_environment_and_defaults(env):
    env(DATABASE_AUTHENTICATION_URL=URL, AUTH_SECRET_KEY="k")
    settings = AuthenticationDbSettings()
    assert (settings.database_authentication_url, settings.auth_secret_key) == (URL, "k")
    assert settings.auth_algorithm == "HS256"
    assert settings.auth_access_token_expire_minutes == 43200
    assert isinstance(settings.password_hash_service, Argon2PasswordHashService)
    assert initialized(settings) is True
    assert AuthenticationDbSettings._instance is settings


def test_later_constructions_return_the_first_object_and_read_nothing(env):
    env(DATABASE_AUTHENTICATION_URL=URL, AUTH_SECRET_KEY="k")
    first = AuthenticationDbSettings(auth_algorithm="HS512")
    env(DATABASE_AUTHENTICATION_URL="", AUTH_ACCESS_TOKEN_EXPIRE_MINUTES="not a number")
    second = AuthenticationDbSettings(database_authentication_url="other", auth_secret_key="other")
    assert second is first
    assert (second.database_authentication_url, second.auth_secret_key, second.auth_algorithm) == (URL, "k", "HS512")


@pytest.mark.parametrize(
    "arguments, variables, expected",
    [
        # an argument wins; an empty one falls back to the variable
        ({"database_authentication_url": "arg-url", "auth_secret_key": "arg-key"}, {}, ("arg-url", "arg-key", "HS256", 43200)),
        ({"database_authentication_url": ""}, {}, (URL, "k", "HS256", 43200)),
        ({"auth_algorithm": ""}, {"AUTH_ALGORITHM": ""}, (URL, "k", "HS256", 43200)),
        ({}, {"AUTH_ALGORITHM": "RS256"}, (URL, "k", "RS256", 43200)),
        # white space only is a value
        ({"auth_algorithm": " "}, {}, (URL, "k", " ", 43200)),
        # the lifetime: 0 is unset wherever it comes from, negative values are kept
        ({}, {"AUTH_ACCESS_TOKEN_EXPIRE_MINUTES": "0"}, (URL, "k", "HS256", 43200)),
        ({}, {"AUTH_ACCESS_TOKEN_EXPIRE_MINUTES": " 15 "}, (URL, "k", "HS256", 15)),
        ({}, {"AUTH_ACCESS_TOKEN_EXPIRE_MINUTES": "-1_0"}, (URL, "k", "HS256", -10)),
        ({"auth_access_token_expire_minutes": 0}, {"AUTH_ACCESS_TOKEN_EXPIRE_MINUTES": "20"}, (URL, "k", "HS256", 20)),
        ({"auth_access_token_expire_minutes": -5}, {}, (URL, "k", "HS256", -5)),
        # arguments are stored as given, without conversion
        ({"auth_access_token_expire_minutes": "15"}, {"AUTH_ACCESS_TOKEN_EXPIRE_MINUTES": "20"}, (URL, "k", "HS256", "15")),
    ],
)  # fmt: skip
def test_argument_then_variable_then_default(env, arguments, variables, expected):
    env(DATABASE_AUTHENTICATION_URL=URL, AUTH_SECRET_KEY="k", **variables)
    s = AuthenticationDbSettings(**arguments)
    assert (s.database_authentication_url, s.auth_secret_key, s.auth_algorithm, s.auth_access_token_expire_minutes) == expected


def test_missing_url_is_reported_before_the_key(env):
    with pytest.raises(ValueError) as info:
        AuthenticationDbSettings()
    assert str(info.value) == URL_MISSING
    env(DATABASE_AUTHENTICATION_URL="")
    with pytest.raises(ValueError, match="^database_authentication_url must"):
        AuthenticationDbSettings(auth_secret_key="k")


def test_failed_first_construction_is_retried_with_new_arguments_and_environment(env):
    env(DATABASE_AUTHENTICATION_URL=URL)
    with pytest.raises(ValueError) as info:
        AuthenticationDbSettings(auth_algorithm="HS384")
    assert str(info.value) == KEY_MISSING
    unfinished = AuthenticationDbSettings._instance
    assert initialized(unfinished) is False

    env(AUTH_SECRET_KEY="now-set")
    settings = AuthenticationDbSettings()
    assert settings is unfinished and initialized(settings) is True
    assert (settings.auth_secret_key, settings.auth_algorithm) == ("now-set", "HS256")


@pytest.mark.parametrize("text", ["", "1.5", "ten"])
def test_unparsable_lifetime_variable_fails_even_with_an_argument(env, text):
    env(DATABASE_AUTHENTICATION_URL=URL, AUTH_SECRET_KEY="k", AUTH_ACCESS_TOKEN_EXPIRE_MINUTES=text)
    with pytest.raises(ValueError, match="invalid literal for int"):
        AuthenticationDbSettings(auth_access_token_expire_minutes=30)
    unfinished = AuthenticationDbSettings._instance
    assert unfinished.database_authentication_url == URL and unfinished.auth_algorithm == "HS256"
    assert "password_hash_service" not in unfinished.__dict__
    assert initialized(unfinished) is False


def test_wrong_arguments_are_type_errors(env):
    env(DATABASE_AUTHENTICATION_URL=URL, AUTH_SECRET_KEY="k")
    with pytest.raises(TypeError):
        AuthenticationDbSettings(URL)
    assert AuthenticationDbSettings._instance is None

    with pytest.raises(TypeError):
        AuthenticationDbSettings(database_url=URL)
    assert initialized(AuthenticationDbSettings._instance) is False
    AuthenticationDbSettings()
    with pytest.raises(TypeError):
        AuthenticationDbSettings(database_url=URL)


def test_secrets_stay_out_of_errors(env):
    env(AUTH_SECRET_KEY="s3cret-signing-key")
    with pytest.raises(ValueError) as info:
        AuthenticationDbSettings()
    assert "s3cret" not in str(info.value)
