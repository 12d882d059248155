"""The entry scripts' command lines: --help names every option and tier, and a usage error
exits 2 with one line on standard error, before anything is built or installed."""
import os
import subprocess
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(*args):
    return subprocess.run([os.path.join(ROOT, "scripts", args[0]), *args[1:]],
                          capture_output=True, text=True, timeout=60)


class HelpTest(unittest.TestCase):
    CASES = [
        ("build", ["--sanitize", "--fuzz", "--clang", "-j N", "--help"]),
        ("test", ["unit", "sim", "integration", "clang", "tidy", "sanitize", "fuzz", "demo",
                  "--quick", "-j N", "--help", "FUZZ_SECONDS"]),
        ("format", ["--check", "-j N", "--help"]),
        ("tidy", ["--tests", "-j N", "--help", "PATH-REGEX"]),
    ]

    def test_help_names_every_option(self):
        for script, words in self.CASES:
            for flag in ("--help", "-h"):
                with self.subTest(script=script, flag=flag):
                    r = run(script, flag)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, "")
                    for w in words:
                        self.assertIn(w, r.stdout, f"{script} --help does not name {w}")


class UsageErrorTest(unittest.TestCase):
    CASES = [
        ("build", ["--bogus"], "--bogus"),
        ("build", ["-j", "0"], "'0'"),
        ("build", ["-j"], "-j"),
        ("build", ["--clang", "--sanitize"], "--sanitize"),
        ("test", ["bogus"], "'bogus'"),
        ("test", ["unit", "--bogus"], "--bogus"),
        ("test", ["-j", "x", "unit"], "'x'"),
        ("format", ["--bogus"], "--bogus"),
        ("format", ["-j", "-1"], "'-1'"),
        ("tidy", ["--bogus"], "--bogus"),
        ("tidy", ["-j", "two"], "'two'"),
    ]

    def test_usage_errors_exit_2_with_one_line(self):
        for script, args, culprit in self.CASES:
            with self.subTest(script=script, args=args):
                r = run(script, *args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn(culprit, r.stderr)


if __name__ == "__main__":
    unittest.main()
