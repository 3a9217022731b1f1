// SPDX-License-Identifier: MIT
#include "unit_support.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// ==== trace clock =======================================================

static bool unit_clock_pinned = false;
// The time every gettimeofday call returns while the clock is pinned; unit_clock_unpin leaves it
// in place but stops using it.
static struct timeval unit_clock_value;

// Successive pins step the trace clock by exact amounts: pinning {1700000000, 0} and then
// {1700000003, 0} puts exactly 3.0 s between two readings.
void unit_clock_pin(struct timeval t)
{
    unit_clock_value = t;
    unit_clock_pinned = true;
}

void unit_clock_unpin()
{
    unit_clock_pinned = false;
}

// Shadows the C library's gettimeofday for the whole test binary (the
// packet layer is linked in statically), so the trace clock can be pinned.
// Unpinned it is the real time of day.
extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept
{
    // Pinned, the stored value is returned unchanged, with no drift between calls.
    if (unit_clock_pinned) {
        *tv = unit_clock_value;
        return 0;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    // Nanoseconds are truncated to whole microseconds: 123456789 ns gives 123456 us.
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

// ==== standard streams ==================================================

static std::string unit_pread_all(int fd)
{
    std::string out;
    char buf[4096];
    // Reading by offset from 0 returns the whole file, whatever position the redirected writes
    // have left on the shared descriptor; the loop ends at end of file (0) or on an error (-1).
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return out;
}

// Points descriptor target at a fresh temporary file while fn runs, and
// returns what the file held right after fn and after flushing stream.
static unit_output unit_capture(int target, FILE *stream, const std::function<void()> &fn)
{
    // Flushing first sends output buffered before fn to the original target rather than into the
    // capture.
    std::fflush(stream);
    FILE *tmp = std::tmpfile();
    if (tmp == nullptr) {
        std::perror("tmpfile");
        std::abort();
    }
    int saved = dup(target);
    dup2(fileno(tmp), target);
    fn();
    unit_output out;
    // Reading before the flush keeps in flushed only what fn itself got to the descriptor. After
    // the flush, unflushed is whatever appeared past that length, so with stdout fully buffered a
    // trace line left in the stdio buffer shows up only there.
    out.flushed = unit_pread_all(fileno(tmp));
    std::fflush(stream);
    out.unflushed = unit_pread_all(fileno(tmp)).substr(out.flushed.size());
    // The target is restored only after the second flush, so the buffered tail lands in the
    // temporary file and not on the real stream.
    dup2(saved, target);
    close(saved);
    std::fclose(tmp);
    return out;
}

unit_output unit_capture_stdout(const std::function<void()> &fn)
{
    return unit_capture(1, stdout, fn);
}

std::string unit_capture_stderr(const std::function<void()> &fn)
{
    unit_output o = unit_capture(2, stderr, fn);
    // Callers of the stderr capture get both parts joined into one string.
    return o.flushed + o.unflushed;
}

// Length of a trace line's time stamp and the blank after it ("% 3.04f "
// gives a blank or a minus sign, digits, a point and four decimals), when
// a direction character and a blank follow; 0 when line is no trace line.
static std::size_t unit_stamp_length(const std::string &line)
{
    // Example: for " 12.3457 s ack", the digits run to index 3, the point is at 3, and the
    // decimals end at 8. Index 8 holds a blank, 9 holds 's' and 10 a blank, so 9 is returned and
    // "s ack" remains.
    std::size_t i = 0;
    if (line.empty() || (line[0] != ' ' && line[0] != '-'))
        return 0;
    i = 1;
    std::size_t digits = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
        i++;
        digits++;
    }
    // At least one whole digit must come before the point.
    if (digits == 0 || i >= line.size() || line[i] != '.')
        return 0;
    i++;
    for (int k = 0; k < 4; k++, i++)
        if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i])))
            return 0;
    // The direction is one of s, r or l and needs a blank on both sides, so a bare stamp at the
    // end of a line is not stripped.
    if (i + 2 >= line.size() || line[i] != ' ' || std::strchr("srl", line[i + 1]) == nullptr ||
        line[i + 2] != ' ')
        return 0;
    return i + 1;
}

std::vector<std::string> unit_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A last line without a newline is kept with a visible marker, so a missing newline makes
        // a comparison fail.
        if (nl == std::string::npos)
            line += "<no newline>";
        // A line that is not a trace line has a stamp length of 0 and is kept whole.
        lines.push_back(line.substr(unit_stamp_length(line)));
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return lines;
}

// ==== loopback sockets ==================================================

