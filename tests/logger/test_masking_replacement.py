"""Masking equals replacing each matched value in turn, as `str.replace` does, on texts full of
repeated, overlapping and neighbouring values, for the handler's patterns and a host's."""

import random
import re
import timeit

import pytest

from vorn_core.logger.regex_pii_logger_handler import RegexLoggerHandler

RULES = [("REGEX_KTP", 1, 2, "******", 2), ("REGEX_NPWP", 1, 2, ".***.***.", 2),
         ("REGEX_PHONE_NUMBER", 0, 4, "******", 4), ("REGEX_EMAIL_ADDRESS", 1, 2, "******", 2)]


def replaced_in_turn(handler_class, text):
    for attribute, group, head, inserted, tail in RULES:
        held = getattr(handler_class, attribute)
        for pattern in held if isinstance(held, list) else [held]:
            for value in [match.group(group) for match in pattern.finditer(text)]:
                text = text.replace(value, value[:head] + inserted + value[-tail:])
    return text


class Words(RegexLoggerHandler):
    """A host's patterns: values that overlap one another and neighbour the masks."""

    REGEX_KTP = re.compile(r"(\d{4,})")
    REGEX_NPWP = re.compile(r"([\d.]{5,})")
    REGEX_EMAIL_ADDRESS = re.compile(r"(\w{4,})")


class Stars(RegexLoggerHandler):
    """A host's pattern whose values hold the mask's own characters."""

    REGEX_EMAIL_ADDRESS = re.compile(r"([\w*.]{4,})")


PIECES = ["3271010101900001", "32710101", "01900001", "1", "0", "12.345.678.9-012.345", "12.", "345.", ".9-",
          "081234567890", "0812", "3456", "+62", "-", " ", "ab@c.ab", "@c.ab", "ab", "x@y.zz", "jo@example.com",
          "é", "*", "**", ".***.", "******", "aaaa", "abab", "ſ", "\udcff", "٣"]


@pytest.mark.parametrize("handler_class", [RegexLoggerHandler, Words, Stars])
def test_generated_texts(handler_class):
    rng = random.Random(hash(handler_class.__name__) & 0xFFFF)
    handler = handler_class()
    for _ in range(4000):
        text = "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 30)))
        assert handler.process_message_using_regex(text) == replaced_in_turn(handler_class, text), text


@pytest.mark.parametrize(
    "text",
    [
        # a value matched twice whose second replacement finds an occurrence the first one made
        "ab@c.ab@c.ab ab@c.ab",
        # a value inside a longer token, and values that are parts of each other
        "x3271010101900001y 3271010101900001 03271010101900001",
        "aaaa@b.cc aa@b.cc a@b.cc aaa@b.cc",
        "081234567890 0812-3456-7890 62081234567890 081234567890",
        "12.345.678.9-012.345 12.345.678.9-012.345.678.9-012.345 12.345.678.9-012.345",
        "jo@example.com " * 50 + "ann@example.com " * 50 + "jo@example.com",
        # values of two to four lengths, each a prefix, a suffix or inside another, found by hashing
        "abcd abcde abcdef abcdefg bcde cdef abcd",
        "aaaa aaaaa aaaaaaaaaa aaaaaa aaaaaaaaaa",
        "0812 08123 081234 0812345 0812 1234 12.34.5 12.34.56",
        "é𝒜é𝒜 𝒜𝒜𝒜𝒜 𝒜𝒜𝒜𝒜𝒜 xé𝒜é𝒜𝒜𝒜𝒜y 𝒜𝒜𝒜𝒜𝒜𝒜 ǅǅǅǅ",
        # five lengths, and values longer than hashing takes: the automaton
        "abcd abcde abcdef abcdefg abcdefgh bcdefg cdefgh",
        "a" * 64 + " " + "a" * 65 + " " + "a" * 130 + " " + "a" * 64,
    ],
)
@pytest.mark.parametrize("handler_class", [RegexLoggerHandler, Words])
def test_hand_picked_texts(text, handler_class):
    assert handler_class().process_message_using_regex(text) == replaced_in_turn(handler_class, text)


def test_hostile_texts(hostile_messages):
    handler = RegexLoggerHandler()
    for kind, text in hostile_messages(3000).items():
        assert handler.process_message_using_regex(text) == replaced_in_turn(RegexLoggerHandler, text), kind


def test_many_distinct_values(distinct_values):
    handler = RegexLoggerHandler()
    for kind, (_, text) in distinct_values(1500).items():
        # the values again: glued to one another, inside longer tokens, and as they stood
        text += " x" + text.replace(" ", "")[:4000] + "y " + text.replace(" ", "_")[:4000] + " " + text[:6000]
        assert handler.process_message_using_regex(text) == replaced_in_turn(RegexLoggerHandler, text), kind


def best_time(function, *args, rounds=9):
    return min(timeit.repeat(lambda: function(*args), number=1, repeat=rounds))


@pytest.mark.parametrize("kind", ["identity numbers", "tax numbers", "phone numbers", "separated phone numbers",
                                  "e-mail addresses"])
def test_cost_does_not_grow_with_distinct_values(distinct_values, kind):
    # A message of many distinct values costs about what a message as long
    # made of one value repeated costs: both are found in one pass over the
    # text. The bound leaves room for a busy machine and for the larger work
    # of many values outgrowing the caches, and still catches a masking
    # whose cost grows with the number of distinct values as well as with
    # the text. Growth with the message itself: the benchmark.
    count = 32_000
    method, distinct = distinct_values(count)[kind]
    repeated = " ".join([distinct.split(" ")[0]] * count)
    mask = getattr(RegexLoggerHandler(), method)
    spent, baseline = best_time(mask, distinct), best_time(mask, repeated)
    assert spent < 3 * baseline, (spent, baseline)
