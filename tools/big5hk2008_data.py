"""The pinned BIG5-HKSCS:2008 mapping data and its invariants, shared by
tools/gen_big5hk2008_tables.py (which turns the data into C++) and
tools/rebuild_big5hk2008_data.py (which rebuilds the data from the peers).

data/BIG5-HKSCS2008.txt, the mapping, one row a line ("#" starts a comment):
  0x<code> U+<value>                a Big5 code and its UCS-4 value
  0x<code> U+<value> U+<a> U+<b>    a composed character: the value its row
                                    holds, then the code points that Unicode
                                    spells it as
  U+<value> 0x<code>                for a value held by more than one code,
                                    the code written for it

data/BIG5-HKSCS2008.invariants: what the mapping must satisfy (its own
header describes the lines).

Standard library only.
"""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA_REL = os.path.join("data", "BIG5-HKSCS2008.txt")
INVARIANTS_REL = os.path.join("data", "BIG5-HKSCS2008.invariants")

TRAILS = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))
LEADS = range(0x87, 0xFF)


class CheckFailed(Exception):
    pass


def valid_codes():
    return [lead << 8 | t for lead in LEADS for t in TRAILS]


# ---------------------------------------------------------------------------
# The data file

class Mapping:
    """table: code -> value; sequences: code -> [code points] for composed
    characters; choices: value -> code written for it; header: the comment
    lines at the top of the file (without "# ")."""

    def __init__(self, table, sequences, choices, header):
        self.table = table
        self.sequences = sequences
        self.choices = choices
        self.header = header


def _number(token, prefix, where):
    if not token.startswith(prefix):
        raise CheckFailed("%s: %r does not start with %s" % (where, token, prefix))
    try:
        return int(token[len(prefix):], 16)
    except ValueError:
        raise CheckFailed("%s: %r is not hexadecimal" % (where, token)) from None


def read_mapping(path):
    table, sequences, choices, header = {}, {}, {}, []
    in_header = True
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            where = "%s:%d" % (path, n)
            text = line.rstrip("\n")
            if text.startswith("#"):
                if in_header:
                    header.append(text[2:] if text.startswith("# ") else text[1:])
                continue
            in_header = False
            fields = text.split("#", 1)[0].split()
            if not fields:
                continue
            if fields[0].startswith("0x"):
                code = _number(fields[0], "0x", where)
                values = [_number(t, "U+", where) for t in fields[1:]]
                if len(values) not in (1, 3):
                    raise CheckFailed("%s: a row holds one value, or a value and two code points" % where)
                if code in table:
                    raise CheckFailed("%s: second row for 0x%04X" % (where, code))
                table[code] = values[0]
                if len(values) == 3:
                    sequences[code] = values[1:]
            elif fields[0].startswith("U+"):
                if len(fields) != 2:
                    raise CheckFailed("%s: a choice is one value and one code" % where)
                value = _number(fields[0], "U+", where)
                if value in choices:
                    raise CheckFailed("%s: second choice for U+%04X" % (where, value))
                choices[value] = _number(fields[1], "0x", where)
            else:
                raise CheckFailed("%s: not a row: %r" % (where, text))
    return Mapping(table, sequences, choices, header)


def render_mapping(mapping):
    lines = ["# " + h if h else "#" for h in mapping.header]
    lines.append("")
    for code in sorted(mapping.table):
        fields = ["0x%04X" % code, "U+%04X" % mapping.table[code]]
        fields += ["U+%04X" % v for v in mapping.sequences.get(code, [])]
        lines.append(" ".join(fields))
    lines.append("")
    lines.append("# Values held by more than one code: the code written for each.")
    for value in sorted(mapping.choices):
        lines.append("U+%04X 0x%04X" % (value, mapping.choices[value]))
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# The invariants file

class Invariants:
    def __init__(self, facts):
        self.facts = facts  # keyword -> list of lines, each a list of ints

    def lines(self, key):
        return self.facts.get(key, [])

    def one(self, key):
        found = self.lines(key)
        if len(found) != 1 or len(found[0]) != 1:
            raise CheckFailed("invariants: %r must be one line with one number" % key)
        return found[0][0]

    def flat(self, key):
        return [v for line in self.lines(key) for v in line]


