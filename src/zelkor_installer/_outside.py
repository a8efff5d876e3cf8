"""Text from outside (the package index's pages, pip's output) made fit to show.

A hostile or careless index may echo the password back, in any spelling a
server or a library gives it, and may send control characters that a terminal
would obey. Before such text is shown the password goes, then the text becomes
one line of printable characters and bounded length.
"""

import base64
import html
import json
import re
import unicodedata
from urllib.parse import quote, quote_plus

MASK = "****"
LIMIT = 300  # characters of one shown message
CUT_MARK = " [... cut]"


# Spellings made character by character: the spelling of a text is that of
# its words with the spelling of its whitespace between them.
CHARACTER_SPELLINGS = (
    lambda text: text,
    lambda text: quote(text, safe=""),
    lambda text: quote(text),
    lambda text: quote_plus(text, safe=""),  # form-encoded: spaces as "+"
    lambda text: quote_plus(text),
    html.escape,
    lambda text: html.escape(text, quote=False),
    lambda text: repr(text)[1:-1],  # inside a dict's str(), as an error detail shows it
    lambda text: json.dumps(text)[1:-1],
    lambda text: json.dumps(text, ensure_ascii=False)[1:-1],
)

# A run of whitespace as those spellings give it: as it is, "+", percent-encoded
# or backslash-escaped.  A server may give the secret's whitespace back as any.
GAP = r"(?:\s|\+|%[0-9A-Fa-f]{2}|\\[tnrfv]|\\x[0-9A-Fa-f]{2}|\\u[0-9A-Fa-f]{4})+"


def lower_hex(text):
    """Percent-escapes come back in lower case too."""
    return re.sub("%[0-9A-F]{2}", lambda m: m.group().lower(), text)


def secret_forms(secret, user=None):
    """Every spelling of the secret that a server or a library may echo."""
    if not secret:
        return set()
    spellings = [lambda spell=spell: spell(secret) for spell in CHARACTER_SPELLINGS]
    if user is not None:
        # the Authorization header, in the encoding pip sends and in UTF-8
        for encoding in ("latin-1", "utf-8"):
            token = f"{user}:{secret}"
            spellings.append(lambda t=token, e=encoding: base64.b64encode(t.encode(e)).decode())
    forms = set()
    for spelling in spellings:
        try:
            forms.add(spelling())
        except UnicodeError:  # a spelling the secret has no form in
            pass
    forms |= {lower_hex(form) for form in forms}
    forms.discard("")
    return forms


def secret_words(secret, user=None):
    """Every spelling of the secret as its words, the whitespace between them
    left to GAP: a whitespace variant of the secret, spelled, is its spelled
    words with any spelled whitespace between them."""
    spelled = {tuple(form.split()) for form in secret_forms(secret, user)}
    words = (secret or "").split()
    for spell in CHARACTER_SPELLINGS:
        try:
            spelled.add(tuple(spell(word) for word in words))
        except UnicodeError:
            pass
    spelled |= {tuple(map(lower_hex, form)) for form in spelled}
    # and as shown: a control character in the secret comes back escaped
    spelled |= {tuple("".join(map(escaped, word)) for word in form) for form in spelled}
    spelled.discard(())
    return spelled


def hide_secret(text, secret, user=None):
    """The text with every spelling of the secret masked, in every whitespace
    variant: shown text is folded to one line, so a spelling whose spaces came
    back as line breaks or tabs would otherwise show whole after folding."""
    forms = secret_words(secret, user)
    if not forms:
        return text
    # the longest first, so that a spelling holding another goes whole
    ordered = sorted(forms, key=lambda words: sum(map(len, words)), reverse=True)
    pattern = "|".join(GAP.join(map(re.escape, words)) for words in ordered)
    return re.sub(pattern, MASK, text)


def escaped(char):
    """A control or format character as its escape (ESC as \\x1b), others as they are."""
    if unicodedata.category(char) not in ("Cc", "Cf", "Cs"):
        return char
    code = ord(char)
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def printable(text, limit=LIMIT):
    """One line of printable text, cut after about `limit` characters with a
    mark (None: uncut)."""
    shown = []
    length = 0
    for char in " ".join(str(text).split()):
        piece = escaped(char)
        if limit is not None and length + len(piece) > limit:
            return "".join(shown) + CUT_MARK
        shown.append(piece)
        length += len(piece)
    return "".join(shown)


class Scrubber:
    """Makes outside text fit to show, for one run's credentials."""

    def __init__(self, user=None, password=None):
        self.user = user
        self.password = password

    def __call__(self, text, limit=LIMIT):
        # masked as it came and again as it is shown (folded, escaped), and cut
        # only then: a cut must not leave the head of a spelling unmasked
        shown = printable(self.hide(str(text)), limit=None)
        return printable(self.hide(shown), limit)

    def hide(self, text):
        """The text with the secret masked, its lines kept."""
        return hide_secret(text, self.password, self.user)
