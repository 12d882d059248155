"""docs/console.md names every command, parameter and region command the interpreter knows.

The words are read from the interpreter's source (and the repeater's own command front end),
so a command added there without a line in the reference fails this test."""

import os
import re
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOC = os.path.join(ROOT, "docs", "console.md")

# The matchers the interpreter tests a line with, then rows of a table of commands or keys
# ({"word", ...}).
CALL = re.compile(r'\b(?:startsWith\w*|setValue|is|subIs|strn?cmp|match\w*)\s*\([^;"]*?"([^"]+)"')
ROW = re.compile(r'\{\s*"([^"]+)"')
WORD = re.compile(r"^[a-z][a-z0-9.\-]*(?: [a-z.\-]+)?$")


def interpreter_sources():
    helpers = os.path.join(ROOT, "src", "helpers")
    for name in sorted(os.listdir(helpers)):
        # CommonCLIPrefs holds the preference file's keys, not commands.
        if name.startswith("CommonCLI") and name.endswith(".cpp") and "Prefs" not in name:
            with open(os.path.join(helpers, name)) as f:
                yield name, f.read()
    with open(os.path.join(ROOT, "examples", "simple_repeater", "MyMesh.cpp")) as f:
        text = f.read()
    # Only the command front end of the repeater.
    start = text.index("void MyMesh::handleCommand(")
    end = text.find("\n}\n", start)
    yield "MyMesh.cpp", text[start:end]


def command_words():
    words = {}
    for name, text in interpreter_sources():
        for pattern in (CALL, ROW):
            for m in pattern.finditer(text):
                word = m.group(1).strip()
                if WORD.match(word):
                    words.setdefault(word, name)
    return words


class ConsoleReferenceTest(unittest.TestCase):
    def test_every_command_and_parameter_is_documented(self):
        with open(DOC) as f:
            doc = f.read()
        words = command_words()
        # The reading of the source still finds the interpreter's commands.
        for known in ["neighbors", "tempradio", "dutycycle", "flood.max.unscoped", "allowf",
                      "setperm", "discover.neighbors"]:
            self.assertIn(known, words, "the source is no longer read right")
        missing = [f"{w} ({src})" for w, src in sorted(words.items())
                   if not re.search(r"(?<![\w.\-])" + re.escape(w) + r"(?![\w.\-])", doc)]
        self.assertEqual(missing, [], "not in docs/console.md")


if __name__ == "__main__":
    unittest.main()
