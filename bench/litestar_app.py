"""The Litestar comparison of the HTTP benchmark: the same routes and answers
as http_apps.py, written as a Litestar user would (msgspec body, the envelope
returned as a dict). It runs in the benchmark's own virtual environment."""

from typing import List, Optional

import msgspec
from litestar import Litestar, get, post

from http_records import RECORDS, SIZES, envelope, search_reply


class SearchQuery(msgspec.Struct):
    response_fields: Optional[List[str]] = None


def lister(size: int):
    records = RECORDS[size]

    @get(f"/api/records/{size}")
    async def list_records() -> dict:
        return envelope(records)

    return list_records


@post("/api/records/search", status_code=200)
async def search_records(data: SearchQuery) -> dict:
    return search_reply(data.response_fields)


def litestar_app() -> Litestar:
    return Litestar([*(lister(size) for size in SIZES), search_records], debug=False)
