#include "CloudBackend/https_front.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "CloudBackend/handshake_turns.h"

namespace brenmoor::cloud {
namespace {

// A request head larger than this is no machine's; refused unread.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxChunkLineBytes = 1024;
constexpr std::uint64_t kListenTag = 0;
constexpr std::uint64_t kWakeTag = 1;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string Serialize(const HttpAnswer& answer) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
  if (answer.status != 204) {
    if (!answer.content_type.empty()) text += "Content-Type: " + answer.content_type + "\r\n";
    text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (answer.status != 204) text += answer.body;
  return text;
}

// Reads one request as its bytes come, in whatever pieces they come.
class RequestParser {
 public:
  // Every piece of the body kept is first asked of `charge`, which counts
  // it against the memory all connections hold; a body it refuses is
  // answered 503.
  using Charge = std::function<bool(std::size_t)>;
  RequestParser(std::size_t max_body, const BodyLimit* limit, Charge charge)
      : max_body_(max_body), limit_(limit), charge_(std::move(charge)) {}
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Takes the next bytes; true once the request is whole or refused (the
  // bytes after it are not looked at).
  bool Feed(const char* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size && !done_) used += Step(data + used, size - used);
    return done_;
  }

  bool done() const { return done_; }
  bool expects_continue() const { return expects_continue_; }
  HttpRequest& request() { return request_; }

 private:
  enum class Phase { kHead, kFixedBody, kChunkLine, kChunkData, kChunkEnd, kTrailers };

  void Refuse(int status, std::string reason) {
    request_.refusal_status = status;
    request_.refusal_reason = std::move(reason);
    done_ = true;
  }

  // Appends a body piece, or drops it once the body is past the limit.
  void TakeBody(const char* data, std::size_t size) {
    if (request_.body_too_large) return;
    if (size > max_body_ - request_.body.size()) {
      request_.body_too_large = true;
      request_.body.clear();
      request_.body.shrink_to_fit();
      return;
    }
    // Thousands of connections each sending a body up to the limit would
    // otherwise hold gigabytes between them.
    if (charge_ && !charge_(size)) {
      return Refuse(503, "the backend holds too many request bodies now; try again later");
    }
    request_.body.append(data, size);
  }

  // Takes bytes up to the end of a line into line_; true when a line ended.
  bool TakeLine(const char* data, std::size_t size, std::size_t& used, std::size_t limit) {
    const void* end = std::memchr(data, '\n', size);
    used = end ? static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1 : size;
    line_.append(data, used);
    if (!end && line_.size() > limit) {
      Refuse(400, "a chunk line of the body is too long");
      return false;
    }
    return end != nullptr;
  }

  std::size_t Step(const char* data, std::size_t size) {
    switch (phase_) {
      case Phase::kHead: {
        const std::size_t before = head_.size();
        head_.append(data, std::min(size, kMaxHeadBytes + 4 - std::min(before, kMaxHeadBytes + 4)));
        std::size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        std::size_t terminator = 4;
        if (end == std::string::npos) {
          end = head_.find("\n\n", before >= 1 ? before - 1 : 0);
          terminator = 2;
        }
        if (end == std::string::npos) {
          if (head_.size() > kMaxHeadBytes) Refuse(431, "the request head is larger than 16384 bytes");
          return head_.size() - before;
        }
        const std::size_t used = end + terminator - before;
        head_.resize(end);
        ParseHead();
        return used;
      }
      case Phase::kFixedBody: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
        TakeBody(data, take);
        remaining_ -= take;
        if (remaining_ == 0) done_ = true;
        return take;
      }
      case Phase::kChunkLine: {
        std::size_t used = 0;
        if (!TakeLine(data, size, used, kMaxChunkLineBytes)) return used;
        std::string line = Trim(line_.substr(0, line_.find_first_of(";\r\n")));
        line_.clear();
        std::uint64_t chunk = 0;
        if (line.empty() || line.size() > 15) {
          Refuse(400, "the body's chunk size is not a hexadecimal number");
          return used;
        }
        for (char c : line) {
          const int digit = std::isdigit(static_cast<unsigned char>(c))
                                ? c - '0'
                                : (std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10 : -1);
          if (digit < 0) {
            Refuse(400, "the body's chunk size is not a hexadecimal number");
            return used;
          }
          chunk = chunk * 16 + static_cast<std::uint64_t>(digit);
        }
        remaining_ = chunk;
        phase_ = chunk == 0 ? Phase::kTrailers : Phase::kChunkData;
        return used;
      }
      case Phase::kChunkData: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
        TakeBody(data, take);
        remaining_ -= take;
        if (remaining_ == 0) phase_ = Phase::kChunkEnd;
        return take;
      }
      case Phase::kChunkEnd: {
        std::size_t used = 0;
        if (!TakeLine(data, size, used, 2)) return used;
        if (line_ != "\r\n" && line_ != "\n") Refuse(400, "a chunk of the body does not end where its size says");
        line_.clear();
        phase_ = Phase::kChunkLine;
        return used;
      }
      case Phase::kTrailers: {
        std::size_t used = 0;
        if (!TakeLine(data, size, used, kMaxHeadBytes)) return used;
        if (line_ == "\r\n" || line_ == "\n") done_ = true;
        line_.clear();
        return used;
      }
    }
    return size;
  }

