#pragma once
// A server on loopback that answers every connection with the bytes the
// current input chose, for the targets that fuzz what a peer sends back
// through a real session. It reads the whole request first (so that closing
// never resets the connection under a reply the client has not read), writes
// the reply and closes, which ends any framing the reply left open. The
// process first moves into a network namespace of its own with only loopback
// up: a reply may redirect the session to any host name, and none of it may
// leave the machine.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

inline void fuzz_isolate_network()
{
    if (unshare(CLONE_NEWNET) != 0) {
        perror("fuzz: unshare(CLONE_NEWNET) (run as root or in tests/sandbox/kiv-sandbox)");
        abort();
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr)) != 0) {
        perror("fuzz: loopback up");
        abort();
    }
    close(fd);
}

// The reply of the current input, read by a server thread.
class fuzz_reply {
public:
    void set(const void *bytes, size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.assign((const char *)bytes, n);
    }
    std::string get()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::string bytes_;
};

inline void fuzz_send_all(int c, const std::string &bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = send(c, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += (size_t)n;
    }
}

// Serves the listener on a thread of its own for the life of the process:
// one connection at a time, each with `answer`, then closed. A peer that
// stalls is given up after a second.
inline void fuzz_serve(int listener, std::function<void(int)> answer)
{
    std::thread([listener, answer] {
        for (;;) {
            int c = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            struct timeval tv = {1, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            answer(c);
            close(c);
        }
    }).detach();
}

class fuzz_loopback {
public:
    // Isolates the process, listens on 127.0.0.1 and serves for the life of
    // the process.
    fuzz_loopback()
    {
        fuzz_isolate_network();
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || bind(listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(listener, 64) != 0 ||
            getsockname(listener, (struct sockaddr *)&a, &len) != 0) {
            perror("fuzz: loopback listener");
            abort();
        }
        port_ = ntohs(a.sin_port);
        fuzz_serve(listener, [this](int c) {
            read_request(c);
            fuzz_send_all(c, reply_.get());
        });
    }

    int port() const { return port_; }
    void set_reply(const void *bytes, size_t n) { reply_.set(bytes, n); }

private:
    // The request head and as much body as it announced (the sessions send
    // small bodies with a Content-Length).
    static void read_request(int c)
    {
        std::string got;
        char buf[4096];
        size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            got.append(buf, (size_t)n);
            head_end = got.find("\r\n\r\n");
        }
        size_t body = 0;
        for (size_t at = 0; (at = got.find("\r\n", at)) != std::string::npos && at < head_end; at += 2) {
            if (strncasecmp(got.c_str() + at + 2, "Content-Length:", 15) == 0)
                body = strtoul(got.c_str() + at + 17, NULL, 10);
        }
        size_t want = head_end + 4 + body;
        while (got.size() < want) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            got.append(buf, (size_t)n);
        }
    }

    int port_ = 0;
    fuzz_reply reply_;
};
