#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace cliptail::testing {

// A TCP socket on the loopback that listens at the first free port from `firstPort` on;
// the kernel takes connections for it whether it accepts them or not.
class Listener {
 public:
  explicit Listener(int firstPort) {
    for (int port = firstPort; port < firstPort + 100 && port_ < 0; ++port) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 8) == 0) {
        port_ = port;
      } else {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// An X server that takes the connection and never answers, as a dead forwarded display does:
// DISPLAY names it.
class SilentXServer {
 public:
  SilentXServer() : listener_(6000 + 40) {}
  bool listening() const { return listener_.port() >= 0; }
  std::string display() const { return "127.0.0.1:" + std::to_string(listener_.port() - 6000); }

 private:
  Listener listener_;
};

}  // namespace cliptail::testing