  void ParseHead() {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= head_.size()) {
      std::size_t end = head_.find('\n', start);
      if (end == std::string::npos) end = head_.size();
      std::string line = head_.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      start = end + 1;
    }
    // The request line: METHOD SP target SP HTTP/1.x
    const std::string& first = lines.front();
    const std::size_t space1 = first.find(' ');
    const std::size_t space2 = space1 == std::string::npos ? space1 : first.find(' ', space1 + 1);
    if (space2 == std::string::npos || (first.compare(space2 + 1, std::string::npos, "HTTP/1.1") != 0 &&
                                         first.compare(space2 + 1, std::string::npos, "HTTP/1.0") != 0)) {
      return Refuse(400, "the request line is not HTTP/1.1");
    }
    request_.method = first.substr(0, space1);
    const std::string target = first.substr(space1 + 1, space2 - space1 - 1);
    if (request_.method.empty() || target.empty() || target.front() != '/') {
      return Refuse(400, "the request line is not HTTP/1.1");
    }
    const std::size_t question = target.find('?');
    request_.path = target.substr(0, question);
    if (question != std::string::npos) request_.query = target.substr(question + 1);
    // Each route's ceiling is known from the request line, before a byte of
    // the body is kept.
    if (limit_ && *limit_) max_body_ = std::min(max_body_, (*limit_)(request_.method, request_.path));

    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::size_t colon = lines[i].find(':');
      if (colon == std::string::npos || colon == 0 || lines[i].front() == ' ' || lines[i].front() == '\t') {
        return Refuse(400, "a request header is malformed");
      }
      request_.headers.emplace_back(Lower(lines[i].substr(0, colon)), Trim(lines[i].substr(colon + 1)));
    }

    // A body framed two ways could be read one way here and another way by
    // anything in between; such a request is refused.
    bool chunked = false;
    bool has_length = false;
    std::uint64_t length = 0;
    for (const auto& [name, value] : request_.headers) {
      if (name == "transfer-encoding") {
        if (Lower(value) != "chunked" || chunked) return Refuse(501, "only the chunked transfer encoding is taken");
        chunked = true;
      } else if (name == "content-length") {
        std::uint64_t parsed = 0;
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return Refuse(400, "the content length is not a number");
        }
        for (char c : value) parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
        if (has_length && parsed != length) return Refuse(400, "the request gives two content lengths");
        has_length = true;
        length = parsed;
      } else if (name == "expect") {
        if (Lower(value) != "100-continue") return Refuse(400, "only \"Expect: 100-continue\" is understood");
        expects_continue_ = true;
      }
    }
    if (chunked && has_length) return Refuse(400, "the request gives both a length and a chunked body");
    if (chunked) {
      phase_ = Phase::kChunkLine;
    } else if (length > 0) {
      // Room for a small body at once; a large one grows as its bytes come,
      // not on the word of its head.
      if (length > max_body_) request_.body_too_large = true;
      else request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, 64 * 1024)));
      remaining_ = length;
      phase_ = Phase::kFixedBody;
    } else {
      done_ = true;
    }
    // A body that will be dropped is still read to its end, so that the
    // client reads the refusal rather than a reset; the deadline bounds it.
    if (request_.body_too_large) expects_continue_ = false;
  }

  std::size_t max_body_;
  const BodyLimit* limit_;  // the route's own ceiling, when one is set
  Charge charge_;
  Phase phase_ = Phase::kHead;
  std::string head_;
  std::string line_;
  std::uint64_t remaining_ = 0;
  bool done_ = false;
  bool expects_continue_ = false;
  HttpRequest request_;
};

// A connection waits for its first byte with no TLS state at all; the
// handshake's state is made, and counted, once the client speaks.
enum class Phase { kFirstByte, kHandshake, kReading, kWorking, kWriting };

// What a request waiting for a worker may still become: taken by a worker,
// or answered 503 by its loop because no worker took it in time.
enum JobState : int { kQueued = 0, kTaken = 1, kCancelled = 2 };

