import pytest

from vorn_core.http.model import BaseRequestModel


class Query(BaseRequestModel):
    pass


def _answer(wrapper, fields=None):
    coroutine = wrapper(query=Query(response_fields=fields))
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the handler does not suspend, so neither may the wrapper")


@pytest.fixture(scope="session")
def one_step():
    """one_step(wrapper, fields=None): the response wrapper's answer to a request whose body model
    asks for `fields`, its handler answering at once. The wrapper is driven one step by hand, with
    no event loop: it must answer in that step, never suspending where its handler does not."""
    return _answer
