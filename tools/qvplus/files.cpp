// SPDX-License-Identifier: MIT
// Secrets, the private session store and route files of the command-line tool.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.hpp"

namespace cli {

// Reads secrets and steering files, and keeps one sign-in token on disk. Secrets pass through
// read_secret_fd, which session_read shares with read_secret, and this flag is polled there
// between reads. The session functions first get a descriptor from open_config_dir and then name
// files relative to it, so the folder that was checked is the folder that is used. A token is
// written to a randomly named temp file and renamed into place; session_write and session_remove
// both first clear temp files left by an earlier run.
volatile int g_interrupted = 0;

namespace {

// The longest password or token the tool reads.
constexpr size_t kMaxSecret = 1u << 20;

// Ctrl-C while a secret is read: what came of it is wiped, then the tool ends
// as an interrupted program does.
void end_interrupted(char *chunk, size_t n, secret *out) {
    // The caller passes the whole buffer, not just the bytes of the last read, because earlier
    // reads may have left longer pieces behind.
    qvplus::secure_zero(chunk, n);
    out->clear();
    // With the default action back in place, the raise below ends the process by the signal
    // itself, so a parent shell sees a program killed by Ctrl-C instead of an ordinary exit.
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
}

// Keeps the first line of `s` only; what follows is wiped.
void cut_at_line_end(secret *s) {
    const char *p = s->c_str();
    for (size_t i = 0; i < s->size(); i++) {
        // The carriage return matters for files with Windows line ends. For "abc\r\n" the reader
        // stops before the newline and stores "abc\r", which is cut here at index 3 to "abc".
        if (p[i] == '\r' || p[i] == '\n') {
            s->truncate(i);
            break;
        }
    }
}

}  // namespace

// Collects chunks until a newline, the end of input or an error. On each error return `out` is
// empty, and the stack buffer is wiped on every way out.
int read_secret_fd(int fd, const char *from, const char *what, secret *out) {
    out->clear();
    char chunk[4096];
    bool ok = true, line_done = false;
    while (!line_done) {
        if (g_interrupted) end_interrupted(chunk, sizeof chunk, out);
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;  // Ctrl-C is seen at the top of the loop
        if (n <= 0) {
            // Zero bytes means the end of input, so a last line without a newline is accepted.
            // Empty input gives an empty secret and the result 0; a caller that needs a value has
            // to check the size, as session_read does.
            ok = n == 0;
            break;
        }
        const void *eol = std::memchr(chunk, '\n', static_cast<size_t>(n));
        // The newline itself is not taken. Bytes read after it are discarded with the chunk, so a
        // second read from standard input does not get them back.
        size_t take = eol ? static_cast<size_t>(static_cast<const char *>(eol) - chunk) : static_cast<size_t>(n);
        line_done = eol != nullptr;
        // Tested before the bytes are added: a line of exactly 1048576 bytes passes and one more
        // byte is refused. A carriage return at the end still counts here, as it is cut later.
        if (out->size() + take > kMaxSecret) {
            qvplus::secure_zero(chunk, sizeof chunk);
            if (fd != 0) close(fd);
            out->clear();
            std::fprintf(stderr, "qvplus: the %s is longer than %zu bytes; refused\n", what, kMaxSecret);
            return QVPLUS_ERR_INVALID_ARG;
        }
        if (!out->add(chunk, take)) {
            ok = false;
            break;
        }
    }
    qvplus::secure_zero(chunk, sizeof chunk);
    if (fd != 0) close(fd);
    if (!ok) {
        out->clear();
        std::fprintf(stderr, "qvplus: cannot read the %s from %s\n", what, from);
        return QVPLUS_ERR_IO;
    }
    cut_at_line_end(out);
    return 0;
}

int read_secret(const char *path, const char *what, secret *out) {
    out->clear();
    // Descriptor 0 stands for standard input, which read_secret_fd leaves open for the same
    // reason: it closes a descriptor only when it is not 0.
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : 0;
    if (fd < 0) {
        std::fprintf(stderr, "qvplus: cannot read the %s file %s: %s\n", what, path, std::strerror(errno));
        return QVPLUS_ERR_IO;
    }
    return read_secret_fd(fd, path ? path : "standard input", what, out);
}

// With this flag at 0 the kernel writes no core dump for the process, and unprivileged processes
// of the same user cannot attach to it with ptrace.
void make_undumpable() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

bool read_file(const char *path, std::string *out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    // The error state has to be read before fclose. On a read error `out` keeps the part that did
    // arrive, so the result must be checked before the text is used.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

int read_private_file(const std::string &path, std::string *out, std::string *why) {
    out->clear();
    // Splits the path so that folder and file can be checked separately: "/etc/a.conf" gives
    // "/etc" and "a.conf", "/a.conf" gives "/" and "a.conf", and a bare "a.conf" gives "." as its
    // folder.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A folder is safe when it is the user's or root's and others cannot
    // replace what is in it (a sticky folder such as /tmp protects each file).
    auto unsafe = [](const struct stat &st, bool folder) {
        bool owner_ok = st.st_uid == geteuid() || st.st_uid == 0;
        // 022 covers the write bits of group and others: mode 0644 passes, while 0664 leaves 020
        // and counts as writable. The sticky exception applies to folders alone.
        bool writable = (st.st_mode & 022) != 0 && !(folder && (st.st_mode & S_ISVTX));
        return !owner_ok || writable;
    };
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        int e = errno;
        *why = std::strerror(e);
        return e;
    }
    struct stat st;
    if (fstat(dfd, &st) != 0 || unsafe(st, true)) {
        close(dfd);
        *why = "its folder " + dir + " belongs to another user or others can write to it";
        return EPERM;
    }
    // Opened relative to the folder just checked, so exchanging the path in the meantime has no
    // effect. O_NONBLOCK keeps the open from hanging when a FIFO stands at the name; the check for
    // a regular file then rejects it.
    int fd = openat(dfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Saved at once because the close below may change errno.
    int e = errno;
    close(dfd);
    if (fd < 0) {
        *why = e == ELOOP ? "it is a symlink, which is never followed" : std::strerror(e);
        return e == ELOOP ? EPERM : e;
    }
    // Examines the opened file through its descriptor, so the file that is checked is also the one
    // that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || unsafe(st, false)) {
        close(fd);
        *why = "it is not a plain file of yours (or root's) that only its owner can write";
        return EPERM;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    // This value counts only when the loop ended with a negative `n`. In that case `out` still
    // holds what was read before the error.
    e = errno;
    close(fd);
    if (n < 0) {
        *why = std::strerror(e);
        return e;
    }
    return 0;
}

// ---- The session store ------------------------------------------------------------------

std::string config_dir() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/qvplus";  // relative values are ignored
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/qvplus";
    // The empty string is the sign for "no place known"; session_path passes it on and
    // open_config_dir turns it into a message.
    return std::string();
}

namespace {

const char kSessionName[] = "session";

// Overwrites the first `size` bytes of an open file with zeros and syncs it.
void overwrite_with_zeros(int fd, off_t size) {
    static const char zeros[4096] = {0};
    // Writing starts at the descriptor's current position, so callers pass a freshly opened file.
    // A size of 5000 takes one write of 4096 bytes and one of 904, and a short write is simply
    // continued.
    off_t left = size;
    while (left > 0) {
        ssize_t n =
                write(fd, zeros, left < static_cast<off_t>(sizeof zeros) ? static_cast<size_t>(left) : sizeof zeros);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= n;
    }
    // Callers unlink the file next. Without the sync the kernel could drop the zeros along with
    // the file before they reached the disk.
    fsync(fd);
}

// Opens the tool's configuration folder, creating it (and its parent) with
// mode 0700 when `create`. The folder must be a real folder of this user: a
// symlink in its place is refused. Its mode is narrowed to 0700 when wider.
// -1 with a message on stderr.
int open_config_dir(bool create) {
    std::string dir = config_dir();
    if (dir.empty()) {
        std::fprintf(stderr,
                     "qvplus: neither XDG_CONFIG_HOME nor HOME is set to a full path; "
                     "the session cannot be stored\n");
        return -1;
    }
    if (create) {
        // Only this one level above is created: for /home/u/.config/qvplus that is
        // /home/u/.config, and a missing /home/u makes the mkdir fail.
        std::string parent = dir.substr(0, dir.rfind('/'));
        // EEXIST is accepted whatever stands at the name; the open below decides whether it is a
        // real folder.
        if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "qvplus: cannot create %s: %s\n", parent.c_str(), std::strerror(errno));
            return -1;
        }
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "qvplus: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
            return -1;
        }
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // When nothing is to be created, a missing folder is an ordinary state and gets no
        // message, though the result is still -1.
        if (errno != ENOENT || create)
            std::fprintf(stderr, "qvplus: cannot open the folder %s: %s%s\n", dir.c_str(), std::strerror(errno),
                         errno == ELOOP || errno == ENOTDIR ? " (it must be a folder, not a symlink)" : "");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        std::fprintf(stderr, "qvplus: the folder %s belongs to another user; the session is not kept there\n",
                     dir.c_str());
        close(fd);
        return -1;
    }
    // Any right for group or others triggers the change: 0755 leaves 055 and is narrowed, 0700
    // leaves 0 and is kept.
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        std::fprintf(stderr, "qvplus: cannot make %s private: %s\n", dir.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Overwrites and removes the temp files that an interrupted session_write
// left in the folder (".session.<random>.tmp"): each may hold a token. The
// number of them that held anything.
int wipe_stale_temps(int dir) {
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is handed
    // over and the caller's `dir` stays open for the calls below.
    int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0) close(copy);
        return 0;
    }
    // The names are gathered first, so that the folder is not changed while it is being read.
    std::vector<std::string> stale;
    const std::string prefix = std::string(".") + kSessionName + ".";
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // The prefix ".session." has 9 characters and the ending 4, so a name needs at least 14.
        // This also keeps the two comparisons from overlapping and leaves the session file itself
        // alone.
        if (name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0)
            stale.push_back(name);
    }
    closedir(d);
    int held = 0;
    for (const std::string &name : stale) {
        int fd = openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
                held++;
                overwrite_with_zeros(fd, st.st_size);
            }
            close(fd);
        }
        // Runs even when the file could not be opened or is not a regular one, so a symlink under
        // such a name is removed without touching its target.
        unlinkat(dir, name.c_str(), 0);
    }
    return held;
}

}  // namespace