struct Connection {
  Connection(int fd, ConnectionBook& book, ConnectionBook::Handle entry, std::size_t max_body,
             const BodyLimit* limit, RequestParser::Charge charge)
      : fd(fd), book(book), entry(std::move(entry)), parser(max_body, limit, std::move(charge)) {}
  ~Connection() {
    // Its place and memory are given back before the client can see the
    // connection end.
    book.Leave(entry);
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  int fd;
  ConnectionBook& book;
  ConnectionBook::Handle entry;
  PeerKeys keys;
  SSL* ssl = nullptr;
  Phase phase = Phase::kFirstByte;
  platform::SteadyTime deadline;
  bool timed = false;  // deadline is in the loop's timers
  std::shared_ptr<std::atomic<int>> job;
  RequestParser parser;
  std::string out;
  std::size_t written = 0;
  std::uint32_t watching = 0;  // the epoll events asked for; 0 when not in the set
  // A handshake step of its waits for a handshake thread, or one has it:
  // until it comes back, its TLS state is that thread's, and the connection
  // is not read.
  bool stepping = false;
  std::uint64_t ticket = 0;  // the step's, while it waits
  bool closing = false;      // closed meanwhile: freed once the step comes back
};

// How a handshake step ended, for the loop that owns the connection.
enum class StepEnd { kDone, kWantRead, kWantWrite, kFailed };

// The CPU this thread has used, in microseconds: what a handshake step cost,
// whatever else ran on the machine meanwhile.
std::uint64_t ThreadCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

std::string Refusal(int status, const std::string& message, int retry_after_s) {
  HttpAnswer answer{status, "application/json; charset=utf-8", "{\"ok\":false,\"error\":\"" + message + "\"}", {}};
  if (retry_after_s > 0) answer.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
  return Serialize(answer);
}

}  // namespace

std::string NetworkOf(const std::string& address) {
  const std::string bare = address.substr(0, address.find('/'));
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    auto* bytes = reinterpret_cast<unsigned char*>(&v4.s_addr);
    bytes[3] = 0;
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text) + "/24";
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
    return NetworkOf(::inet_ntop(AF_INET, &v4, text, sizeof text));
  }
  std::memset(&v6.s6_addr[6], 0, 10);
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/48";
}

PeerKeys KeysOfPeer(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  PeerKeys keys;
  if (peer.ss_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in&>(peer);
    keys.address = ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, &address.sin6_addr.s6_addr[12], 4);
      keys.address = ::inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
      // One host usually holds a whole /64: that is its address here.
      in6_addr cut = address.sin6_addr;
      std::memset(&cut.s6_addr[8], 0, 8);
      keys.address = std::string(::inet_ntop(AF_INET6, &cut, text, sizeof text)) + "/64";
    }
  } else {
    return PeerKeys{"local", "local"};
  }
  keys.network = NetworkOf(keys.address);
  return keys;
}

class HttpsFront::Impl {
 public:
  Impl(const HttpsFrontOptions& options, const RequestHandler& handler) : options_(options), handler_(handler) {}

