// IPv4 sockets for the drivers, in the engine's own terms. This header names no
// OS type: a handle is an int, errors are OS codes plus a coarse kind, and
// addresses are plain integers. socket_posix.cpp is the BSD implementation; a
// Windows twin implements the same calls over Winsock.
//
// Every socket the engine uses is non-blocking; waiting is always explicit and
// bounded (waitReadable, waitWritable, connectWithin). Sends never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// An IPv4 endpoint: address and port in host byte order (127.0.0.1 = 0x7F000001).
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// What a failed call means to the caller.
enum class SocketError : uint8_t {
  None,
  WouldBlock,  // nothing to read, no room to send, no pending connection
  Refused,
  Reset,
  TimedOut,
  BrokenPipe,
  Other,
};

// Owns one socket; closes it on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle h) : handle_(h) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalidSocket; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketHandle handle() const { return handle_; }
  bool valid() const { return handle_ != kInvalidSocket; }
  void close();

 private:
  SocketHandle handle_ = kInvalidSocket;
};

// Result of one send or receive: `bytes` moved when `kind` is None (0 from a
// receive means the peer closed its end); otherwise the OS code and its kind.
struct IoResult {
  int32_t bytes = 0;
  int error = 0;
  SocketError kind = SocketError::None;
};

struct ConstBuffer {
  const void* data;
  size_t size;
};

// Process-wide start of the socket library (a no-op where there is none).
bool socketsStartup();

// OS error code of the calling thread's last failed socket call, its text
// (valid until the next call on this thread) and its kind.
int lastError();
const char* errorText(int code);
SocketError classifyError(int code);

// New non-blocking sockets; invalid on failure (lastError tells why).
Socket openTcp();
Socket openUdp();

bool setReuseAddress(const Socket& s, bool on);
bool setBroadcast(const Socket& s, bool on);
bool setNoDelay(const Socket& s, bool on);
// Keep-alive on, first probe after `idleS` seconds of silence, then every
// `intervalS` seconds, `probes` unanswered probes drop the connection.
bool setKeepAlive(const Socket& s, int idleS, int intervalS, int probes);

// 0 on success, -1 on failure (lastError tells why).
int bindTo(const Socket& s, Ipv4Endpoint at);
int listenOn(const Socket& s, int backlog);
bool localEndpoint(const Socket& s, Ipv4Endpoint* out);
// Shuts both directions: a thread blocked waiting on the socket wakes up.
void shutdownBoth(const Socket& s);

// A pending connection as a new non-blocking socket, or an invalid socket when
// none is waiting (or on error; `error` then holds the OS code, 0 when none waited).
Socket acceptOn(const Socket& listener, int* error);

// Connects, waiting at most `timeoutMs`; 0 on success, otherwise the OS error
// code (the timed-out code when the peer never answered in time).
int connectWithin(const Socket& s, Ipv4Endpoint to, uint32_t timeoutMs);

// Sends every byte of the pieces in order, waiting for room while the peer
// keeps taking bytes: 0 once all went, otherwise the OS error code (the
// timed-out code when the peer took nothing for `stallMs`). After a failure
// an unknown part may have gone.
int sendAllWithin(const Socket& s, const ConstBuffer* parts, size_t count, uint32_t stallMs);

// Never block.
IoResult recvSome(const Socket& s, void* buffer, size_t capacity, bool peek = false);
IoResult sendSome(const Socket& s, const void* data, size_t length);
// Sends the pieces in order with one call; `bytes` may stop anywhere in them.
IoResult sendGather(const Socket& s, const ConstBuffer* parts, size_t count);
IoResult sendTo(const Socket& s, const void* data, size_t length, Ipv4Endpoint to);
IoResult recvFrom(const Socket& s, void* buffer, size_t capacity);

// Bytes the socket holds for reading now; -1 when the query fails.
int64_t readableBytes(const Socket& s);

// Waits until one of the handles is readable (data, a pending connection, a
// closed or failed peer) or `timeoutMs` passes (0: just look, negative:
// forever). Negative handles are skipped. `ready`, when given, receives one
// flag per handle. The number of readable handles, 0 on timeout, -1 on error.
int waitReadable(const SocketHandle* handles, size_t count, int32_t timeoutMs,
                 bool* ready = nullptr);
// One handle: 1 ready, 0 timeout, -1 error.
int waitReadable(SocketHandle handle, int32_t timeoutMs);
int waitWritable(SocketHandle handle, int32_t timeoutMs);

// Dotted-quad text to an address; false when the text is not one.
bool parseIpv4(const char* dotted, uint32_t* address);
// Address as dotted-quad text into `out` (at least 16 bytes).
void formatIpv4(uint32_t address, char* out, size_t capacity);
// Looks up `host` (null for the wildcard address when `passive`) and `service`
// for an IPv4 TCP endpoint and gives the first result. 0 on success, otherwise
// a positive lookup error code.
int resolveTcp4(const char* host, const char* service, bool passive, Ipv4Endpoint* out);

}  // namespace vexo::platform
