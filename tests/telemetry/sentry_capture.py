"""A Sentry transport that keeps envelopes in memory instead of sending them,
for child interpreters that start the Sentry client."""

import json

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

def dump(value):
    """One JSON line on standard output for the parent test to read."""
    print(json.dumps(value, default=repr))
