#include "internal/httpserver/heads.h"

#include <boost/beast/http/status.hpp>

#include "internal/base/text.h"

namespace stowage::http {

namespace bhttp = boost::beast::http;

RequestHead requestFromHeader(const bhttp::request<bhttp::buffer_body>& msg, std::string_view peerAddress, Request& req) {
  RequestHead head;
  req.method = std::string(msg.method_string());
  req.peerAddress = std::string(peerAddress);
  req.target = std::string(msg.target());
  std::string_view target = req.target;
  // absolute-form: drop scheme and authority
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  if (req.path.empty() || req.path[0] != '/' || !percentDecode(req.path)) {
    head.refusal = 400;
    return head;
  }
  for (const auto& field : msg) req.headers.add(field.name_string(), field.value());
  // Exactly one Host in HTTP/1.1; never two, whatever the version.
  size_t hosts = msg.count(bhttp::field::host);
  if (hosts > 1 || (msg.version() >= 11 && hosts == 0)) {
    head.refusal = 400;
    return head;
  }
  head.keepAlive = msg.keep_alive();
  head.http10 = msg.version() < 11;
  // HTTP/1.0 clients cannot mean Expect, so theirs is ignored; in 1.1 the
  // only expectation there is to meet is 100-continue.
  auto expect = req.headers.get("Expect");
  if (!head.http10 && expect && !equalsIgnoreCaseASCII(*expect, "100-continue")) {
    head.refusal = 417;
    return head;
  }
  head.expectContinue = !head.http10 && expect.has_value();
  return head;
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string answerHead(int status, const Headers& headers, size_t bodySize, AnswerFraming framing,
                       std::string_view date) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 " + std::to_string(status) + " ";
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\n";
  for (const auto& [k, v] : headers.all()) {
    if (equalsIgnoreCaseASCII(k, "Connection")) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (!headers.get("Date")) out.append("Date: ").append(date).append("\r\n");
  if (bodyAllowed(status) && !headers.get("Content-Length"))
    out += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  if (!framing.keepAlive)
    out += "Connection: close\r\n";
  else if (framing.http10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

std::string refusalAnswer(int status) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  std::string text = std::to_string(status) + " " + reason;
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace stowage::http