  ~Impl() {
    for (auto& loop : loops_) {
      if (loop->epoll >= 0) ::close(loop->epoll);
      if (loop->wake >= 0) ::close(loop->wake);
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (context_) SSL_CTX_free(context_);
  }

  bool Start(std::string* error, int& port) {
    auto fail = [&](const std::string& message) {
      if (error) *error = message;
      return false;
    };
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_) return fail("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_options(context_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A key exchange on a finite-field group costs the front tens of times one
    // on an elliptic curve (about 25 ms of CPU for ffdhe8192): a crowd offering
    // only those would make every turn of the handshake threads that long, and
    // a newcomer waits a turn per network of the crowd. A machine's client
    // offers these curves.
    if (SSL_CTX_set1_groups_list(context_, "X25519:P-256:P-384") != 1) {
      ERR_clear_error();
      return fail("cannot set the TLS key exchange groups");
    }
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                   SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(context_, options_.certificate_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context_) != 1) {
      ERR_clear_error();
      return fail("cannot load the certificate " + options_.certificate_file + " with the key " +
                  options_.key_file);
    }
    // Past the descriptors the process may open, accept would fail while the
    // listening socket stays readable: the loops would spin. Some are kept
    // for the store and the log.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      book_.set_places(static_cast<std::size_t>(std::min<rlim_t>(
          static_cast<rlim_t>(book_.places()), files.rlim_cur > 128 ? files.rlim_cur - 128 : 1)));
    }
    if (!Listen(port)) {
      return fail("cannot listen on " + options_.listen_address + ":" + std::to_string(options_.port));
    }

    int io_threads = options_.io_threads;
    if (io_threads <= 0) io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    for (int i = 0; i < io_threads; ++i) {
      auto loop = std::make_unique<Loop>();
      loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
      loop->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (loop->epoll < 0 || loop->wake < 0) return fail("cannot make an event queue");
      epoll_event listen{};
      listen.events = EPOLLIN | EPOLLEXCLUSIVE;
      listen.data.u64 = kListenTag;
      epoll_event wake{};
      wake.events = EPOLLIN;
      wake.data.u64 = kWakeTag;
      if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, listen_fd_, &listen) != 0 ||
          ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &wake) != 0) {
        return fail("cannot watch the listening socket");
      }
      loops_.push_back(std::move(loop));
    }
    try {
      int handshake_threads = options_.handshake_threads;
      if (handshake_threads <= 0) {
        handshake_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
      }
      for (int i = 0; i < handshake_threads; ++i) {
        handshakers_.push_back(options_.runtime->StartThread("cloud-handshake", [this] { HandshakeBody(); }));
      }
      const int workers = std::max(options_.workers, 1);
      for (int i = 0; i < workers; ++i) {
        workers_.push_back(options_.runtime->StartThread("cloud-worker", [this] { WorkerBody(); }));
      }
      for (auto& loop : loops_) {
        Loop* raw = loop.get();
        raw->thread = options_.runtime->StartThread("cloud-io", [this, raw] { LoopBody(*raw); });
      }
    } catch (const std::exception& e) {
      Stop();
      return fail(std::string("cannot start the server's threads: ") + e.what());
    }
    return true;
  }

  ConnectionBook::Held Held() { return book_.held(options_.runtime->SteadyNow()); }
  ConnectionBook::Held HeldByNetwork(const std::string& network) {
    return book_.HeldByNetwork(network, options_.runtime->SteadyNow());
  }

  void Stop() {
    stopping_ = true;
    for (auto& loop : loops_) Wake(*loop);
    for (auto& loop : loops_) loop->thread.Join();
    // The loops ended once every step they handed out had come back.
    {
      std::lock_guard lock(steps_mutex_);
      handshakers_stopping_ = true;
    }
    steps_changed_.notify_all();
    for (platform::RuntimeThread& handshaker : handshakers_) handshaker.Join();
    handshakers_.clear();
    {
      std::lock_guard lock(jobs_mutex_);
      workers_stopping_ = true;
    }
    jobs_changed_.notify_all();
    for (platform::RuntimeThread& worker : workers_) worker.Join();
    workers_.clear();
  }

 private:
  struct Loop {
    int epoll = -1;
    int wake = -1;
    platform::RuntimeThread thread;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
    // Every connection waiting on its client, or on a worker to take it, by
    // when that must happen; the loop sleeps until the first of them.
    std::set<std::pair<platform::SteadyTime, std::uint64_t>> timers;
    std::uint64_t next_id = 2;
    std::mutex finished_mutex;
    std::vector<std::pair<std::uint64_t, std::string>> finished;  // answers the workers made
    std::vector<std::uint64_t> given_up;  // connections whose places other loops took
    std::vector<std::pair<std::uint64_t, StepEnd>> stepped;  // handshake steps come back
  };

  struct Step {
    Loop* loop;
    std::uint64_t id;
    Connection* connection;
  };

  struct Job {
    Loop* loop;
    std::uint64_t id;
    HttpRequest request;
    std::shared_ptr<std::atomic<int>> state;
  };

  bool Listen(int& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(options_.port);
    if (::getaddrinfo(options_.listen_address.c_str(), service.c_str(), &hints, &found) != 0 || !found) return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listen_fd_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0) {
      return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return true;
  }

  static void Wake(Loop& loop) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(loop.wake, &one, sizeof one);
  }

  void Watch(Loop& loop, std::uint64_t id, Connection& connection, std::uint32_t events) {
    if (connection.watching == events) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (events == 0) {
      ::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
    } else {
      ::epoll_ctl(loop.epoll, connection.watching == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, connection.fd, &event);
    }
    connection.watching = events;
  }

  void SetDeadline(Loop& loop, std::uint64_t id, Connection& connection, platform::SteadyTime deadline) {
    ClearDeadline(loop, id, connection);
    connection.deadline = deadline;
    connection.timed = true;
    loop.timers.emplace(deadline, id);
  }

  void ClearDeadline(Loop& loop, std::uint64_t id, Connection& connection) {
    if (connection.timed) loop.timers.erase({connection.deadline, id});
    connection.timed = false;
  }

  void Close(Loop& loop, std::uint64_t id) {
    auto found = loop.connections.find(id);
    if (found == loop.connections.end()) return;
    Connection& connection = *found->second;
    if (connection.closing) return;
    if (connection.watching) ::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
    connection.watching = 0;
    ClearDeadline(loop, id, connection);
    if (connection.stepping) {
      std::lock_guard lock(steps_mutex_);
      if (turns_.Remove(connection.ticket)) {
        steps_.erase(connection.ticket);
        connection.stepping = false;
      } else {
        // A handshake thread has it: the connection is freed when it comes
        // back.
        connection.closing = true;
        return;
      }
    }
    // A request still queued is not worth a worker any more.
    if (connection.job) {
      int queued = kQueued;
      connection.job->compare_exchange_strong(queued, kCancelled);
    }
    loop.connections.erase(found);
  }

  // Tells the loops of the connections that gave their places or memory
  // up to close them.
  void CloseGivenUp(const std::vector<ConnectionBook::Owner>& given_up) {
    for (const ConnectionBook::Owner& owner : given_up) {
      Loop& loop = *static_cast<Loop*>(owner.loop);
      {
        std::lock_guard lock(loop.finished_mutex);
        loop.given_up.push_back(owner.id);
      }
      Wake(loop);
    }
  }

  // `bytes` more memory for a connection; false when it cannot have them.
  bool Charge(const ConnectionBook::Handle& entry, std::size_t bytes) {
    std::vector<ConnectionBook::Owner> given_up;
    const bool charged = book_.Charge(entry, bytes, options_.runtime->SteadyNow(), given_up);
    CloseGivenUp(given_up);
    return charged;
  }

  void Accept(Loop& loop) {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::uint64_t id = loop.next_id++;
      const PeerKeys keys = KeysOfPeer(peer);
      std::vector<ConnectionBook::Owner> given_up;
      ConnectionBook::Handle entry = book_.Enter(keys, {&loop, id, fd}, options_.runtime->SteadyNow(), given_up);
      CloseGivenUp(given_up);
      if (!entry) {
        ::close(fd);
        continue;
      }
      auto connection = std::make_unique<Connection>(
          fd, book_, entry, options_.max_body_bytes, &options_.body_limit,
          [this, entry](std::size_t bytes) { return Charge(entry, bytes); });
      connection->keys = keys;
      Connection& raw = *connection;
      loop.connections.emplace(id, std::move(connection));
      SetDeadline(loop, id, raw, options_.runtime->SteadyNow() + options_.request_deadline);
      // Nothing more until the client speaks: a silent connection costs its
      // socket and this small record.
      Watch(loop, id, raw, EPOLLIN);
    }
  }

  // Where an SSL call that could not finish now wants to wait; false when it
  // failed for good.
  bool WaitFor(Loop& loop, std::uint64_t id, Connection& connection, int result) {
    switch (SSL_get_error(connection.ssl, result)) {
      case SSL_ERROR_WANT_READ:
        Watch(loop, id, connection, EPOLLIN);
        return true;
      case SSL_ERROR_WANT_WRITE:
        Watch(loop, id, connection, EPOLLOUT);
        return true;
      default:
        ERR_clear_error();
        return false;
    }
  }

  // What the connection has received so far, in TLS records and all: how
  // the book tells a client still sending from one that has fallen silent.
  void Heard(Connection& connection) {
    if (!connection.ssl) return;
    book_.Heard(connection.entry, BIO_number_read(SSL_get_rbio(connection.ssl)), options_.runtime->SteadyNow());
  }

  // Sends `text` as the connection's answer, from this loop.
  void Answer(Loop& loop, std::uint64_t id, Connection& connection, std::string text) {
    connection.out = std::move(text);
    connection.written = 0;
    connection.phase = Phase::kWriting;
    SetDeadline(loop, id, connection, options_.runtime->SteadyNow() + options_.answer_deadline);
    Advance(loop, id, connection);
  }

  // Moves one connection on as far as its bytes allow.
  void Advance(Loop& loop, std::uint64_t id, Connection& connection) {
    if (connection.phase == Phase::kFirstByte) {
      // The handshake's state counts against the memory bound like a body.
      // A connection that cannot have it now is no longer read: it keeps
      // its place, unread and silent (so that any other gives it way), until
      // its deadline, rather than being closed at once to come back at once.
      if (!Charge(connection.entry, kConnectionStateBytes)) return Watch(loop, id, connection, 0);
      connection.ssl = SSL_new(context_);
      if (!connection.ssl || SSL_set_fd(connection.ssl, connection.fd) != 1) {
        ERR_clear_error();
        return Close(loop, id);
      }
      SSL_set_accept_state(connection.ssl);
      connection.phase = Phase::kHandshake;
    }
    // The handshake's work waits its network's turn on the handshake
    // threads; the loop goes on taking and reading other connections.
    if (connection.phase == Phase::kHandshake) return QueueStep(loop, id, connection);
    if (connection.phase == Phase::kReading) {
      char buffer[16384];
      for (;;) {
        const int got = SSL_read(connection.ssl, buffer, sizeof buffer);
        if (got <= 0) {
          Heard(connection);
          if (!WaitFor(loop, id, connection, got)) Close(loop, id);
          return;
        }
        const bool had_head = connection.parser.request().method.size() > 0;
        if (connection.parser.Feed(buffer, static_cast<std::size_t>(got))) break;
        if (!had_head && connection.parser.expects_continue()) {
          static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          // The first bytes the server sends after the handshake: the
          // socket's buffer takes them whole.
          if (SSL_write(connection.ssl, kContinue, sizeof kContinue - 1) != sizeof kContinue - 1) {
            ERR_clear_error();
            return Close(loop, id);
          }
        }
      }
      // From here on the connection keeps its place until it is answered.
      if (!book_.Answering(connection.entry)) return Close(loop, id);
      HttpRequest& request = connection.parser.request();
      request.client_address = connection.keys.address;
      request.client_network = connection.keys.network;
      Watch(loop, id, connection, 0);
      if (options_.quick_handler) {
        std::optional<HttpAnswer> quick;
        try {
          quick = options_.quick_handler(request);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "brenmoor-cloud: %s: %s\n", request.path.c_str(), e.what());
          quick = HttpAnswer{500, "application/json; charset=utf-8", "{\"ok\":false,\"error\":\"internal error\"}", {}};
        }
        if (quick) return Answer(loop, id, connection, Serialize(*quick));
      }
      connection.phase = Phase::kWorking;
      bool queued = false;
      {
        std::lock_guard lock(jobs_mutex_);
        // Requests answered 503 meanwhile stay in the queue until a worker
        // passes them by; they do not count, and are cleared out should
        // they pile up behind stuck workers.
        if (jobs_.size() >= 2 * options_.max_queued) {
          std::erase_if(jobs_, [](const Job& job) { return job.state->load() != kQueued; });
        }
        const std::size_t waiting = static_cast<std::size_t>(
            std::count_if(jobs_.begin(), jobs_.end(), [](const Job& job) { return job.state->load() == kQueued; }));
        if (waiting < options_.max_queued && !workers_stopping_) {
          connection.job = std::make_shared<std::atomic<int>>(kQueued);
          jobs_.push_back(Job{&loop, id, std::move(request), connection.job});
          queued = true;
        }
      }
      if (!queued) return Answer(loop, id, connection, Busy());
      jobs_changed_.notify_one();
      SetDeadline(loop, id, connection, options_.runtime->SteadyNow() + options_.queue_wait);
      return;
    }
    if (connection.phase == Phase::kWriting) {
      while (connection.written < connection.out.size()) {
        const int sent = SSL_write(connection.ssl, connection.out.data() + connection.written,
                                   static_cast<int>(connection.out.size() - connection.written));
        if (sent <= 0) {
          if (!WaitFor(loop, id, connection, sent)) Close(loop, id);
          return;
        }
        connection.written += static_cast<std::size_t>(sent);
      }
      // One try at a clean end; a client that has gone needs none.
      SSL_shutdown(connection.ssl);
      ERR_clear_error();
      Close(loop, id);
    }
  }

  void QueueStep(Loop& loop, std::uint64_t id, Connection& connection) {
    Watch(loop, id, connection, 0);
    book_.Waiting(connection.entry);
    {
      std::lock_guard lock(steps_mutex_);
      connection.ticket = turns_.Add(connection.keys);
      connection.stepping = true;
      steps_.emplace(connection.ticket, Step{&loop, id, &connection});
    }
    steps_changed_.notify_one();
  }

  // A handshake step back from its thread.
  void StepEnded(Loop& loop, std::uint64_t id, StepEnd end) {
    auto found = loop.connections.find(id);
    if (found == loop.connections.end()) return;
    Connection& connection = *found->second;
    connection.stepping = false;
    connection.ticket = 0;
    if (connection.closing) {
      connection.closing = false;
      return Close(loop, id);
    }
    switch (end) {
      case StepEnd::kWantRead: return Watch(loop, id, connection, EPOLLIN);
      case StepEnd::kWantWrite: return Watch(loop, id, connection, EPOLLOUT);
      case StepEnd::kFailed: return Close(loop, id);
      case StepEnd::kDone:
        connection.phase = Phase::kReading;
        return Advance(loop, id, connection);
    }
  }

  void HandshakeBody() {
    for (;;) {
      Step step{};
      std::string network;
      {
        std::unique_lock lock(steps_mutex_);
        steps_changed_.wait(lock, [this] { return handshakers_stopping_ || turns_.waiting() > 0; });
        std::optional<HandshakeTurns::Turn> turn = turns_.Next();
        if (!turn) return;
        auto found = steps_.find(turn->ticket);
        step = found->second;
        steps_.erase(found);
        network = std::move(turn->network);
      }
      Connection& connection = *step.connection;
      const std::uint64_t before = ThreadCpuMicros();
      const int result = SSL_do_handshake(connection.ssl);
      StepEnd end = StepEnd::kDone;
      if (result != 1) {
        switch (SSL_get_error(connection.ssl, result)) {
          case SSL_ERROR_WANT_READ: end = StepEnd::kWantRead; break;
          case SSL_ERROR_WANT_WRITE: end = StepEnd::kWantWrite; break;
          default: end = StepEnd::kFailed; break;
        }
        // The queue of errors is this thread's.
        ERR_clear_error();
      }
      Heard(connection);
      const std::uint64_t cost = ThreadCpuMicros() - before;
      {
        std::lock_guard lock(steps_mutex_);
        turns_.Spent(network, cost);
      }
      {
        std::lock_guard lock(step.loop->finished_mutex);
        step.loop->stepped.emplace_back(step.id, end);
      }
      Wake(*step.loop);
    }
  }

  std::string Busy() const {
    return Refusal(503, "the backend is busy; try again later", 1);
  }

  void TakeFinished(Loop& loop) {
    std::vector<std::pair<std::uint64_t, std::string>> finished;
    std::vector<std::uint64_t> given_up;
    std::vector<std::pair<std::uint64_t, StepEnd>> stepped;
    {
      std::lock_guard lock(loop.finished_mutex);
      finished.swap(loop.finished);
      given_up.swap(loop.given_up);
      stepped.swap(loop.stepped);
    }
    for (const auto& [id, end] : stepped) StepEnded(loop, id, end);
    for (std::uint64_t id : given_up) Close(loop, id);
    for (auto& [id, answer] : finished) {
      auto found = loop.connections.find(id);
      if (found == loop.connections.end()) continue;
      Connection& connection = *found->second;
      connection.job.reset();
      Answer(loop, id, connection, std::move(answer));
    }
  }

  // What has run past its deadline: a client that has not sent its request
  // or taken its answer is closed; a request no worker took in time is
  // answered 503. On the way out, also every connection whose request has
  // not come whole, and every request still queued.
  void Sweep(Loop& loop, bool stopping) {
    const platform::SteadyTime now = options_.runtime->SteadyNow();
    std::vector<std::uint64_t> due;
    for (auto timer = loop.timers.begin(); timer != loop.timers.end() && timer->first <= now; ++timer) {
      due.push_back(timer->second);
    }
    if (stopping) {
      for (const auto& [id, connection] : loop.connections) {
        if (connection->phase != Phase::kWriting) due.push_back(id);
      }
    }
    for (std::uint64_t id : due) {
      auto found = loop.connections.find(id);
      if (found == loop.connections.end()) continue;
      Connection& connection = *found->second;
      if (connection.phase == Phase::kWorking) {
        int queued = kQueued;
        if (connection.job && connection.job->compare_exchange_strong(queued, kCancelled)) {
          connection.job.reset();
          Answer(loop, id, connection, Busy());
        } else {
          // A worker has it: its answer comes, bounded by the store's
          // time-out.
          ClearDeadline(loop, id, connection);
        }
      } else if (connection.phase != Phase::kWriting || connection.deadline <= now) {
        Close(loop, id);
      }
    }
  }

  // How long the loop may sleep: until its first deadline. A runtime other
  // than the system's may move its clock without a word, so then it looks
  // every 50 ms.
  int SleepMs(const Loop& loop) const {
    const bool own_clock = options_.runtime == platform::SystemRuntime();
    int limit = own_clock ? -1 : 50;
    if (loop.timers.empty()) return limit;
    const auto left = loop.timers.begin()->first - options_.runtime->SteadyNow();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int wait = static_cast<int>(std::clamp<long long>(ms, 0, 3600000));
    return limit < 0 ? wait : std::min(wait, limit);
  }

  void LoopBody(Loop& loop) {
    // A client that hangs up before its answer is written makes the write
    // raise SIGPIPE on this thread; blocked here, the write fails instead,
    // whatever the process does with the signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    epoll_event events[256];
    bool listening = true;
    for (;;) {
      const bool stopping = stopping_.load();
      if (stopping && listening) {
        ::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, listen_fd_, nullptr);
        listening = false;
        // Answers still being written get a short while, not the full one.
        const platform::SteadyTime soon = options_.runtime->SteadyNow() + std::chrono::seconds(1);
        for (auto& [id, connection] : loop.connections) {
          if (connection->phase == Phase::kWriting && connection->deadline > soon) {
            SetDeadline(loop, id, *connection, soon);
          }
        }
      }
      if (stopping) Sweep(loop, true);
      if (stopping && loop.connections.empty()) return;
      const int count = ::epoll_wait(loop.epoll, events, 256, SleepMs(loop));
      for (int i = 0; i < count; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kListenTag) {
          if (listening) Accept(loop);
        } else if (tag == kWakeTag) {
          std::uint64_t value = 0;
          [[maybe_unused]] const ssize_t got = ::read(loop.wake, &value, sizeof value);
          TakeFinished(loop);
        } else {
          auto found = loop.connections.find(tag);
          if (found != loop.connections.end()) Advance(loop, tag, *found->second);
        }
      }
      Sweep(loop, false);
    }
  }

  void WorkerBody() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(jobs_mutex_);
        jobs_changed_.wait(lock, [this] { return workers_stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Answered 503 already, or its client gone.
      int queued = kQueued;
      if (!job.state->compare_exchange_strong(queued, kTaken)) continue;
      HttpAnswer answer;
      try {
        answer = handler_(job.request);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "brenmoor-cloud: %s: %s\n", job.request.path.c_str(), e.what());
        answer = HttpAnswer{500, "application/json; charset=utf-8", "{\"ok\":false,\"error\":\"internal error\"}", {}};
      }
      std::string text = Serialize(answer);
      {
        std::lock_guard lock(job.loop->finished_mutex);
        job.loop->finished.emplace_back(job.id, std::move(text));
      }
      Wake(*job.loop);
    }
  }

  const HttpsFrontOptions& options_;
  const RequestHandler& handler_;
  // Before the loops: their connections give back what they hold when
  // they are destroyed.
  ConnectionBook book_{ConnectionBook::Settings{
      static_cast<std::size_t>(std::max(options_.max_connections, 0)), options_.max_held_body_bytes,
      kConnectionStateBytes, [](const ConnectionBook::Owner& owner) -> std::uint64_t {
        // The socket is still open: its connection leaves the book before
        // it is closed, and the book is locked.
        int waiting = 0;
        return ::ioctl(owner.fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<std::uint64_t>(waiting) : 0;
      }}};
  SSL_CTX* context_ = nullptr;
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<platform::RuntimeThread> workers_;
  std::atomic<bool> stopping_{false};
  std::mutex jobs_mutex_;
  std::condition_variable jobs_changed_;
  std::deque<Job> jobs_;
  bool workers_stopping_ = false;  // under jobs_mutex_
  std::vector<platform::RuntimeThread> handshakers_;
  // Handshake steps waiting for a handshake thread, by the ticket their
  // turns give them.
  std::mutex steps_mutex_;
  std::condition_variable steps_changed_;
  HandshakeTurns turns_;
  std::unordered_map<std::uint64_t, Step> steps_;
  bool handshakers_stopping_ = false;  // under steps_mutex_
};

