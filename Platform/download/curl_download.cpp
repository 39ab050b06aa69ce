/*
 * Downloads a URL into a file in such a way that the target name is touched only by a final
 * rename, after the whole body has arrived and been flushed. DownloadUrlToFile first asks
 * DownloadRefusal whether the URL is acceptable, then lets libcurl feed WriteChunk, which fills a
 * temporary file beside the target. Limits are enforced both by libcurl options and by WriteChunk,
 * and a Transfer carries the state between the two functions. The outcome is judged only after the
 * handle and the file are closed. Each function that calls libcurl relies on a live CurlInUse.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <string_view>
#include <system_error>

#include "Platform/curl/curl_in_use.h"
#include "Platform/download/download.h"

namespace brenmoor::platform {
namespace {

// State that DownloadUrlToFile shares with WriteChunk during curl_easy_perform. `done` counts the
// bytes handed to fwrite successfully; the two flags record why the callback stopped the transfer,
// which libcurl's own result code does not tell.
struct Transfer {
  std::FILE* out = nullptr;
  CURL* curl = nullptr;
  const TransferProgress* progress = nullptr;
  std::uint64_t done = 0;
  // Starting below zero makes the first chunk of known total length pass the 0.01 step and be
  // reported.
  double last_reported = -1.0;
  bool write_failed = false;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
};

// libcurl's write callback. Returning fewer bytes than it was given makes libcurl abort the
// transfer.
std::size_t WriteChunk(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Checked before writing, and against the bytes received rather than an announced length. With a
  // limit of 1000 and 900 done, a chunk of 200 is refused whole and the file stays at 900.
  if (transfer.done + bytes > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;
  }
  if (std::fwrite(data, 1, bytes, transfer.out) != bytes) {
    transfer.write_failed = true;
    return 0;
  }
  transfer.done += bytes;
  if (transfer.progress && *transfer.progress) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl gives -1 for an unknown length; progress then gets a total of 0 and is reported for
    // every chunk.
    const std::uint64_t total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    if (total == 0) {
      (*transfer.progress)(transfer.done, 0);
    } else {
      const double fraction = static_cast<double>(transfer.done) / static_cast<double>(total);
      // Reports come in steps of at least one percent: after one at 0.20 the next waits for about
      // 0.21. The last chunk is reported whatever the step.
      if (fraction - transfer.last_reported >= 0.01 || transfer.done == total) {
        transfer.last_reported = fraction;
        (*transfer.progress)(transfer.done, total);
      }
    }
  }
  return bytes;
}

// The URL's scheme and host as libcurl reads them (so that tricks such as
// "http://127.0.0.1@elsewhere/" are judged by the host actually contacted);
// false when it is no URL libcurl can parse. Needs libcurl in use.
bool SchemeAndHost(const std::string& url, std::string& scheme, std::string& host) {
  CURLU* handle = curl_url();
  if (!handle) return false;
  // The flag lets schemes that libcurl does not support parse as well, so that DownloadRefusal can
  // name them in its message.
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
    scheme = part;
    curl_free(part);
    part = nullptr;
  } else {
    ok = false;
  }
  if (ok && curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    host = part;
    curl_free(part);
  } else {
    ok = false;
  }
  curl_url_cleanup(handle);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ok;
}

// Accepts only literal addresses: inet_pton resolves no names, so "localhost" is not a loopback
// address here. An IPv6 host arrives in brackets, which inet_pton does not take.
bool IsLoopbackAddress(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// Needs libcurl in use.
bool IsLoopbackHttp(const std::string& url) {
  std::string scheme, host;
  return SchemeAndHost(url, scheme, host) && scheme == "http" && IsLoopbackAddress(host);
}

// The name stays in the target's directory, so the final rename does not have to cross file
// systems, which rename cannot do.
std::filesystem::path TemporaryNameBeside(const std::filesystem::path& file) {
  std::random_device device;
  std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".part-%016llx", static_cast<unsigned long long>(generator()));
  return file.string() + suffix;
}

}  // namespace

std::string DownloadRefusal(const std::string& url) {
  // When DownloadUrlToFile calls this, libcurl is already open and this only raises the user
  // count; a direct call may open it and close it again.
  const CurlInUse libcurl;
  if (!libcurl.Ready()) return "cannot check the URL: " + libcurl.Error();
  std::string scheme, host;
  if (!SchemeAndHost(url, scheme, host)) return "not a valid URL";
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (IsLoopbackAddress(host)) return {};
    return "plain http is accepted only to a loopback address (127.0.0.1 or [::1]); use https";
  }
  return "the scheme " + scheme + " is not accepted; use https";
}

DownloadOutcome DownloadUrlToFile(const std::string& url, const std::filesystem::path& file,
                                  const TransferProgress& progress, const DownloadOptions& options) {
  DownloadOutcome outcome;
  const CurlInUse libcurl;
  if (!libcurl.Ready()) {
    outcome.detail = "cannot start a transfer: " + libcurl.Error();
    return outcome;
  }
  if (std::string refusal = DownloadRefusal(url); !refusal.empty()) {
    outcome.refused = true;
    outcome.detail = std::move(refusal);
    return outcome;
  }
  const bool loopback_http = IsLoopbackHttp(url);
  const std::filesystem::path partial = TemporaryNameBeside(file);
  // O_EXCL makes the call fail if the name already exists, so no existing file is ever overwritten
  // or reused as the temporary one.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    // The message is built before close and unlink, which may change errno.
    outcome.detail = "cannot set the mode of " + partial.string() + ": " + std::generic_category().message(errno);
    ::close(fd);
    ::unlink(partial.c_str());
    return outcome;
  }
  if (fd < 0) {
    outcome.detail = "cannot create " + partial.string() + ": " + std::generic_category().message(errno);
    return outcome;
  }
  // From here on the stream owns the descriptor, so fclose closes both and fd must not be closed
  // separately.
  std::FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    ::unlink(partial.c_str());
    outcome.detail = "cannot open " + partial.string();
    return outcome;
  }

  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(out);
    ::unlink(partial.c_str());
    outcome.detail = "cannot start a transfer";
    return outcome;
  }
  Transfer transfer{out, curl, &progress};
  transfer.max_bytes = options.max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, loopback_http ? "http,https" : "https");
  // Redirects may lead to https only, even from a loopback http URL, so a redirect cannot
  // downgrade the transfer to plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name; the option above checks only its chain of
  // trust.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  // A proxy from the environment would carry loopback traffic off the machine.
  if (loopback_http) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Turns a status of 400 or more into an error code, so an error page is not saved as the body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its time-outs, which would not work in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  // Works together with the next option: the transfer is dropped when it stays below this speed
  // for that long.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  // To libcurl a time-out of 0 means no limit, so a zero or negative option falls back to the
  // default deadline instead.
  const std::chrono::seconds deadline =
      options.total_timeout.count() > 0 ? options.total_timeout : kDefaultDownloadDeadline;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(deadline.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteChunk);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // The cache must never answer for the feed: a stale manifest would hide an update.
  struct curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.http_status);
  curl_off_t announced = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // libcurl does not copy the header list, so it has to live until the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // fflush passes the stream's buffer to the kernel and fsync passes it on to the disk. Both come
  // before the rename, so that after a power loss the target name does not stand for data that was
  // never stored.
  const bool flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  const bool closed = std::fclose(out) == 0;

  // Tested first because a stop by WriteChunk reaches libcurl as a plain write error, whose text
  // would hide the real reason.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    outcome.detail = "the body is larger than " + std::to_string(options.max_bytes) + " bytes";
  } else if (code == CURLE_OPERATION_TIMEDOUT && std::string_view(error_text).find("too slow") != std::string_view::npos) {
    outcome.detail = "the transfer was slower than " + std::to_string(options.low_speed_bytes) + " bytes a second for " +
                     std::to_string(options.low_speed_time.count()) + " s";
  } else if (code == CURLE_OPERATION_TIMEDOUT &&
             std::string_view(error_text).find("Operation timed out") != std::string_view::npos) {
    outcome.detail = "the transfer did not end within " + std::to_string(deadline.count()) + " s";
  } else if (code != CURLE_OK) {
    outcome.detail = error_text[0] ? error_text : curl_easy_strerror(code);
  } else if (outcome.http_status < 200 || outcome.http_status > 299) {
    // Catches what FAILONERROR lets through, such as a 304.
    outcome.detail = "HTTP status " + std::to_string(outcome.http_status);
  } else if (announced >= 0 && static_cast<std::uint64_t>(announced) != transfer.done) {
    // Applies only when the server announced a length; without one, `announced` is negative and
    // this check is skipped.
    outcome.detail = "received " + std::to_string(transfer.done) + " of " + std::to_string(announced) + " bytes";
  } else if (transfer.write_failed || !flushed || !closed) {
    outcome.detail = "cannot write " + partial.string();
  } else {
    std::error_code ec;
    // On POSIX systems the rename replaces an existing target in one step, so a reader sees either
    // the old file or the complete new one.
    std::filesystem::rename(partial, file, ec);
    if (!ec) {
      outcome.ok = true;
      return outcome;
    }
    outcome.detail = "cannot rename onto " + file.string() + ": " + ec.message();
  }
  ::unlink(partial.c_str());
  // Every failure after the transfer ends here, with the temporary file removed and the target
  // left as it was.
  return outcome;
}

}  // namespace brenmoor::platform
