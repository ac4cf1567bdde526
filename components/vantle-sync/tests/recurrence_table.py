#!/usr/bin/env python3
"""Writes tests/data/recurrence_table.json: recurring events in JSCalendar
form with the occurrences an independent engine (python-dateutil's rrule,
placed on the time line by the standard library's zoneinfo) gives for them.
expand_test.cpp reads the table; neither the build nor the tests run this.

    python3 components/vantle-sync/tests/recurrence_table.py

Needs python3-dateutil (Debian) and the system tzdata. What dateutil leaves
to its caller is done here the way the expander is meant to do it:
- with COUNT, the start is the first occurrence even when the rule's parts do
  not give it (then the rule gives COUNT-1 more);
- an excluded rule removes the dates its own parts give from the start (its
  COUNT counts those), never the start merely for being the start;
- overrides: "excluded" removes an instance, "start" (and "timeZone",
  "duration") move or reshape it, a key the rules do not give is an extra
  instance; an instance is kept when its start lies in the window;
- a local time in a gap takes the offset before the gap and one in a fold
  the earlier instant (zoneinfo with fold=0);
- a duration's weeks and days are nominal, its hours, minutes and seconds
  exact (RFC 5545 section 3.3.6, RFC 8984 section 1.4.6): an instance ends
  where its local start plus the days is placed on the time line, plus the
  rest; an all-day event starts at local midnight and lasts one such day
  unless it has a duration (an hour for any other event without one);
- instances are keyed by their recurrence ids, so two moved onto one time
  are two; one an override moves out of the window goes;
- a rule the expander refuses (hourly and shorter, byHour...) leaves the
  start alone; such rows give the warning the expander logs.
"""

import json
import re
import os
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

from dateutil import rrule as du

FREQ = {"yearly": du.YEARLY, "monthly": du.MONTHLY, "weekly": du.WEEKLY, "daily": du.DAILY}
DAYS = {"mo": du.MO, "tu": du.TU, "we": du.WE, "th": du.TH, "fr": du.FR, "sa": du.SA, "su": du.SU}
UTC = timezone.utc


