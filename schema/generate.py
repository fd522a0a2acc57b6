#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes what is derived from the result schemas of this folder.

    generate.py types OUT    the Python module qvplus.types (TypedDicts)
    generate.py docs OUT     the API reference's page of results (Doxygen Markdown)
    generate.py check FILE   fails when FILE differs from what `types` makes

Only the standard library is used: the docs build and the package's own
tests run it with a plain interpreter.
"""
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The order of the reference: as the header lists the operations.
ORDER = ("login", "title", "tv", "person", "search", "account", "browse", "watchlist", "prewarm", "home",
         "home_cached", "continue", "watch", "save_progress", "watchlist_set", "detail_files", "get_group",
         "resolve_entry", "external_subtitles", "resolve_trailer")


def load():
    schemas = {}
    for op in ORDER:
        schemas[op] = json.loads((HERE / (op + ".schema.json")).read_text(encoding="utf-8"))
    found = sorted(p.name[:-len(".schema.json")] for p in HERE.glob("*.schema.json"))
    if found != sorted(ORDER):
        sys.exit("generate.py: the schemas are %s, expected %s" % (found, sorted(ORDER)))
    return schemas


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


def resolve(root, node):
    ref = node.get("$ref")
    if ref:
        assert ref.startswith("#/$defs/"), ref
        return root["$defs"][ref[len("#/$defs/"):]], ref[len("#/$defs/"):]
    return node, None


def is_closed(node):
    return node.get("type") == "object" and node.get("additionalProperties") is False and "properties" in node


# ---- Python types ------------------------------------------------------------

class Types:
    def __init__(self):
        self.classes = []  # (name, text), in dependency order
        self.done = {}

    def of(self, root, node, name):
        """The Python type of `node`; `name` is used for a TypedDict it needs."""
        node, ref = resolve(root, node)
        if ref:
            name = root["_prefix"] + camel(ref)
            if name in self.done:
                return name
        if "const" in node:
            return "Literal[%s]" % py_literal(node["const"])
        if "enum" in node:
            return "Literal[%s]" % ", ".join(py_literal(v) for v in node["enum"])
        t = node.get("type")
        if isinstance(t, list):
            parts = [self.of(root, dict(node, type=x), name) for x in t if x != "null"]
            inner = parts[0] if len(parts) == 1 else "Union[%s]" % ", ".join(parts)
            return "Optional[%s]" % inner if "null" in t else inner
        if t == "string":
            return "str"
        if t == "integer":
            return "int"
        if t == "number":
            return "float"
        if t == "boolean":
            return "bool"
        if t == "array":
            return "List[%s]" % (self.of(root, node["items"], name + "Item") if "items" in node else "Any")
        if t == "object":
            if is_closed(node):
                return self.typed_dict(root, node, name)
            extra = node.get("additionalProperties")
            if isinstance(extra, dict):
                return "Dict[str, %s]" % self.of(root, extra, name + "Value")
            return "Dict[str, Any]"
        return "Any"

    def typed_dict(self, root, node, name):
        if name in self.done:
            return name
        self.done[name] = True
        required = set(node.get("required", ()))
        fields = [(k, self.of(root, v, name + camel(k)), k in required, v.get("description", ""))
                  for k, v in node["properties"].items()]
        doc = node.get("description", "")
        must = [f for f in fields if f[2]]
        may = [f for f in fields if not f[2]]
        if may and not must:
            self.classes.append(self.class_text(name, may, doc, "TypedDict, total=False"))
        elif may:
            self.classes.append(self.class_text(name + "Required", must, doc, "TypedDict"))
            self.classes.append(self.class_text(name, may, doc, name + "Required, total=False"))
        else:
            self.classes.append(self.class_text(name, must, doc, "TypedDict"))
        return name

    @staticmethod
    def class_text(name, fields, doc, base):
        lines = ["class %s(%s):" % (name, base)]
        if doc:
            lines.append('    """%s"""' % doc.replace("\\", "\\\\").replace('"""', "'''"))
        for key, typ, _, desc in fields:
            if desc:
                lines.append("    #: %s" % desc)
            lines.append("    %s: %s" % (key, typ))
        if len(lines) == 1:
            lines.append("    pass")
        return name, "\n".join(lines)


def py_literal(v):
    if isinstance(v, bool):
        return "True" if v else "False"
    return json.dumps(v)


def make_types(schemas):
    types = Types()
    aliases = []
    for op in ORDER:
        root = dict(schemas[op], _prefix=camel(op))
        name = camel(op) + "Result"
        if is_closed(root):
            types.typed_dict(root, root, name)
        elif "oneOf" in root:
            variants = [types.of(root, v, name) for v in root["oneOf"]]
            aliases.append("#: %s\n%s = Union[%s]" % (root["title"], name, ", ".join(variants)))
        else:
            aliases.append("#: %s: the service's object; the library fixes only the members its schema lists.\n"
                           "%s = Dict[str, Any]" % (root["title"], name))
    names = [n for n, _ in types.classes] + [a.split("\n")[1].split(" = ")[0] for a in aliases]
    out = ['# SPDX-License-Identifier: MIT',
           '# Made by schema/generate.py from the result schemas; do not edit.',
           '"""The shapes of the results, one type per operation, from the result schemas.',
           '',
           'An operation whose result the library builds has a TypedDict with every',
           'member; one whose result is the service\'s own answer (title, home, ...) is a',
           'plain Dict[str, Any], since the library fixes only a few of its members.',
           '"""',
           'from typing import Any, Dict, List, Literal, Optional, TypedDict, Union',
           '',
           '__all__ = [%s]' % ", ".join('"%s"' % n for n in sorted(names)),
           '']
    for _, text in types.classes:
        out += ["", text, ""]
    for a in aliases:
        out += ["", a]
    return "\n".join(out).rstrip() + "\n"


