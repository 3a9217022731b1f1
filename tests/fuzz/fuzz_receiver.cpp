// SPDX-License-Identifier: MIT
// libFuzzer target: an arbitrary sequence of datagrams through the real
// receiver engine of one program, compared after every datagram with the
// reference model.
//
// The engine runs unchanged: its socket is one end of an AF_UNIX datagram
// pair whose other end plays the sender, outFile is a memfd, and descriptor
// 1 is a memfd holding the trace. Each datagram is sent to the engine's end
// and read back with readpkt, exactly as the receive loop does. A datagram
// the model answers with a reset runs in a forked child, since reset ends
// the process; the parent checks the child's exit status, its RST, its
// standard error and the trace, and the sequence stops there.
//
// Input: byte 0 sets olvek's lost_rate (value - 20), bytes 1..4 the seed of
// srandom, then records of one datagram each (fuzz_next_datagram).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "drel_model.h"
#include "receiver.h"
#include "variants.h"

#ifndef DREL_FUZZ_PROGRAM
#error "DREL_FUZZ_PROGRAM selects the program: 0 quelmo, 1 brisko, 2 olvek"
#endif

constexpr int fuzz_program = DREL_FUZZ_PROGRAM;
constexpr int fuzz_max_datagrams = 1000;
constexpr int fuzz_max_payload = 1200;  // above 1024, for datagrams too long for any packet

// ==== process-wide fixtures =============================================

static int fuzz_peer = -1;    // the sender's end: sends datagrams, reads answers
static int fuzz_engine = -1;  // the engine's end: conn->sock, read by readpkt
static int fuzz_dead = -1;    // a non-blocking socket nothing is sent to: reads fail
static int fuzz_stderr = -1;  // memfd for the standard error of a reset child
// A record as drel_conn_create makes it, and the one each input starts from
// a copy of: a quarter megabyte allocated once rather than once an input.
static drel_conn *fuzz_fresh = nullptr;
static drel_conn *fuzz_conn = nullptr;
alignas(drel_packet) static unsigned char fuzz_buf[DREL_MAX_PACKET];  // the receive buffer

static int fuzz_memfd(const char *name)
{
    int fd = memfd_create(name, 0);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    return fd;
}

// Totals for the report at exit: what the inputs amounted to.
static long long fuzz_datagrams = 0;
static long long fuzz_resets = 0;

static void fuzz_report()
{
    std::fprintf(stderr, "drel fuzz: %lld datagrams compared with the model, %lld resets checked in a child\n",
                 fuzz_datagrams, fuzz_resets);
}

// A small quarantine keeps the process small, and with it the cost of each
// fork.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    fuzz_peer = sv[0];
    fuzz_engine = sv[1];
    fcntl(fuzz_peer, F_SETFL, fcntl(fuzz_peer, F_GETFL) | O_NONBLOCK);
    int dv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, dv) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    fuzz_dead = dv[0];
    fcntl(fuzz_dead, F_SETFL, fcntl(fuzz_dead, F_GETFL) | O_NONBLOCK);

    std::fflush(stdout);
    if (dup2(fuzz_memfd("drel-trace"), 1) != 1) {
        std::perror("dup2");
        std::abort();
    }
    outFile = fuzz_memfd("outputFile");
    fuzz_stderr = fuzz_memfd("drel-stderr");

    std::atexit(fuzz_report);
    fuzz_fresh = drel_conn_create(fuzz_engine);
    fuzz_conn = drel_conn_create(fuzz_engine);
    if (fuzz_fresh == nullptr || fuzz_conn == nullptr)
        std::abort();

    if (fuzz_program == MODEL_BRISKO)
        drel_program = brisko_rules;
    else if (fuzz_program == MODEL_OLVEK)
        drel_program = olvek_rules;
    return 0;
}

// ==== reading what the engine did =======================================

