"""Masking equals replacing each matched value in turn, as `str.replace` does, on texts full of
repeated, overlapping and neighbouring values, for the handler's patterns and a host's.

Many values are found at once by one of two engines, chosen by the values' lengths: hashing the
text's windows when the values have at most 4 distinct lengths, each at most 64 characters, and a
keyword automaton otherwise. The generated cases below stand on each side of both thresholds."""

import random
import re
import time
import timeit
import zlib

import pytest

from vorn_core.logger.regex_pii_logger_handler import RegexLoggerHandler

RULES = [("REGEX_KTP", 1, 2, "******", 2), ("REGEX_NPWP", 1, 2, ".***.***.", 2),
         ("REGEX_PHONE_NUMBER", 0, 4, "******", 4), ("REGEX_EMAIL_ADDRESS", 1, 2, "******", 2)]


def replaced_in_turn(handler_class, text, rules=RULES):
    for attribute, group, head, inserted, tail in rules:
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


def seeded(name):
    """A generator seeded from a case's name alone, so a failing text can be made again."""
    return random.Random(zlib.crc32(name.encode()))


PIECES = ["3271010101900001", "32710101", "01900001", "1", "0", "12.345.678.9-012.345", "12.", "345.", ".9-",
          "081234567890", "0812", "3456", "+62", "-", " ", "ab@c.ab", "@c.ab", "ab", "x@y.zz", "jo@example.com",
          "é", "*", "**", ".***.", "******", "aaaa", "abab", "ſ", "\udcff", "٣"]


@pytest.mark.parametrize("handler_class", [RegexLoggerHandler, Words, Stars])
def test_generated_texts(handler_class):
    rng = seeded(handler_class.__name__)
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


# ---------------------------------------------------------------- both engines at scale


def address(rng, lengths, made):
    """An e-mail address of one of `lengths` characters. Many share their beginning, and some
    are the end of one made before, so that one value is found inside another."""
    if made and rng.random() < 0.3:
        longer = rng.choice(made)
        shorter = [length for length in lengths if length < len(longer)]
        if shorter:
            return longer[len(longer) - rng.choice(shorter):]
    return "".join(rng.choice("ab12") for _ in range(rng.choice(lengths) - 6)) + "@ex.id"


def phone_number(rng, lengths, made):
    """A phone number without separators: prefix 0, 62 or +62, a code and 7 to 10 digits."""
    return rng.choice(["0", "62", "+62"]) + "81" + "".join(rng.choice("0123") for _ in range(rng.randint(7, 10)))


# name: the masking method, the pattern and group that find the values, the maker of a value
# and the values' distinct lengths, which choose the engine.
ENGINE_CASES = {
    "addresses of 4 lengths, hashed": ("mask_email_address", "REGEX_EMAIL_ADDRESS", 1, address, range(16, 20)),
    "addresses of 5 lengths, automaton": ("mask_email_address", "REGEX_EMAIL_ADDRESS", 1, address, range(16, 21)),
    "addresses of 9 lengths, automaton": ("mask_email_address", "REGEX_EMAIL_ADDRESS", 1, address, range(14, 23)),
    "addresses of 61 to 64 characters, hashed": ("mask_email_address", "REGEX_EMAIL_ADDRESS", 1, address,
                                                 range(61, 65)),
    "addresses of 62 to 65 characters, automaton": ("mask_email_address", "REGEX_EMAIL_ADDRESS", 1, address,
                                                    range(62, 66)),
    "phone numbers of 6 lengths, automaton": ("mask_phone_number", "REGEX_PHONE_NUMBER", 0, phone_number,
                                              range(10, 16)),
}


def engine_case(name, count):
    """The masking method, its rule and `count` distinct values of the case in a shuffled order."""
    method, attribute, _, make, lengths = ENGINE_CASES[name]
    rng, made, seen = seeded(name), [], set()
    while len(made) < count:
        value = make(rng, lengths, made)
        if value not in seen:
            seen.add(value)
            made.append(value)
    rng.shuffle(made)
    return method, [rule for rule in RULES if rule[0] == attribute], made


@pytest.mark.parametrize("name", ENGINE_CASES)
def test_each_engine_equals_replacing_in_turn(name):
    method, rules, values = engine_case(name, 3000)
    rng = seeded(name)
    words = []
    for value in values:
        words.append(value)
        if rng.random() < 0.1:
            words.append(rng.choice(values))   # a value again, later
        if rng.random() < 0.1:
            words.append(f"é{value}é")   # inside a longer token
    text = " ".join(words)
    # The values found have exactly the case's lengths: the case stands on
    # its side of the engines' thresholds.
    _, attribute, group, _, lengths = ENGINE_CASES[name]
    held = getattr(RegexLoggerHandler, attribute)
    first = held[0] if isinstance(held, list) else held
    assert {len(match.group(group)) for match in first.finditer(text)} == set(lengths)
    assert getattr(RegexLoggerHandler(), method)(text) == replaced_in_turn(RegexLoggerHandler, text, rules)


def best_time(function, *args, rounds=7):
    return min(timeit.repeat(lambda: function(*args), number=1, repeat=rounds))


def values_repeated(value, length):
    """A message of `length` characters or so: one value between spaces, again and again."""
    return " ".join([value] * (length // (len(value) + 1)))


# A message of many distinct values costs at most this many times what a
# message as long made of one value repeated costs: both are found in one
# pass over the text, and the larger work of many values (more memory than
# the caches hold, the automaton's nodes) costs a bounded factor: measured
# at 32,000 values, hashing takes 1.1 to 3 times, the automaton 1.7 to 7
# (values of 65 characters, whose two million nodes are linked as the text
# needs them), up to 9.5 on a busy machine. The bound still catches a
# masking whose cost grows with the number of distinct values as well as
# with the text; growth with the message itself: the benchmark.
COST_BOUND = 16


def spent_and_baseline(mask, distinct, repeated, windows=3):
    """The best times of masking the two messages, side by side. Many distinct values
    touch tens of MB of fresh memory on each call, which a burst of page reclaim on the
    machine can slow for seconds: a window whose figures miss the bound is measured
    again a second later, and the best window counts."""
    best = None
    for window in range(windows):
        if window:
            time.sleep(1)
        spent, baseline = best_time(mask, distinct), best_time(mask, repeated)
        if best is None or spent * best[1] < best[0] * baseline:
            best = spent, baseline
        if best[0] < COST_BOUND * best[1]:
            break
    return best


@pytest.mark.parametrize("kind", ["identity numbers", "tax numbers", "phone numbers", "separated phone numbers",
                                  "e-mail addresses"])
def test_cost_of_distinct_values_of_one_length(distinct_values, kind):
    method, distinct = distinct_values(32_000)[kind]
    mask = getattr(RegexLoggerHandler(), method)
    spent, baseline = spent_and_baseline(mask, distinct, values_repeated(distinct.split(" ")[0], len(distinct)))
    assert spent < COST_BOUND * baseline, (spent, baseline)


@pytest.mark.parametrize("name", ENGINE_CASES)
def test_cost_of_distinct_values_on_each_engine(name):
    method, _, values = engine_case(name, 32_000)
    distinct = " ".join(values)
    mask = getattr(RegexLoggerHandler(), method)
    spent, baseline = spent_and_baseline(mask, distinct, values_repeated(values[0], len(distinct)))
    assert spent < COST_BOUND * baseline, (spent, baseline)
