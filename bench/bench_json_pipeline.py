"""Reply pipeline benchmark: to_dict -> convert_keys_to_snake_case -> filter_json.

Compares, in one run, the native helpers of vorn_core.helpers.json with a
straightforward pure-Python version of the same three functions, on a large
reply (1,000 records of 20 camelCase keys, nested three deep, with date-times
and pydantic models inside) and on a small reply of one record.

Run: PYTHONPATH=build/dev .venv/bin/python bench/bench_json_pipeline.py
"""

import datetime
import re
import statistics
import sys
from functools import partial
from typing import Any, List

from pydantic import BaseModel

from vorn_core.helpers import json as native

from _harness import timings


# ---------------------------------------------------------------- pure Python


def py_camel_to_snake_case(text: str) -> str:
    text = re.sub("(.)([A-Z][a-z]+)", r"\1_\2", text)
    return re.sub("([a-z0-9])([A-Z])", r"\1_\2", text).lower()


def py_to_dict(obj: Any) -> Any:
    if obj is None:
        return None
    if isinstance(obj, (str, int, float, bool)):
        return obj
    if isinstance(obj, (list, tuple)):
        return [py_to_dict(item) for item in obj]
    if isinstance(obj, dict):
        return {key: py_to_dict(value) for key, value in obj.items()}
    if isinstance(obj, datetime.datetime):
        return obj.isoformat()
    if isinstance(obj, BaseModel):
        return py_to_dict(obj.model_dump())
    if hasattr(obj, "__dict__") and obj.__dict__:
        return py_to_dict(obj.__dict__)
    return str(obj)


def py_convert_keys_to_snake_case(data: Any) -> Any:
    if isinstance(data, dict):
        return {py_camel_to_snake_case(key): py_convert_keys_to_snake_case(value) for key, value in data.items()}
    if isinstance(data, list):
        return [py_convert_keys_to_snake_case(item) for item in data]
    return data


def py_get_value(obj: Any, key: str) -> Any:
    if isinstance(obj, dict):
        return obj.get(key)
    return getattr(obj, key, None)


def py_has_value(obj: Any, key: str) -> bool:
    if isinstance(obj, dict):
        return key in obj
    return hasattr(obj, key)


def _py_apply_path(source: Any, path: List[str], target: dict) -> None:
    current = source
    for segment in path[:-1]:
        if not py_has_value(current, segment):
            return
        current = py_get_value(current, segment)
    if not py_has_value(current, path[-1]):
        return
    level = target
    for segment in path[:-1]:
        if segment not in level:
            level[segment] = {}
        level = level[segment]
    level[path[-1]] = py_get_value(current, path[-1])


def py_filter_json(data: Any, fields: List[str]) -> Any:
    if not fields:
        return data
    if isinstance(data, list):
        return [py_filter_json(item, fields) for item in data]
    if not isinstance(data, dict) and not hasattr(data, "__dict__"):
        return data
    result = {}
    for base in dict.fromkeys(field.split(".")[0] for field in fields):
        if base in fields:
            value = py_get_value(data, base)
            if value is not None or py_has_value(data, base):
                result[base] = value
            continue
        related = [field.split(".")[1:] for field in fields if field.startswith(base + ".")]
        value = py_get_value(data, base)
        if value is None and not py_has_value(data, base):
            continue
        if isinstance(value, list):
            items = []
            for item in value:
                selected = {}
                for path in related:
                    _py_apply_path(item, path, selected)
                if selected:
                    items.append(selected)
            if items:
                result[base] = items
        else:
            selected = {}
            for path in related:
                _py_apply_path(value, path, selected)
            if selected:
                result[base] = selected
    return result


# ---------------------------------------------------------------- replies


class GeoPoint(BaseModel):
    latitudeValue: float
    longitudeValue: float


class ShippingAddress(BaseModel):
    streetName: str
    cityName: str
    postalCode: str
    geoLocation: GeoPoint


class LineItem(BaseModel):
    itemId: int
    productName: str
    unitPrice: float
    addedAt: datetime.datetime


