"""Verifying and revoking access tokens on a PostgreSQL store: every refusal,
with tokens crafted by the JWT library itself."""

import time
import uuid

import pytest
from jose import jwt
from jose.exceptions import ExpiredSignatureError, JWTClaimsError, JWTError
from jose.utils import base64url_encode

from vorn_core.authentication.token.service.revoke_token_service import RevokeTokenService
from vorn_core.authentication.token.service.verify_token_service import VerifyTokenService
from vorn_core.exception import InvalidClientException, UnauthorizedException

from ...conftest import SIGNING_KEY


@pytest.fixture
def issued(services):
    """A client API key, its user and a token issued to that user by log-in."""
    api_key, user = services.register()
    token = services.login.authenticate_user(api_key, user.identifier, user.secret)
    return api_key, user, token


def claims_of(token, **changes):
    claims = jwt.get_unverified_claims(token.token)
    claims.update(changes)
    return {k: v for k, v in claims.items() if v is not DROP}


DROP = object()


def signed(claims, key=SIGNING_KEY, algorithm="HS256"):
    return jwt.encode(claims, key, algorithm=algorithm)


def unsigned(claims):
    """The claims under the algorithm "none": header and claims, no signature."""
    header = base64url_encode(b'{"alg":"none","typ":"JWT"}').decode()
    return f"{header}.{signed(claims).split('.')[1]}."


def tampered(token, **changes):
    """The issued token with other claims under its own header and signature."""
    header, _, signature = token.token.split(".")
    return ".".join([header, signed(claims_of(token, **changes)).split(".")[1], signature])


def test_shape():
    for cls, doc in [(VerifyTokenService, "Verify Token Service."), (RevokeTokenService, "Revoke Token Service.")]:
        assert cls.__doc__ == doc and cls.__bases__ == (object,)


def test_constructor_builds_its_client_check(services):
    service = VerifyTokenService(services.tokens, services.clients)
    assert list(vars(service)) == ["token_storage", "client_storage", "verify_client_service", "client_helper"]
    assert service.token_storage is services.tokens and service.client_storage is services.clients
    assert service.verify_client_service.client_storage is services.clients


def test_verify_then_revoke_then_refused(services, issued):
    api_key, user, token = issued
    assert services.verify.verify_token_and_get_user_id(api_key, token.token) == user.id == token.user_id
    assert services.revoke.revoke_token(api_key, token.token) is True
    with pytest.raises(JWTError, match=r"^Token has been revoked\.$"):
        services.verify.verify_token_and_get_user_id(api_key, token.token)
    assert services.revoke.revoke_token(api_key, token.token) is True


# (what the token is, its text from the issued token, the error in verification,
# the error or answer in revocation)
REFUSALS = [
    ("signed with another key", lambda t: signed(claims_of(t), key="another-key"),
     (JWTError, "Signature verification failed"), None),
    ("under another algorithm", lambda t: signed(claims_of(t), algorithm="HS512"),
     (JWTError, "alg value is not allowed"), None),
    ("without a signature", lambda t: unsigned(claims_of(t)), (JWTError, None), None),
    ("tampered claims", lambda t: tampered(t, sub=str(uuid.uuid4())), (JWTError, "Signature verification failed"), None),
    ("expired", lambda t: signed(claims_of(t, exp=int(time.time()) - 10)), (ExpiredSignatureError, "expired"), None),
    ("not a token", lambda t: "not-a-token", (JWTError, None), None),
    ("empty", lambda t: "", (JWTError, None), None),
    ("without jti", lambda t: signed(claims_of(t, jti=DROP)), (JWTClaimsError, r"^Invalid token claims\.$"), None),
    ("without sub", lambda t: signed(claims_of(t, sub=DROP)), (JWTClaimsError, r"^Invalid token claims\.$"), None),
    ("with an empty sub", lambda t: signed(claims_of(t, sub="")), (JWTClaimsError, r"^Invalid token claims\.$"), None),
    ("without exp", lambda t: signed(claims_of(t, exp=DROP)), (JWTClaimsError, r"^Invalid token claims\.$"), True),
    ("with exp 0", lambda t: signed(claims_of(t, exp=0)), (ExpiredSignatureError, None), None),
    ("with a sub that is no UUID", lambda t: signed(claims_of(t, sub="alice")), (ValueError, "UUID"), None),
    ("of an unknown token id", lambda t: signed(claims_of(t, jti=str(uuid.uuid4()))),
     (UnauthorizedException, r"^Token not found\.$"), False),
    ("of another user", lambda t: signed(claims_of(t, sub=str(uuid.uuid4()))),
     (UnauthorizedException, r"^Token not found\.$"), False),
]


