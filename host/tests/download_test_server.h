// A loopback HTTP server for the download and installation tests. Each path
// has its own behaviour; every request is recorded (path and Range header).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace kiv::test {

// One scripted answer. honour_range replies 206 from the asked offset, ignore_range sends the
// whole body with 200, wrong_range replies 206 but starts at byte 0, and status sends a short text
// in place of `body`. Without a Range header the first three answer 200.
struct Served {
    enum class Kind { honour_range, ignore_range, wrong_range, status };
    Kind kind = Kind::honour_range;
    std::string body;
    int status = 200;                        // for Kind::status
    // Content-Length still announces the uncut length, so the client sees a transfer that breaks
    // off early.
    std::optional<std::size_t> close_after;  // send only this many body bytes, then close
    int corrupt_first = 0;                   // answers with one byte flipped, counted per path
    int hold_ms = 0;                         // after the body, keep the connection silent this long
    int trickle_ms = 0;                      // pause after every two body bytes

    Served(Kind kind = Kind::honour_range, std::string body = {}, int status = 200,
           std::optional<std::size_t> close_after = {}, int corrupt_first = 0, int hold_ms = 0, int trickle_ms = 0)
        : kind(kind),
          body(std::move(body)),
          status(status),
          close_after(close_after),
          corrupt_first(corrupt_first),
          hold_ms(hold_ms),
          trickle_ms(trickle_ms) {}
};

struct Request {
    std::string path;
    std::string range;  // the Range header, empty when none
};

// A loopback port that refuses connections for the object's lifetime: bound,
// never listening, so nothing else can take it meanwhile.
class ClosedPort {
  public:
    ClosedPort() { fd_ = loopback_socket(false, port_); }
    ~ClosedPort() { ::close(fd_); }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// One thread accepts and answers connections one after the other, so a slow or held answer delays
// the next client. Tests and that thread share routes_, answers_ and requests_, all under mutex_.
class TestServer {
  public:
    TestServer() {
        listener_ = loopback_socket(true, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestServer() {
        // Stop, join, then close: until join returns the thread may still poll the listener. An
        // answer in its hold_ms pause is waited out.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    // Replaces the path's script but leaves its answer count, so corrupt_first also counts answers
    // given before the change.
    void set(const std::string& path, Served served) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(served);
    }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // True once the server has received `count` requests, false when the time runs out first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The wait gives up the mutex, which lets handle() record requests meanwhile; those
        // already recorded count too.
        return received_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }
    std::vector<Request> requests_for(const std::string& path) {
        std::vector<Request> out;
        // requests() takes the mutex itself, so locking here as well would deadlock; the loop runs
        // over its copy.
        for (auto& r : requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms timeout lets the loop notice stop_ when no client comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            handle(fd);
            ::close(fd);
        }
    }

    static void send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed client
            // into an error return instead of a SIGPIPE.
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    void handle(int fd) {
        std::string head;
        char buf[4096];
        // The search covers all bytes so far, so a blank line split over two reads is found. A
        // client that leaves before it is not recorded.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        auto first_space = head.find(' ');
        // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/a".
        auto path = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
        std::string range;
        for (std::size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
            auto end = head.find("\r\n", pos + 2);
            auto line = head.substr(pos + 2, end - pos - 2);
            if (line.size() > 6 && (line.rfind("Range:", 0) == 0 || line.rfind("range:", 0) == 0)) {
                range = line.substr(6);
                while (!range.empty() && range.front() == ' ') range.erase(0, 1);
            }
            pos = end;
        }
        Served served;
        bool known = false;
        int answer_index = 0;
        {
            std::lock_guard lock(mutex_);
            // Recorded before any reply goes out, so a client holding its answer finds its request
            // in the list.
            requests_.push_back({path, range});
            received_.notify_all();
            if (auto it = routes_.find(path); it != routes_.end()) {
                served = it->second;
                known = true;
                answer_index = answers_[path]++;
            }
        }
        if (!known) {
            served.kind = Served::Kind::status;
            served.status = 404;
        }
        std::string body = served.body;
        // The byte is flipped before the range is cut and the length stays the same, so a resume
        // from beyond the middle gets undamaged data.
        if (answer_index < served.corrupt_first && !body.empty()) body[body.size() / 2] ^= 0x5A;

        int status = 200;
        std::string extra;
        std::size_t from = 0;
        if (served.kind == Served::Kind::status) {
            status = served.status;
            body = "status " + std::to_string(status);
        } else if (!range.empty() && served.kind != Served::Kind::ignore_range) {
            // "bytes=N-"
            from = std::stoull(range.substr(6));
            if (served.kind == Served::Kind::wrong_range) from = 0;
            status = 206;
            // With a 10-byte body, "bytes=4-" gives "bytes 4-9/10" and the last 6 bytes;
            // wrong_range gives "bytes 0-9/10" and all 10.
            extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                    std::to_string(body.size()) + "\r\n";
            // An offset past the end leaves an empty body; without the min, substr would throw and
            // end the process from this thread.
            body = body.substr(std::min(from, body.size()));
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status) +
                            " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                            "Connection: close\r\n\r\n";
        send_all(fd, reply.data(), reply.size());
        std::size_t count = served.close_after ? std::min(*served.close_after, body.size()) : body.size();
        // A count of 5 goes out as 2, 2 and 1 bytes. Checking stop_ spares the destructor the rest
        // of a slow body.
        for (std::size_t sent = 0; served.trickle_ms && sent < count && !stop_; sent += 2) {
            if (::send(fd, body.data() + sent, std::min<std::size_t>(2, count - sent), MSG_NOSIGNAL) <= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(served.trickle_ms));
        }
        if (!served.trickle_ms) send_all(fd, body.data(), count);
        // serve() closes the connection once this returns, so sleeping here keeps it open.
        if (served.hold_ms) std::this_thread::sleep_for(std::chrono::milliseconds(served.hold_ms));
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable received_;
    std::map<std::string, Served> routes_;
    std::map<std::string, int> answers_;
    std::vector<Request> requests_;
};

}  // namespace kiv::test
