"""Hostile log messages: long runs on which a backtracking regular-expression engine spends
the square of their length, messages made of addresses and numbers back to back, and messages
of many distinct values of one kind. Plain Python; the masking benchmark and the masking tests
use the same texts."""


def hostile(size):
    n = size // 2
    return {
        "dotted domain, no final letter pair": "a@" + "a." * n + "1",
        "long domain, letter pair at its start": "a@b.cc" + "1." * n,
        "letters without an at sign": "a" * size,
        "dots between letters, no at sign": "a." * n,
        "local run ending at an at sign": "a" * size + "@",
        "at signs only": "@" * size,
        "at signs between letters": "a@" * n,
        "at signs between domains": "a@b.c" * (size // 5),
        "addresses back to back": "ab@c.de" * (size // 7),
        "addresses between spaces": "ab@c.de " * (size // 8),
        "distinct addresses": "".join(f"u{i}@c.de " for i in range(size // 10)),
        "addresses between non-ASCII letters": "\u00e9ab@c.de\u00e9" * (size // 9),
        "dotted domain between non-ASCII letters": "\u00e9a@" + "a.\u00e9" * (size // 3),
        "digits": "0" * size,
        "Unicode digits": "\u0663" * size,
        "identity numbers back to back": "3271010101900001" * (size // 16),
        "tax numbers between spaces": "12.345.678.9-012.345 " * (size // 21),
        "dotted digits": "12." * (size // 3),
        "phone numbers between spaces": "".join(f"08123456{i % 10000:04d} " for i in range(size // 13)),
        "separated phone numbers": "0812-3456-7890 " * (size // 15),
        "digit blocks and spaces": "0812 345 " * (size // 9),
    }


def scattered(i, digits):
    """The i-th of distinct numbers of so many digits, spread over their whole range."""
    return f"{i * 2_654_435_761 % 10**digits:0{digits}d}"


def distinct_values(count):
    """Messages of `count` distinct values of one kind between spaces, by the masking that finds them."""

    def tax(i):
        s = scattered(i, 15)
        return f"{s[:2]}.{s[2:5]}.{s[5:8]}.{s[8]}-{s[9:12]}.{s[12:]}"

    def identity(i):
        s = scattered(i, 14)
        return f"{s[:8]}{i % 31 + 1:02d}{s[8:]}"

    def separated_phone(i):
        s = scattered(i, 8)
        return f"0812-{s[:4]}-{s[4:]}"

    kinds = {
        "identity numbers": ("mask_ktp_number", identity),
        "tax numbers": ("mask_npwp_number", tax),
        "phone numbers": ("mask_phone_number", lambda i: "0812" + scattered(i, 8)),
        "separated phone numbers": ("mask_phone_number", separated_phone),
        "e-mail addresses": ("mask_email_address", lambda i: f"u{scattered(i, 8)}@mail.co.id"),
    }
    return {kind: (method, " ".join(value(i) for i in range(count))) for kind, (method, value) in kinds.items()}