std::string session_path() {
    std::string dir = config_dir();
    return dir.empty() ? dir : dir + "/" + kSessionName;
}

bool session_exists() {
    std::string path = session_path();
    struct stat st;
    // lstat does not follow links, so a symlink in the session's place counts as existing even
    // when its target is gone.
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

bool session_read(secret *token) {
    std::string path = session_path();
    int dir = open_config_dir(false);
    if (dir < 0) return false;
    int fd = openat(dir, kSessionName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    close(dir);
    if (fd < 0) {
        std::fprintf(stderr, "qvplus: cannot read the session %s: %s%s\n", path.c_str(), std::strerror(errno),
                     errno == ELOOP ? " (a symlink is never followed; run qvplus logout and sign in again)" : "");
        return false;
    }
    struct stat st;
    // Unlike the folder, whose mode is narrowed, a file with wider rights is refused: 0644 leaves
    // 044 and fails.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        std::fprintf(stderr,
                     "qvplus: the session %s is not a private file of yours (mode 0600); "
                     "run qvplus logout and qvplus login EMAIL --save\n",
                     path.c_str());
        close(fd);
        return false;
    }
    // The descriptor now belongs to read_secret_fd, which is why no close follows here.
    if (read_secret_fd(fd, path.c_str(), "session token", token) != 0) return false;
    if (token->size() == 0) {
        std::fprintf(stderr, "qvplus: the session %s is empty; run qvplus login EMAIL --save\n", path.c_str());
        return false;
    }
    return true;
}

