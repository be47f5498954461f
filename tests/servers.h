#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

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

// Whether an Xvfb can be started: it is on the PATH.
inline bool haveXvfb() {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  for (size_t start = 0; start <= folders.size();) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    if (access((folders.substr(start, end - start) + "/Xvfb").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// An Xvfb of its own with one screen of the size given, so that a test knows the screen it
// runs on whatever display the suite was given; display() names it.
class PrivateXServer {
 public:
  PrivateXServer(int width, int height) {
    int ready[2];
    if (pipe(ready) != 0) return;
    std::vector<std::string> args = {
        "Xvfb",      "-displayfd", std::to_string(ready[1]),
        "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp",        "-noreset"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    // Xvfb writes its display's number once it takes connections.
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&wait, 1, 20000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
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

// An HTTP server on the loopback that answers every request with the head of `body`, sent
// whole, and then sends nothing more while holding the connection open: a network input that
// stalls part-way. With `hangUp`, it closes the connection instead: a server that goes down.
class StallingHttpServer {
 public:
  StallingHttpServer(std::string body, size_t sent, bool hangUp = false)
      : listener_(18080),
        body_(std::move(body)),
        sent_(std::min(sent, body_.size())),
        hangUp_(hangUp) {
    if (listening()) serving_ = std::thread([this] { serve(); });
  }
  ~StallingHttpServer() {
    done_ = true;
    if (serving_.joinable()) serving_.join();
    for (int fd : connections_) close(fd);
  }
  StallingHttpServer(const StallingHttpServer&) = delete;
  StallingHttpServer& operator=(const StallingHttpServer&) = delete;

  bool listening() const { return listener_.port() >= 0; }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/" + name;
  }
  // Whether the head has been sent whole at least once.
  bool stalled() const { return stalled_; }

 private:
  void serve() {
    while (!done_) {
      pollfd ready{listener_.fd(), POLLIN, 0};
      if (poll(&ready, 1, 20) != 1) continue;
      const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.push_back(fd);
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: video/x-msvideo\r\n"
          "Content-Length: " +
          std::to_string(body_.size()) + "\r\n\r\n";
      const std::string reply = head + body_.substr(0, sent_);
      size_t at = 0;
      while (at < reply.size()) {
        const ssize_t n = send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      if (at == reply.size()) stalled_ = true;
      if (hangUp_) {
        connections_.pop_back();
        close(fd);
      }
    }
  }

  Listener listener_;
  const std::string body_;
  const size_t sent_;
  const bool hangUp_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stalled_{false};
  std::vector<int> connections_;
  std::thread serving_;
};

// A PulseAudio server of the test's own, in user mode, on a socket in `dir`, with one null sink
// named "nul" whose monitor records what is played; stopped by its pid. `anonymous` false
// asks each client for the cookie it keeps in its own home, which a client of another home
// lacks: a server that refuses it.
class SoundServer {
 public:
  explicit SoundServer(const std::string& dir, bool anonymous = true)
      : socket_(dir + "/pulse.sock") {
    const std::string home = dir + "/pulse-home";
    mkdir(home.c_str(), 0700);
    std::vector<std::string> args = {
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--log-target=stderr",
        "-L",
        "module-null-sink sink_name=nul rate=48000 channels=2",
        "-L",
        "module-native-protocol-unix socket=" + socket_ + (anonymous ? " auth-anonymous=1" : "")};
    std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home,
                                    "XDG_CONFIG_HOME=" + home};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("PATH=", 0) == 0) env.emplace_back(*e);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Up once its socket takes connections.
    for (int tries = 0; pid_ > 0 && !ready_ && tries < 2000; ++tries) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ready_ = accepts();
      if (!ready_) usleep(10000);
    }
  }
  ~SoundServer() { stop(SIGTERM); }
  // Ends it by `signal`; SIGKILL, as a crash does.
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  bool running() const { return ready_; }
  // As PULSE_SERVER names it.
  std::string address() const { return "unix:" + socket_; }

 private:
  bool accepts() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
  }

  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A socket on `path` that listens; the kernel takes connections for it whether it accepts them
// or not.
class UnixListener {
 public:
  explicit UnixListener(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~UnixListener() {
    if (fd_ >= 0) close(fd_);
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  int fd() const { return fd_; }
  bool listening() const { return fd_ >= 0; }
  // As PULSE_SERVER names it.
  std::string address() const { return "unix:" + path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// A socket where a sound server would be, which takes each connection and closes it at once,
// as a server that refuses a client does.
class RefusingSoundServer {
 public:
  explicit RefusingSoundServer(const std::string& dir) : listener_(dir + "/refusing.sock") {
    if (!listening()) return;
    serving_ = std::thread([this] {
      while (!done_) {
        pollfd ready{listener_.fd(), POLLIN, 0};
        if (poll(&ready, 1, 20) != 1) continue;
        const int client = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) close(client);
      }
    });
  }
  ~RefusingSoundServer() {
    done_ = true;
    if (serving_.joinable()) serving_.join();
  }
  RefusingSoundServer(const RefusingSoundServer&) = delete;
  RefusingSoundServer& operator=(const RefusingSoundServer&) = delete;
  bool listening() const { return listener_.listening(); }
  std::string address() const { return listener_.address(); }

 private:
  UnixListener listener_;
  std::atomic<bool> done_{false};
  std::thread serving_;
};

// A socket where a sound server would be, which takes the connection and never answers, as a
// hung server does, or a pipewire-pulse whose session manager died.
class SilentSoundServer {
 public:
  explicit SilentSoundServer(const std::string& dir) : listener_(dir + "/silent.sock") {}
  bool listening() const { return listener_.listening(); }
  std::string address() const { return listener_.address(); }

 private:
  UnixListener listener_;
};

}  // namespace cliptail::testing
