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
  gzip-big-MIB     the same in gzip (Content-Encoding: gzip)
  echo             the request's text as the masked text, escaped as the service's JSON escapes it
  gzip-echo        the same, compressed (Content-Encoding: gzip), as an honest compressing service sends it
  gzip-gzip-echo   the same, compressed twice (Content-Encoding: gzip, gzip)
  gzip-bomb        265 KB of gzip that inflates to a well-formed masked text of 256 MiB
  chunked-bomb     the same in chunks
  stacked-bomb     2.5 KB of gzip over gzip (Content-Encoding: gzip, gzip) that inflates to 1 GiB
  deflate-bomb     the 256 MiB masked text in 265 KB of deflate (Content-Encoding: deflate)
  empty-N          N gzip stages (Content-Encoding: gzip, ..., gzip) whose innermost holds a few GB of empty stored
                   blocks, which inflate to nothing: each stage but the last yields bytes, the reply none
  member-object    {"masked_text": {"text": THE REQUEST'S TEXT}}: a member that is no text
  member-number    {"masked_text": 12345}
  member-null      {"masked_text": null}
  huge-number      a masked text beside a number of 5,000 digits, which the interpreter's parser refuses
  deep             a masked text beside arrays nested 5,000 deep, which the interpreter's parser refuses
  slow-KIND        reads the request, waits a second, then answers as KIND does
  to-KIND          redirects to /KIND on a new connection
  late-redirect    reads the request, waits 2.7 seconds, then redirects to /stall
"""
import asyncio
import json
import re
import ssl
import sys
import zlib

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


def zeros_of_x(mib, wbits):
    """A zlib stream of the masked text {"masked_text": "xx...x"} with `mib` MiB of x, made in a fraction of a second:
    after a full flush each MiB compresses to the same bytes, so one is compressed and repeated. `wbits` as zlib's:
    31 for gzip, 15 for the zlib format that HTTP's deflate names."""
    prefix, block, suffix = b'{"masked_text": "', b"x" * (1 << 20), b'"}'
    compressor = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    flushed = lambda data: compressor.compress(data) + compressor.flush(zlib.Z_FULL_FLUSH)
    raw = flushed(prefix) + flushed(block) * mib + compressor.compress(suffix) + compressor.flush()
    if wbits == 15:
        checksum = zlib.adler32(prefix)
        for _ in range(mib):
            checksum = zlib.adler32(block, checksum)
        return b"\x78\xda" + raw + zlib.adler32(suffix, checksum).to_bytes(4, "big")
    checksum = zlib.crc32(prefix)
    for _ in range(mib):
        checksum = zlib.crc32(block, checksum)
    size = len(prefix) + (mib << 20) + len(suffix)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" + raw + zlib.crc32(suffix, checksum).to_bytes(4, "little")
            + (size & 0xFFFFFFFF).to_bytes(4, "little"))


def gzip(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    return compressor.compress(data) + compressor.flush()


GZ_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"


def gzip_of_repeats(prefix, unit, count, suffix):
    """A gzip member, with no trailer, of prefix + unit * count + suffix, made without holding the whole (as in
    zeros_of_x); returned in the same shape, (prefix, unit, count, suffix), for another stage to compress."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    flushed = lambda data: compressor.compress(data) + compressor.flush(zlib.Z_FULL_FLUSH)
    per_block = max(1, (1 << 20) // len(unit))
    head, block = GZ_HEADER + flushed(prefix), flushed(unit * per_block)
    blocks, rest = divmod(count, per_block)
    return head, block, blocks, flushed(unit * rest) + compressor.compress(suffix) + compressor.flush()


def empty_stack(stages, empty_blocks):
    """`stages` gzip stages over a stream of `empty_blocks` stored deflate blocks of no bytes (00 00 00 ff ff)."""
    member = (GZ_HEADER, b"\x00\x00\x00\xff\xff", empty_blocks, b"\x03\x00")   # then a final empty block
    for _ in range(stages - 1):
        member = gzip_of_repeats(*member)
    head, unit, count, tail = member
    return head + unit * count + tail


GZIP_BOMB = zeros_of_x(256, 31)
BOMBS = {   # how: (Content-Encoding, body)
    "gzip-bomb": (b"gzip", GZIP_BOMB),
    "chunked-bomb": (b"gzip", GZIP_BOMB),
    "stacked-bomb": (b"gzip, gzip", gzip(zeros_of_x(1024, 31))),
    "deflate-bomb": (b"deflate", zeros_of_x(256, 15)),
    "empty-3": (b"gzip, gzip, gzip", empty_stack(3, 1 << 30)),   # 5 GiB of empty blocks in 20 KB
    "empty-4": (b"gzip, gzip, gzip, gzip", empty_stack(4, 1 << 36)),
}
DEEP = 5000
NO_TEXT = {
    "member-object": lambda text: json.dumps({"masked_text": {"text": text}}),
    "member-number": lambda text: '{"masked_text": 12345}',
    "member-null": lambda text: '{"masked_text": null}',
    "huge-number": lambda text: '{"masked_text": "masked by the service", "count": %s}' % ("7" * 5000),
    "deep": lambda text: '{"masked_text": "masked by the service", "deep": %s}' % ("[" * DEEP + "]" * DEEP),
}


def chunks(data, size=16 << 10):
    return b"".join(b"%x\r\n%s\r\n" % (len(data[at:at + size]), data[at:at + size])
                    for at in range(0, len(data), size)) + b"0\r\n\r\n"


async def answer(reader, writer):
    try:
        request_head = await reader.readuntil(b"\r\n\r\n")
        how = request_head.split(b" ")[1].decode().rsplit("/", 1)[-1]
        if how == "stall":
            await asyncio.sleep(60)
            return
        length = re.search(rb"content-length: *(\d+)", request_head, re.I)
        body = await reader.readexactly(int(length.group(1)) if length else 0)
        if how.startswith("slow-"):
            await asyncio.sleep(1)
            how = how[5:]
        if how == "mask":
            writer.write(head(b"200 OK", len(REPLY)) + REPLY)
        elif how == "trickle-head":
            await trickle(writer, head(b"200 OK", len(REPLY)) + REPLY)
        elif how == "trickle-body":
            writer.write(head(b"200 OK", len(REPLY)))
            await trickle(writer, REPLY)
        elif how in GUSH_HEADS:
            await gush(writer, how)
        elif how.startswith(("big-", "gzip-big-")):
            reply = json.dumps({"masked_text": "x" * (int(how.rsplit("-", 1)[1]) << 20)}).encode()
            encoding = b""
            if how.startswith("gzip-"):
                reply, encoding = gzip(reply), b"Content-Encoding: gzip\r\n"
            writer.write(head(b"200 OK", len(reply), encoding) + reply)
        elif how in ("echo", "gzip-echo", "gzip-gzip-echo"):
            reply = json.dumps({"masked_text": json.loads(body)["text"]}).encode()
            stages = how.count("gzip")
            for _ in range(stages):
                reply = gzip(reply)
            encoding = b"Content-Encoding: %s\r\n" % b", ".join([b"gzip"] * stages) if stages else b""
            writer.write(head(b"200 OK", len(reply), encoding) + reply)
        elif how == "chunked-bomb":
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n" + chunks(GZIP_BOMB))
        elif how in BOMBS:
            encoding, reply = BOMBS[how]
            writer.write(head(b"200 OK", len(reply), b"Content-Encoding: %s\r\n" % encoding) + reply)
        elif how in NO_TEXT:
            reply = NO_TEXT[how](json.loads(body)["text"]).encode()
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
