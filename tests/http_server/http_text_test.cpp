// The web server's building blocks: text helpers, MIME types, event framing,
// request reading and the shared client socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/http-server/client_socket.h"
#include "Bridge/browser/http-server/http_request.h"
#include "Bridge/browser/http-server/http_response.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/sse_message.h"
#include "Bridge/browser/http-server/static_files.h"

namespace brenmoor::service {
namespace {

using namespace std::chrono_literals;

// Holds one row of the table tests that map a single string to another. Both members are
// std::string rather than char pointers, so a row can carry a NUL byte when it is built with an
// explicit length.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(BuildResponseHeadTest, WritesTheStatusLineAndTheHeadersForTheBodysLength) {
  // Starts with CR LF because it follows the Content-Length number directly, and ends with the
  // empty line, so a body can be appended as it stands.
  const std::string kHeaders =
      "\r\nAccess-Control-Allow-Origin: *"
      "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0"
      "\r\nPragma: no-cache\r\nExpires: 0\r\nConnection: close\r\n\r\n";
  const std::string big(40000, 'x');  // a telemetry-sized body
  struct Case {
    int status;
    std::string type;
    std::string body;
    std::string expected;
  };
  // The length is the body's byte count: {"ok":true} is 11 and Not Found is 9. An empty body still
  // gets Content-Length: 0, and 503 shows the reason word used for a status that has no text of
  // its own.
  const Case cases[] = {
      {200, "application/json", R"({"ok":true})",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11" + kHeaders + R"({"ok":true})"},
      {404, "text/plain", "Not Found", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9" + kHeaders + "Not Found"},
      {503, "application/json", "", "HTTP/1.1 503 Unknown\r\nContent-Type: application/json\r\nContent-Length: 0" + kHeaders},
      {200, "application/json", big, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40000" + kHeaders + big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // BuildResponseHead gets only the size, never the body, so the test joins the two itself, as
    // they would follow each other on the wire.
    EXPECT_EQ(BuildResponseHead(c.status, c.type, c.body.size()) + c.body, c.expected);
  }
}

TEST(UrlDecodeTest, DecodesPathsAndValuesDifferently) {
  // An escape is decoded only when two hex digits follow the percent sign. %4g, %zz and the
  // cut-off %4 and 100% therefore stay as they are, while %00 becomes a real NUL, which is why
  // that expected value states its length of 3.
  const TextCase path_cases[] = {
      {"/a%2Fb", "/a/b"},   {"a+b", "a b"},     {"%4g", "%4g"},         {"%zz", "%zz"},
      {"100%", "100%"},     {"%4", "%4"},       {std::string("x%00y"), std::string("x\0y", 3)},
      {"%c3%A9", "\xC3\xA9"},
  };
  for (const auto& c : path_cases) EXPECT_EQ(UrlDecode(c.input), c.expected) << c.input;

  // Values are decoded more loosely, in the way strtol reads a number: %4g yields 4 from the one
  // digit before the g, and "% 9" skips the blank and yields 9. Only an escape without any usable
  // digit, such as %zz, is kept. Merging the two decoders would change one of these tables.
  const TextCase value_cases[] = {
      {"%41", "A"}, {"%4g", "\x04"}, {"% 9", "\x09"}, {"%zz", "%zz"}, {"Blue+Ltd", "Blue Ltd"}, {"X%20Y", "X Y"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(UrlDecodeValue(c.input), c.expected) << c.input;
}

TEST(GetQueryParamTest, FindsTheFirstKeyAnywhere) {
  struct Case {
    std::string query;
    std::string key;
    std::string expected;
  };
  // The key is matched as text and not at a parameter boundary, so since is found inside xsince=5.
  // A missing key and an empty query both give the empty string, and a value that is found comes
  // back decoded.
  const Case cases[] = {
      {"xsince=5", "since", "5"}, {"a=1&b=2", "b", "2"},        {"a=1&b=2", "c", ""},
      {"", "a", ""},              {"name=a%20b&x=1", "name", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetQueryParam(c.query, c.key), c.expected) << c.query << " / " << c.key;
}

TEST(EscapeJsonTest, EscapesEveryControlByteAndKeepsUtf8) {
  const TextCase cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\t\n\r", "\\t\\n\\r"},
      {"\x01", "\\u0001"},
      {"\x1F", "\\u001F"},
      {"\b\f", "\\u0008\\u000C"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x7F", "\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJson(c.input), c.expected) << c.input;
  // In the raw string the final \n is a backslash and an n: the message is escaped before it is
  // put between the quotes.
  EXPECT_EQ(ErrorJson("bad \"x\"\n"), R"({"error":"bad \"x\"\n"})");
}

TEST(ExtractJsonStringFieldTest, ReadsMembersByTextSearch) {
  struct Case {
    std::string body;
    std::string key;
    std::string expected;
  };
  // String values come back with their escapes still in place, so a\"b keeps its backslash. Bare
  // values such as 42 and true are returned as text without the blanks around them, and a string
  // with no closing quote runs to the end of the body. An absent member and an empty one both give
  // "", so callers cannot tell them apart.
  const Case cases[] = {
      {R"({"view":"cpu"})", "view", "cpu"},
      {R"({"name":"a\"b"})", "name", R"(a\"b)"},
      {R"({"limit": 42 })", "limit", "42"},
      {R"({"flag":true,"x":1})", "flag", "true"},
      {R"({"other":1})", "view", ""},
      {R"({"view":""})", "view", ""},
      {R"({"view":"open)", "view", "open"},
      {"{\"view\":\n  \"gpu\"}", "view", "gpu"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractJsonStringField(c.body, c.key), c.expected) << c.body;
}

TEST(ExtractRequestBodyTest, TakesWhatFollowsTheFirstEmptyLine) {
  // The empty line may be written with CR LF or with bare LF. Headers that end without one have no
  // body, even when the last header line is complete.
  const TextCase cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\n\r\n{\"a\":1}", "{\"a\":1}"},
      {"POST / HTTP/1.1\nHost: x\n\nbody", "body"},
      {"POST / HTTP/1.1\r\nHost: x\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractRequestBody(c.input), c.expected) << c.input;
}

TEST(FormatIso8601UtcTest, WritesUtcWithTruncatedMilliseconds) {
  // 2024-03-05T07:08:09 UTC plus 12.9 ms.
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1709622489)) +
                    std::chrono::microseconds(12900);
  // 12,900 microseconds are 12.9 ms, which is cut to 12 and padded to 012; rounding would give
  // 013.
  EXPECT_EQ(FormatIso8601Utc(time), "2024-03-05T07:08:09.012Z");
}

TEST(SqlQuoteTest, DoublesSingleQuotesOnly) {
  // The result has no enclosing quotes, so whoever builds the statement must add them.
  EXPECT_EQ(SqlQuote("O'Brien's \"x\""), "O''Brien''s \"x\"");
}

TEST(MimeTypeTest, ChoosesByLastExtensionIgnoringCase) {
  // Only the part after the last dot counts, so archive.tar.gz is looked up as gz and gets the
  // general binary type, as does a name with no dot.
  const TextCase cases[] = {
      {"/index.html", "text/html"},          {"/a.HTM", "text/html"},
      {"/s.css", "text/css"},                {"/assets/index-1.js", "application/javascript"},
      {"/data/app.JSON", "application/json"}, {"/p.png", "image/png"},
      {"/p.jpg", "image/jpeg"},              {"/p.jpeg", "image/jpeg"},
      {"/p.webp", "image/webp"},             {"/p.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},      {"/f.woff", "font/woff"},
      {"/f.woff2", "font/woff2"},            {"/f.ttf", "font/ttf"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeForPath(c.input), c.expected) << c.input;
}

TEST(EventFramingTest, FramesEveryLineOfThePayload) {
  // CR LF, a lone CR and a lone LF each end a line in an event stream, so each piece needs its own
  // data: prefix or the client would not read it as data. An empty payload still produces one data
  // line, and the empty line at the end is what dispatches the event.
  const TextCase data_cases[] = {
      {R"({"a":1})", "data: {\"a\":1}\n\n"},
      {"{\n\"a\":1\n}", "data: {\ndata: \"a\":1\ndata: }\n\n"},
      {"a\r\nb\rc", "data: a\ndata: b\ndata: c\n\n"},
      {"", "data: \n\n"},
  };
  for (const auto& c : data_cases) EXPECT_EQ(FormatDataMessage(c.input), c.expected) << c.input;
  EXPECT_EQ(FormatEventMessage("alerts", "{}"), "event: alerts\ndata: {}\n\n");
  // Line breaks are dropped from the event name, since one left in would end the event: field
  // early and turn the rest of the name into a field of its own.
  EXPECT_EQ(FormatEventMessage("bad\nname", "{}"), "event: badname\ndata: {}\n\n");
}

TEST(ParseRequestHeadTest, SplitsRequestLinePathAndHeaders) {
  HttpRequest request;
  ParseRequestHead("GET /api/processes/cpu%3Fx?limit=5 HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-Two :  v w \r\n",
                   request);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/processes/cpu%3Fx?limit=5");
  EXPECT_EQ(request.version, "HTTP/1.1");
  // The query is cut off at the literal question mark before the path is decoded. Decoding first
  // would turn %3F into a separator and cut the path down to /api/processes/cpu.
  EXPECT_EQ(request.path, "/api/processes/cpu?x");
  EXPECT_EQ(request.Header("host"), "127.0.0.1:8123");
  // Blanks before the colon and around the value are trimmed, but those inside the value stay.
  // Names are looked up here in lower case, whatever case they were sent in.
  EXPECT_EQ(request.Header("x-two"), "v w");
  EXPECT_EQ(request.Header("origin"), std::nullopt);

  HttpRequest short_line;
  ParseRequestHead("GET\r\nHost: x\r\n", short_line);
  EXPECT_EQ(short_line.method, "GET");
  EXPECT_EQ(short_line.target, "");
  EXPECT_EQ(short_line.path, "");
}

// A connected pair of stream sockets: [0] is read by the code under test.
class SocketPair {
 public:
  // EXPECT is used because the fatal ASSERT form returns from its function and cannot be used in a
  // constructor.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int server() const { return fds_[0]; }
  // A blocking write returns once the kernel has taken the whole text, so anything written before
  // a reader runs must fit in the socket's buffer. A failed ASSERT leaves only this method, not
  // the test that called it.
  void Write(const std::string& text) { ASSERT_EQ(::write(fds_[1], text.data(), text.size()), ssize_t(text.size())); }
  void CloseClient() {
    ::close(fds_[1]);
    // Marks the end as gone, so that the destructor does not close a number that may by then
    // belong to another descriptor.
    fds_[1] = -1;
  }
  // Hands the descriptor over: the caller owns it from here, and the destructor skips it.
  int ReleaseServer() {
    const int fd = fds_[0];
    fds_[0] = -1;
    return fd;
  }
  int ReleaseClient() {
    const int fd = fds_[1];
    fds_[1] = -1;
    return fd;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(ReadHttpRequestTest, ReadsHeadersThenTheAnnouncedBody) {
  SocketPair pair;
  const std::string head = "POST /api/config HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n";
  // Sends 5 of the 11 announced bytes along with the head. The writer thread adds the other 6 and
  // then EXTRA, which must show up neither in the body nor in the raw text.
  pair.Write(head + "hello");
  // The rest of the body follows while the reader waits for it.
  std::thread late_writer([&] { pair.Write(" worldEXTRA"); });
  const RequestReadResult result = ReadHttpRequest(pair.server(), 4096, 10s);
  // Joined before the first ASSERT, because returning early with a joinable thread would terminate
  // the program.
  late_writer.join();
  ASSERT_EQ(result.status, RequestReadStatus::Complete);
  EXPECT_EQ(result.request.body, "hello world");
  EXPECT_EQ(result.request.raw, head + "hello world");
  EXPECT_EQ(ExtractRequestBody(result.request.raw), "hello world");
}

TEST(ReadHttpRequestTest, RefusesWhatIsTooLargeUnreadableOrIncomplete) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    RequestReadStatus expected;
  };
  // With the limit of 4096, an announced length of 5000 is refused although no body byte was sent,
  // and so is a head that passes the limit without ending. Two different lengths are refused
  // rather than one being picked.
  const Case cases[] = {
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", false, RequestReadStatus::TooLarge},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a'), false, RequestReadStatus::TooLarge},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", false, RequestReadStatus::BadRequest},
      {"disagreeing lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       RequestReadStatus::BadRequest},
      {"peer closes early", "GET / HTTP/1.1\r\n", true, RequestReadStatus::Closed},
      {"body never arrives", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, RequestReadStatus::TimedOut},
      {"head never ends", "GET / HTTP/1.1\r\nHost: x\r\n", false, RequestReadStatus::TimedOut},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    pair.Write(c.sent);
    if (c.close_after) pair.CloseClient();
    // Only the last two rows wait out the 50 ms; the others are settled by what was sent or by the
    // peer closing.
    EXPECT_EQ(ReadHttpRequest(pair.server(), 4096, 50ms).status, c.expected) << c.name;
  }
}

TEST(ReadHttpRequestTest, CutsTheRawTextAtTheFirstNulByte) {
  SocketPair pair;
  // The length of 41 is 38 bytes of head and 3 of body; without it the string would end at the
  // NUL. The body keeps all three bytes, while the raw text stops after the a.
  pair.Write(std::string("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\0b", 41));
  const RequestReadResult result = ReadHttpRequest(pair.server(), 4096, 10s);
  ASSERT_EQ(result.status, RequestReadStatus::Complete);
  EXPECT_EQ(result.request.body, std::string("a\0b", 3));
  EXPECT_EQ(result.request.raw, "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na");
}

// A request that trickles in one byte per read must not cost a scan of all
// that came before for every byte: the end of the header block is looked for
// only in what is new.
TEST(HeadEndScannerTest, LooksAtEachByteOnlyAFewTimesHoweverTheRequestArrives) {
  const std::string request = "GET / HTTP/1.1\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\nbody";
  HeadEndScanner scanner;
  std::optional<HeadEnd> end;
  std::size_t received = 0;
  while (!end && received < request.size()) end = scanner.Find(std::string_view(request).substr(0, ++received));
  ASSERT_TRUE(end);
  // The text ends in a 4-byte terminator and the 4 bytes of body, so the head stops 8 from the end
  // and the body starts 4 from it.
  EXPECT_EQ(end->head_size, request.size() - 8);
  EXPECT_EQ(end->body_start, request.size() - 4);
  // The loop stops after 20,030 bytes, which allows about 80,000 looks. Starting over at every
  // byte would take some 200 million.
  EXPECT_LE(scanner.BytesExamined(), 4 * received);
}

TEST(HeadEndScannerTest, FindsTheFirstEndAlsoWhenItIsSplitAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::size_t head_size;
    std::size_t body_start;
  };
  // The request line is 14 bytes long, so the body starts at 18 after CR LF CR LF and at 16 after
  // LF LF. In the last row the earlier LF LF wins, giving 5 and 7, although the other form
  // follows.
  const Case cases[] = {
      {"in one read", {"GET / HTTP/1.1\r\n\r\nxy"}, 14, 18},
      {"CR LF CR | LF", {"GET / HTTP/1.1\r\n\r", "\nxy"}, 14, 18},
      {"CR | LF CR LF", {"GET / HTTP/1.1\r", "\n\r\n"}, 14, 18},
      {"byte by byte", {"GET / HTTP/1.1", "\r", "\n", "\r", "\n"}, 14, 18},
      {"LF | LF", {"GET / HTTP/1.1\n", "\nxy"}, 14, 16},
      {"LF LF before a later CR LF CR LF", {"GET /\n\nA\r\n\r\n"}, 5, 7},
  };
  for (const auto& c : cases) {
    HeadEndScanner scanner;
    std::string data;
    std::optional<HeadEnd> end;
    for (const auto& read : c.reads) {
      EXPECT_FALSE(end) << c.name << ": found before the last read";
      data += read;
      // Find is given all the data so far, not just the new piece; the scanner itself remembers
      // how far it has looked.
      end = scanner.Find(data);
    }
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(end->head_size, c.head_size) << c.name;
    EXPECT_EQ(end->body_start, c.body_start) << c.name;
  }
}

TEST(ClientSocketTest, ClosesOnlyWhenTheLastHolderLetsGo) {
  SocketPair pair;
  const int fd = pair.ReleaseServer();
  auto first = std::make_shared<ClientSocket>(fd, 1s);
  auto second = first;
  first->Shutdown();
  first.reset();
  // F_GETFD fails on a closed descriptor, so it tells whether the number is still in use. Were it
  // closed now, a new connection could get the same number while the second holder still writes to
  // it.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed while another holder still uses it";
  second.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(ClientSocketTest, SendingToAGonePeerFailsWithoutSignal) {
  SocketPair pair;
  ClientSocket client(pair.ReleaseServer(), 1s);
  pair.CloseClient();
  // With SIGPIPE raised, the test program would end here.
  EXPECT_FALSE(client.SendAll("data: x\n\n"));
}

TEST(ClientSocketTest, SendsAHeadAndABodyWholeAndInOrderThroughPartialWrites) {
  // Larger than the socket buffers: the sends come back short, some of them
  // inside the head or across its end, while the peer reads.
  struct Case {
    std::size_t head;
    std::size_t body;
  };
  // Covers a large part on either side, an empty head, and an empty body after both a large and a
  // small head.
  const Case cases[] = {{200, 3 << 20}, {3 << 20, 100}, {0, 1 << 20}, {1 << 20, 0}, {150, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + "+" + std::to_string(c.body));
    SocketPair pair;
    const int reader_fd = pair.ReleaseClient();
    std::string head(c.head, 'h');
    // Position-dependent letters, lower case in the head and upper case in the body, make a lost,
    // repeated or misplaced stretch visible. Offsets 0, 7 and 14 get a, h and o.
    for (std::size_t i = 0; i < head.size(); i += 7) head[i] = static_cast<char>('a' + i % 26);
    std::string body(c.body, 'b');
    for (std::size_t i = 0; i < body.size(); i += 5) body[i] = static_cast<char>('A' + i % 26);
    std::string received;
    // The reader has to run during the send, which would otherwise stall once the buffers are
    // full. Its loop ends when read returns 0, so it can be joined only after the client socket is
    // closed.
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t got; (got = ::read(reader_fd, buffer, sizeof buffer)) > 0;) received.append(buffer, got);
      ::close(reader_fd);
    });
    {
      ClientSocket client(pair.ReleaseServer(), 10s);
      EXPECT_TRUE(client.SendAll(head, body));
    }  // closes the socket: the reader sees the end
    reader.join();
    // Compared with == so that a failure prints the size received and not megabytes of text.
    EXPECT_TRUE(received == head + body) << received.size();
  }
}

TEST(ClientSocketTest, GivesUpOnAPeerThatStopsReading) {
  SocketPair pair;
  ClientSocket client(pair.ReleaseServer(), 20ms);
  // A thousand chunks of 65,536 bytes are far more than the buffers hold, and the bound on the
  // loop ends the test even if no send fails.
  const std::string chunk(1 << 16, 'x');
  bool failed = false;
  // The socket buffers fill up within a few megabytes at most.
  for (int i = 0; i < 1000 && !failed; ++i) failed = !client.SendAll(chunk);
  EXPECT_TRUE(failed);
  // Earlier chunks did go out, and the failed send does not take that back.
  EXPECT_TRUE(client.HasSent());
}

}  // namespace
}  // namespace brenmoor::service