bool session_write(const char *token) {
    int dir = open_config_dir(true);
    if (dir < 0) return false;
    wipe_stale_temps(dir);
    std::string path = session_path();
    unsigned char rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
        std::fprintf(stderr, "qvplus: no random name for the session's temp file\n");
        close(dir);
        return false;
    }
    char tmp[64];
    // Eight random bytes become 16 hex digits, so the name has 29 characters and fits the buffer.
    // Its form must keep matching the prefix and ending that wipe_stale_temps looks for.
    std::snprintf(tmp, sizeof tmp, ".%s.%02x%02x%02x%02x%02x%02x%02x%02x.tmp", kSessionName, rnd[0], rnd[1], rnd[2],
                  rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
    // O_EXCL makes the open fail if the name already exists, so the token goes into a new file
    // that has mode 0600 from the start.
    int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        size_t len = std::strlen(token), done = 0;
        // The bound includes `len` itself, which stands for the line end. For "abc", `done` runs
        // from 0 to 3 with the token and to 4 with the newline, which ends the loop.
        while (ok && done <= len) {
            // The token and its line end.
            const char *p = done < len ? token + done : "\n";
            size_t want = done < len ? len - done : 1;
            ssize_t n = write(fd, p, want);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        // The content is synced before the rename, so that after a crash the session name does not
        // refer to a file whose data was not yet stored.
        ok = ok && fsync(fd) == 0;
        // close stands first in the expression so that it runs even after an earlier failure.
        ok = close(fd) == 0 && ok;
        // rename() replaces whatever stands at the name (a symlink included)
        // without following it.
        ok = ok && renameat(dir, tmp, dir, kSessionName) == 0;
        if (!ok) unlinkat(dir, tmp, 0);
    }
    if (!ok) std::fprintf(stderr, "qvplus: cannot write the session %s: %s\n", path.c_str(), std::strerror(errno));
    // Syncing the folder makes the rename itself durable. Its outcome does not change the result,
    // as the new session is already in place.
    if (ok) fsync(dir);
    close(dir);
    return ok;
}

bool session_remove(bool *removed) {
    *removed = false;
    std::string path = session_path();
    int dir = open_config_dir(false);
    if (dir < 0) return !session_exists();  // no folder: nothing stored
    bool stale = wipe_stale_temps(dir) > 0;
    // Opened without O_TRUNC, since truncating would release the old blocks before zeros could be
    // written over them.
    int fd = openat(dir, kSessionName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Just a missing file ends here. Other failures, such as ELOOP for a symlink, go on to the
    // unlink below, which needs no open file.
    if (fd < 0 && errno == ENOENT) {
        *removed = stale;
        close(dir);
        return true;
    }
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) overwrite_with_zeros(fd, st.st_size);
        close(fd);
    }
    // A symlink in the session's place is removed itself; what it points to
    // is left as it is.
    bool ok = unlinkat(dir, kSessionName, 0) == 0;
    if (!ok) std::fprintf(stderr, "qvplus: cannot remove the session %s: %s\n", path.c_str(), std::strerror(errno));
    *removed = ok || stale;
    close(dir);
    return ok;
}

}  // namespace cli
