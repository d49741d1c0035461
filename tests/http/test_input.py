import io
from typing import Annotated

import pytest
from fastapi import FastAPI, File, Form
from fastapi.testclient import TestClient
from openapi_spec_validator import validate as validate_openapi
from pydantic import BaseModel, ValidationError
from starlette.datastructures import Headers, UploadFile

from vorn_core.http.input import InputFile


class Upload(BaseModel):
    title: str
    file: InputFile


@pytest.fixture
def upload():
    return UploadFile(io.BytesIO(b"hello"), filename="a.txt", size=5, headers=Headers({"content-type": "text/plain"}))


def test_validate_converts_uploads_and_keeps_its_own(upload):
    converted = InputFile.validate(upload)
    assert type(converted) is InputFile
    assert converted.file is upload.file
    assert (converted.filename, converted.size, converted.headers) == ("a.txt", 5, upload.headers)
    assert InputFile.validate(converted) is converted

    class Special(InputFile):
        pass

    special = Special.validate(converted)
    assert type(special) is Special and special.file is upload.file


def test_validate_rejects_other_values_with_a_clear_message():
    with pytest.raises(ValueError) as info:
        InputFile.validate(None)
    assert str(info.value) == "Expected UploadFile, got <class 'NoneType'>"
    with pytest.raises(ValueError, match="Expected UploadFile, got <class 'bytes'>"):
        InputFile.validate(b"data")


def test_model_field_accepts_uploads_and_rejects_text(upload):
    model = Upload(title="t", file=upload)
    assert type(model.file) is InputFile and model.file.file is upload.file
    own = InputFile(io.BytesIO(b"x"))
    assert Upload(title="t", file=own).file is own
    with pytest.raises(ValidationError):
        Upload(title="t", file="not a file")


def test_schema_hooks():
    validators = InputFile.__get_validators__()
    assert validators == [InputFile.validate]
    first = InputFile.__get_pydantic_json_schema__(None, None)
    second = InputFile.__get_pydantic_json_schema__(None, None)
    assert first == second == {"type": "string", "format": "binary"}
    first["extra"] = 1
    assert "extra" not in second
    assert Upload.model_json_schema()["properties"]["file"]["format"] == "binary"


def test_fastapi_app_serves_uploads_and_publishes_a_valid_document():
    app = FastAPI()

    @app.post("/files")
    async def single(file: InputFile = File(...)):
        return {"type": type(file).__name__, "content": (await file.read()).decode()}

    @app.post("/forms")
    async def form(data: Annotated[Upload, Form()]):
        return {"type": type(data.file).__name__, "title": data.title}

    validate_openapi(app.openapi())
    client = TestClient(app)
    assert client.post("/files", files={"file": ("a.txt", b"hi")}).json() == {"type": "InputFile", "content": "hi"}
    answer = client.post("/forms", data={"title": "T"}, files={"file": ("a.txt", b"hi")})
    assert answer.json() == {"type": "InputFile", "title": "T"}
    assert client.post("/forms", data={"title": "T", "file": "text"}).status_code == 422