// Everything in a memfd from offset on.
static std::string fuzz_read_from(int fd, off_t offset)
{
    struct stat st;
    fstat(fd, &st);
    std::string s;
    if (st.st_size > offset) {
        s.resize(static_cast<std::size_t>(st.st_size - offset));
        ssize_t n = pread(fd, s.data(), s.size(), offset);
        s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return s;
}

// Every datagram queued for the sender.
static std::vector<std::string> fuzz_answers()
{
    std::vector<std::string> got;
    char b[2048];
    for (;;) {
        ssize_t n = recv(fuzz_peer, b, sizeof b, MSG_DONTWAIT);
        if (n < 0)
            break;
        got.emplace_back(b, static_cast<std::size_t>(n));
    }
    return got;
}

// A trace line loses its time stamp (a blank or minus sign, digits, a point,
// four decimals and a blank); other lines stay whole. A malformed stamp is
// kept, so the comparison shows it.
static std::string fuzz_untimed(const std::string &line)
{
    if (line.rfind("consume: ", 0) == 0 || line.empty() || (line[0] != ' ' && line[0] != '-'))
        return line;
    std::size_t i = 1, digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        i++, digits++;
    if (digits == 0 || i >= line.size() || line[i] != '.')
        return line;
    for (int k = 1; k <= 4; k++)
        if (i + k >= line.size() || line[i + k] < '0' || line[i + k] > '9')
            return line;
    if (i + 5 >= line.size() || line[i + 5] != ' ')
        return line;
    return line.substr(i + 6);
}

static std::vector<std::string> fuzz_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back("(unterminated) " + text.substr(pos));
            break;
        }
        lines.push_back(fuzz_untimed(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return lines;
}

static std::string fuzz_ack_bytes(std::uint32_t type, std::uint32_t win, std::uint32_t seq)
{
    unsigned char h[12];
    const std::uint32_t w[3] = {type, win, seq};
    for (int i = 0; i < 3; i++)
        for (int b = 0; b < 4; b++)
            h[4 * i + b] = static_cast<unsigned char>(w[i] >> (24 - 8 * b));
    return std::string(reinterpret_cast<char *>(h), 12);
}

// ==== disagreement ======================================================

static std::string fuzz_join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += "    " + x + "\n";
    return s;
}

[[noreturn]] static void fuzz_fail(int index, const char *what, const std::string &detail)
{
    std::fprintf(stderr, "DISAGREEMENT at datagram %d: %s\n%s\n", index, what, detail.c_str());
    std::abort();
}

static void fuzz_check_lines(int index, const std::vector<std::string> &want, const std::string &text)
{
    std::vector<std::string> got = fuzz_lines(text);
    if (got != want)
        fuzz_fail(index, "trace and consume lines",
                  "  model:\n" + fuzz_join(want) + "  engine:\n" + fuzz_join(got));
}

// ==== input decoding ====================================================

struct fuzz_input {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t pos;
};

static std::uint32_t fuzz_byte(fuzz_input &in)
{
    return in.pos < in.size ? in.data[in.pos++] : 0;
}

static std::uint32_t fuzz_u16(fuzz_input &in)
{
    std::uint32_t lo = fuzz_byte(in);
    return lo | (fuzz_byte(in) << 8);
}

static std::uint32_t fuzz_u32(fuzz_input &in)
{
    std::uint32_t lo = fuzz_u16(in);
    return lo | (fuzz_u16(in) << 16);
}

