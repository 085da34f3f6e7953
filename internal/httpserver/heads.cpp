#include "internal/httpserver/heads.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>

#include "internal/base/text.h"
#include "internal/httpserver/media_type.h"

namespace stowage::http {

namespace bhttp = boost::beast::http;

namespace {

// Whether a line starts with a blank.
bool foldsALine(std::string_view bytes) {
  for (size_t i = bytes.find('\n'); i != std::string_view::npos && i + 1 < bytes.size(); i = bytes.find('\n', i + 1))
    if (isBlank(bytes[i + 1])) return true;
  return false;
}

// The refusal a request's transfer codings call for, 0 for none. Only
// chunked is decoded, and it must be the last coding and appear once
// (RFC 9112, 6.1 and 6.3): anything else would leave the end of the body to
// guesswork, and a proxy in front that guessed otherwise would pass the
// body's bytes on as a request of their own.
int transferCodingRefusal(const Headers& headers) {
  auto fields = headers.values("Transfer-Encoding");
  if (fields.empty()) return 0;
  size_t codings = 0, chunked = 0;
  bool chunkedLast = false;
  for (std::string_view field : fields)
    for (std::string_view coding : listElements(field)) {
      if (coding.empty() || !std::all_of(coding.begin(), coding.end(), isTokenChar)) return 400;
      ++codings;
      chunkedLast = equalsIgnoreCaseASCII(coding, "chunked");
      chunked += chunkedLast;
    }
  if (!chunkedLast || chunked > 1) return 400;
  return codings > 1 ? 501 : 0;
}

}  // namespace

size_t putHead(RequestParser& parser, boost::asio::const_buffer bytes, boost::beast::error_code& ec, bool& folded) {
  size_t used = parser.put(bytes, ec);
  folded = folded || foldsALine(std::string_view(static_cast<const char*>(bytes.data()), used));
  return used;
}

RequestHead requestFromHeader(const bhttp::request<bhttp::buffer_body>& msg, std::string_view peerAddress, bool folded,
                              Request& req) {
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
  // RFC 9112 (5.2) lets a server refuse folded lines, which other readers
  // of the request may take for fields of their own.
  if (folded) {
    head.refusal = 400;
    return head;
  }
  if (int refusal = transferCodingRefusal(req.headers)) {
    head.refusal = refusal;
    return head;
  }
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

std::string answerHead(int status, const Headers& headers, const Headers& everyAnswer, size_t bodySize,
                       AnswerFraming framing, std::string_view date) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 " + std::to_string(status) + " ";
  out += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out += "\r\n";
  for (const auto& [k, v] : headers.all()) {
    if (equalsIgnoreCaseASCII(k, "Connection")) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  for (const auto& [k, v] : everyAnswer.all())
    if (!headers.get(k)) out.append(k).append(": ").append(v).append("\r\n");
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

std::string refusalAnswer(int status, const Headers& everyAnswer) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  std::string text = std::to_string(status) + " " + reason;
  std::string out = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  for (const auto& [k, v] : everyAnswer.all()) out.append(k).append(": ").append(v).append("\r\n");
  return out + "Connection: close\r\n\r\n" + text;
}

}  // namespace stowage::http
