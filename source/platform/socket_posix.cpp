/*
 * Implements socket.h over BSD sockets, converting between host-order Ipv4Endpoint values and
 * sockaddr_in at each call. Every socket is created non-blocking and close-on-exec, and each
 * system call a signal can interrupt is retried on EINTR. Failures carry errno, which
 * classifyError sorts into coarse SocketError kinds. The waiting calls poll against a monotonic
 * deadline that is recomputed after an interruption, so a signal never stretches the total wait.
 * sendAllWithin builds on sendGather and waitWritable, looping until every byte has gone or the
 * peer has stalled.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/platform.h"
#include "platform/socket.h"

namespace vexo::platform {

namespace {

// Endpoints are held in host order and sockaddr_in wants network order, so port 80 is stored as
// htons(80).
sockaddr_in toSockaddr(Ipv4Endpoint ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port);
  sa.sin_addr.s_addr = htonl(ep.address);
  return sa;
}

Ipv4Endpoint fromSockaddr(const sockaddr_in& sa) {
  return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

bool setIntOption(const Socket& s, int level, int name, int value) {
  return ::setsockopt(s.handle(), level, name, &value, sizeof value) == 0;
}

// Any n of 0 or more counts as success, including 0 from a receive. errno is read here, straight
// after the failed call, before anything else can overwrite it.
IoResult ioResult(ssize_t n) {
  IoResult r;
  if (n >= 0) {
    r.bytes = static_cast<int32_t>(n);
  } else {
    r.error = errno;
    r.kind = classifyError(r.error);
  }
  return r;
}

// Setting the flags at creation avoids a separate fcntl step, and SOCK_CLOEXEC keeps the handle
// out of programs started with exec.
Socket openSocket(int type, int protocol) {
  return Socket(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
}

// strerror_r comes in a GNU and an XSI flavour; both end up here.
[[maybe_unused]] const char* pickText(int rc, const char* buffer) { return rc == 0 ? buffer : "Unknown error"; }
// The GNU strerror_r returns the text, which may not be in buffer, while the XSI one returns a
// status; overload resolution on the return type picks the matching helper.
[[maybe_unused]] const char* pickText(const char* text, const char*) { return text; }

// One call moves at most what an i32 count can report.
constexpr size_t kMaxIo = 0x7FFFFFFF;

}  // namespace

// The self-move guard matters: without it, close() would close the handle and then copy back the
// now invalid value.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalidSocket;
  }
  return *this;
}

// Resetting handle_ makes a second close, and the destructor after an explicit close, do nothing.
void Socket::close() {
  if (handle_ != kInvalidSocket) {
    ::close(handle_);
    handle_ = kInvalidSocket;
  }
}

bool socketsStartup() { return true; }

int lastError() { return errno; }

const char* errorText(int code) {
  thread_local char buffer[128];
  return pickText(::strerror_r(code, buffer, sizeof buffer), buffer);
}

// EINPROGRESS is counted as WouldBlock, so a connect still under way reads like an operation with
// nothing to report yet.
SocketError classifyError(int code) {
  switch (code) {
    case 0: return SocketError::None;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
      return SocketError::WouldBlock;
    case ECONNREFUSED: return SocketError::Refused;
    case ECONNRESET:
    case ECONNABORTED:
      return SocketError::Reset;
    case ETIMEDOUT: return SocketError::TimedOut;
    case EPIPE: return SocketError::BrokenPipe;
    default: return SocketError::Other;
  }
}

Socket openTcp() { return openSocket(SOCK_STREAM, IPPROTO_TCP); }
Socket openUdp() { return openSocket(SOCK_DGRAM, IPPROTO_UDP); }

bool setReuseAddress(const Socket& s, bool on) { return setIntOption(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }
bool setBroadcast(const Socket& s, bool on) { return setIntOption(s, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }
bool setNoDelay(const Socket& s, bool on) { return setIntOption(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

// Each option is placed before `&& ok`, so all four are attempted even after one fails; the result
// is false if any of them failed.
bool setKeepAlive(const Socket& s, int idleS, int intervalS, int probes) {
  bool ok = setIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
  ok = setIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE, idleS) && ok;
  ok = setIntOption(s, IPPROTO_TCP, TCP_KEEPINTVL, intervalS) && ok;
  ok = setIntOption(s, IPPROTO_TCP, TCP_KEEPCNT, probes) && ok;
  return ok;
}

int bindTo(const Socket& s, Ipv4Endpoint at) {
  const sockaddr_in sa = toSockaddr(at);
  return ::bind(s.handle(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int listenOn(const Socket& s, int backlog) { return ::listen(s.handle(), backlog) == 0 ? 0 : -1; }

bool localEndpoint(const Socket& s, Ipv4Endpoint* out) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // An address of another family is refused, so fromSockaddr only ever sees a sockaddr_in.
  if (::getsockname(s.handle(), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
    return false;
  *out = fromSockaddr(sa);
  return true;
}

void shutdownBoth(const Socket& s) {
  if (s.valid()) ::shutdown(s.handle(), SHUT_RDWR);
}

// EAGAIN and EWOULDBLOCK are reported as error 0, which lets a caller tell "nothing pending" apart
// from a real failure. In both cases the returned socket is invalid.
Socket acceptOn(const Socket& listener, int* error) {
  for (;;) {
    const int fd = ::accept4(listener.handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (error) *error = 0;
      return Socket(fd);
    }
    if (errno == EINTR) continue;
    if (error) *error = (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
    return Socket();
  }
}

int connectWithin(const Socket& s, Ipv4Endpoint to, uint32_t timeoutMs) {
  const sockaddr_in sa = toSockaddr(to);
  if (::connect(s.handle(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  // After EINTR the connect keeps going in the background, so it is treated like EINPROGRESS and
  // waited on.
  if (errno != EINPROGRESS && errno != EINTR) return errno;

  // With timeoutMs 500 and now 1000 the deadline is 1500; after an interrupted poll at 1200 the
  // next poll waits 300. A timeout of 0 gives ETIMEDOUT at once unless the connect succeeded
  // immediately.
  const uint64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    const uint64_t now = monotonicMs();
    if (now >= deadline) return ETIMEDOUT;
    pollfd p{s.handle(), POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket is writable, the outcome lies in SO_ERROR: 0 means connected, anything else
    // is the refusal or failure code.
    if (::getsockopt(s.handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

IoResult recvSome(const Socket& s, void* buffer, size_t capacity, bool peek) {
  if (capacity > kMaxIo) capacity = kMaxIo;
  ssize_t n;
  do {
    n = ::recv(s.handle(), buffer, capacity, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
  } while (n < 0 && errno == EINTR);
  return ioResult(n);
}

IoResult sendSome(const Socket& s, const void* data, size_t length) {
  if (length > kMaxIo) length = kMaxIo;
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    n = ::send(s.handle(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return ioResult(n);
}

// Empty parts are skipped, at most eight parts are gathered, and the total is clamped to kMaxIo.
// When nothing is left to send, the result is zero bytes with no error, and no system call is
// made.
IoResult sendGather(const Socket& s, const ConstBuffer* parts, size_t count) {
  constexpr size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  size_t used = 0;
  size_t total = 0;
  for (size_t i = 0; i < count && used < kMaxParts; ++i) {
    if (parts[i].size == 0) continue;
    size_t size = parts[i].size;
    if (size > kMaxIo - total) size = kMaxIo - total;
    if (size == 0) break;
    iov[used].iov_base = const_cast<void*>(parts[i].data);
    iov[used].iov_len = size;
    total += size;
    ++used;
  }
  if (used == 0) return IoResult{};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = used;
  ssize_t n;
  do {
    n = ::sendmsg(s.handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return ioResult(n);
}

int sendAllWithin(const Socket& s, const ConstBuffer* parts, size_t count, uint32_t stallMs) {
  constexpr size_t kMaxParts = 8;
  // More than eight parts are refused outright, because sendGather would quietly send only the
  // first eight.
  if (count > kMaxParts) return EINVAL;
  ConstBuffer left[kMaxParts];
  size_t n = 0;
  // Empty parts are dropped here, so every entry in left has a size above zero, which the advance
  // loop below depends on.
  for (size_t i = 0; i < count; ++i)
    if (parts[i].size != 0) left[n++] = parts[i];

  size_t first = 0;
  uint64_t lastProgress = monotonicMs();
  while (first < n) {
    const IoResult r = sendGather(s, left + first, n - first);
    if (r.kind == SocketError::None) {
      size_t sent = static_cast<size_t>(r.bytes);
      if (sent > 0) lastProgress = monotonicMs();
      while (first < n && sent >= left[first].size) sent -= left[first++].size;
      if (first < n) {
        left[first].data = static_cast<const uint8_t*>(left[first].data) + sent;
        left[first].size -= sent;
      }
      continue;
    }
    if (r.kind != SocketError::WouldBlock) return r.error;
    const uint64_t now = monotonicMs();
    // The stall is measured from the last progress, not from the start, so a peer that is slow but
    // keeps taking bytes is never timed out. With stallMs 1000, lastProgress 5000 and now 5400,
    // the wait is 600.
    if (now - lastProgress >= stallMs) return ETIMEDOUT;
    const uint64_t wait = std::min<uint64_t>(lastProgress + stallMs - now, 0x7FFFFFFF);
    // A timeout from waitWritable loops back to sendGather, and the next WouldBlock reaches the
    // stall check.
    if (waitWritable(s.handle(), static_cast<int32_t>(wait)) < 0) return errno;
  }
  return 0;
}

IoResult sendTo(const Socket& s, const void* data, size_t length, Ipv4Endpoint to) {
  const sockaddr_in sa = toSockaddr(to);
  ssize_t n;
  do {
    n = ::sendto(s.handle(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  return ioResult(n);
}

IoResult recvFrom(const Socket& s, void* buffer, size_t capacity) {
  ssize_t n;
  do {
    n = ::recvfrom(s.handle(), buffer, capacity, MSG_DONTWAIT, nullptr, nullptr);
  } while (n < 0 && errno == EINTR);
  return ioResult(n);
}

int64_t readableBytes(const Socket& s) {
  int count = 0;
  if (::ioctl(s.handle(), FIONREAD, &count) != 0) return -1;
  return count;
}

int waitReadable(const SocketHandle* handles, size_t count, int32_t timeoutMs, bool* ready) {
  // Up to 64 handles fit in the array on the stack; a longer list takes a heap vector.
  constexpr size_t kOnStack = 64;
  pollfd stackFds[kOnStack];
  std::vector<pollfd> heapFds;
  pollfd* fds = stackFds;
  if (count > kOnStack) {
    heapFds.resize(count);
    fds = heapFds.data();
  }
  for (size_t i = 0; i < count; ++i) fds[i] = pollfd{handles[i], POLLIN, 0};

  // Only a positive timeout gets a deadline. Zero stays a quick look and a negative value stays a
  // wait without end, even after EINTR.
  const uint64_t deadline = timeoutMs > 0 ? monotonicMs() + static_cast<uint64_t>(timeoutMs) : 0;
  int rc;
  int wait = timeoutMs;
  for (;;) {
    rc = ::poll(fds, static_cast<nfds_t>(count), wait);
    if (rc >= 0 || errno != EINTR) break;
    if (timeoutMs > 0) {
      const uint64_t now = monotonicMs();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
  }
  if (ready) {
    // poll ignores negative descriptors and sets their revents to 0. revents also reports errors
    // and hangups, so a failed peer counts as ready. After a timeout or an error every flag is
    // false.
    for (size_t i = 0; i < count; ++i) ready[i] = rc > 0 && fds[i].revents != 0 && handles[i] >= 0;
  }
  return rc;
}

int waitReadable(SocketHandle handle, int32_t timeoutMs) {
  // A negative handle fails at once: poll would ignore it and simply sit out the timeout.
  if (handle < 0) return -1;
  const int rc = waitReadable(&handle, 1, timeoutMs, nullptr);
  return rc > 0 ? 1 : rc;
}

int waitWritable(SocketHandle handle, int32_t timeoutMs) {
  // The deadline and EINTR handling here match the list form of waitReadable.
  if (handle < 0) return -1;
  const uint64_t deadline = timeoutMs > 0 ? monotonicMs() + static_cast<uint64_t>(timeoutMs) : 0;
  int wait = timeoutMs;
  for (;;) {
    pollfd p{handle, POLLOUT, 0};
    const int rc = ::poll(&p, 1, wait);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeoutMs > 0) {
      const uint64_t now = monotonicMs();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
  }
}

bool parseIpv4(const char* dotted, uint32_t* address) {
  in_addr a{};
  if (dotted == nullptr || ::inet_pton(AF_INET, dotted, &a) != 1) return false;
  *address = ntohl(a.s_addr);
  return true;
}

void formatIpv4(uint32_t address, char* out, size_t capacity) {
  std::snprintf(out, capacity, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
}

int resolveTcp4(const char* host, const char* service, bool passive, Ipv4Endpoint* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host, service, &hints, &list);
  // Some getaddrinfo implementations return negative EAI codes, so the sign is flipped to keep the
  // promised positive value.
  if (rc != 0) return rc < 0 ? -rc : rc;
  // If no AF_INET entry of full size is found, the result is the positive EAI_NONAME. The list is
  // freed in either case.
  int result = EAI_NONAME < 0 ? -EAI_NONAME : EAI_NONAME;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      *out = fromSockaddr(*reinterpret_cast<const sockaddr_in*>(ai->ai_addr));
      result = 0;
      break;
    }
  }
  ::freeaddrinfo(list);
  return result;
}

}  // namespace vexo::platform
