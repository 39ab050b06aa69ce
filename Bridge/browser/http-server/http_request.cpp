#include "Bridge/browser/http-server/http_request.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "Bridge/browser/http-server/http_text.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

// Splits the next white-space separated token off `line`.
std::string NextToken(std::string_view& line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  std::size_t end = 0;
  while (end < line.size() && !blank(line[end])) ++end;
  std::string token(line.substr(0, end));
  line.remove_prefix(end);
  return token;
}

// The longest a blocked receive waits before it looks at the runtime's clock
// again: the clock may be a test's, which moves only when the test says so.
constexpr std::chrono::milliseconds kWaitSlice{50};

// The announced body length; nullopt when a Content-Length is unreadable or
// two of them disagree, 0 when there is none.
std::optional<std::size_t> ContentLength(const HttpRequest& request) {
  std::optional<std::size_t> length;
  for (const auto& [name, value] : request.headers) {
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
    const std::size_t parsed = std::stoull(value);
    if (length && *length != parsed) return std::nullopt;
    length = parsed;
  }
  return length.value_or(0);
}

enum class ReceiveOutcome { Data, Closed, TimedOut };

ReceiveOutcome ReceiveMore(int fd, std::string& data, std::size_t room, platform::Runtime& runtime,
                           platform::SteadyTime deadline) {
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - runtime.SteadyNow());
    if (left.count() <= 0) return ReceiveOutcome::TimedOut;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReceiveOutcome::Closed;
    if (ready == 0) continue;
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof(buffer), room), MSG_DONTWAIT);
    if (got > 0) {
      data.append(buffer, static_cast<std::size_t>(got));
      return ReceiveOutcome::Data;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return ReceiveOutcome::Closed;
  }
}

}  // namespace

std::optional<HeadEnd> HeadEndScanner::Find(std::string_view data) {
  // An end that began in the bytes searched before finishes in the new ones:
  // "\r\n\r\n" starts at most three bytes back.
  const std::size_t from = searched_ >= 3 ? searched_ - 3 : 0;
  searched_ = data.size();
  if (from >= data.size()) return std::nullopt;
  examined_ += data.size() - from;
  const std::size_t crlf = data.find("\r\n\r\n", from);
  const std::size_t lf = data.find("\n\n", from);
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return HeadEnd{crlf, crlf + 4};
  return HeadEnd{lf, lf + 2};
}

std::optional<std::string> HttpRequest::Header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_case_name) return value;
  }
  return std::nullopt;
}

void ParseRequestHead(std::string_view head, HttpRequest& request) {
  std::size_t line_end = head.find('\n');
  std::string_view request_line = head.substr(0, line_end);
  request.method = NextToken(request_line);
  request.target = NextToken(request_line);
  request.version = NextToken(request_line);
  request.path = UrlDecode(request.target.substr(0, request.target.find('?')));

  request.headers.clear();
  while (line_end != std::string_view::npos) {
    const std::size_t begin = line_end + 1;
    line_end = head.find('\n', begin);
    const std::string_view line = head.substr(begin, line_end == std::string_view::npos ? line_end : line_end - begin);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(brenmoor::text::ToLower(brenmoor::text::TrimView(line.substr(0, colon))),
                                 std::string(brenmoor::text::TrimView(line.substr(colon + 1))));
  }
}

std::size_t RequestAssembler::Room() const {
  // One byte beyond the limit tells a request that is too large from one that fits exactly.
  if (!head_end_) return data_.size() > max_bytes_ ? 0 : max_bytes_ + 1 - data_.size();
  return total_ > data_.size() ? total_ - data_.size() : 0;
}

RequestAssembler::State RequestAssembler::Add(std::string_view bytes) {
  data_.append(bytes);
  if (!head_end_) {
    head_end_ = scanner_.Find(data_);
    if (!head_end_) return data_.size() > max_bytes_ ? State::TooLarge : State::NeedMore;
    ParseRequestHead(std::string_view(data_).substr(0, head_end_->head_size), request_);
    const std::optional<std::size_t> body_length = ContentLength(request_);
    if (!body_length) return State::BadRequest;
    if (*body_length > max_bytes_ || head_end_->body_start + *body_length > max_bytes_) return State::TooLarge;
    total_ = head_end_->body_start + *body_length;
  }
  if (data_.size() < total_) return State::NeedMore;
  // Bytes beyond the announced body (a second, pipelined request) are dropped:
  // every connection carries one request.
  data_.resize(total_);
  request_.body = data_.substr(head_end_->body_start);
  request_.raw = data_.substr(0, data_.find('\0'));
  return State::Complete;
}

RequestReadResult ReadHttpRequest(int fd, std::size_t max_bytes, std::chrono::milliseconds timeout,
                                  platform::Runtime& runtime) {
  RequestReadResult result;
  const platform::SteadyTime deadline = runtime.SteadyNow() + timeout;
  RequestAssembler assembler(max_bytes);
  // The first look needs no bytes: an empty request is as incomplete as any.
  RequestAssembler::State state = assembler.Add({});
  std::string data;
  while (state == RequestAssembler::State::NeedMore) {
    data.clear();
    switch (ReceiveMore(fd, data, assembler.Room(), runtime, deadline)) {
      case ReceiveOutcome::Data: break;
      case ReceiveOutcome::Closed: result.status = RequestReadStatus::Closed; return result;
      case ReceiveOutcome::TimedOut: result.status = RequestReadStatus::TimedOut; return result;
    }
    state = assembler.Add(data);
  }
  switch (state) {
    case RequestAssembler::State::Complete:
      result.status = RequestReadStatus::Complete;
      result.request = assembler.Take();
      break;
    case RequestAssembler::State::TooLarge: result.status = RequestReadStatus::TooLarge; break;
    case RequestAssembler::State::BadRequest: result.status = RequestReadStatus::BadRequest; break;
    case RequestAssembler::State::NeedMore: break;
  }
  return result;
}

}  // namespace brenmoor::service
