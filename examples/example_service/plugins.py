"""Two plug-ins: a read-only catalogue and a guarded notes store."""

from datetime import datetime, timezone
from typing import Annotated

from fastapi import Query
from pydantic import BaseModel

from vorn_core import ApiResponse, FastApiHttpInterface, PaginationMeta, Plugin, Router
from vorn_core.exception.base import NotFoundException
from vorn_core.http.decorators import public
from vorn_core.http.model import BaseRequestModel


# Field names in snake_case, as the answers write every key: the route's
# published schema is this model, so a client generated from the document
# reads the answers it gets.
class Product(BaseModel):
    product_id: int
    display_name: str
    unit_price: float
    stock_level: int


PRODUCTS = [
    Product(product_id=1, display_name="Kettle", unit_price=24.5, stock_level=12),
    Product(product_id=2, display_name="Teapot", unit_price=18.0, stock_level=4),
    Product(product_id=3, display_name="Mug", unit_price=6.25, stock_level=40),
]


@Plugin.for_handler(FastApiHttpInterface)
class CatalogPlugin(Plugin):
    name = "/catalog"
    description = "Read-only product catalogue."
    version = "1.0.0"
    router: Router

    def __init__(self):
        super().__init__()

        @self.router.get("/products")
        @public
        async def list_products(
            page: Annotated[int, Query(ge=1)] = 1, limit: Annotated[int, Query(ge=1)] = 2
        ) -> tuple[list[Product], PaginationMeta]:
            """Lists products, a page at a time."""
            start = (page - 1) * limit
            return PRODUCTS[start : start + limit], PaginationMeta(page=page, limit=limit, total=len(PRODUCTS))

        @self.router.get("/products/{product_id}")
        @public
        async def get_product(product_id: int) -> Product:
            """One product by id."""
            for product in PRODUCTS:
                if product.product_id == product_id:
                    return product
            raise NotFoundException(f"No product with id {product_id}.")


class NoteIn(BaseRequestModel):
    title: str
    body: str = ""
    tags: list[str] = []


@Plugin.for_handler(FastApiHttpInterface)
class NotesPlugin(Plugin):
    name = "/notes"
    description = "Notes kept in memory; needs a client API key."
    version = "1.0.0"
    router: Router

    def __init__(self):
        super().__init__()
        self.notes = []

        @self.router.post("/")
        async def create_note(note: NoteIn):
            """Stores a note; response_fields in the body selects what comes back."""
            # camelCase keys here: the answer renames them to snake_case
            record = {
                "noteId": len(self.notes) + 1,
                "title": note.title,
                "body": note.body,
                "tags": note.tags,
                "createdAt": datetime.now(timezone.utc),
            }
            self.notes.append(record)
            return record

        @self.router.get("/")
        async def list_notes():
            """All notes, with their count as metadata."""
            return ApiResponse(data=self.notes, meta={"count": len(self.notes)})
