"""E-mail addresses are found without the regular-expression engine, exactly where it finds them."""

import random
import re

from vorn_core.logger.regex_pii_logger_handler import RegexLoggerHandler

PATTERN = r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})"
EMAIL = re.compile(PATTERN)


def masked_by_re(text, pattern=EMAIL):
    for value in [match.group(1) for match in pattern.finditer(text)]:
        text = text.replace(value, value[:2] + "******" + value[-2:])
    return text


def assert_as_re(texts):
    handler = RegexLoggerHandler()
    for text in texts:
        assert handler.mask_email_address(text) == masked_by_re(text), text


HAND_PICKED = [
    "mail jo@example.com now", "a@b.cd", "x.y_z%+-@d-e.f.gh", "A@B.CO", "1@2.ab",
    # the domain ends at the last dot followed by two letters, and the match after those letters
    "a@b.c", "a@b.c1", "a@b.cc1", "a@b.cc.d", "a@b.cc.dd", "a@b.cc-x.d1", "a@b.ccc9.dd7",
    # at least one domain character before that dot
    "a@.cc", "a@..cc", "a@-.cc", "a@b..cc",
    # local parts: the run right before the at sign, from where the search stands
    "@b.cc", "a@@b.cc", "a@b@c.de", "a@b@c", "a@b.cc@d.ee", "a@b.cc.a@b.cc", "a.@b.cc", ".@b.cc",
    "x a@b y@c.de", "ab@c.de ab@c.de", "ab@c.deab@c.de",
    # a value matched twice, whose second replacement finds an occurrence the first one made
    "ab@c.ab@c.ab ab@c.ab",
    # the classes are ASCII only; other letters and digits bound the runs
    "éa@b.cc", "a@b.ccé", "a@b.cé", "a@b.éé", "ſa@b.cc", "a@b.ſſ", "a@b.\u212a\u212a", "٣a@b.cc", "a@b.c٣c",
    "𝟏a@b.cc𝟏", "a\u00a0@b.cc", "\udcffa@b.cc\udcff", "\udcff@b.cc",
    "", "no address here", "@", "@@@", "...",
]


def test_hand_picked_texts():
    assert_as_re(HAND_PICKED)


PIECES = ["a", "Z", "0", "9", ".", "-", "_", "%", "+", "@", "@", "co", ".id", ".c", "b.", " ", "é", "ſ", "٣", "𝟏",
          "\udcff", "jo@x.io", "..", "@.", "a@"]


def test_generated_texts():
    rng = random.Random(20261212)
    assert_as_re("".join(rng.choice(PIECES) for _ in range(rng.randint(1, 24))) for _ in range(20000))


def test_hostile_texts(hostile_messages):
    # small enough for the regular-expression engine to answer quickly
    handler = RegexLoggerHandler()
    for kind, text in hostile_messages(3000).items():
        assert handler.mask_email_address(text) == masked_by_re(text), kind


def test_only_the_original_pattern_is_matched_natively():
    class IgnoringCase(RegexLoggerHandler):
        REGEX_EMAIL_ADDRESS = re.compile(PATTERN, re.IGNORECASE)

    # ignoring case, "ſ" (long s) and the Kelvin sign are letters of [a-zA-Z]
    text = "a@b.ſſ a@b.\u212a\u212a"
    assert RegexLoggerHandler().mask_email_address(text) == text
    assert IgnoringCase().mask_email_address(text) == masked_by_re(text, IgnoringCase.REGEX_EMAIL_ADDRESS) != text
