// Test support: a tiny TCP peer on 127.0.0.1 that misbehaves on purpose (answers late, answers
// without end), for the peers the platform stub and the real servers cannot imitate. Not part of
// the library.
//
// Each accepted connection runs `serve(fd)` on a thread of its own. Stop() (or the destructor)
// shuts every socket down, which ends blocked reads and writes, and joins the threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace service::api::testing {

class TestPeer {
 public:
  using Serve = std::function<void(int fd)>;

  explicit TestPeer(Serve serve) : serve_(std::move(serve)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TestPeer() { Stop(); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // "127.0.0.1:<port>"; port 0 when the socket could not be opened.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // wakes accept()
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& thread : threads_) thread.join();
    for (int fd : connections_) close(fd);
    if (listener_ >= 0) close(listener_);
  }

  // Writes all of `data`; false once the other side is gone.
  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `buffer` holds `mark`; false when the connection ends first.
  static bool ReadUntil(int fd, std::string& buffer, std::string_view mark) {
    while (buffer.find(mark) == std::string::npos) {
      if (!ReadMore(fd, buffer)) return false;
    }
    return true;
  }
  // Reads until `buffer` holds at least `size` bytes; false when the connection ends first.
  static bool ReadAtLeast(int fd, std::string& buffer, size_t size) {
    while (buffer.size() < size) {
      if (!ReadMore(fd, buffer)) return false;
    }
    return true;
  }

 private:
  static bool ReadMore(int fd, std::string& buffer) {
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void Accept() {
    while (true) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopped_) {
        close(fd);
        return;
      }
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { serve_(fd); });
    }
  }

  Serve serve_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;  // guards stopped_, connections_, threads_
  bool stopped_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

}  // namespace service::api::testing
