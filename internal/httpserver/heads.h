#pragma once
// The heads of requests and answers, apart from any socket: our Request from
// the header Beast parsed, and the bytes of an answer's status line and
// header fields. Plain functions of their arguments, so that what the server
// reads and writes can be checked case by case. Private to the server.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/httpserver/http.h"

namespace stowage::http {

// What reading a request's head decided beyond the Request itself.
struct RequestHead {
  // 0 when the request goes to the handler; otherwise the status the server
  // answers with itself before closing: 400 for a target that is no path or
  // for a missing or repeated Host, 417 for an expectation it cannot meet.
  int refusal = 0;
  bool keepAlive = false;
  bool http10 = false;          // the answer must say keep-alive to keep it
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
};

// Fills req's method, target, path, query, header fields and peer address
// from a request whose head Beast parsed (its body is read later, through
// the buffer body). A target in absolute form ("http://host/p")
// gives its path; the path stays percent-encoded but must decode.
[[nodiscard]] RequestHead requestFromHeader(const boost::beast::http::request<boost::beast::http::buffer_body>& msg,
                                            std::string_view peerAddress, Request& req);

// Whether an answer with this status may carry a body (not 1xx, 204, 304).
[[nodiscard]] bool bodyAllowed(int status);

// How an answer leaves its connection.
struct AnswerFraming {
  bool keepAlive = false;
  bool http10 = false;  // the request was HTTP/1.0
};

// The status line and header of an answer, through the blank line. The
// handler's own Connection fields give way to the server's; Date (given as
// `date`) and Content-Length (the body's size, where a body is allowed) are
// added unless the handler set them.
[[nodiscard]] std::string answerHead(int status, const Headers& headers, size_t bodySize, AnswerFraming framing,
                                     std::string_view date);

// The whole answer the server sends by itself to a request it cannot take,
// closing the connection: the status and its reason as plain text.
[[nodiscard]] std::string refusalAnswer(int status);

}  // namespace stowage::http
