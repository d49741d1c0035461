"""A Sentry transport that keeps envelopes in memory instead of sending them,
for child interpreters that start the Sentry client. Importing this module
also makes it the transport of every client that names none, so that no
child ever reaches for the network."""

import json

import sentry_sdk.client
from sentry_sdk.transport import Transport


class CapturingTransport(Transport):
    def __init__(self, options=None):
        super().__init__(options)
        self.envelopes = []

    def capture_envelope(self, envelope):
        self.envelopes.append(envelope)

    def flush(self, timeout, callback=None):
        pass

    def items(self, kind):
        """Payloads of the captured items of one type ("event", "transaction")."""
        return [item.payload.json for envelope in self.envelopes for item in envelope.items if item.type == kind]


_make_transport = sentry_sdk.client.make_transport


def _offline_transport(options):
    if options.get("transport") is None and options.get("dsn"):
        return CapturingTransport(options)
    return _make_transport(options)


sentry_sdk.client.make_transport = _offline_transport


def dump(value):
    """One JSON line on standard output for the parent test to read."""
    print(json.dumps(value, default=repr))
