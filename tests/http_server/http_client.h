#pragma once

#include <map>
#include <string>

namespace brenmoor::testing {

// A tiny HTTP client over raw loopback sockets, enough to see every byte the
// server writes.

struct HttpReply {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;  // the whole reply as received

  // The value of a header (lower-case name); empty when absent.
  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// A connected socket to 127.0.0.1:`port`; reads on it give up after 10 s so
// that a broken server fails the test instead of hanging it.
int ConnectLoopback(int port, int receive_buffer_bytes = 0);

void SendText(int fd, const std::string& text);

// Everything up to the end of the stream.
std::string ReadToEnd(int fd);

// Reads until `marker` has arrived (or the stream ends); returns everything
// read so far, kept in `pending` between calls.
std::string ReadUntil(int fd, const std::string& marker, std::string& pending);

HttpReply ParseReply(const std::string& raw);

// "<method> <target> HTTP/1.1" with Host 127.0.0.1:<port>, `extra_headers`
// (each ended by CR LF) and, for a body, its Content-Length.
std::string BuildRequest(const std::string& method, const std::string& target, int port,
                         const std::string& extra_headers = "", const std::string& body = "");

// Sends `request` on a new connection and reads the reply to its end.
HttpReply Exchange(int port, const std::string& request);

}  // namespace brenmoor::testing
