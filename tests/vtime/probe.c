// SPDX-License-Identifier: MIT
// One family of calls at a time against a real receiver on the virtual
// clock: a SYN to PORT from LPORT, its answer read back through the family
// named, and the virtual nanoseconds that each step took, which are exact.
//   probe FAMILY PORT LPORT
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Prints the reason with perror and exits with status 1, so any failed step ends the probe with
// its cause on stderr.
static void die(const char *what)
{
    perror(what);
    exit(1);
}

// Builds a loopback address with the port in network order; both the local binding and the
// destination come from here.
static struct sockaddr_in addr(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Fills the 12-byte packet with three 32-bit words in network order: 3, 0 and 100.
static void syn(unsigned char *p)
{
    uint32_t w[3] = {htonl(3), htonl(0), htonl(100)};
    memcpy(p, w, sizeof w);
}

// The answer in buf: "ack seq N".
static void report(const unsigned char *buf, ssize_t n, int64_t t0)
{
    uint32_t w[3];
    // Fewer than 12 bytes cannot hold three words; a failed read lands here too, with n of -1, and
    // prints "short answer -1".
    if (n < 12) {
        printf("short answer %zd\n", n);
        exit(1);
    }
    // Copies the words out of buf before converting them, then prints the first and third words
    // and the nanoseconds since t0.
    memcpy(w, buf, sizeof w);
    printf("answer type %u seq %u after %lld ns\n", ntohl(w[0]), ntohl(w[2]),
           (long long)(now_ns() - t0));
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: probe FAMILY PORT LPORT\n");
        // Status 64 marks a wrong argument count.
        return 64;
    }
    const char *f = argv[1];
    // atoi yields 0 for text that is not a number.
    int port = atoi(argv[2]), lport = atoi(argv[3]);
    unsigned char pkt[12], buf[2048];
    syn(pkt);

    if (strcmp(f, "spin") == 0) {
        // The volatile counter makes every iteration a real memory access, so the loop runs
        // forever without making a single call.
        for (volatile unsigned long k = 0;; k++) {
        }
    }
    if (strcmp(f, "raw-syscall") == 0) {
        struct timespec ts;
        // Reads the clock through syscall() directly rather than through the C library's
        // clock_gettime.
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
        return 0;
    }
    if (strcmp(f, "timed-futex") == 0) {
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_cond_t c = PTHREAD_COND_INITIALIZER;
        struct timespec ts = {1, 0};
        pthread_mutex_lock(&m);
        // Waits on a condition that nothing signals; ts is an absolute time for the condition's
        // default realtime clock.
        pthread_cond_timedwait(&c, &m, &ts);
        return 0;
    }
    if (strcmp(f, "sleep") == 0) {
        // If every sleep takes exactly what it asks for, the line reads nanosleep 10000000 usleep
        // 20000000 sleep 1000000000 clock_nanosleep 2000000000 select 5000000.
        int64_t t0 = now_ns();
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, NULL);
        int64_t t1 = now_ns();
        usleep(20000);
        int64_t t2 = now_ns();
        sleep(1);
        int64_t t3 = now_ns();
        struct timespec abs;
        clock_gettime(CLOCK_MONOTONIC, &abs);
        // The deadline is two seconds past a fresh reading, so this interval also includes the
        // short gap between t3 and that reading.
        abs.tv_sec += 2;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &abs, NULL);
        int64_t t4 = now_ns();
        struct timeval tv = {0, 5000};
        // With no descriptors, select only waits out its 5 ms timeout.
        select(0, NULL, NULL, NULL, &tv);
        int64_t t5 = now_ns();
        printf("nanosleep %lld usleep %lld sleep %lld clock_nanosleep %lld select %lld\n",
               (long long)(t1 - t0), (long long)(t2 - t1), (long long)(t3 - t2),
               (long long)(t4 - t3), (long long)(t5 - t4));
        return 0;
    }
    if (strcmp(f, "clock") == 0) {
        struct timeval tv;
        struct timespec rt, mono;
        time_t t = time(NULL);
        gettimeofday(&tv, NULL);
        clock_gettime(CLOCK_REALTIME, &rt);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        printf("time %lld gettimeofday %lld.%06ld realtime %lld.%09ld monotonic %lld.%09ld\n",
               (long long)t, (long long)tv.tv_sec, (long)tv.tv_usec, (long long)rt.tv_sec,
               rt.tv_nsec, (long long)mono.tv_sec, mono.tv_nsec);
        return 0;
    }

    // The socket is bound to LPORT, so the answer comes back here and getsockname can confirm the
    // port at the end.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        die("socket");
    struct sockaddr_in me = addr(lport), to = addr(port);
    if (bind(s, (struct sockaddr *)&me, sizeof me) < 0)
        die("bind");
    // t0 is taken before the send, so the reported time covers the send, the wait and the read.
    int64_t t0 = now_ns();
    ssize_t n = -1;

    if (strcmp(f, "stall") == 0) {
        // The receiver waits for a datagram, this waits for one: nobody sends.
        n = recv(s, buf, sizeof buf, 0);
        return 0;
    }
    if (strcmp(f, "rcvtimeo") == 0) {
        // The 50 ms timeout is set before the SYN leaves, so the queue is empty and recv should
        // fail with EAGAIN. Any other outcome prints "?". The timeout stays in force for the later
        // read.
        struct timeval tv = {0, 50000};
        if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
            die("setsockopt");
        n = recv(s, buf, sizeof buf, 0);
        printf("recv %zd %s after %lld ns\n", n, n < 0 && errno == EAGAIN ? "EAGAIN" : "?",
               (long long)(now_ns() - t0));
        // Restarting t0 keeps this first wait out of the answer's time.
        t0 = now_ns();
    }
    // The socket is made non-blocking by either call, and the early recv should fail with EAGAIN.
    // These families later wait by poll, because their final recv would not block.
    if (strcmp(f, "fcntl") == 0 || strcmp(f, "ioctl") == 0) {
        if (f[0] == 'f') {
            if (fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) < 0)
                die("fcntl");
        } else {
            int on = 1;
            if (ioctl(s, FIONBIO, &on) < 0)
                die("ioctl");
        }
        n = recv(s, buf, sizeof buf, 0);
        printf("recv %zd %s after %lld ns\n", n, n < 0 && errno == EAGAIN ? "EAGAIN" : "?",
               (long long)(now_ns() - t0));
        t0 = now_ns();
    }

    // The SYN, by the family's own call where it is a sending one.
    if (strcmp(f, "send") == 0 || strcmp(f, "write") == 0 || strcmp(f, "sendmsg") == 0) {
        if (connect(s, (struct sockaddr *)&to, sizeof to) < 0)
            die("connect");
        // Among the three sending families, only "write" starts with 'w'.
        if (f[0] == 'w') {
            n = write(s, pkt, sizeof pkt);
        } else if (strcmp(f, "send") == 0) {
            n = send(s, pkt, sizeof pkt, 0);
        } else {
            // The 12 bytes are split over two buffers of 4 and 8 bytes, which sendmsg gathers into
            // one datagram.
            struct iovec iov[2] = {{pkt, 4}, {pkt + 4, 8}};
            struct msghdr m;
            memset(&m, 0, sizeof m);
            m.msg_iov = iov;
            m.msg_iovlen = 2;
            n = sendmsg(s, &m, 0);
        }
    } else {
        // Every other family sends with sendto to PORT.
        n = sendto(s, pkt, sizeof pkt, 0, (struct sockaddr *)&to, sizeof to);
    }
    if (n != (ssize_t)sizeof pkt)
        die("send");

    // Waiting, by the family's call.
    if (strcmp(f, "poll") == 0 || strcmp(f, "fcntl") == 0 || strcmp(f, "ioctl") == 0) {
        struct pollfd p = {s, POLLIN, 0};
        // Anything other than one ready descriptor with POLLIN within 1000 ms ends the probe.
        if (poll(&p, 1, 1000) != 1 || !(p.revents & POLLIN))
            die("poll");
    } else if (strcmp(f, "ppoll") == 0) {
        struct pollfd p = {s, POLLIN, 0};
        struct timespec ts = {1, 0};
        if (ppoll(&p, 1, &ts, NULL) != 1)
            die("ppoll");
    } else if (strcmp(f, "select") == 0 || strcmp(f, "pselect") == 0) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(s, &r);
        struct timeval tv = {1, 0};
        struct timespec ts = {1, 0};
        // Of the two families, only "select" starts with 's'; each waits at most one second.
        int got = f[0] == 's' ? select(s + 1, &r, NULL, NULL, &tv)
                              : pselect(s + 1, &r, NULL, NULL, &ts, NULL);
        if (got != 1 || !FD_ISSET(s, &r))
            die("select");
    } else if (strcmp(f, "epoll") == 0) {
        int ep = epoll_create1(0);
        // The tag 7 is checked on return to show that the event belongs to the registered socket.
        struct epoll_event ev = {EPOLLIN, {.u32 = 7}}, out[4];
        if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) < 0)
            die("epoll_ctl");
        int got = epoll_wait(ep, out, 4, 1000);
        if (got != 1 || out[0].data.u32 != 7 || !(out[0].events & EPOLLIN))
            die("epoll_wait");
        close(ep);
    }

    // Reading, by the family's call.
    if (strcmp(f, "recvmsg") == 0) {
        struct iovec iov = {buf, sizeof buf};
        struct sockaddr_in from;
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        n = recvmsg(s, &m, 0);
        // The answer must come from PORT.
        if (n >= 0 && ntohs(from.sin_port) != port)
            die("recvmsg: from");
    } else if (strcmp(f, "read") == 0) {
        n = read(s, buf, sizeof buf);
    } else if (strcmp(f, "recvfrom") == 0 || strcmp(f, "chk") == 0) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        n = recvfrom(s, buf, sizeof buf, 0, (struct sockaddr *)&from, &len);
        if (n >= 0 && ntohs(from.sin_port) != port)
            die("recvfrom: from");
    } else {
        // Every remaining family reads with recv.
        n = recv(s, buf, sizeof buf, 0);
    }
    report(buf, n, t0);
    struct sockaddr_in got;
    socklen_t len = sizeof got;
    // Confirms that the socket is still bound to LPORT after the exchange.
    if (getsockname(s, (struct sockaddr *)&got, &len) < 0 || ntohs(got.sin_port) != lport)
        die("getsockname");
    if (close(s) < 0)
        die("close");
    return 0;
}