def read_invariants(path):
    order = valid_codes()
    index = {c: i for i, c in enumerate(order)}
    facts = {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            values = []
            for token in fields[1:]:
                first, dots, last = token.partition("..")
                try:
                    lo = int(first, 0)
                    hi = int(last, 0) if dots else None
                except ValueError:
                    raise CheckFailed("%s:%d: %r is no number" % (path, n, token)) from None
                if hi is None:
                    values.append(lo)
                elif lo in index and hi in index and index[lo] <= index[hi]:
                    values.extend(order[index[lo]:index[hi] + 1])
                else:
                    raise CheckFailed("%s:%d: %r is no run of valid codes" % (path, n, token))
            facts.setdefault(fields[0], []).append(values)
    return Invariants(facts)


# ---------------------------------------------------------------------------
# Checks

def is_private_use(v):
    return 0xE000 <= v <= 0xF8FF or 0xF0000 <= v <= 0x10FFFF


def codes_in(table, lo, hi):
    return [k for k in sorted(table) if lo <= table[k] <= hi]


def check_table(table, inv):
    """The decoding table against every invariant; raises CheckFailed."""
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    codes = set(valid_codes())
    keys = sorted(table)
    expect(len(keys) == inv.one("rows"), "%d rows, not %d" % (len(keys), inv.one("rows")))
    stray = [k for k in keys if k not in codes]
    expect(not stray, "keys outside the valid codes: %s" % stray[:10])

    for lo, hi, rows, absent, above, total in inv.lines("range"):
        in_range = [table[k] for k in keys if lo <= k <= hi]
        n_codes = sum(1 for c in codes if lo <= c <= hi)
        name = "range 0x%04X..0x%04X" % (lo, hi)
        expect(len(in_range) == rows, "%s: %d rows, not %d" % (name, len(in_range), rows))
        expect(n_codes - len(in_range) == absent,
               "%s: %d absent, not %d" % (name, n_codes - len(in_range), absent))
        n_above = sum(1 for v in in_range if v > 0xFFFF)
        expect(n_above == above, "%s: %d above U+FFFF, not %d" % (name, n_above, above))
        expect(sum(in_range) == total, "%s: sum %d, not %d" % (name, sum(in_range), total))

    missing = sorted(codes - set(keys))
    expected_missing = sorted(inv.flat("absent"))
    expect(missing == expected_missing,
           "absent codes differ: extra %s, rows for %s" % (
               ["%04X" % c for c in sorted(set(missing) - set(expected_missing))][:20],
               ["%04X" % c for c in sorted(set(expected_missing) - set(missing))][:20]))

    for k, v in inv.lines("row"):
        expect(table.get(k) == v, "0x%04X: %s, not U+%04X" % (
            k, "U+%04X" % table[k] if k in table else "absent", v))
    for k, pos in inv.lines("position"):
        expect(k in table and keys.index(k) == pos, "0x%04X is not row %d" % (k, pos))

    by_value = {}
    for k in keys:
        by_value.setdefault(table[k], []).append(k)
    expect(len(by_value) == inv.one("distinct_values"),
           "%d distinct values, not %d" % (len(by_value), inv.one("distinct_values")))
    repeated = {v: ks for v, ks in by_value.items() if len(ks) > 1}
    expected_repeated = {line[0]: line[1:] for line in inv.lines("repeated")}
    expect(repeated == expected_repeated, "repeated values differ: %s" % {
        "U+%04X" % v: ["%04X" % k for k in ks] for v, ks in repeated.items()
        if expected_repeated.get(v) != ks})

    values = [table[k] for k in keys]
    expect(max(values) == inv.one("largest_value"), "largest value U+%04X" % max(values))
    low = [k for k in keys if table[k] < inv.one("smallest_value")]
    expect(not low, "values below the smallest at %s" % ["%04X" % k for k in low])
    bad = [k for k in keys if 0xD800 <= table[k] <= 0xDFFF or table[k] >= 0xFFFF0000]
    expect(not bad, "surrogate or pinc values at %s" % ["%04X" % k for k in bad])
    pua = [k for k in keys if is_private_use(table[k])]
    expect(pua == inv.flat("private_use"), "private-use rows at %s" % ["%04X" % k for k in pua])

    above = [k for k in keys if table[k] > 0xFFFF]
    expect(len(above) == inv.one("values_above_bmp"), "%d values above U+FFFF" % len(above))
    ext_b = codes_in(table, 0x20000, 0x2A6DF)
    expect(len(ext_b) == inv.one("extension_b_values"), "%d Extension B values" % len(ext_b))
    for key, lo, hi in (("extension_c", 0x2A700, 0x2B73F),
                        ("compat_supplement", 0x2F800, 0x2FA1F),
                        ("compat_bmp", 0xF900, 0xFAFF)):
        found = codes_in(table, lo, hi)
        expect(found == inv.flat(key), "%s values at %s" % (key, ["%04X" % k for k in found]))

    if failures:
        raise CheckFailed("\n  ".join(["table checks failed:"] + failures))


def check_mapping(mapping, inv):
    """The whole pinned mapping: the decoding table, the composed rows' code
    points and the choices for repeated values."""
    check_table(mapping.table, inv)
    failures = []
    composed = {line[0]: line[1:] for line in inv.lines("composed")}
    if mapping.sequences != composed:
        failures.append("composed rows differ: %s" % {
            "%04X" % k: ["U+%04X" % v for v in s] for k, s in mapping.sequences.items()})
    no_form = set(inv.flat("no_form"))
    repeated = {line[0]: line[1:] for line in inv.lines("repeated")}
    wanted = {v for v in repeated if v not in no_form}
    if set(mapping.choices) != wanted:
        failures.append("choices given for %s, wanted for %s" % (
            ["U+%04X" % v for v in sorted(mapping.choices)], ["U+%04X" % v for v in sorted(wanted)]))
    for value, code in sorted(mapping.choices.items()):
        if code not in repeated.get(value, []):
            failures.append("choice 0x%04X for U+%04X is none of its codes" % (code, value))
    expected_choices = {line[0]: line[1] for line in inv.lines("choice")}
    if mapping.choices != expected_choices:
        failures.append("choices differ from the invariants: %s" % {
            "U+%04X" % v: "0x%04X" % c for v, c in mapping.choices.items()
            if expected_choices.get(v) != c})
    if failures:
        raise CheckFailed("\n  ".join(["mapping checks failed:"] + failures))


def reverse_rows(mapping, inv):
    """The encoding table: value -> code for every value but the no_form
    ones, repeated values through their choice; sorted by value."""
    no_form = set(inv.flat("no_form"))
    rows = {}
    for code in sorted(mapping.table):
        value = mapping.table[code]
        if value in no_form:
            continue
        rows[value] = mapping.choices.get(value, code)
    if len(rows) != inv.one("reverse_rows"):
        raise CheckFailed("%d reverse rows, not %d" % (len(rows), inv.one("reverse_rows")))
    return sorted(rows.items())