# ---- The reference page ------------------------------------------------------

def md(text):
    """Text for Doxygen Markdown: no HTML tags, no table breaks, no commands."""
    for a, b in (("\\", "\\\\"), ("<", "\\<"), (">", "\\>"), ("|", "\\|"), ("@", "\\@"), ("#", "\\#")):
        text = text.replace(a, b)
    return text


def type_text(root, node):
    node, _ = resolve(root, node)
    if "const" in node:
        return "always `%s`" % json.dumps(node["const"])
    if "not" in node and "const" in node["not"]:
        return "anything but `%s`" % json.dumps(node["not"]["const"])
    t = node.get("type", "any")
    t = " or ".join(t) if isinstance(t, list) else t
    if "enum" in node:
        return "%s: %s" % (t, ", ".join("`%s`" % json.dumps(v) for v in node["enum"]))
    return t


def rows(root, node, path, out):
    node, _ = resolve(root, node)
    if node.get("type") == "object" and "properties" in node:
        required = set(node.get("required", ()))
        for key, sub in node["properties"].items():
            sub_path = path + "/" + key.replace("~", "~0").replace("/", "~1")
            desc = sub.get("description", "") or resolve(root, sub)[0].get("description", "")
            out.append((sub_path, type_text(root, sub), key in required, desc))
            rows(root, sub, sub_path, out)
        extra = node.get("additionalProperties")
        if isinstance(extra, dict):
            rows(root, extra, path + "/<name>", out)
    elif node.get("type") == "object" and isinstance(node.get("additionalProperties"), dict):
        extra = node["additionalProperties"]
        out.append((path + "/<name>", type_text(root, extra), False, extra.get("description", "")))
        rows(root, extra, path + "/<name>", out)
    elif node.get("type") == "array" and "items" in node:
        item, _ = resolve(root, node["items"])
        out.append((path + "/<n>", type_text(root, item), False, item.get("description", "")))
        rows(root, item, path + "/<n>", out)


def table(root, node):
    out = []
    rows(root, node, "", out)
    lines = ["| pointer | type | always there | meaning |", "|---|---|---|---|"]
    for path, typ, always, desc in out:
        lines.append("| `%s` | %s | %s | %s |" % (path, md(typ), "yes" if always else "", md(desc)))
    return lines


def make_docs(schemas):
    out = ["# Results {#results}", "",
           "The JSON document that each operation leaves in the result slot",
           "(qvplus_result_json()), member by member, as its JSON Schema (draft 2020-12)",
           "describes it; the schemas are installed to `share/qvplus/schema/<operation>.schema.json`.",
           "The pointers are the JSON Pointers that qvplus_result_string(), qvplus_result_int()",
           "and the other readers take: `<n>` stands for an index (0, 1, ...), `<name>` for a",
           "member's name. \"Always there\" members are present whenever their parent is;",
           "documents the library builds have no member beyond those listed, while",
           "answers it passes on keep every member the service sent.", ""]
    for op in ORDER:
        root = schemas[op]
        out += ["## %s {#result_%s}" % (op, op), "", "Result of %s(): %s" % (root["title"], md(root["description"])),
                ""]
        if "oneOf" in root:
            for v in root["oneOf"]:
                variant, name = resolve(root, v)
                out += ["### \"kind\": \"%s\"" % name, "", md(variant.get("description", "")), ""]
                out += table(root, variant) + [""]
            continue
        if root.get("then"):
            then, name = resolve(root, root["then"])
            if name:
                out += table(root, root) + [""] if len(root.get("properties", {})) > 1 else []
                out += ["### The %s document" % name, "", md(then.get("description", "")), ""]
                out += table(root, then) + [""]
                continue
        out += table(root, root)
        if root.get("additionalProperties") is not False:
            out.append("")
            out.append("Other members: as the service sent them.")
        out.append("")
    return "\n".join(out).rstrip() + "\n"


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("types", "docs", "check"):
        sys.exit(__doc__)
    schemas = load()
    what, target = sys.argv[1], Path(sys.argv[2])
    if what == "check":
        if target.read_text(encoding="utf-8") != make_types(schemas):
            sys.exit("%s differs from the result schemas: run schema/generate.py types %s" % (target, target))
        return
    text = make_types(schemas) if what == "types" else make_docs(schemas)
    if not target.exists() or target.read_text(encoding="utf-8") != text:
        target.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
