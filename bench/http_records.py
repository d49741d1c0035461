"""The records every app of the HTTP benchmark serves, and the hand-written
field selection of its POST route. Plain Python with no dependencies: the
Litestar comparison imports it from its own virtual environment."""

SIZES = (1, 50, 1000)
SEARCH_SIZE = 50
SEARCH_FIELDS = ["record_id", "display_name", "owner.email"]
SEARCH_BODY = {"response_fields": SEARCH_FIELDS}


def make_records(count: int) -> list:
    """`count` records of ten fields, keys already snake_case, values plain
    JSON (date-times as ISO text, as a service reading rows would send them)."""
    return [
        {
            "record_id": i,
            "display_name": f"record number {i}",
            "created_at": f"2024-05-01T12:{i % 60:02d}:00+00:00",
            "is_active": i % 2 == 0,
            "score": i * 1.5,
            "tags": ["alpha", "beta"],
            "owner": {"user_id": i * 7, "email": f"user{i}@example.com"},
            "status": "open" if i % 3 else "closed",
            "quantity": i % 17,
            "note": f"café crème n°{i}",
        }
        for i in range(count)
    ]


RECORDS = {size: make_records(size) for size in SIZES}


def select_fields(records: list, fields: list) -> list:
    """What a developer writes by hand to honour `response_fields`: for each
    record, the listed dot paths, nested as in the record."""
    selected = []
    for record in records:
        out = {}
        for field in fields:
            *parents, leaf = field.split(".")
            source, target = record, out
            for name in parents:
                source = source.get(name) if isinstance(source, dict) else None
                target = target.setdefault(name, {})
            if isinstance(source, dict) and leaf in source:
                target[leaf] = source[leaf]
        selected.append(out)
    return selected


def envelope(data) -> dict:
    return {"data": data, "meta": None}


def search_reply(fields) -> dict:
    records = RECORDS[SEARCH_SIZE]
    return envelope(select_fields(records, fields) if fields else records)