def make_record(i: int) -> dict:
    start = datetime.datetime(2024, 1, 1, 12, 0, 0) + datetime.timedelta(minutes=i)

    def moment(seconds: int) -> datetime.datetime:
        # A distinct object per value, as rows read from a database have.
        return start + datetime.timedelta(seconds=seconds, microseconds=i)

    return {
        "recordId": i,
        "customerName": f"Customer {i}",
        "emailAddress": f"customer{i}@example.com",
        "createdAt": moment(0),
        "updatedAt": moment(3600),
        "isActive": i % 2 == 0,
        "totalAmount": i * 1.25,
        "itemCount": 3,
        "billingAddress": {
            "streetName": "Main Street",
            "cityName": "Springfield",
            "postalCode": "12345",
            "geoLocation": {"latitudeValue": 1.5, "longitudeValue": 2.5},
        },
        "shippingAddress": ShippingAddress(
            streetName="Side Street", cityName="Shelbyville", postalCode="54321",
            geoLocation=GeoPoint(latitudeValue=3.5, longitudeValue=4.5)),
        "lineItems": [
            LineItem(itemId=i * 10 + k, productName=f"Product {k}", unitPrice=9.99, addedAt=moment(60 + k))
            for k in range(3)
        ],
        "tagList": ["alpha", "beta", "gamma"],
        "statusCode": "OPEN",
        "priorityLevel": 2,
        "externalRef": f"EXT-{i}",
        "notesText": "camelCase values stay as they are",
        "lastLoginAt": moment(7200),
        "accountManager": {
            "managerId": 7,
            "displayName": "Manager",
            "contactInfo": {"phoneNumber": "555-0100", "emailAddress": "manager@example.com"},
        },
        "riskScore": 0.1,
        "currencyCode": "EUR",
    }


FIELDS = [
    "record_id", "customer_name", "created_at", "is_active", "total_amount",
    "billing_address.city_name", "billing_address.geo_location.latitude_value",
    "shipping_address.geo_location.longitude_value",
    "line_items.item_id", "line_items.unit_price", "line_items.added_at",
    "account_manager.contact_info.email_address", "tag_list",
]


def pipeline(to_dict, convert_keys, filter_json, reply):
    return filter_json(convert_keys(to_dict(reply)), FIELDS)


NATIVE = (native.to_dict, native.convert_keys_to_snake_case, native.filter_json)
PYTHON = (py_to_dict, py_convert_keys_to_snake_case, py_filter_json)


def main() -> int:
    cases = [
        ("large reply (1,000 records)", [make_record(i) for i in range(1000)], 3, 15, 10.0),
        ("small reply (1 record)", make_record(1), 2000, 9, 3.0),
    ]
    print("Pipeline: to_dict -> convert_keys_to_snake_case -> filter_json "
          f"({len(FIELDS)} field paths); best and median of the batches")
    failed = False
    for name, reply, rounds, repeat, target in cases:
        expected = pipeline(*PYTHON, reply)
        assert pipeline(*NATIVE, reply) == expected, "native and pure-Python results differ"
        times = timings({"python": partial(pipeline, *PYTHON), "native": partial(pipeline, *NATIVE)},
                        rounds, repeat, args=(reply,))  # fmt: skip
        python_times, native_times = times["python"], times["native"]
        best = min(python_times) / min(native_times)
        median = statistics.median(python_times) / statistics.median(native_times)
        ok = best >= target
        failed |= not ok
        print(f"{name}:")
        print(f"  pure Python  best {min(python_times) * 1e3:8.3f} ms  median {statistics.median(python_times) * 1e3:8.3f} ms")
        print(f"  native       best {min(native_times) * 1e3:8.3f} ms  median {statistics.median(native_times) * 1e3:8.3f} ms")
        print(f"  ratio        best {best:5.1f}x      median {median:5.1f}x      "
              f"(target {target:.0f}x: {'met' if ok else 'NOT MET'})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
