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

RequestReadResult ReadHttpRequest(int fd, std::size_t max_bytes, std::chrono::milliseconds timeout,
                                  platform::Runtime& runtime) {
  RequestReadResult result;
  const platform::SteadyTime deadline = runtime.SteadyNow() + timeout;
  std::string data;
  HeadEndScanner scanner;
  std::optional<HeadEnd> head_end;
  while (!(head_end = scanner.Find(data))) {
    // One byte beyond the limit tells a request that is too large from one that fits exactly.
    if (data.size() > max_bytes) {
      result.status = RequestReadStatus::TooLarge;
      return result;
    }
    switch (ReceiveMore(fd, data, max_bytes + 1 - data.size(), runtime, deadline)) {
      case ReceiveOutcome::Data: break;
      case ReceiveOutcome::Closed: result.status = RequestReadStatus::Closed; return result;
      case ReceiveOutcome::TimedOut: result.status = RequestReadStatus::TimedOut; return result;
    }
  }

  HttpRequest& request = result.request;
  ParseRequestHead(std::string_view(data).substr(0, head_end->head_size), request);
  const std::optional<std::size_t> body_length = ContentLength(request);
  if (!body_length) {
    result.status = RequestReadStatus::BadRequest;
    return result;
  }
  if (*body_length > max_bytes || head_end->body_start + *body_length > max_bytes) {
    result.status = RequestReadStatus::TooLarge;
    return result;
  }
  const std::size_t total = head_end->body_start + *body_length;
  while (data.size() < total) {
    switch (ReceiveMore(fd, data, total - data.size(), runtime, deadline)) {
      case ReceiveOutcome::Data: break;
      case ReceiveOutcome::Closed: result.status = RequestReadStatus::Closed; return result;
      case ReceiveOutcome::TimedOut: result.status = RequestReadStatus::TimedOut; return result;
    }
  }
  // Bytes beyond the announced body (a second, pipelined request) are dropped:
  // every connection carries one request.
  data.resize(total);
  request.body = data.substr(head_end->body_start);
  request.raw = data.substr(0, data.find('\0'));
  result.status = RequestReadStatus::Complete;
  return result;
}

}  // namespace brenmoor::service