@pytest.mark.parametrize("case, make, verify_error, revoke_answer", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(services, issued, case, make, verify_error, revoke_answer):
    api_key, user, token = issued
    text = make(token)
    error_type, message = verify_error
    with pytest.raises(error_type, match=message) as refused:
        services.verify.verify_token_and_get_user_id(api_key, text)
    if revoke_answer is None:
        with pytest.raises(error_type):
            services.revoke.revoke_token(api_key, text)
    else:
        assert services.revoke.revoke_token(api_key, text) is revoke_answer
    for secret in (SIGNING_KEY, api_key, user.secret, token.token):
        assert secret not in str(refused.value)
    # The issued token itself stays good, unless the one refused named its very record.
    if revoke_answer is not True:
        assert services.verify.verify_token_and_get_user_id(api_key, token.token) == user.id


def test_library_claim_checks_apply(services, issued):
    api_key, _, token = issued
    for changes in ({"nbf": int(time.time()) + 3600}, {"aud": "someone"}, {"sub": 42}):
        with pytest.raises(JWTClaimsError):
            services.verify.verify_token_and_get_user_id(api_key, signed(claims_of(token, **changes)))


def test_token_of_another_client(services, issued):
    _, user, token = issued
    other_key, _ = services.register(identifier="grace@example.org")
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        services.verify.verify_token_and_get_user_id(other_key, token.token)
    assert services.revoke.revoke_token(other_key, token.token) is False
    assert services.verify.verify_token_and_get_user_id(issued[0], token.token) == user.id


def test_an_expired_issued_token_cannot_be_verified_or_revoked(services, issued, monkeypatch):
    from vorn_core.authentication.config import AuthenticationDbSettings

    api_key, user, _ = issued
    monkeypatch.setenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", "-1")
    AuthenticationDbSettings._instance = None
    expired = services.create_token.create_token(user)
    for call in (services.verify.verify_token_and_get_user_id, services.revoke.revoke_token):
        with pytest.raises(ExpiredSignatureError):
            call(api_key, expired.token)


@pytest.mark.parametrize("key_of", [
    lambda key: key[:-1] + ("A" if key[-1] != "A" else "B"),   # a wrong secret
    lambda key: "sk-client-" + key.split(".", 1)[1],           # an id segment that is no UUID
    lambda key: "",
])
def test_the_api_key_is_judged_before_the_token(services, issued, key_of):
    api_key, _, _ = issued
    for call in (services.verify.verify_token_and_get_user_id, services.revoke.revoke_token):
        with pytest.raises(InvalidClientException) as refused:
            call(key_of(api_key), "not-a-token")
        assert api_key not in str(refused.value)


def test_client_gone_at_the_second_read(services, issued):
    api_key, _, token = issued

    class Vanishing(type(services.clients)):
        """Finds the client at the check, not at the read after it."""
        reads = 0

        def get_client_by_id(self, client_id):
            Vanishing.reads += 1
            return super().get_client_by_id(client_id) if Vanishing.reads % 2 else None

    clients = Vanishing(services.clients.repository)
    with pytest.raises(InvalidClientException, match=r"^Client not found$"):
        VerifyTokenService(services.tokens, clients).verify_token_and_get_user_id(api_key, token.token)
    with pytest.raises(InvalidClientException, match=r"^Client not found\.$"):
        RevokeTokenService(services.tokens, clients).revoke_token(api_key, token.token)
