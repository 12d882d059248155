/*
 * Makes a uniquely named directory when constructed and removes its tree when destroyed, adding
 * back permissions if the first attempt fails. The file helpers turn their relative path into a
 * host path through host(), and listing() builds on names(). Apart from a failed creation, which
 * aborts, file errors show up as empty or -1 results or are ignored.
 */
#include "TempDir.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace stdfs = std::filesystem;

TempDir::TempDir(const std::string &prefix, const std::string &parent) {
    std::error_code ec;
    const stdfs::path base = parent.empty() ? stdfs::temp_directory_path(ec) : stdfs::path(parent);
    // mkdtemp is the one call that makes a fresh, unique, private directory in one step;
    // std::filesystem has no counterpart.
    std::string pattern = ((ec ? stdfs::path("/tmp") : base) / (prefix + "-XXXXXX")).string();
    // mkdtemp() replaces the six X's in place, so afterwards pattern holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror(("TempDir: mkdtemp " + pattern).c_str());
        std::abort();
    }
    _path = pattern;
}

std::string TempDir::memoryParent() {
    // Creating an entry in a directory takes both write and search permission.
    return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    // remove_all() reports failure as the largest uintmax_t value, which is what -1 converts to.
    if (stdfs::remove_all(_path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    // A test that took away write or search permission (to provoke a failed save) must not
    // leave its directory behind: give the owner its rights back and try once more.
    stdfs::permissions(_path, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    // The iterator yields a directory before it descends, so the rights added in the loop body are
    // in place when increment() opens it. Nested locked directories are thus opened level by
    // level.
    for (auto it = stdfs::recursive_directory_iterator(
             _path, stdfs::directory_options::skip_permission_denied, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) {
            stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
        }
    }
    stdfs::remove_all(_path, ec);
}

std::string TempDir::host(const std::string &rel) const {
    if (rel.empty()) return _path;
    return rel.front() == '/' ? _path + rel : _path + "/" + rel;
}

std::string TempDir::put(const std::string &rel, const std::string &content) const {
    std::string p = host(rel);
    // The temporary stream is closed at the end of the statement, so the content has been written
    // out before the path is returned. Missing parent directories are not created.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string TempDir::slurp(const std::string &rel) const {
    std::ifstream in(host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempDir::hostExists(const std::string &rel) const {
    std::error_code ec;
    return stdfs::exists(host(rel), ec);
}

int TempDir::hostMode(const std::string &rel) const {
    std::error_code ec;
    const stdfs::file_status st = stdfs::status(host(rel), ec);
    // status() follows links, so for a link this is the mode of its target.
    if (ec || !stdfs::exists(st)) return -1;
    return int(st.permissions() & stdfs::perms::all);
}

std::vector<std::string> TempDir::names(const std::string &rel) const {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing directory sets ec, which skips the loop and gives an empty list.
    for (stdfs::directory_iterator it(host(rel), ec), end; !ec && it != end; it.increment(ec)) {
        out.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
}

std::string TempDir::listing(const std::string &rel) const {
    std::string out;
    for (const std::string &n : names(rel)) out += (out.empty() ? "" : " ") + n;
    return out;
}