// One datagram from the input, relative to the model's expected so that
// window edges are a byte away. Op byte: bits 0-2 the type (DAT, SYN, FIN,
// ACK, RST, DAT, a raw 32-bit code, DAT); bits 3-4 the seq (expected + byte
// - 64, expected + signed 16 bits, a raw 32-bit value, expected); bits 5-7
// the length (header only, payload of byte % 32, of a byte, of 16 bits %
// 1200, a short datagram of byte % 12 bytes, a failed read, 1024 payload
// bytes, 1 payload byte). Then a fill byte that makes the payload and win.
// Returns false for a failed read; len is the datagram's length.
static bool fuzz_next_datagram(fuzz_input &in, std::uint32_t expected, std::vector<unsigned char> &d,
                               int &len)
{
    std::uint32_t op = fuzz_byte(in);
    static const std::uint32_t types[8] = {DAT, SYN, FIN, ACK, RST, DAT, 0, DAT};
    std::uint32_t type = types[op & 7];
    if ((op & 7) == 6)
        type = fuzz_u32(in);
    std::uint32_t seq = expected;
    switch ((op >> 3) & 3) {
    case 0: seq = expected + fuzz_byte(in) - 64; break;
    case 1: seq = expected + static_cast<std::uint32_t>(static_cast<std::int16_t>(fuzz_u16(in))); break;
    case 2: seq = fuzz_u32(in); break;
    default: break;
    }
    int payload = 0;
    bool short_one = false;
    switch (op >> 5) {
    case 0: payload = 0; break;
    case 1: payload = static_cast<int>(fuzz_byte(in) % 32); break;
    case 2: payload = static_cast<int>(fuzz_byte(in)); break;
    case 3: payload = static_cast<int>(fuzz_u16(in) % fuzz_max_payload); break;
    case 4: len = static_cast<int>(fuzz_byte(in) % 12); short_one = true; break;
    case 5: return false;
    case 6: payload = DREL_MAX_DATA; break;
    default: payload = 1; break;
    }
    std::uint32_t fill = fuzz_byte(in);
    if (!short_one)
        len = DREL_HEADER + payload;
    d.assign(static_cast<std::size_t>(DREL_HEADER + payload), 0);
    drel_put32(d.data(), 0, type);
    drel_put32(d.data(), 4, fill * 0x01010101u);
    drel_put32(d.data(), 8, seq);
    for (int i = 0; i < payload; i++)
        d[static_cast<std::size_t>(DREL_HEADER + i)] = static_cast<unsigned char>(fill + 7 * i + (i >> 8));
    d.resize(static_cast<std::size_t>(len));
    return true;
}

// ==== the rand() sequence ===============================================

// The model draws from values taken ahead of time after the same srandom,
// so it never moves the generator the engine draws from.
struct fuzz_rands {
    std::vector<int> v;
    std::size_t next = 0;
};

static int fuzz_rand_next(void *ctx)
{
    fuzz_rands *r = static_cast<fuzz_rands *>(ctx);
    if (r->next >= r->v.size())
        fuzz_fail(-1, "model drew past the values taken ahead", "");
    return r->v[r->next++];
}

// ==== a reset, in a child ===============================================

static int fuzz_child_rand = 0;  // the value rand() must give after the engine's draws

// exit() runs this before libFuzzer's own exit hook, which would report the
// exit as a crash. The status the engine passed to exit is kept; 98 marks a
// child whose engine took a wrong number of values from the generator.
static void fuzz_child_exit(int status, void *)
{
    std::fflush(stdout);
    if (status == 0 && rand() != fuzz_child_rand)
        _exit(98);
    _exit(status);
}

static void fuzz_check_reset(int index, drel_conn *conn, int n, std::vector<std::string> want_lines,
                             off_t trace_off, int expected_rand)
{
    off_t out_size = lseek(outFile, 0, SEEK_CUR);
    ftruncate(fuzz_stderr, 0);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        dup2(fuzz_stderr, 2);
        lseek(2, 0, SEEK_SET);
        fuzz_child_rand = expected_rand;
        on_exit(fuzz_child_exit, nullptr);
        drel_recv(conn, fuzz_buf, n);
        _exit(99);  // drel_recv returned: no reset
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string err = fuzz_read_from(fuzz_stderr, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 99)
            how += " (drel_recv returned: no reset)";
        if (WIFEXITED(status) && WEXITSTATUS(status) == 98)
            how += " (the engine took a wrong number of values from rand())";
        fuzz_fail(index, "a reset must exit with status 0", "  " + how + "\n" + err);
    }
    if (err != "protocol error encountered... resetting connection\n")
        fuzz_fail(index, "standard error of a reset", err);
    std::vector<std::string> got = fuzz_answers();
    if (got != std::vector<std::string>{fuzz_ack_bytes(RST, 0, 0)})
        fuzz_fail(index, "a reset sends one RST", std::to_string(got.size()) + " datagrams");
    fuzz_check_lines(index, want_lines, fuzz_read_from(1, trace_off));
    struct stat st;
    fstat(outFile, &st);
    if (st.st_size != out_size)
        fuzz_fail(index, "a reset writes nothing", "");
}

