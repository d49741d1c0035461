"""A host that drives the authentication services over HTTP: a public route
registers clients; the routes behind the API-key check register users, log
them in, and verify and revoke their bearer tokens.

Served with `uvicorn --factory --app-dir tests/e2e auth_host:create_app`; the
store's URL and signing key come from the environment."""

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse
from jose.exceptions import JWTError

from vorn_core import FastApiHttpInterface, Plugin, PluginManager, Router
from vorn_core.authentication.client.service.create_client_service import CreateClientService
from vorn_core.authentication.client.storage.client_storage import ClientStorage
from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vorn_core.authentication.config import AuthenticationDbSettings
from vorn_core.authentication.plugin.storage.sqlalchemy.repository import SqlAlchemyThirdPartyIntegrationRepository
from vorn_core.authentication.token.service.revoke_token_service import RevokeTokenService
from vorn_core.authentication.token.service.verify_token_service import VerifyTokenService
from vorn_core.authentication.token.storage.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
from vorn_core.authentication.token.storage.token_storage import TokenStorage
from vorn_core.authentication.user.service.authentication_service import AuthenticateUserService
from vorn_core.authentication.user.service.create_user_service import CreateUserService
from vorn_core.authentication.user.service.get_user_service import GetUserService
from vorn_core.authentication.user.storage.repository.sqlalchemy.repository import SqlAlchemyUserRepository
from vorn_core.authentication.user.storage.user_storage import UserStorage
from vorn_core.exception.base import UnauthorizedException, VornException
from vorn_core.http.auth import ApiKeyAuthenticationSchema
from vorn_core.http.decorators import public
from vorn_core.http.header import ExposedDefaultHeaders
from vorn_core.http.model import BaseRequestModel


class ClientIn(BaseRequestModel):
    name: str


class UserIn(BaseRequestModel):
    identifier: str


class LoginIn(BaseRequestModel):
    identifier: str
    secret: str


def bearer(headers: ExposedDefaultHeaders) -> str:
    scheme, _, token = (headers.authorization or "").partition(" ")
    if scheme.lower() != "bearer" or not token:
        raise UnauthorizedException("Bearer token required.")
    return token


@Plugin.for_handler(FastApiHttpInterface)
class AccountsPlugin(Plugin):
    name = "/accounts"
    description = "Clients, users, log-in and bearer tokens."
    version = "1.0.0"
    router: Router
    create_client_service: CreateClientService
    create_user_service: CreateUserService
    authenticate_user_service: AuthenticateUserService
    verify_token_service: VerifyTokenService
    revoke_token_service: RevokeTokenService

    def __init__(self):
        super().__init__()

        @self.router.post("/clients")
        @public
        async def create_client(body: ClientIn):
            return self.create_client_service.create_client(body.name)

        @self.router.post("/users")
        async def create_user(body: UserIn, headers: ExposedDefaultHeaders):
            return self.create_user_service.create_user(headers.x_api_key, body.identifier)

        @self.router.post("/login")
        async def login(body: LoginIn, headers: ExposedDefaultHeaders):
            return self.authenticate_user_service.authenticate_user(headers.x_api_key, body.identifier, body.secret)

        @self.router.get("/me")
        async def me(headers: ExposedDefaultHeaders):
            return {"userId": self.verify_token_service.verify_token_and_get_user_id(headers.x_api_key, bearer(headers))}

        @self.router.post("/logout")
        async def logout(headers: ExposedDefaultHeaders):
            return {"revoked": self.revoke_token_service.revoke_token(headers.x_api_key, bearer(headers))}


def create_app() -> FastAPI:
    app = FastAPI(title="accounts host")

    @app.exception_handler(VornException)
    async def vorn_error(request: Request, exc: VornException):
        return JSONResponse({"detail": str(exc)}, status_code=exc.status_code)

    @app.exception_handler(JWTError)
    async def token_error(request: Request, exc: JWTError):
        return JSONResponse({"detail": str(exc) or "Token refused."}, status_code=401)

    url = AuthenticationDbSettings().database_authentication_url
    clients = ClientStorage(SqlAlchemyClientRepository(url))
    users = UserStorage(SqlAlchemyUserRepository(url))
    tokens = TokenStorage(SqlAlchemyTokenRepository(url))
    get_user = GetUserService(users, clients, SqlAlchemyThirdPartyIntegrationRepository(url))
    services = [
        CreateClientService(clients),
        CreateUserService(users, clients),
        AuthenticateUserService(tokens, get_user),
        VerifyTokenService(tokens, clients),
        RevokeTokenService(tokens, clients),
    ]
    http = FastApiHttpInterface(app, authentication_schema=ApiKeyAuthenticationSchema())
    PluginManager(handlers=[http], global_services=services).register_plugin(AccountsPlugin)
    return app
