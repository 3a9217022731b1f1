// SPDX-License-Identifier: MIT
// drel-check: the files of a run: the file to send, the run's directories,
// and the programs it starts, found beside drel-check or on PATH.
#include "check_files.h"
#include "tool.h"
#include "check_rng.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int check_remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return std::remove(path) == 0 ? 0 : -1;
}

}  // namespace

long long check_file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

int check_remove_tree(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    return nftw(path, check_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int check_write_file(const char *path, std::uint64_t size, std::uint64_t seed)
{
    std::FILE *f = std::fopen(path, "wb");
    if (!f)
        return -1;
    // Fast, and the same bytes everywhere for the same seed.
    std::uint64_t x = seed;
    unsigned char buf[1 << 16];
    std::uint64_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        std::size_t n = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
        for (std::size_t i = 0; i < n; i += 8) {
            std::uint64_t z = check_splitmix64(&x);
            for (std::size_t k = 0; k < 8 && i + k < n; k++)
                buf[i + k] = static_cast<unsigned char>(z >> (8 * k));
        }
        ok = std::fwrite(buf, 1, n, f) == n;
        left -= n;
    }
    int err = errno;
    if (std::fclose(f) != 0 || !ok) {
        errno = ok ? errno : err;
        return -1;
    }
    return 0;
}

std::string check_find_program(const char *name)
{
    auto runnable = [](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (std::string dir = tool_self_dir(); !dir.empty()) {
        // Installed side by side, or in the build tree: tools/check/ beside
        // tools/relay/, tools/send/ and receivers/.
        for (const std::string &p : {dir + "/" + name, dir + "/../../receivers/" + name, dir + "/../relay/" + name,
                                     dir + "/../send/" + name})
            if (runnable(p)) {
                // By its plain name: the command lines by hand show it.
                char *real = realpath(p.c_str(), nullptr);
                std::string out = real ? real : p;
                std::free(real);
                return out;
            }
    }
    const char *path = std::getenv("PATH");
    std::string all = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t i = 0;
    while (i <= all.size()) {
        std::size_t c = all.find(':', i);
        if (c == std::string::npos)
            c = all.size();
        std::string dir = all.substr(i, c - i);
        std::string p = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (runnable(p))
            return p;
        i = c + 1;
    }
    return "";
}


std::string check_find_faketime()
{
    const char *given = std::getenv("DREL_CHECK_FAKETIME");
    std::string path = given ? given : DREL_FAKETIME;
    return !path.empty() && access(path.c_str(), R_OK) == 0 ? path : "";
}