def local(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S")


def text_of(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%S")


def rule_dates(rule, start, counts_start):
    """The local dates of one JSCalendar rule from `start` (naive)."""
    kw = {"dtstart": start, "interval": rule.get("interval", 1)}
    if "byDay" in rule:
        kw["byweekday"] = [DAYS[d["day"]](d["nthOfPeriod"]) if "nthOfPeriod" in d else DAYS[d["day"]]
                           for d in rule["byDay"]]
    for key, arg in (("byMonthDay", "bymonthday"), ("byYearDay", "byyearday"), ("byWeekNo", "byweekno"),
                     ("bySetPosition", "bysetpos")):
        if key in rule:
            kw[arg] = rule[key]
    if "byMonth" in rule:
        kw["bymonth"] = [int(m) for m in rule["byMonth"]]
    kw["wkst"] = DAYS[rule.get("firstDayOfWeek", "mo")]
    if "until" in rule:
        kw["until"] = local(rule["until"])
    freq = FREQ[rule["frequency"]]
    if "count" not in rule:
        # Unbounded rules are cut off well past any window of the table.
        kw.setdefault("until", datetime(2040, 1, 1))
        return list(du.rrule(freq, **kw))
    count = rule["count"]
    dates = list(du.rrule(freq, count=count, **kw))
    if counts_start and (not dates or dates[0] != start):
        dates = [start] + list(du.rrule(freq, count=count - 1, **kw)) if count > 1 else [start]
    return dates


def duration_of(text):
    """(nominal days, exact seconds) of a duration "P<w>W<d>DT<h>H<m>M<s>S" (every part optional)."""
    m = re.fullmatch(r"P(?:(\d+)W)?(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?", text)
    assert m and text not in ("P", "PT") and not text.endswith("T"), text
    w, d, h, mi, sec = (int(g or 0) for g in m.groups())
    return 7 * w + d, 3600 * h + 60 * mi + sec


def place(dt, zone):
    return dt.replace(tzinfo=zone, fold=0).astimezone(UTC)


def end_of(local_start, zone, duration):
    days, seconds = duration
    return place(local_start + timedelta(days=days), zone) + timedelta(seconds=seconds)


def expected(case):
    ev = case["event"]
    zone = ZoneInfo(ev.get("timeZone") or case.get("userZone") or "UTC")
    start = local(ev["start"])
    all_day = ev.get("showWithoutTime") is True
    if all_day:
        start = start.replace(hour=0, minute=0, second=0)
    duration = duration_of(ev["duration"]) if "duration" in ev else (1, 0) if all_day else (0, 3600)
    w1, w2 = (datetime.strptime(t, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=UTC) for t in case["window"])
    instances = {}  # recurrence id (local) -> (UTC start, UTC end)
    if "warning" in case:
        instances[start] = (place(start, zone), end_of(start, zone, duration))
        base_only = True
    else:
        base_only = False
        dates = {start}
        for rule in ev.get("recurrenceRules", []):
            dates.update(rule_dates(rule, start, True))
        for rule in ev.get("excludedRecurrenceRules", []):
            dates.difference_update(rule_dates(rule, start, False))
        for d in dates:
            instances[d] = (place(d, zone), end_of(d, zone, duration))
    for key, patch in sorted(ev.get("recurrenceOverrides", {}).items()):
        k = local(key)
        if patch.get("excluded") is True:
            instances.pop(k, None)
            continue
        z = ZoneInfo(patch["timeZone"]) if "timeZone" in patch else zone
        s = local(patch["start"]) if "start" in patch else k
        length = duration_of(patch["duration"]) if "duration" in patch else duration
        instances[k] = (place(s, z), end_of(s, z, length))
    out = []
    for utc, end in sorted(instances.values()):
        inside = w1 <= utc <= w2
        if inside or (base_only and utc == place(start, zone)):
            out.append([utc.strftime("%Y-%m-%dT%H:%M:%SZ"), int((end - utc).total_seconds())])
    return out


def ny(start, rules, window=("1997-01-01T00:00:00Z", "2001-01-01T00:00:00Z"), **extra):
    event = {"start": start, "timeZone": "America/New_York", "recurrenceRules": rules}
    event.update(extra)
    return {"event": event, "window": list(window)}


def wd(*names):
    return [{"day": n} for n in names]


def nth(n, name):
    return {"day": name, "nthOfPeriod": n}


CASES = {}


def case(name, c, **more):
    c.update(more)
    CASES[name] = c


# ---- RFC 5545 section 3.8.5.3, every example of the daily to yearly subset ----
W97 = ("1997-01-01T00:00:00Z", "1997-12-31T23:59:59Z")
case("rfc daily for 10 occurrences", ny("1997-09-02T09:00:00", [{"frequency": "daily", "count": 10}]))
case("rfc daily until December 24, 1997",
     ny("1997-09-02T09:00:00", [{"frequency": "daily", "until": "1997-12-23T19:00:00"}]))
case("rfc every other day", ny("1997-09-02T09:00:00", [{"frequency": "daily", "interval": 2}], W97))
case("rfc every 10 days, 5 occurrences",
     ny("1997-09-02T09:00:00", [{"frequency": "daily", "interval": 10, "count": 5}]))
case("rfc every day in January for 3 years, yearly",
     ny("1998-01-01T09:00:00", [{"frequency": "yearly", "until": "2000-01-31T09:00:00", "byMonth": ["1"],
                                 "byDay": wd("su", "mo", "tu", "we", "th", "fr", "sa")}]))
case("rfc every day in January for 3 years, daily",
     ny("1998-01-01T09:00:00", [{"frequency": "daily", "until": "2000-01-31T09:00:00", "byMonth": ["1"]}]))
case("rfc weekly for 10 occurrences", ny("1997-09-02T09:00:00", [{"frequency": "weekly", "count": 10}]))
case("rfc weekly until December 24, 1997",
     ny("1997-09-02T09:00:00", [{"frequency": "weekly", "until": "1997-12-23T19:00:00"}]))
case("rfc every other week, week starting on Sunday",
     ny("1997-09-02T09:00:00", [{"frequency": "weekly", "interval": 2, "firstDayOfWeek": "su"}],
        ("1997-01-01T00:00:00Z", "1998-03-01T00:00:00Z")))
case("rfc weekly on Tuesday and Thursday for five weeks, until",
     ny("1997-09-02T09:00:00", [{"frequency": "weekly", "until": "1997-10-07T00:00:00", "firstDayOfWeek": "su",
                                 "byDay": wd("tu", "th")}]))
case("rfc weekly on Tuesday and Thursday for five weeks, count",
     ny("1997-09-02T09:00:00", [{"frequency": "weekly", "count": 10, "firstDayOfWeek": "su",
                                 "byDay": wd("tu", "th")}]))
case("rfc every other week on Monday, Wednesday and Friday until December 24, 1997",
     ny("1997-09-01T09:00:00", [{"frequency": "weekly", "interval": 2, "until": "1997-12-23T19:00:00",
                                 "firstDayOfWeek": "su", "byDay": wd("mo", "we", "fr")}]))
case("rfc every other week on Tuesday and Thursday, for 8 occurrences",
     ny("1997-09-02T09:00:00", [{"frequency": "weekly", "interval": 2, "count": 8, "firstDayOfWeek": "su",
                                 "byDay": wd("tu", "th")}]))
case("rfc monthly on the first Friday for 10 occurrences",
     ny("1997-09-05T09:00:00", [{"frequency": "monthly", "count": 10, "byDay": [nth(1, "fr")]}]))
case("rfc monthly on the first Friday until December 24, 1997",
     ny("1997-09-05T09:00:00", [{"frequency": "monthly", "until": "1997-12-23T19:00:00", "byDay": [nth(1, "fr")]}]))
case("rfc every other month on the first and last Sunday for 10 occurrences",
     ny("1997-09-07T09:00:00", [{"frequency": "monthly", "interval": 2, "count": 10,
                                 "byDay": [nth(1, "su"), nth(-1, "su")]}]))
case("rfc monthly on the second-to-last Monday for 6 months",
     ny("1997-09-22T09:00:00", [{"frequency": "monthly", "count": 6, "byDay": [nth(-2, "mo")]}]))
case("rfc monthly on the third-to-last day of the month",
     ny("1997-09-28T09:00:00", [{"frequency": "monthly", "byMonthDay": [-3]}], ("1997-01-01T00:00:00Z", "1998-03-01T00:00:00Z")))
case("rfc monthly on the 2nd and 15th for 10 occurrences",
     ny("1997-09-02T09:00:00", [{"frequency": "monthly", "count": 10, "byMonthDay": [2, 15]}]))
case("rfc monthly on the first and last day for 10 occurrences",
     ny("1997-09-30T09:00:00", [{"frequency": "monthly", "count": 10, "byMonthDay": [1, -1]}]))
case("rfc every 18 months on the 10th to 15th for 10 occurrences",
     ny("1997-09-10T09:00:00", [{"frequency": "monthly", "interval": 18, "count": 10,
                                 "byMonthDay": [10, 11, 12, 13, 14, 15]}]))
case("rfc every Tuesday, every other month",
     ny("1997-09-02T09:00:00", [{"frequency": "monthly", "interval": 2, "byDay": wd("tu")}],
        ("1997-01-01T00:00:00Z", "1998-04-01T00:00:00Z")))
case("rfc yearly in June and July for 10 occurrences",
     ny("1997-06-10T09:00:00", [{"frequency": "yearly", "count": 10, "byMonth": ["6", "7"]}],
        ("1997-01-01T00:00:00Z", "2002-01-01T00:00:00Z")))
case("rfc every other year on January, February and March for 10 occurrences",
     ny("1997-03-10T09:00:00", [{"frequency": "yearly", "interval": 2, "count": 10, "byMonth": ["1", "2", "3"]}],
        ("1997-01-01T00:00:00Z", "2004-01-01T00:00:00Z")))
case("rfc every third year on the 1st, 100th and 200th day for 10 occurrences",
     ny("1997-01-01T09:00:00", [{"frequency": "yearly", "interval": 3, "count": 10, "byYearDay": [1, 100, 200]}],
        ("1997-01-01T00:00:00Z", "2007-01-01T00:00:00Z")))
case("rfc every 20th Monday of the year",
     ny("1997-05-19T09:00:00", [{"frequency": "yearly", "byDay": [nth(20, "mo")]}]))
case("rfc Monday of week number 20",
     ny("1997-05-12T09:00:00", [{"frequency": "yearly", "byWeekNo": [20], "byDay": wd("mo")}]))
case("rfc every Thursday in March",
     ny("1997-03-13T09:00:00", [{"frequency": "yearly", "byMonth": ["3"], "byDay": wd("th")}]))
case("rfc every Thursday, but only during June, July and August",
     ny("1997-06-05T09:00:00", [{"frequency": "yearly", "byDay": wd("th"), "byMonth": ["6", "7", "8"]}],
        ("1997-01-01T00:00:00Z", "1999-01-01T00:00:00Z")))
case("rfc every Friday the 13th, except the start",
     ny("1997-09-02T09:00:00", [{"frequency": "monthly", "byDay": wd("fr"), "byMonthDay": [13]}],
        recurrenceOverrides={"1997-09-02T09:00:00": {"excluded": True}}))
case("rfc the first Saturday that follows the first Sunday of the month",
     ny("1997-09-13T09:00:00", [{"frequency": "monthly", "byDay": wd("sa"), "byMonthDay": [7, 8, 9, 10, 11, 12, 13]}],
        ("1997-01-01T00:00:00Z", "1998-07-01T00:00:00Z")))
case("rfc every four years, US presidential election day",
     ny("1996-11-05T09:00:00", [{"frequency": "yearly", "interval": 4, "byMonth": ["11"], "byDay": wd("tu"),
                                 "byMonthDay": [2, 3, 4, 5, 6, 7, 8]}],
        ("1996-01-01T00:00:00Z", "2030-01-01T00:00:00Z")))
case("rfc the third instance of Tuesday, Wednesday or Thursday, for the next 3 months",
     ny("1997-09-04T09:00:00", [{"frequency": "monthly", "count": 3, "byDay": wd("tu", "we", "th"),
                                 "bySetPosition": [3]}]))
case("rfc the second-to-last weekday of the month",
     ny("1997-09-29T09:00:00", [{"frequency": "monthly", "byDay": wd("mo", "tu", "we", "th", "fr"),
                                 "bySetPosition": [-2]}], ("1997-01-01T00:00:00Z", "1998-07-01T00:00:00Z")))
case("rfc week start Monday: every other week on Tuesday and Sunday",
     ny("1997-08-05T09:00:00", [{"frequency": "weekly", "interval": 2, "count": 4, "byDay": wd("tu", "su"),
                                 "firstDayOfWeek": "mo"}]))
case("rfc week start Sunday: every other week on Tuesday and Sunday",
     ny("1997-08-05T09:00:00", [{"frequency": "weekly", "interval": 2, "count": 4, "byDay": wd("tu", "su"),
                                 "firstDayOfWeek": "su"}]))
case("rfc an invalid date (February 30th) is skipped",
     ny("2007-01-15T09:00:00", [{"frequency": "monthly", "byMonthDay": [15, 30], "count": 5}],
        ("2007-01-01T00:00:00Z", "2008-01-01T00:00:00Z")))
# The examples of hourly and shorter rules, and of byHour and byMinute, are
# refused: the start stands alone.
case("rfc every 3 hours is refused",
     ny("1997-09-02T09:00:00", [{"frequency": "hourly", "interval": 3, "until": "1997-09-02T17:00:00"}]),
     warning="unsupported frequency `hourly`")
case("rfc every 15 minutes is refused",
     ny("1997-09-02T09:00:00", [{"frequency": "minutely", "interval": 15, "count": 6}]),
     warning="unsupported frequency `minutely`")
case("rfc every 20 minutes from 9:00 to 16:40, daily with byHour, is refused",
     ny("1997-09-02T09:00:00", [{"frequency": "daily", "byHour": [9, 10, 11, 12, 13, 14, 15, 16],
                                 "byMinute": [0, 20, 40]}]),
     warning="unsupported rule property `byHour`")

# ---- the faults of the expander as it was ----
case("weekly on Friday, Tuesday and Sunday around New Year",
     ny("2024-12-20T09:00:00", [{"frequency": "weekly", "byDay": wd("fr", "tu", "su")}],
        ("2024-12-15T00:00:00Z", "2025-01-20T00:00:00Z")))
case("daily on the first and last day of the month",
     ny("2024-01-01T09:00:00", [{"frequency": "daily", "byMonthDay": [1, -1]}],
        ("2024-01-01T00:00:00Z", "2025-05-01T00:00:00Z")))
case("daily on the last day and the day before it, with a count",
     ny("2024-01-01T09:00:00", [{"frequency": "daily", "byMonthDay": [-1, -2], "count": 7}],
        ("2024-01-01T00:00:00Z", "2025-05-01T00:00:00Z")))
case("yearly on a month day without months is monthly within the year",
     ny("2024-01-15T09:00:00", [{"frequency": "yearly", "byMonthDay": [15]}],
        ("2024-01-01T00:00:00Z", "2025-03-01T00:00:00Z")))
case("yearly on the 31st without months skips the short months",
     ny("2024-01-31T09:00:00", [{"frequency": "yearly", "interval": 2, "byMonthDay": [31, -1], "count": 12}],
        ("2024-01-01T00:00:00Z", "2027-01-01T00:00:00Z")))
case("weekly with a count from a start that is not in byDay",
     ny("2024-01-03T09:00:00", [{"frequency": "weekly", "count": 3, "byDay": wd("mo")}],
        ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z")))
case("monthly with a count from a start that is not in byDay",
     ny("2024-01-01T09:00:00", [{"frequency": "monthly", "count": 3, "byDay": [nth(2, "tu")]}],
        ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z")))
case("week start Sunday, every other week on Sunday and Wednesday",
     ny("2024-01-03T09:00:00", [{"frequency": "weekly", "interval": 2, "firstDayOfWeek": "su",
                                 "byDay": wd("su", "we")}], ("2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z")))
case("week start Saturday, every third week on Friday and Saturday",
     ny("2024-01-05T09:00:00", [{"frequency": "weekly", "interval": 3, "firstDayOfWeek": "sa",
                                 "byDay": wd("sa", "fr")}], ("2024-01-01T00:00:00Z", "2024-04-01T00:00:00Z")))
# Weekly rules of other week starts that libical's weekly iterator misplaced.
case("every other Thursday from a Monday, week starting Friday, with a count",
     {"event": {"start": "2026-07-27T00:00:00", "timeZone": "Asia/Kolkata",
                "recurrenceRules": [{"frequency": "weekly", "interval": 2, "firstDayOfWeek": "fr", "byDay": wd("th"),
                                     "count": 8}]}, "window": ["2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z"]})
case("every fourth week on Monday and Sunday, week starting Thursday",
     {"event": {"start": "2025-05-23T09:45:00", "timeZone": "Pacific/Auckland",
                "recurrenceRules": [{"frequency": "weekly", "interval": 4, "firstDayOfWeek": "th",
                                     "byDay": wd("mo", "su")}]}, "window": ["2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z"]})
case("every fourth week on Sunday and Monday from a Tuesday, week starting Tuesday, with a count",
     ny("2023-11-07T02:30:00", [{"frequency": "weekly", "interval": 4, "firstDayOfWeek": "tu", "byDay": wd("su", "mo"),
                                 "count": 7}], ("2023-01-01T00:00:00Z", "2024-07-01T00:00:00Z")))
case("every third week in April and May, week starting Saturday",
     {"event": {"start": "2021-01-11T23:45:00", "timeZone": "America/Sao_Paulo",
                "recurrenceRules": [{"frequency": "weekly", "interval": 3, "firstDayOfWeek": "sa",
                                     "byMonth": ["4", "5"]}]}, "window": ["2021-01-01T00:00:00Z", "2023-01-01T00:00:00Z"]})
case("the last weekday of the month",
     ny("2024-01-31T09:00:00", [{"frequency": "monthly", "byDay": wd("mo", "tu", "we", "th", "fr"),
                                 "bySetPosition": [-1]}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z")))
case("the first Monday or Tuesday of the month",
     ny("2024-01-01T09:00:00", [{"frequency": "monthly", "byDay": wd("mo", "tu"), "bySetPosition": [1]}],
        ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z")))
case("yearly, the last Sunday of March or October",
     ny("2024-03-31T09:00:00", [{"frequency": "yearly", "byMonth": ["3", "10"], "byDay": wd("su"),
                                 "bySetPosition": [-1]}], ("2024-01-01T00:00:00Z", "2027-01-01T00:00:00Z")))
# libical 3.0 applies set positions to monthly and yearly rules only.
case("weekly, the second of Monday, Wednesday and Friday, every other week",
     ny("2024-01-03T09:00:00", [{"frequency": "weekly", "interval": 2, "byDay": wd("mo", "we", "fr"),
                                 "bySetPosition": [2, -1]}], ("2024-01-01T00:00:00Z", "2024-04-01T00:00:00Z")),
     warning="BYSETPOS needs a monthly or yearly frequency")
case("yearly on the last day of the year",
     ny("2024-12-31T09:00:00", [{"frequency": "yearly", "byYearDay": [-1]}],
        ("2024-01-01T00:00:00Z", "2028-01-01T00:00:00Z")))
# libical refuses year days together with months.
case("yearly on days 1 to 100 that are Mondays in March",
     ny("2024-03-04T09:00:00", [{"frequency": "yearly", "byYearDay": list(range(1, 101)), "byMonth": ["3"],
                                 "byDay": wd("mo")}], ("2024-01-01T00:00:00Z", "2027-01-01T00:00:00Z")),
     warning="rejected by the rule iterator")
case("yearly on the last 10 days that are Fridays",
     ny("2024-12-27T09:00:00", [{"frequency": "yearly", "byYearDay": list(range(-10, 0)), "byDay": wd("fr")}],
        ("2024-01-01T00:00:00Z", "2028-01-01T00:00:00Z")))
case("monthly, the last of the 10th to the 15th that is a weekday",
     ny("2024-01-15T09:00:00", [{"frequency": "monthly", "byMonthDay": [10, 11, 12, 13, 14, 15],
                                 "byDay": wd("mo", "tu", "we", "th", "fr"), "bySetPosition": [-1]}],
        ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z")))
case("yearly, the first and the 100th of the year's Tuesdays, with a count",
     ny("2024-01-02T09:00:00", [{"frequency": "yearly", "byDay": wd("tu"), "bySetPosition": [1, 10, -1],
                                 "count": 8}], ("2024-01-01T00:00:00Z", "2030-01-01T00:00:00Z")))
case("monthly every other month on the 31st and the last day, from a 30th",
     ny("2024-04-30T09:00:00", [{"frequency": "monthly", "interval": 2, "byMonthDay": [31, -1], "count": 8}],
        ("2024-01-01T00:00:00Z", "2026-01-01T00:00:00Z")))
case("daily in February on its last day and the 29th, every third day",
     ny("2024-02-01T09:00:00", [{"frequency": "daily", "interval": 3, "byMonth": ["2"], "byMonthDay": [-1, 29]}],
        ("2024-01-01T00:00:00Z", "2029-01-01T00:00:00Z")))
# libical gives no date for set positions over negative month days, or over
# month days of every month; the expander refuses them.
case("monthly every fourth month, the last of the 30th and the last day",
     ny("2025-09-08T00:45:00", [{"frequency": "monthly", "interval": 4, "byMonthDay": [-1, 30], "bySetPosition": [-1],
                                 "count": 11}], ("2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z")),
     warning="BYSETPOS with a negative BYMONTHDAY")
case("yearly, the first and last of the 28th and the last day of every month",
     ny("2026-02-09T02:45:00", [{"frequency": "yearly", "byMonthDay": [-1, 28], "bySetPosition": [-1, 1], "count": 8}],
        ("2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z")),
     warning="BYSETPOS with a negative BYMONTHDAY")
case("yearly on the 60th day, leap years or not",
     ny("2024-02-29T09:00:00", [{"frequency": "yearly", "byYearDay": [60], "count": 4}],
        ("2024-01-01T00:00:00Z", "2030-01-01T00:00:00Z")))
case("yearly in weeks 2 and 20 on Sunday and Monday, week starting Sunday",
     ny("2024-01-07T09:00:00", [{"frequency": "yearly", "byWeekNo": [2, 20], "byDay": wd("su", "mo"),
                                 "firstDayOfWeek": "su"}], ("2024-01-01T00:00:00Z", "2028-01-31T00:00:00Z")))
# libical 3.0 gives wrong days in the weeks that can reach into the next or
# the previous year; the expander refuses them.
case("yearly in week 1 on Monday and Friday",
     ny("2024-01-01T09:00:00", [{"frequency": "yearly", "byWeekNo": [1], "byDay": wd("mo", "fr")}],
        ("2024-01-01T00:00:00Z", "2028-01-31T00:00:00Z")),
     warning="BYWEEKNO of a week that can cross the end of a year is not supported")
case("yearly in the last week on Sunday",
     ny("2024-12-29T09:00:00", [{"frequency": "yearly", "byWeekNo": [-1], "byDay": wd("su")}],
        ("2024-01-01T00:00:00Z", "2028-01-31T00:00:00Z")),
     warning="BYWEEKNO of a week that can cross the end of a year is not supported")
case("yearly in week 52 on Sunday",
     ny("2024-12-29T09:00:00", [{"frequency": "yearly", "byWeekNo": [52], "byDay": wd("su")}],
        ("2024-01-01T00:00:00Z", "2031-01-31T00:00:00Z")),
     warning="BYWEEKNO of a week that can cross the end of a year is not supported")
case("yearly in weeks 1 and 2 on Sunday and Monday, week starting Sunday",
     ny("2024-01-01T09:00:00", [{"frequency": "yearly", "byWeekNo": [1, 2], "byDay": wd("su", "mo"),
                                 "firstDayOfWeek": "su"}], ("2024-01-01T00:00:00Z", "2031-01-31T00:00:00Z")),
     warning="BYWEEKNO of a week that can cross the end of a year is not supported")
case("yearly in week 53 on Thursday",
     ny("2026-12-31T09:00:00", [{"frequency": "yearly", "byWeekNo": [53], "byDay": wd("th")}],
        ("2026-01-01T00:00:00Z", "2038-01-01T00:00:00Z")),
     warning="BYWEEKNO of a week that can cross the end of a year is not supported")

# ---- overrides and excluded rules ----
case("an override key the rules do not give is an extra instance",
     ny("2024-01-01T09:00:00", [{"frequency": "weekly", "count": 3}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
        recurrenceOverrides={"2024-01-03T15:00:00": {}, "2024-01-05T09:00:00": {"title": "extra"},
                             "2023-01-05T09:00:00": {}}))
case("an override moves its instance whatever else it holds",
     ny("2024-01-01T09:00:00", [{"frequency": "weekly", "count": 3}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
        recurrenceOverrides={"2024-01-08T09:00:00": {"start": "2024-01-09T14:00:00", "title": "moved"}}))
case("an override with a time zone and a duration",
     ny("2024-01-01T09:00:00", [{"frequency": "weekly", "count": 3}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
        recurrenceOverrides={"2024-01-08T09:00:00": {"start": "2024-01-08T09:00:00", "timeZone": "Europe/Berlin",
                                                     "duration": "PT30M"}}))
case("an occurrence before the window moved into it",
     ny("2024-01-01T09:00:00", [{"frequency": "weekly"}], ("2024-02-01T00:00:00Z", "2024-02-14T00:00:00Z"),
        recurrenceOverrides={"2024-01-29T09:00:00": {"start": "2024-02-02T09:00:00"}}))
case("excluded rules remove their dates",
     ny("2024-01-01T09:00:00", [{"frequency": "daily", "count": 21}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
        excludedRecurrenceRules=[{"frequency": "weekly", "byDay": wd("sa", "su")},
                                 {"frequency": "monthly", "byMonthDay": [15]}]))
case("an excluded rule with a count counts its own dates, an override adds one back",
     ny("2024-01-01T09:00:00", [{"frequency": "daily", "count": 10}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
        excludedRecurrenceRules=[{"frequency": "weekly", "byDay": wd("we"), "count": 1}],
        recurrenceOverrides={"2024-01-03T09:00:00": {}}))

case("rfc 8984 recurring event with overrides",
     {"event": {"start": "2020-01-08T09:00:00", "timeZone": "Europe/London", "duration": "PT1H30M",
                "recurrenceRules": [{"@type": "RecurrenceRule", "frequency": "weekly", "until": "2020-06-24T09:00:00"}],
                "recurrenceOverrides": {
                    "2020-01-07T14:00:00": {"title": "Introduction to Calculus I (optional)"},
                    "2020-04-01T09:00:00": {"excluded": True},
                    "2020-06-25T09:00:00": {"title": "Calculus I Exam", "start": "2020-06-25T10:00:00",
                                            "duration": "PT2H",
                                            "locations": {"auditorium": {"@type": "Location",
                                                                         "title": "Big Auditorium"}}}}},
      "window": ["2019-12-01T00:00:00Z", "2020-12-01T00:00:00Z"]})

case("an instance moved out of the window goes",
     ny("2024-01-01T09:00:00", [{"frequency": "weekly"}], ("2024-01-01T00:00:00Z", "2024-01-20T00:00:00Z"),
        recurrenceOverrides={"2024-01-08T09:00:00": {"start": "2024-03-04T09:00:00"}}))
case("two instances moved onto one time are two",
     ny("2024-01-01T09:00:00", [{"frequency": "daily", "count": 5}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
        recurrenceOverrides={"2024-01-02T09:00:00": {"start": "2024-01-03T14:00:00"},
                             "2024-01-04T09:00:00": {"start": "2024-01-03T14:00:00", "duration": "PT30M"}}))
case("an instance moved onto another's time is kept beside it",
     ny("2024-01-01T09:00:00", [{"frequency": "daily", "count": 3}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
        recurrenceOverrides={"2024-01-03T09:00:00": {"start": "2024-01-02T09:00:00"}}))
case("an override of a date an earlier override moved onto is an instance of its own",
     ny("2024-01-01T09:00:00", [{"frequency": "weekly", "count": 4}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
        recurrenceOverrides={"2024-01-08T09:00:00": {"start": "2024-01-10T09:00:00"},
                             "2024-01-10T09:00:00": {"excluded": True}}))

# ---- yearly rules by week number without days: every day of each week ----
case("yearly in weeks 10 and 20, count 6",
     ny("2002-05-12T09:00:00", [{"frequency": "yearly", "byWeekNo": [10, 20], "count": 6}],
        ("2002-01-01T00:00:00Z", "2004-01-01T00:00:00Z")))
case("yearly in week 20, count 3",
     ny("2002-05-12T09:00:00", [{"frequency": "yearly", "byWeekNo": [20], "count": 3}],
        ("2002-01-01T00:00:00Z", "2004-01-01T00:00:00Z")))
case("yearly in week 20",
     ny("2002-05-13T09:00:00", [{"frequency": "yearly", "byWeekNo": [20]}],
        ("2002-01-01T00:00:00Z", "2005-01-01T00:00:00Z")))
case("yearly in weeks 2 and 30, week starting Sunday, every other year",
     ny("2024-01-07T09:00:00", [{"frequency": "yearly", "interval": 2, "byWeekNo": [2, 30], "firstDayOfWeek": "su"}],
        ("2024-01-01T00:00:00Z", "2029-01-01T00:00:00Z")))
case("yearly in week 22 in June only",
     ny("2002-05-27T09:00:00", [{"frequency": "yearly", "byWeekNo": [22], "byMonth": ["6"]}],
        ("2002-01-01T00:00:00Z", "2006-01-01T00:00:00Z")))
# libical refuses week numbers together with month or year days.
case("yearly in weeks 20 and 21, the 20th of the month",
     ny("2002-05-20T09:00:00", [{"frequency": "yearly", "byWeekNo": [20, 21], "byMonthDay": [20]}],
        ("2002-01-01T00:00:00Z", "2012-01-01T00:00:00Z")),
     warning="rejected by the rule iterator")
case("yearly in week 20, the 135th day of the year",
     ny("2002-05-15T09:00:00", [{"frequency": "yearly", "byWeekNo": [20], "byYearDay": [135]}],
        ("2002-01-01T00:00:00Z", "2012-01-01T00:00:00Z")),
     warning="rejected by the rule iterator")

# ---- durations: days are nominal, the rest exact ----
def zoned(start, zone, window, **extra):
    event = {"start": start, "timeZone": zone}
    event.update(extra)
    return {"event": event, "window": list(window)}


W26 = ("2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z")
case("an all-day event on the spring change in New York ends at the next midnight",
     zoned("2026-03-08T00:00:00", "America/New_York", W26, showWithoutTime=True))
case("an all-day event on the spring change in Berlin ends at the next midnight",
     zoned("2026-03-29T00:00:00", "Europe/Berlin", W26, showWithoutTime=True))
case("an all-day event on Lord Howe's half-hour spring change ends at the next midnight",
     zoned("2026-10-04T00:00:00", "Australia/Lord_Howe", W26, showWithoutTime=True))
case("an all-day event on the autumn change in New York lasts 25 hours",
     zoned("2026-11-01T00:00:00", "America/New_York", W26, showWithoutTime=True))
case("an all-day event given at a time of day starts and ends at midnight",
     zoned("2026-03-29T15:30:00", "Europe/Berlin", W26, showWithoutTime=True))
case("a floating all-day event on the spring change in the user's zone",
     {"event": {"start": "2026-03-29T00:00:00", "showWithoutTime": True}, "window": list(W26),
      "userZone": "Europe/Berlin"})
case("a daily all-day series across the spring change: each day ends where the next begins",
     zoned("2026-03-07T00:00:00", "America/New_York", W26, showWithoutTime=True,
           recurrenceRules=[{"frequency": "daily", "count": 3}]))
case("a daily all-day series across the autumn change on Lord Howe",
     zoned("2026-04-04T00:00:00", "Australia/Lord_Howe", W26, showWithoutTime=True,
           recurrenceRules=[{"frequency": "daily", "count": 3}]))
case("an all-day event of two days across the spring change",
     zoned("2026-03-28T00:00:00", "Europe/Berlin", W26, showWithoutTime=True, duration="P2D"))
case("P1D from 10:00 the day before the spring change ends at 10:00",
     zoned("2026-03-07T10:00:00", "America/New_York", W26, duration="P1D"))
case("PT24H from 10:00 the day before the spring change ends at 11:00",
     zoned("2026-03-07T10:00:00", "America/New_York", W26, duration="PT24H"))
case("P1DT2H across the autumn change: the day nominal, the hours exact",
     zoned("2026-10-31T22:30:00", "America/New_York", W26, duration="P1DT2H"))
case("P1W across the spring change ends at the same time a week on",
     zoned("2026-03-24T10:00:00", "Europe/Berlin", W26, duration="P1W"))
case("a weekly series of P1D across the spring change",
     zoned("2026-03-21T20:00:00", "Europe/Berlin", W26, duration="P1D",
           recurrenceRules=[{"frequency": "weekly", "count": 3}]))
case("P1D ending in the spring gap takes the offset before it",
     zoned("2026-03-07T02:30:00", "America/New_York", W26, duration="P1D"))
case("an override's own P1D duration across the spring change",
     zoned("2026-03-01T10:00:00", "Europe/Berlin", W26, recurrenceRules=[{"frequency": "weekly", "count": 5}],
           recurrenceOverrides={"2026-03-22T10:00:00": {"start": "2026-03-28T12:00:00", "duration": "P1D"}}))

# ---- time: floating events, gaps and folds ----
case("a floating event is placed in the user's zone",
     {"event": {"start": "2024-01-01T09:00:00", "recurrenceRules": [{"frequency": "weekly", "count": 3}]},
      "window": ["2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"], "userZone": "Europe/Berlin"})
case("a floating daily event across the spring change in New York",
     {"event": {"start": "2024-03-08T09:00:00", "recurrenceRules": [{"frequency": "daily", "count": 4}]},
      "window": ["2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"], "userZone": "America/New_York"})
case("daily 02:30 in New York takes the offset before the spring gap",
     ny("2024-03-08T02:30:00", [{"frequency": "daily", "count": 5}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z")))
case("daily 02:30 in New York from the night of the spring gap",
     ny("2024-03-10T02:30:00", [{"frequency": "daily", "count": 3}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z")))
case("weekly 02:00 on Lord Howe from the night of its half-hour gap",
     {"event": {"start": "2023-10-01T02:00:00", "timeZone": "Australia/Lord_Howe",
                "recurrenceRules": [{"frequency": "weekly", "interval": 3, "byDay": wd("fr", "tu", "su")}]},
      "window": ["2023-01-01T00:00:00Z", "2024-01-01T00:00:00Z"]})
case("daily 01:30 in New York takes the earlier instant in the autumn fold",
     ny("2024-11-02T01:30:00", [{"frequency": "daily", "count": 3}], ("2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z")))
case("daily 02:15 on Lord Howe across its half-hour gap",
     {"event": {"start": "2024-10-05T02:15:00", "timeZone": "Australia/Lord_Howe",
                "recurrenceRules": [{"frequency": "daily", "count": 3}]},
      "window": ["2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"]})
case("daily 01:45 on Lord Howe in its half-hour fold",
     {"event": {"start": "2024-04-06T01:45:00", "timeZone": "Australia/Lord_Howe",
                "recurrenceRules": [{"frequency": "daily", "count": 3}]},
      "window": ["2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"]})

# ---- weekly rules across 31 December ----
for zone in ("Europe/Berlin", "America/New_York", "Australia/Lord_Howe"):
    for label, rule in (
            ("every other week on Tuesday and Sunday", {"frequency": "weekly", "interval": 2,
                                                        "byDay": wd("tu", "su")}),
            ("on Friday, Tuesday and Sunday, week starting Sunday",
             {"frequency": "weekly", "firstDayOfWeek": "su", "byDay": wd("fr", "tu", "su")}),
            ("every third week from a Wednesday, with a count", {"frequency": "weekly", "interval": 3, "count": 6}),
            ("every other week on Monday and Saturday, week starting Wednesday",
             {"frequency": "weekly", "interval": 2, "firstDayOfWeek": "we", "byDay": wd("mo", "sa")})):
        case(f"weekly across New Year in {zone}, {label}",
             {"event": {"start": "2025-12-17T18:30:00", "timeZone": zone, "recurrenceRules": [rule]},
              "window": ["2025-12-01T00:00:00Z", "2026-02-15T00:00:00Z"]})


def main():
    rows = []
    for name, c in CASES.items():
        row = {"name": name}
        row.update(c)
        row["expected"] = expected(c)
        rows.append(row)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "recurrence_table.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("[\n")
        f.write(",\n".join(json.dumps(r, sort_keys=True) for r in rows))
        f.write("\n]\n")
    print(f"{len(rows)} cases written to {path}")


if __name__ == "__main__":
    main()
