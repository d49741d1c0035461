"""A masking service (or forward proxy) that answers each request in a hostile way, run in a process of its
own so that its work never competes with the logging threads under test.

    python hostile_service.py [CERT KEY]   prints "PORT TLS_PORT" (TLS_PORT 0 without a certificate)

The last segment of the request's path (a proxy is sent the whole URL) says how it answers:
  mask             a masked text at once (200, {"masked_text": "masked by the service"})
  trickle-head     the whole reply, one byte every half second
  trickle-body     the head at once, then the body one byte every half second
  silent           reads the request and says nothing
  stall            reads nothing of the request (its body fills the socket buffers)
  flood            announces a reply of a terabyte and sends it, 16 KB every 10 ms, for as long as it is read
  gush-unsized     a 200 with no length, then a body without end, as fast as the socket takes it
  gush-sized       a 200 announcing a terabyte, then the body, as fast as the socket takes it
  gush-chunked     a 200 in chunks without end, as fast as the socket takes them
  big-MIB          a well-formed masked text of MIB mebibytes (big-50: a 50 MiB reply)
  echo             the request's text as the masked text, escaped as the service's JSON escapes it
  to-KIND          redirects to /KIND on a new connection
  late-redirect    reads the request, waits 2.7 seconds, then redirects to /stall
"""
import asyncio
import json
import re
import ssl
import sys

REPLY = json.dumps({"masked_text": "masked by the service"}).encode()


def head(status, length, extra=b""):
    return b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n" % (status, length, extra)


async def trickle(writer, data):
    for byte in data:
        writer.write(bytes([byte]))
        await writer.drain()
        await asyncio.sleep(0.5)


GUSH = b"x" * (256 << 10)
GUSH_HEADS = {
    "gush-unsized": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
    "gush-sized": head(b"200 OK", 1 << 40),
    "gush-chunked": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
}


async def gush(writer, how):
    writer.write(GUSH_HEADS[how])
    chunk = b"%x\r\n%s\r\n" % (len(GUSH), GUSH) if how == "gush-chunked" else GUSH
    while True:
        writer.write(chunk)
        await writer.drain()


async def answer(reader, writer):
    try:
        request_head = await reader.readuntil(b"\r\n\r\n")
        how = request_head.split(b" ")[1].decode().rsplit("/", 1)[-1]
        if how == "stall":
            await asyncio.sleep(60)
            return
        length = re.search(rb"content-length: *(\d+)", request_head, re.I)
        body = await reader.readexactly(int(length.group(1)) if length else 0)
        if how == "mask":
            writer.write(head(b"200 OK", len(REPLY)) + REPLY)
        elif how == "trickle-head":
            await trickle(writer, head(b"200 OK", len(REPLY)) + REPLY)
        elif how == "trickle-body":
            writer.write(head(b"200 OK", len(REPLY)))
            await trickle(writer, REPLY)
        elif how in GUSH_HEADS:
            await gush(writer, how)
        elif how.startswith("big-"):
            reply = json.dumps({"masked_text": "x" * (int(how[4:]) << 20)}).encode()
            writer.write(head(b"200 OK", len(reply)) + reply)
        elif how == "echo":
            reply = json.dumps({"masked_text": json.loads(body)["text"]}).encode()
            writer.write(head(b"200 OK", len(reply)) + reply)
        elif how == "silent":
            await reader.read()   # until the client goes
        elif how == "flood":
            writer.write(head(b"200 OK", 1 << 40) + b'{"masked_text": "')
            while True:
                writer.write(b"x" * (16 << 10))
                await writer.drain()
                await asyncio.sleep(0.01)
        elif how.startswith("to-") or how == "late-redirect":
            if how == "late-redirect":
                await asyncio.sleep(2.7)
            target = b"/" + (how[3:].encode() if how.startswith("to-") else b"stall")
            writer.write(head(b"307 Temporary Redirect", 0, b"Location: %s\r\nConnection: close\r\n" % target))
        else:
            writer.write(head(b"404 Not Found", 2) + b"{}")
        await writer.drain()
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ssl.SSLError):
        pass   # the client gave up
    finally:
        writer.close()


async def main(certificate):
    plain = await asyncio.start_server(answer, "127.0.0.1", 0)
    servers, tls_port = [plain], 0
    if certificate:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*certificate)
        tls = await asyncio.start_server(answer, "127.0.0.1", 0, ssl=context)
        servers.append(tls)
        tls_port = tls.sockets[0].getsockname()[1]
    print(plain.sockets[0].getsockname()[1], tls_port, flush=True)
    await asyncio.gather(*(server.serve_forever() for server in servers))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:3]))
