"""Client API key codec benchmark: what every guarded request runs to read its key.

Compares, in one run, the native ClientHelper (parse and build) and the key-segment
base64 functions of vorn_core.authentication with a straightforward pure-Python version
of the same code.

Run: PYTHONPATH=build/dev .venv/bin/python bench/bench_key_codec.py
"""

import base64
import secrets
import statistics
import sys
import uuid
from typing import Any

from vorn_core.authentication.client.helper.helper import ClientHelper
from vorn_core.authentication.client.storage.models import ClientBasic
from vorn_core.authentication.common.base64_helper import decode_base64, encode_base64
from vorn_core.exception import InvalidClientException

from _harness import timings

# ---------------------------------------------------------------- pure Python


def py_encode_base64(to_encode: Any) -> str:
    return base64.urlsafe_b64encode(str(to_encode).encode("utf-8")).decode().strip("=")


def py_decode_base64(to_decode: str) -> str:
    return base64.urlsafe_b64decode(to_decode + "=" * (4 - len(to_decode) % 4)).decode("utf-8")


class PyClientHelper:
    API_KEY_PREFIX = "sk-client-"
    API_KEY_LENGTH = 32
    DELIMITER = "."

    def build_api_key(self, client) -> str:
        segments = [py_encode_base64(client.id), py_encode_base64(client.name), client.secret]
        return self.API_KEY_PREFIX + self.DELIMITER.join(segments)

    def to_client(self, api_key: str) -> ClientBasic:
        try:
            segments = self._segmentize(api_key)
            id_ = py_decode_base64(segments[0])
            name = py_decode_base64(segments[1])
            return ClientBasic(id=uuid.UUID(id_), name=name, secret=segments[2])
        except InvalidClientException:
            raise
        except Exception as e:
            raise InvalidClientException(str(e)) from e

    def _segmentize(self, api_key: str) -> list:
        pieces = api_key[len(self.API_KEY_PREFIX):].split(self.DELIMITER)
        if len(pieces) < 3:
            raise InvalidClientException("Invalid API Key.")
        return pieces


def main() -> int:
    client = ClientBasic(id=uuid.uuid4(), name="acme.corp Zoë", secret=secrets.token_urlsafe(32))
    key = ClientHelper().build_api_key(client)
    assert key == PyClientHelper().build_api_key(client)
    segment = encode_base64(client.id)
    cases = [
        ("to_client (parse a key)", PyClientHelper().to_client, ClientHelper().to_client, key),
        ("build_api_key", PyClientHelper().build_api_key, ClientHelper().build_api_key, client),
        ("decode_base64 (id segment)", py_decode_base64, decode_base64, segment),
        ("encode_base64 (UUID)", py_encode_base64, encode_base64, client.id),
    ]
    for name, python, native, arg in cases:
        assert python(arg) == native(arg)
        times = timings({"python": python, "native": native}, 20000, 7, args=(arg,))
        python_times, native_times = times["python"], times["native"]
        print(f"{name}:")
        print(f"  pure Python  best {min(python_times) * 1e6:7.2f} us  median {statistics.median(python_times) * 1e6:7.2f} us")
        print(f"  native       best {min(native_times) * 1e6:7.2f} us  median {statistics.median(native_times) * 1e6:7.2f} us")
        print(f"  ratio        best {min(python_times) / min(native_times):5.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
