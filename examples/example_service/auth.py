"""A small API-key check for the example (the package's own check needs the client store)."""

from vorn_core.http.auth.schema import AuthenticationSchema
from vorn_core.exception.base import UnauthorizedException
from vorn_core.services.config import ConfigService


class ExampleKeySchema(AuthenticationSchema):
    """Accepts the keys listed in EXAMPLE_API_KEYS (default: demo-key)."""

    HEADER_KEY = "X-Api-Key"

    def is_authenticated(self, headers, only_whitelisted=False):
        keys = ConfigService.get_list("EXAMPLE_API_KEYS", default=["demo-key"])
        return headers.get_header(self.HEADER_KEY) in keys

    def verify_authenticated(self, headers, only_whitelisted=False):
        if not self.is_authenticated(headers, only_whitelisted):
            raise UnauthorizedException("Invalid API key.")
