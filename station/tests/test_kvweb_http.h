// A minimal HTTP/1.1 client for the web page's tests: one request per
// connection to 127.0.0.1, the whole answer read until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

struct http_answer {
    int status = 0;      // 0: no answer
    std::string head;    // status line and headers
    std::string body;
    // Looks the name up in a lower-cased copy, since header names ignore case, but cuts the value
    // from the original so its case is kept. The leading line break in the key makes it match only
    // at the start of a line. A missing header gives an empty string.
    std::string header(const std::string &name) const {
        std::string low = head;
        for (char &c : low) c = char(std::tolower((unsigned char)c));
        std::string key = "\r\n";
        for (char c : name) key.push_back(char(std::tolower((unsigned char)c)));
        key += ":";
        size_t at = low.find(key);
        if (at == std::string::npos) return "";
        size_t from = at + key.size();
        while (from < head.size() && head[from] == ' ') from++;
        // The last header has no line break after it, because head ends before the blank line; end
        // is then npos and substr stops at the end of the text.
        size_t end = head.find("\r\n", from);
        return head.substr(from, end - from);
    }
};

// Sends `raw` (a whole request) to 127.0.0.1:port and reads the answer, for
// at most `timeout_s` seconds.
inline http_answer http_raw(int port, const std::string &raw, double timeout_s = 10.0) {
    http_answer a;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return a;
    }
    size_t sent = 0;
    while (sent < raw.size()) {
        // The server may close before it has read a very long request; MSG_NOSIGNAL turns that
        // into an error return instead of a SIGPIPE that would end the test program.
        ssize_t k = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += size_t(k);
    }
    std::string all;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        // Recomputed on each turn, so the timeout bounds the whole answer and not each wait.
        int left = int(std::chrono::duration<double, std::milli>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[65536];
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        all.append(buf, size_t(k));
    }
    close(fd);
    size_t split = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) return a;
    // "HTTP/1.1 " is nine characters long, so the status code begins at offset 9.
    a.status = std::atoi(all.c_str() + 9);
    a.head = all.substr(0, split);
    a.body = all.substr(split + 4);
    return a;
}

// The target goes out exactly as given, so callers do their own percent-encoding. Connection:
// close is needed because http_raw reads until the server closes; otherwise it would wait out its
// timeout.
inline http_answer http_get(int port, const std::string &target, const std::string &method = "GET") {
    return http_raw(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}
