#!/usr/bin/python3
"""Writes tests/data/search_words_table.json: texts of mail, queries as the
parser fills them, and whether ICU finds each query in its text.
reader_search_test.cpp reads the table; neither the build nor the tests run
this.

    /usr/bin/python3 components/vantle-store/tests/search_words_table.py

Needs python3-icu (Debian). ICU decides every answer:
- the words of a text and of each term are the pieces its root word breaker
  marks as words (letters, numbers, kana, ideographs);
- two words are the same when its root collator at primary strength says so
  (case, accents and the marks readers leave out are ignored there);
- words terms: every term that has a word stands, word after word, in the
  text; the last term that has one is begun only (its last word may be any
  beginning of the text's word: the search reads it as a prefix); terms
  without a word ("?", "-", an emoji) ask nothing;
- a sender filter: the value is some part of the sender's name.
"""

import json
import os

import icu

ROOT = icu.Locale.getRoot()
COLLATOR = icu.Collator.createInstance(ROOT)
COLLATOR.setStrength(icu.Collator.PRIMARY)
WORD_NONE_LIMIT = 100  # rule status of pieces that are no word (UBRK_WORD_NONE_LIMIT)


def words(text):
    breaker = icu.BreakIterator.createWordInstance(ROOT)
    u = icu.UnicodeString(text)
    breaker.setText(u)
    out = []
    start = breaker.first()
    for end in breaker:
        if breaker.getRuleStatus() >= WORD_NONE_LIMIT:
            out.append(str(u[start:end]))
        start = end
    return out


def same(a, b):
    return COLLATOR.compare(a, b) == 0


def begins(word, prefix):
    return any(same(word[:n], prefix) for n in range(len(word) + 1))


def stands(text_words, term_words, prefix):
    for at in range(len(text_words) - len(term_words) + 1):
        ok = True
        for k, w in enumerate(term_words):
            last = k + 1 == len(term_words)
            if not (begins(text_words[at + k], w) if prefix and last else same(text_words[at + k], w)):
                ok = False
                break
        if ok:
            return True
    return False


def found(row):
    if "from" in row:
        name, value = row["name_of_sender"], row["from"]
        return any(same(name[i:j], value) for i in range(len(name) + 1) for j in range(i, len(name) + 1))
    text_words = words(row["text"])
    terms = [words(t) for t in row["words"]]
    worded = [i for i, t in enumerate(terms) if t]
    if not worded:
        return False
    return all(stands(text_words, terms[i], i == worded[-1]) for i in worded)


