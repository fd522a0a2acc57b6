#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Validates results against the schemas of schema/.

    check_results.py SCHEMA_DIR GOLDEN_DIR [--example NAME=PROGRAM]... [--api-tests PROGRAM]

Every schema must be a valid draft 2020-12 schema, with one file per
operation that leaves a result. Then, against its operation's schema:
  - every result of the differential test's golden files;
  - every result that the example programs print ("label: {json}" lines, and
    the "  -> {json}" lines of the resolve example);
  - every result the API tests leave on their main paths: the tests are run
    with QVPLUS_RESULT_LOG set, and each successful result is written there
    as "<operation>\t<length>\n<json>\n" (tests/api/result_log.cpp).
A result that breaks its schema, or a source that yields no result, fails.
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from jsonschema import Draft202012Validator

sys.path.insert(0, str(Path(__file__).resolve().parent))
from golden_results import golden_results  # noqa: E402

OPERATIONS = ("login", "account", "title", "tv", "person", "search", "browse", "watchlist", "prewarm", "home",
              "home_cached", "continue", "watch", "save_progress", "watchlist_set", "detail_files", "get_group",
              "resolve_entry", "external_subtitles", "resolve_trailer")
# Step names of the golden files that differ from the operation's name.
GOLDEN_NAMES = {"watchlist_get": "watchlist"}
# Labels the examples print before a result.
EXAMPLE_LABELS = {"signed in": "login", "account": "account", "home": "home", "title": "title", "search": "search",
                  "files": "detail_files", "subtitles": "external_subtitles", "trailer": "resolve_trailer",
                  "->": "resolve_entry"}


# Documents each schema must refuse: a check that accepts them is no check.
MUST_FAIL = (
    ("login", '{"ok":true,"userId":"u","email":"e","token":"t","extra":1}'),
    ("login", '{"ok":true,"userId":"u","email":"e"}'),
    ("detail_files", '{"ok":true,"imdb_id":"tt1","source":"cache","is_movie":null,"last_season":0,'
                     '"movie_progress_pct":0.0,"files":[],"progress":[],"watch_providers":[],"episodes_map":{}}'),
    ("detail_files", '{"ok":true,"imdb_id":"tt1","source":"none","is_movie":null,"last_season":0,'
                     '"movie_progress_pct":0.0,"files":[{"key":"k"}],"progress":[],"watch_providers":[],'
                     '"episodes_map":{}}'),
    ("detail_files", '{"ok":true,"imdb_id":"tt1","source":"none","is_movie":null,"last_season":0,'
                     '"movie_progress_pct":0.0,"files":[],"progress":[],"watch_providers":[],"episodes_map":{"x":{}}}'),
    ("resolve_entry", '{"ok":true,"kind":"direct_url","url":"u","cached":false,"headers":{"X":"y"}}'),
    ("resolve_entry", '{"ok":true,"kind":"other","url":"u","cached":false,"headers":{}}'),
    ("external_subtitles", '{"ok":true,"imdb_id":"tt1","season":0,"episode":0,"file_size":0,"tracks":[{"id":1,'
                           '"url":"u","language":"xx","label":"","format":"","is_child":false,"parent_id":0,'
                           '"is_enabled":false}]}'),
    ("resolve_trailer", '{"ok":false,"imdb_id":"tt1","direct_url":"https://x.test/t.mp4"}'),
    ("get_group", '{"ok":true,"id":"g","runtime_type":"","display_name":"g","cached":"no","settings":{}}'),
    ("continue", '{"ok":true,"profile":0,"fallback":true,"items":[],"extra":1}'),
    ("home", '{"shelves":[]}'),
    ("title", '{"ok":false}'),
    ("title", '[]'),
)


def load_schemas(schema_dir):
    found = {p.name[:-len(".schema.json")]: p for p in Path(schema_dir).glob("*.schema.json")}
    if sorted(found) != sorted(OPERATIONS):
        sys.exit("schemas: expected one per operation %s, found %s" % (sorted(OPERATIONS), sorted(found)))
    validators = {}
    for op, path in found.items():
        schema = json.loads(path.read_text(encoding="utf-8"))
        Draft202012Validator.check_schema(schema)
        validators[op] = Draft202012Validator(schema)
    return validators


