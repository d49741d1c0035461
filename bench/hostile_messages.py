"""Hostile log messages: long runs on which a backtracking regular-expression engine spends
the square of their length, and messages made of addresses and numbers back to back. Plain
Python; the masking benchmark and the masking tests use the same texts."""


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
