// Helpers shared by the tests of the shell's core pieces: a private data
// folder per test, and a raw loopback server whose connections a test scripts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace kiv::test {

// A fresh folder set as XDG_DATA_HOME (and HOME) for the test's lifetime.
class DataHome {
  public:
    DataHome() {
        char tmpl[] = "/tmp/kiv-shell-test-XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("XDG_DATA_HOME", root_.c_str(), 1);
        setenv("HOME", root_.c_str(), 1);
    }
    ~DataHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data() const { return root_ / "kiv"; }

  private:
    std::filesystem::path root_;
};

// Accepts connections on 127.0.0.1 and hands each to `handler` on its own thread.
class RawServer {
  public:
    explicit RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
        listener_ = loopback_socket(true, port_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                workers_.emplace_back([this, fd] {
                    handler_(fd);
                    ::close(fd);
                });
            }
        });
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        for (auto& w : workers_) w.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Reads the request head (up to the blank line).
    static std::string read_head(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
        return head;
    }
    static void send_all(int fd, const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

  private:
    std::function<void(int)> handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

}  // namespace kiv::test
