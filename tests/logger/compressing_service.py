"""A masking service behind a compressing middleware, as a host may deploy one: FastAPI under uvicorn, each reply of
500 bytes or more sent in gzip."""
from fastapi import FastAPI
from fastapi.middleware.gzip import GZipMiddleware
from pydantic import BaseModel

app = FastAPI()
app.add_middleware(GZipMiddleware, minimum_size=500)


class MaskRequest(BaseModel):
    text: str
    entities: list[str]


@app.post("/mask")
def mask(request: MaskRequest):
    return {"masked_text": request.text.replace("jo@example.com", "<EMAIL_ADDRESS>")}