static sockaddr_in unit_loopback(int port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // Port 0 lets the kernel choose the port; unit_port_of reads it back.
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

int unit_udp_bound(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa = unit_loopback(port);
    // The socket is closed when bind fails, so -1 means failure of either step with no descriptor
    // left open.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int unit_port_of(int fd)
{
    sockaddr_in sa;
    socklen_t n = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &n) < 0)
        return -1;
    return ntohs(sa.sin_port);
}

int unit_connect(int fd, int port)
{
    sockaddr_in sa = unit_loopback(port);
    return connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

unit_udp_pair unit_pair_open()
{
    unit_udp_pair p;
    p.a = unit_udp_bound(0);
    p.b = unit_udp_bound(0);
    // Each socket is connected to the other, so plain send and recv work and the kernel accepts
    // datagrams on each only from its peer.
    if (p.a < 0 || p.b < 0 || unit_connect(p.a, unit_port_of(p.b)) != 0 ||
        unit_connect(p.b, unit_port_of(p.a)) != 0) {
        std::perror("loopback pair");
        std::abort();
    }
    return p;
}

void unit_pair_close(unit_udp_pair &p)
{
    if (p.a >= 0)
        close(p.a);
    if (p.b >= 0)
        close(p.b);
    p.a = p.b = -1;
}

bool unit_wait_readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    // The result is true only when poll reports this descriptor with POLLIN; a timeout, an error,
    // or only POLLERR or POLLHUP give false.
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

std::vector<std::vector<unsigned char>> unit_datagrams_from(int writer, int reader)
{
    static const char marker[] = "end";  // shorter than any drel header
    std::vector<std::vector<unsigned char>> got;
    if (send(writer, marker, 3, 0) != 3) {
        std::perror("marker");
        std::abort();
    }
    // Bounded: at most 4096 datagrams and 5 s of waiting for the marker.
    for (int i = 0; i < 4096; i++) {
        if (!unit_wait_readable(reader, 5000))
            break;
        std::vector<unsigned char> buf(65536);
        // The non-blocking flag keeps recv from ever blocking after poll; a failed recv is skipped
        // but still counts toward the 4096.
        ssize_t n = recv(reader, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            continue;
        buf.resize(static_cast<std::size_t>(n));
        // A 3-byte datagram equal to the marker ends the collection, and it is not included in the
        // result.
        if (n == 3 && std::memcmp(buf.data(), marker, 3) == 0)
            return got;
        got.push_back(buf);
    }
    // Without the marker, this extra entry makes the result unequal to any expected list, so the
    // test fails visibly.
    got.push_back(std::vector<unsigned char>{'?', 'n', 'o', ' ', 'm', 'a', 'r', 'k', 'e', 'r'});
    return got;
}

unit_header unit_decode(const std::vector<unsigned char> &d)
{
    // len counts the whole datagram, payload included. Missing bytes read as 0: for a 5-byte
    // datagram, win is d[4] << 24, and seq is 0.
    unit_header h{0, 0, 0, static_cast<int>(d.size())};
    auto word = [&](std::size_t off) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; i++)
            v = v << 8 | (off + i < d.size() ? d[off + i] : 0);
        return v;
    };
    h.type = word(0);
    h.win = word(4);
    h.seq = word(8);
    return h;
}

bool operator==(const unit_header &x, const unit_header &y)
{
    // All four fields must match, so a difference in length alone fails the comparison.
    return x.type == y.type && x.win == y.win && x.seq == y.seq && x.len == y.len;
}

std::ostream &operator<<(std::ostream &os, const unit_header &h)
{
    return os << "{type " << h.type << " win " << h.win << " seq " << h.seq << " len " << h.len
              << "}";
}

std::vector<unsigned char> unit_datagram(std::uint32_t type, std::uint32_t win, std::uint32_t seq,
                                         const std::string &payload)
{
    // The words are written most significant byte first, as drel_put32 writes them; an empty
    // payload gives exactly 12 bytes.
    std::vector<unsigned char> d(12 + payload.size());
    std::uint32_t words[3] = {type, win, seq};
    for (int w = 0; w < 3; w++)
        for (int i = 0; i < 4; i++)
            d[static_cast<std::size_t>(w * 4 + i)] =
                static_cast<unsigned char>(words[w] >> (24 - 8 * i));
    std::memcpy(d.data() + 12, payload.data(), payload.size());
    return d;
}

// ==== files =============================================================

std::string unit_temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "drel-unit-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then names the directory it created.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

void unit_remove_tree(const std::string &dir)
{
    // The error_code overload keeps a failed removal from throwing; the failure is ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string unit_read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<cannot open " + path + ">";
    std::string s = unit_pread_all(fd);
    close(fd);
    return s;
}

void unit_stdout_to(const std::string &path)
{
    // Buffered output goes to the old target first. From here on, descriptor 1 stays on the file
    // for the rest of the process; if open fails, stdout is left unchanged.
    std::fflush(stdout);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        close(fd);
    }
}