std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

HttpsFront::HttpsFront(HttpsFrontOptions options, RequestHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  if (!options_.runtime) options_.runtime = platform::SystemRuntime();
}

HttpsFront::~HttpsFront() { Stop(); }

ConnectionBook::Held HttpsFront::Held() const {
  return impl_ ? impl_->Held() : ConnectionBook::Held{};
}

ConnectionBook::Held HttpsFront::HeldByNetwork(const std::string& network) const {
  return impl_ ? impl_->HeldByNetwork(network) : ConnectionBook::Held{};
}

bool HttpsFront::Start(std::string* error) {
  impl_ = std::make_unique<Impl>(options_, handler_);
  if (!impl_->Start(error, port_)) {
    impl_->Stop();
    impl_.reset();
    port_ = 0;
    return false;
  }
  return true;
}

void HttpsFront::Stop() {
  if (!impl_) return;
  impl_->Stop();
  impl_.reset();
}

std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& query) {
  auto decode = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(start, end - start);
    if (!part.empty()) {
      const std::size_t equals = part.find('=');
      std::string name = decode(part.substr(0, equals));
      std::string value = equals == std::string::npos ? std::string() : decode(part.substr(equals + 1));
      const bool seen = std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == name; });
      if (!seen) pairs.emplace_back(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace brenmoor::cloud
