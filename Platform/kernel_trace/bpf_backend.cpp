/*
 * Collects network events from a loaded eBPF program and turns each raw ring-buffer sample into an
 * event_record for the session. start() loads and attaches the program, then puts the ring and a
 * stop eventfd under one epoll descriptor. process() sleeps on that descriptor and drains the
 * ring, which calls OnSample on the same thread for each sample. stop() sets a flag and writes the
 * eventfd, so a sleeping process() wakes up.
 */
#include <bpf/libbpf.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Platform/kernel_trace/tcpip_events.h"
#include "Platform/kernel_trace/trace_backends.h"
#include "tcpip_trace.skel.h"
#include "tcpip_trace_record.h"

namespace krabs {
namespace {

constexpr unsigned short kFamilyInet6 = 10;

// libbpf writes its diagnostics to standard error; the session reports the
// failing status instead.
int Quiet(libbpf_print_level, const char*, va_list) { return 0; }

class BpfBackend final : public trace_backend {
 public:
  // Releases in reverse order of use: the ring goes before the program that owns its map. The null
  // and -1 checks cover a start() that failed half-way, since start() leaves its clean-up to this
  // destructor.
  ~BpfBackend() override {
    if (ring_ != nullptr) ring_buffer__free(ring_);
    if (program_ != nullptr) tcpip_trace_bpf__destroy(program_);
    if (poll_fd_ >= 0) close(poll_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
  }

  std::string describe() const override { return "eBPF ring buffer"; }

  std::uint32_t start(std::uint32_t enable_flags) override {
    if ((enable_flags & tcpip::kEnableFlag) == 0) return EINVAL;
    libbpf_set_print(Quiet);
    program_ = tcpip_trace_bpf__open_and_load();
    // A failed load with errno 0 must not come back as 0, which the session takes for success.
    if (program_ == nullptr) return errno != 0 ? static_cast<std::uint32_t>(errno) : EOPNOTSUPP;
    // The attach call returns a negative errno, so the sign is flipped to fit the session's
    // positive status codes.
    if (const int failed = tcpip_trace_bpf__attach(program_); failed != 0) return static_cast<std::uint32_t>(-failed);
    ring_ = ring_buffer__new(bpf_map__fd(program_->maps.events), &BpfBackend::OnSample, this, nullptr);
    if (ring_ == nullptr) return static_cast<std::uint32_t>(errno);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    poll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (stop_fd_ < 0 || poll_fd_ < 0) return static_cast<std::uint32_t>(errno);
    epoll_event ring_ready{};
    ring_ready.events = EPOLLIN;
    ring_ready.data.fd = ring_buffer__epoll_fd(ring_);
    epoll_event stop_ready{};
    stop_ready.events = EPOLLIN;
    stop_ready.data.fd = stop_fd_;
    if (epoll_ctl(poll_fd_, EPOLL_CTL_ADD, ring_ready.data.fd, &ring_ready) != 0 ||
        epoll_ctl(poll_fd_, EPOLL_CTL_ADD, stop_fd_, &stop_ready) != 0) {
      return static_cast<std::uint32_t>(errno);
    }
    return 0;
  }

  std::uint32_t process(const std::function<void(const event_record&)>& deliver) override {
    deliver_ = &deliver;
    while (!stopped_.load()) {
      epoll_event ready[2];
      const int count = epoll_wait(poll_fd_, ready, 2, -1);
      if (count < 0) {
        if (errno == EINTR) continue;
        deliver_ = nullptr;
        return static_cast<std::uint32_t>(errno);
      }
      for (int i = 0; i < count; ++i) {
        // The eventfd is not read: it stays readable once written, and the loop condition does the
        // ending. Samples ready in the same round are still delivered.
        if (ready[i].data.fd != stop_fd_) ring_buffer__consume(ring_);
      }
    }
    deliver_ = nullptr;
    return 0;
  }

  void stop() override {
    // The flag is set before the write, so the woken loop sees it. Without an eventfd the flag
    // alone makes a later process() return at once.
    stopped_.store(true);
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(stop_fd_, &one, sizeof one);
    }
  }

 private:
  static int OnSample(void* self, void* data, size_t size) {
    auto* backend = static_cast<BpfBackend*>(self);
    // Returning 0 keeps the ring's consume loop going, while a negative value would end it, so
    // unusable samples are skipped this way.
    if (size < sizeof(brenmoor_trace_record) || backend->deliver_ == nullptr) return 0;
    brenmoor_trace_record raw;
    std::memcpy(&raw, data, sizeof raw);
    tcpip::network_event event;
    event.pid = raw.pid;
    event.size = raw.size;
    event.ipv6 = raw.family == kFamilyInet6;
    event.udp = raw.udp != 0;
    // Any kind other than receive or connect counts as a send.
    event.what = raw.kind == BRENMOOR_TRACE_RECEIVE   ? tcpip::network_event::receive
                 : raw.kind == BRENMOOR_TRACE_CONNECT ? tcpip::network_event::connect
                                                      : tcpip::network_event::send;
    std::memcpy(event.source.data(), raw.source, sizeof raw.source);
    std::memcpy(event.destination.data(), raw.destination, sizeof raw.destination);
    event.source_port = raw.source_port;
    event.destination_port = raw.destination_port;
    // Declared outside the try block so that it outlives the callback; an event_record does not
    // own its payload.
    tcpip::payload_buffer buffer;
    try {
      (*backend->deliver_)(tcpip::make_record(event, buffer));
    } catch (...) {
      // The ring buffer's C loop must not be unwound; callbacks own their
      // failures, so this record is simply lost.
    }
    return 0;
  }

  tcpip_trace_bpf* program_ = nullptr;
  ring_buffer* ring_ = nullptr;
  int stop_fd_ = -1;
  int poll_fd_ = -1;
  std::atomic<bool> stopped_{false};
  const std::function<void(const event_record&)>* deliver_ = nullptr;
};

}  // namespace

std::shared_ptr<trace_backend> make_bpf_backend() { return std::make_shared<BpfBackend>(); }

}  // namespace krabs