// ==== one input =========================================================

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size, 0};
    const int rate = static_cast<int>(fuzz_byte(in)) - 20;
    const std::uint32_t seed = fuzz_u32(in);

    std::fflush(stdout);
    ftruncate(1, 0);
    std::fseek(stdout, 0, SEEK_SET);
    ftruncate(outFile, 0);
    lseek(outFile, 0, SEEK_SET);
    fuzz_answers();
    std::memset(fuzz_buf, 0, sizeof fuzz_buf);
    unsigned char shadow[DREL_HEADER] = {};  // what the buffer's header bytes hold

    // At most one draw per datagram, plus the one that shows the engine drew
    // no more than the model.
    fuzz_rands rands;
    srandom(seed);
    for (std::size_t i = 0; i <= size + 1; i++)  // a datagram takes at least one byte
        rands.v.push_back(rand());
    srandom(seed);
    lost_rate = rate;
    model_conn m = model_open(fuzz_program, rate, fuzz_rand_next, &rands);

    drel_conn *conn = fuzz_conn;
    std::memcpy(conn, fuzz_fresh, sizeof *conn);
    off_t trace_off = 0;
    off_t out_off = 0;
    bool reset_seen = false;

    for (int index = 0; index < fuzz_max_datagrams && in.pos < in.size; index++) {
        fuzz_datagrams++;
        std::vector<unsigned char> d;
        int len = -1;
        bool sent = fuzz_next_datagram(in, m.expected, d, len);
        if (sent && send(fuzz_peer, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size()))
            fuzz_fail(index, "send to the engine's socket", std::strerror(errno));
        int n = readpkt(sent ? fuzz_engine : fuzz_dead, fuzz_buf, DREL_MAX_PACKET);
        if (n != len)
            fuzz_fail(index, "readpkt's result", std::to_string(n) + " for " + std::to_string(len));

        std::vector<std::string> want;
        if (n > 0) {
            std::memcpy(shadow, d.data(), static_cast<std::size_t>(n < DREL_HEADER ? n : DREL_HEADER));
            want.push_back(model_trace_line('r', model_word(shadow, 0), model_word(shadow, 8),
                                            model_word(shadow, 4), n));
        }
        model_step s = model_recv(m, d.data(), n);
        for (const std::string &line : model_step_lines(s))
            want.push_back(line);

        if (s.answer == MODEL_RST) {
            fuzz_check_reset(index, conn, n, want, trace_off, rands.v[static_cast<std::size_t>(m.draws)]);
            fuzz_resets++;
            reset_seen = true;
            break;
        }
        drel_recv(conn, fuzz_buf, n);

        if (conn->state != m.state || conn->expected != m.expected || conn->discarded != m.discarded ||
            conn->window != m.window)
            fuzz_fail(index, "connection record",
                      "  model: state " + std::to_string(m.state) + " expected " +
                          std::to_string(m.expected) + " discarded " + std::to_string(m.discarded) +
                          " window " + std::to_string(m.window) + "\n  engine: state " +
                          std::to_string(conn->state) + " expected " + std::to_string(conn->expected) +
                          " discarded " + std::to_string(conn->discarded) + " window " +
                          std::to_string(conn->window));
        std::vector<std::string> got = fuzz_answers();
        std::vector<std::string> want_answers;
        if (s.answer == MODEL_SENT)
            want_answers.push_back(fuzz_ack_bytes(ACK, static_cast<std::uint32_t>(s.ack_win), s.ack_seq));
        if (got != want_answers)
            fuzz_fail(index, "answers sent",
                      "  model " + std::to_string(want_answers.size()) + ", engine " +
                          std::to_string(got.size()) + " datagrams");

        std::string text = fuzz_read_from(1, trace_off);
        trace_off += static_cast<off_t>(text.size());
        fuzz_check_lines(index, want, text);

        std::string written = fuzz_read_from(outFile, out_off);
        out_off += static_cast<off_t>(written.size());
        std::string delivered;
        for (const std::string &p : s.delivered)
            delivered += p;
        if (written != delivered)
            fuzz_fail(index, "bytes written to outputFile",
                      "  model " + std::to_string(delivered.size()) + " bytes, engine " +
                          std::to_string(written.size()) + " bytes");
    }
    // The engine took exactly as many values from the generator as the model.
    if (!reset_seen && rand() != rands.v[static_cast<std::size_t>(m.draws)])
        fuzz_fail(-1, "values drawn from rand()", "model drew " + std::to_string(m.draws));
    return 0;
}
