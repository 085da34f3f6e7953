/*
 * Builds request text, sends it through a RawConn that closes when the call returns, and parses
 * what readResponse gives back. No failure status is raised for an incomplete answer: a status of
 * 0 means no full header block arrived in time. A failed connect or send throws instead. Form
 * bodies are built separately and passed in as the request body.
 */
#pragma once
// One HTTP/1.1 exchange per call over a fresh loopback connection, with the
// answer split into status, headers and body.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/raw_client.h"

namespace stowage::testing {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names match without regard to case and the first match wins; an absent header and an empty one
  // both give "", which has() tells apart.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

inline Response parseResponse(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the code at offset 9.
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  // The last header's line end is at `end` itself, so pos becomes end + 2 and the loop stops.
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Each entry of `headers` is a whole "Name: value" line without its line end.
inline Response request(uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::vector<std::string>& headers = {},
                        std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  RawConn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // An empty POST or PUT still states a length of 0.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  return parseResponse(c.readResponse(method == "HEAD", patience));
}

// Fetches an absolute http:// URL (a presigned address of the store).
inline Response fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "") {
  std::regex parts(R"(http://([^/:]+):(\d+)(/.*))");
  std::smatch m;
  if (!std::regex_match(url, m, parts)) return {};
  // The connection goes to loopback whatever host the URL names; that host only reaches the Host
  // header.
  RawConn c(static_cast<uint16_t>(std::stoi(m[2])));
  std::string req = method + " " + m[3].str() + " HTTP/1.1\r\nHost: " + m[1].str() + ":" + m[2].str() +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  c.send(req);
  return parseResponse(c.readResponse(false, std::chrono::seconds(30)));
}

// A multipart form with one part; no file name makes it a plain field.
inline std::string multipartBody(const std::string& boundary, const std::string& field,
                                 const std::string& fileName, const std::string& content,
                                 const std::string& contentType) {
  std::string b = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
  if (!fileName.empty()) b += "; filename=\"" + fileName + "\"";
  b += "\r\n";
  if (!contentType.empty()) b += "Content-Type: " + contentType + "\r\n";
  // The content goes in unescaped, so it must not contain the boundary delimiter.
  b += "\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return b;
}

}  // namespace stowage::testing
