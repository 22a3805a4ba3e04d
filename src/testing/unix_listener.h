// Test helper: a Unix socket that a test owns and that code under test sends records to, as a
// datagram socket or a listening stream socket, at a path or under an abstract name ("@name").
//
// Sending to a local socket is synchronous: once the sender has returned (or its process has
// ended), a datagram is queued and a stream connection waits to be accepted, so Take() needs no
// waiting to tell "nothing was sent" from "not yet arrived".
#ifndef TESTING_UNIX_LISTENER_H_
#define TESTING_UNIX_LISTENER_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "testing/test.h"

namespace testing {

class UnixListener {
 public:
  // `type` is SOCK_DGRAM or SOCK_STREAM; `address` a path or "@" and an abstract name.
  UnixListener(int type, std::string address) : type_(type), address_(std::move(address)) {
    fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    REQUIRE_GE(fd_, 0);
    sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    REQUIRE_LE(address_.size(), sizeof name.sun_path);
    memcpy(name.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') name.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                    address_.size());
    REQUIRE_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&name), length), 0);
    if (type == SOCK_STREAM) REQUIRE_EQ(listen(fd_, 8), 0);
  }
  ~UnixListener() {
    close(fd_);
    if (address_[0] != '@') unlink(address_.c_str());
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  const std::string& address() const { return address_; }

  // The next message (a datagram, or everything one stream connection sent until it closed), or
  // none when nothing was sent.
  std::optional<std::string> Take() {
    char buf[65536];
    if (type_ == SOCK_DGRAM) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return std::nullopt;
      return std::string(buf, static_cast<size_t>(n));
    }
    const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return std::nullopt;
    std::string received;
    for (ssize_t n; (n = read(peer, buf, sizeof buf)) > 0;) received.append(buf, n);
    close(peer);
    return received;
  }

 private:
  int type_;
  std::string address_;
  int fd_ = -1;
};

// An abstract address unique to this process and `tag`.
inline std::string UniqueAbstractAddress(const std::string& tag) {
  return "@vornel_test_" + tag + "_" + std::to_string(getpid());
}

}  // namespace testing

#endif  // TESTING_UNIX_LISTENER_H_
