#!/usr/bin/env python3
"""Writes the "encodedWords" rows of tests/data/address_cases.json: names in
encoded words (RFC 2047) of the charsets mail is written in, with the name
and address Python's own e-mail parser (policy.default) reads from them.
mail_rules_test.cpp and the page's addresses.test.ts read the table; neither
the build nor the tests run this.

    python3 components/vantle-core/tests/address_table.py

What Python's parser leaves to its caller is done here the way the core and
the page are meant to do it: a declared ISO-8859-1 (or one of its aliases) is
read as windows-1252, as mail readers do, so Outlook's quotes at 0x93 and
0x94 are quotes and not C1 controls. The rows are the block after the last
hand-written one; the rest of the file is left as it is.
"""

import base64
import codecs
import json
import os
import quopri
from email import message_from_string, policy

# (row name, charset as declared, encoding, the name as its writer meant it)
CASES = [
    ("Russian in KOI8-R", "koi8-r", "B", "Иван Петров"),
    ("Russian in KOI8-R, the label in capitals", "KOI8-R", "Q", "Мария"),
    ("Polish in ISO-8859-2", "iso-8859-2", "Q", "Paweł Żółkiewski"),
    ("Czech in ISO-8859-2 by an alias", "iso_8859-2", "B", "Jiří Dvořák"),
    ("Japanese in ISO-2022-JP", "iso-2022-jp", "B", "山田太郎"),
    ("Japanese in Shift_JIS", "Shift_JIS", "B", "鈴木花子"),
    ("Chinese in GB2312", "gb2312", "B", "张伟"),
    ("Chinese in Big5", "big5", "B", "陳大文"),
    ("Korean in EUC-KR", "euc-kr", "B", "김민준"),
    ("Russian in windows-1251", "windows-1251", "B", "Ольга Смирнова"),
    ("Bulgarian in windows-1251 by an alias", "cp1251", "Q", "Добрин"),
    ("French in windows-1252 with its quotes", "windows-1252", "Q", "François “Frank” Dupont"),
    ("Greek in ISO-8859-7", "iso-8859-7", "Q", "Γιώργος Παπαδόπουλος"),
    ("the euro sign in ISO-8859-15", "iso-8859-15", "Q", "Café €uro"),
    ("German in the alias latin-1", "latin-1", "Q", "Jürgen Müller"),
    ("German in the alias latin1, base64", "latin1", "B", "Zoë Bäcker"),
    ("Outlook's quotes in a declared ISO-8859-1", "ISO-8859-1", "Q", "“Bob” Smith"),
    ("a dash and an ellipsis in a declared ISO-8859-1", "iso-8859-1", "B", "Sales – Team…"),
    ("Hebrew in windows-1255", "windows-1255", "B", "דוד לוי"),
    ("Turkish in ISO-8859-9", "iso-8859-9", "Q", "Çağla Öztürk"),
    ("Thai in TIS-620", "tis-620", "B", "สมชาย"),
]

LATIN_1 = codecs.lookup("latin-1").name


def reading_charset(declared):
    """The charset the bytes are read in: windows-1252 for any ISO-8859-1."""
    return "cp1252" if codecs.lookup(declared).name == LATIN_1 else declared


def encoded_word(charset, encoding, name):
    data = name.encode(reading_charset(charset))
    if encoding == "B":
        text = base64.b64encode(data).decode("ascii")
    else:
        text = quopri.encodestring(data, header=True).decode("ascii").replace("=\n", "")
    return f"=?{charset}?{encoding}?{text}?="


def parsed(header):
    """The one address Python's parser reads from a To: field."""
    message = message_from_string(f"To: {header}\n\n", policy=policy.default)
    (address,) = message["To"].addresses
    return address.display_name or None, address.addr_spec


def row(name, charset, encoding, meant):
    word = encoded_word(charset, encoding, meant)
    text = f"{word} <someone@example.com>"
    # Python reads a declared ISO-8859-1 as ISO-8859-1; the table reads it
    # as the writer meant it, windows-1252.
    read_as = reading_charset(charset)
    display, email = parsed(text.replace(f"=?{charset}?", f"=?{read_as}?", 1))
    assert display == meant, (name, display, meant)
    return {"name": name, "text": text, "address": {"name": display, "email": email}}


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "address_cases.json")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    marker = ',\n  "encodedWords": ['
    if marker in text:
        text = text[: text.index(marker)] + "\n}\n"
    head = text.rstrip()
    assert head.endswith("}")
    rows = [row(*c) for c in CASES]
    block = marker + "\n" + ",\n".join("    " + json.dumps(r, ensure_ascii=False) for r in rows) + "\n  ]\n}\n"
    text = head[:-1].rstrip() + block
    json.loads(text)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"{len(rows)} encoded words written to {path}")


if __name__ == "__main__":
    main()