def first_wins(pairs):
    """An object whose repeated names keep their first value: the one that the
    library reads (and its pointer accessors find) when an answer repeats a name."""
    obj = {}
    for name, value in pairs:
        obj.setdefault(name, value)
    return obj


class Checker:
    def __init__(self, validators):
        self.validators = validators
        self.counts = collections.Counter()
        self.failures = []

    def check(self, source, op, text):
        self.counts[source] += 1
        try:
            value = json.loads(text, object_pairs_hook=first_wins)
        except ValueError as e:
            self.failures.append("%s: %s: not JSON (%s): %.200s" % (source, op, e, text))
            return
        for error in self.validators[op].iter_errors(value):
            where = "/".join(str(p) for p in error.absolute_path)
            self.failures.append("%s: %s: at /%s: %s" % (source, op, where, error.message[:300]))


def example_results(name, program):
    out = subprocess.run([program], check=True, stdout=subprocess.PIPE, timeout=120).stdout.decode("utf-8")
    for line in out.splitlines():
        label, sep, rest = line.strip().partition(" ") if line.startswith("  -> ") else line.partition(": ")
        if label in EXAMPLE_LABELS and rest.startswith("{"):
            yield EXAMPLE_LABELS[label], rest


def api_results(program):
    with tempfile.TemporaryDirectory(prefix="qvplus-schema-api-") as tmp:
        log = os.path.join(tmp, "results.log")
        env = dict(os.environ, QVPLUS_RESULT_LOG=log)
        subprocess.run([program, "--gtest_brief=1"], check=True, env=env, stdout=subprocess.DEVNULL, timeout=600)
        with open(log, "rb") as f:
            data = f.read()
        at = 0
        while at < len(data):
            head_end = data.index(b"\n", at)
            op, _, length = data[at:head_end].decode("ascii").partition("\t")
            start = head_end + 1
            end = start + int(length)
            yield op, data[start:end].decode("utf-8")
            at = end + 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("schema_dir")
    ap.add_argument("golden_dir")
    ap.add_argument("--example", action="append", default=[], metavar="NAME=PROGRAM")
    ap.add_argument("--api-tests", metavar="PROGRAM")
    args = ap.parse_args()

    checker = Checker(load_schemas(args.schema_dir))
    for op, text in MUST_FAIL:
        if checker.validators[op].is_valid(json.loads(text)):
            checker.failures.append("the %s schema accepts %s" % (op, text))
    names = set(OPERATIONS) | set(GOLDEN_NAMES)
    for name, line, step, text in golden_results(args.golden_dir, names):
        checker.check("golden %s:%d" % (name, line), GOLDEN_NAMES.get(step, step), text)
    for named in args.example:
        name, _, program = named.partition("=")
        before = sum(checker.counts.values())
        for op, text in example_results(name, program):
            checker.check("example " + name, op, text)
        if sum(checker.counts.values()) == before:
            checker.failures.append("example %s printed no result" % name)
    if args.api_tests:
        for op, text in api_results(args.api_tests):
            if op not in checker.validators:
                checker.failures.append("api tests: unknown operation %.80r" % op)
                continue
            checker.check("api " + op, op, text)

    by_kind = collections.Counter(source.split()[0] for source in checker.counts.elements())
    print("validated %d results: %s" % (sum(by_kind.values()), ", ".join("%s %d" % kv for kv in sorted(by_kind.items()))))
    for kind in ("golden",) + (("example",) if args.example else ()) + (("api",) if args.api_tests else ()):
        if not by_kind[kind]:
            checker.failures.append("no %s result was validated" % kind)
    for f in checker.failures[:50]:
        print(f, file=sys.stderr)
    if checker.failures:
        sys.exit("%d results break their schema" % len(checker.failures))


if __name__ == "__main__":
    main()
