"""The example service answered end to end: in-process and over real HTTP, its notes
guarded by the package's API-key check against the example's own store."""

import base64
import uuid

import pytest
from fastapi.testclient import TestClient
import httpx


@pytest.fixture(params=["in-process", "uvicorn"])
def client(request, example_store):
    if request.param == "in-process":
        env, _ = example_store
        request.getfixturevalue("store_state")
        monkeypatch = request.getfixturevalue("monkeypatch")
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        with TestClient(request.getfixturevalue("example_app")) as c:
            yield c
    else:
        with httpx.Client(base_url=request.getfixturevalue("served_example"), timeout=10) as c:
            yield c


@pytest.fixture
def KEY(example_store):
    return {"X-Api-Key": example_store[1]}


def test_public_get_with_paging_metadata(client):
    response = client.get("/api/catalog/products", params={"page": 2, "limit": 2})
    assert response.status_code == 200
    assert response.headers["content-type"] == "application/json"
    assert response.json() == {
        "data": [{"product_id": 3, "display_name": "Mug", "unit_price": 6.25, "stock_level": 40}],
        "meta": {"page": 2, "limit": 2, "total": 3},
    }


def test_path_parameters_and_a_missing_item(client):
    assert client.get("/api/catalog/products/2").json()["data"]["display_name"] == "Teapot"
    missing = client.get("/api/catalog/products/99")
    assert (missing.status_code, missing.json()) == (404, {"detail": "No product with id 99."})
    assert client.get("/api/catalog/products/two").status_code == 422


def test_guarded_routes_refuse_every_key_but_the_client_s(client, KEY):
    key = KEY["X-Api-Key"]
    prefix, client_id, name, secret = key[:10], *key[10:].split(".")
    other_id = base64.urlsafe_b64encode(str(uuid.uuid4()).encode()).decode().rstrip("=")
    refused = [
        {},
        {"X-Api-Key": ""},
        {"X-Api-Key": "demo-key"},
        {"X-Api-Key": "sk-client-a.b.c"},  # segments that are not an id
        {"X-Api-Key": f"{prefix}{client_id}.{name}"},  # no secret
        {"X-Api-Key": f"{prefix}{client_id}.{name}.{secret[:-1]}"},
        {"X-Api-Key": f"{prefix}{client_id[:-2]}.{name}.{secret}"},  # an id that does not decode
        {"X-Api-Key": f"{prefix}{other_id}.{name}.{secret}"},  # an id of no client
    ]
    for headers in refused:
        response = client.get("/api/notes/", headers=headers)
        assert (response.status_code, response.json()) == (401, {"detail": "Invalid API key."}), headers
    assert client.post("/api/notes/", json={"title": "t"}).status_code == 401
    assert client.get("/api/notes/", headers={"x-api-key": key}).status_code == 200


def test_guarded_post_with_field_selection(client, KEY):
    created = client.post("/api/notes/", headers=KEY, json={"title": "Hello", "tags": ["a"]}).json()["data"]
    assert set(created) == {"note_id", "title", "body", "tags", "created_at"}
    assert created["created_at"].endswith("+00:00")
    picked = client.post("/api/notes/", headers=KEY, json={"title": "Two", "response_fields": ["title", "tags"]})
    assert picked.json() == {"data": {"title": "Two", "tags": []}, "meta": None}
    form = client.post("/api/notes/", headers=KEY, data={"title": "Form", "tags": ["x", "y"]})
    assert form.json()["data"]["tags"] == ["x", "y"]
    listed = client.get("/api/notes/", headers=KEY).json()
    assert listed["meta"]["count"] == len(listed["data"]) >= 3


def test_client_mistakes_are_422(client, KEY):
    for content in (b"{", b"[]", b'{"body": "no title"}'):
        response = client.post("/api/notes/", headers={**KEY, "Content-Type": "application/json"}, content=content)
        assert response.status_code == 422, content


def test_openapi_lists_the_plugin_routes(client):
    document = client.get("/openapi.json").json()
    assert {"/api/catalog/products", "/api/catalog/products/{product_id}", "/api/notes/"} <= set(document["paths"])
    assert document["paths"]["/api/notes/"]["post"]["tags"] == ["Notes"]
    assert document["paths"]["/api/catalog/products"]["get"]["tags"] == ["Catalog"]


def test_published_product_schema_names_the_keys_of_the_answers(client):
    document = client.get("/openapi.json").json()
    schemas = document["components"]["schemas"]
    answer = client.get("/api/catalog/products/2").json()["data"]
    assert set(schemas["Product"]["properties"]) == set(answer)


def test_stored_lone_surrogate_stays_readable(client, KEY):
    # JSON lets a client send "\ud800"; the note keeps it, and every later
    # answer that holds it still renders (the code point goes out escaped).
    body = b'{"title": "odd \\ud800 title", "tags": ["\\udfff"]}'
    created = client.post("/api/notes/", headers={**KEY, "Content-Type": "application/json"}, content=body)
    assert created.status_code == 200
    assert b'"title":"odd \\ud800 title"' in created.content
    listed = client.get("/api/notes/", headers=KEY)
    assert listed.status_code == 200
    assert {"odd \ud800 title"} <= {note["title"] for note in listed.json()["data"]}