ROWS = [
    # A soft hyphen or a zero-width (non-)joiner within a word.
    {"name": "a soft hyphen from &shy;", "where": "body", "text": "Ihre Ver\u00adsicherung informiert", "words": ["versicherung"]},
    {"name": "soft hyphens at every syllable", "where": "subject", "text": "Ver\u00adsi\u00adche\u00adrungs\u00adschutz", "words": ["versicherungsschutz"]},
    {"name": "a soft hyphen typed in the query", "where": "subject", "text": "Versicherung", "words": ["Ver\u00adsicherung"]},
    {"name": "a soft hyphen in a sender's name", "from": "versicherung", "name_of_sender": "Ver\u00adsicherungs AG"},
    {"name": "Persian with its zero-width non-joiner, typed without", "where": "body", "text": "من می\u200cخواهم بروم", "words": ["میخواهم"]},
    {"name": "Persian typed with the non-joiner", "where": "body", "text": "کتاب\u200cها", "words": ["کتاب\u200cها"]},
    {"name": "Sinhala with its zero-width joiner, typed without", "where": "subject", "text": "ශ්\u200dරී ලංකා", "words": ["ශ්රී"]},
    # The marks readers of Arabic, Hebrew and Indic scripts leave out.
    {"name": "Arabic harakat", "where": "body", "text": "هذا كِتَابٌ جَمِيلٌ", "words": ["كتاب"]},
    {"name": "Arabic harakat typed in the query", "where": "subject", "text": "كتاب", "words": ["كِتَاب"]},
    {"name": "Arabic tatweel", "where": "subject", "text": "كتـــاب", "words": ["كتاب"]},
    {"name": "Arabic hamza makes a letter of its own", "where": "subject", "text": "أحمد", "words": ["احمد"]},
    {"name": "Arabic madda makes a letter of its own", "where": "subject", "text": "آمنة", "words": ["امنة"]},
    {"name": "Hebrew niqqud", "where": "body", "text": "שָׁלוֹם עֲלֵיכֶם", "words": ["שלום"]},
    {"name": "Hebrew niqqud in a sender's name", "from": "דוד", "name_of_sender": "דָּוִד לֵוִי"},
    {"name": "Hebrew cantillation", "where": "body", "text": "בְּרֵאשִׁ֖ית בָּרָ֣א", "words": ["בראשית", "ברא"]},
    {"name": "Devanagari nukta", "where": "body", "text": "क़लम और काग़ज़", "words": ["कलम"]},
    {"name": "Devanagari nukta, a later word", "where": "body", "text": "क़लम और काग़ज़", "words": ["कागज"]},
    {"name": "Bengali nukta", "where": "subject", "text": "ড়", "words": ["ড"]},
    {"name": "Devanagari vowel signs stay", "where": "subject", "text": "कलम", "words": ["कालम"]},
    {"name": "the Devanagari virama stays", "where": "subject", "text": "हिन्दी", "words": ["हिनदी"]},
    # Latin letters without a decomposition.
    {"name": "d with stroke", "where": "subject", "text": "Đà Nẵng", "words": ["da", "nang"]},
    {"name": "l with stroke", "where": "body", "text": "Spotkanie w Łodzi", "words": ["lodzi"]},
    {"name": "l with stroke typed in the query", "where": "subject", "text": "Lodz", "words": ["Łódź"]},
    {"name": "l with stroke in a sender's name", "from": "zolc", "name_of_sender": "Żółć Kowalska"},
    {"name": "o with stroke", "where": "subject", "text": "Øresund", "words": ["oresund"]},
    {"name": "o with stroke in capitals", "where": "subject", "text": "ÆRØ", "words": ["aero"]},
    {"name": "the oe ligature", "where": "body", "text": "une œuvre d'art", "words": ["oeuvre"]},
    {"name": "the ae ligature", "where": "subject", "text": "Encyclopædia Britannica", "words": ["encyclopaedia"]},
    {"name": "the OE ligature in a sender's name", "from": "oeuvre", "name_of_sender": "ŒUVRE Atelier"},
    # The prefix belongs to the last term that has words.
    {"name": "a question mark after the word being typed", "where": "subject", "text": "Meeting tomorrow", "words": ["meet", "?"]},
    {"name": "an exclamation mark after it", "where": "subject", "text": "Meeting tomorrow", "words": ["meet", "!"]},
    {"name": "a dash after it", "where": "subject", "text": "Meeting tomorrow", "words": ["meet", "-"]},
    {"name": "an emoji after it", "where": "subject", "text": "Meeting tomorrow", "words": ["tomorrow", "meet", "\U0001f389"]},
    {"name": "only the last word that has words is begun", "where": "subject", "text": "Meeting tomorrow", "words": ["meet", "tomorrow", "?"]},
]


def main():
    out = []
    for row in ROWS:
        row = dict(row)
        row["found"] = found(row)
        out.append(row)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "search_words_table.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write("[\n")
        f.write(",\n".join(json.dumps(r, ensure_ascii=False, sort_keys=True) for r in out))
        f.write("\n]\n")
    print(f"{len(out)} rows, ICU {icu.ICU_VERSION}, Unicode {icu.UNICODE_VERSION}")


if __name__ == "__main__":
    main()
