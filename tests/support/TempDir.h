#pragma once

#include <string>
#include <vector>

// A fresh directory for one test, removed with everything below it when the object goes.
// Paths passed to the helpers are relative to it, with or without a leading '/', so that a
// node path such as "/prefs.json" names the same file as "prefs.json".
class TempDir {
  public:
    // Made under $TMPDIR (or /tmp), or under `parent` when one is given (e.g. /dev/shm for
    // a fuzz target that saves on every input). The name starts with `prefix`.
    explicit TempDir(const std::string &prefix = "tilvar", const std::string &parent = "");
    ~TempDir();
    // A parent on a memory file system (/dev/shm) where there is one, else "" (the default),
    // for callers that write on every step.
    static std::string memoryParent();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The directory itself, without a trailing '/'.
    const std::string &path() const { return _path; }
    // The host path of `rel` inside it.
    std::string host(const std::string &rel) const;

    // Whole-file helpers: what a test needs to seed or inspect a file. `put` returns the
    // host path it wrote; `slurp` gives "" for a missing file.
    std::string put(const std::string &rel, const std::string &content) const;
    std::string slurp(const std::string &rel) const;
    bool hostExists(const std::string &rel) const;
    // The permission bits (0777), or -1 for a missing file.
    int hostMode(const std::string &rel) const;
    // The names in a directory (the root by default), sorted and joined by one space: a
    // test that nothing stray was left behind compares it with a literal.
    std::string listing(const std::string &rel = "") const;
    std::vector<std::string> names(const std::string &rel = "") const;

  private:
    std::string _path;
};
