#include "internal/httpapi/routing/respond.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <charconv>
#include <string>

#include "internal/base/metrics.h"
#include "internal/base/text.h"
#include "internal/log/log.h"

namespace stowage::httpapi {

void writeEncodedJSON(http::ResponseWriter& w, int status, std::string json) {
  w.header().set("Content-Type", kJSONContentType);
  w.writeHeader(status);
  json.push_back('\n');
  w.write(json);
}

void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, std::map<std::string, std::string>{{"error", std::string(message)}});
}

void RefusalTable::answer(http::ResponseWriter& w, const http::Request& r, const Error& err,
                          std::string_view operation) const {
  for (const Refusal& refusal : refusals_)
    if (err.is(refusal.kind)) return writeErr(w, refusal.status, refusal.message);
  answerFailure(w, r, err, operation);
}

void answerFailure(http::ResponseWriter& w, const http::Request& r, const Error& err, std::string_view operation) {
  // With the request log on, the request's id joins the line to its
  // "request" line; otherwise the line is exactly the specified one.
  if (r.id.empty())
    log::error(operation, {{"err", err}});
  else
    log::error(operation, {{"err", err}, {"requestId", r.id}});
  writeErr(w, 500, kInternalError);
}

namespace {

std::string_view faultName(ServerFault fault) {
  switch (fault) {
    case ServerFault::SpoolFull:
      return "spool_full";
    case ServerFault::SpoolFailed:
      return "spool_failed";
    case ServerFault::PoolCancelled:
      return "pool_cancelled";
    case ServerFault::BodyTimeout:
      return "body_timeout";
    case ServerFault::SessionStore:
      return "session_store";
  }
  return "other";
}

metrics::Family<metrics::Counter> maskedFaults(
    "stowage_http_masked_faults_total",
    "Faults of the server answered as the client's (400 for an upload form, 401 from the session guard), by cause.",
    {"cause"});
// Every cause is exposed from the start, at 0.
const bool maskedFaultsListed = [] {
  for (auto fault : {ServerFault::SpoolFull, ServerFault::SpoolFailed, ServerFault::PoolCancelled,
                     ServerFault::BodyTimeout, ServerFault::SessionStore})
    maskedFaults.with({faultName(fault)});
  return true;
}();

}  // namespace

void noteServerFault(http::Request& r, ServerFault fault) {
  r.fault = faultName(fault);
  maskedFaults.with({r.fault}).add();
}

void warnFailure(const http::Request& r, const Error& err, std::string_view operation) {
  if (r.id.empty())
    log::warn(operation, {{"err", err}});
  else
    log::warn(operation, {{"err", err}, {"requestId", r.id}});
}

Result<int64_t> pathID(const http::Request& r) {
  std::string text = r.pathValue("id");
  int64_t id = 0;
  if (!parseInt64(text, id)) return fail(Error::ofKind(ErrBadID, "id " + quote(text) + " is not a whole number"));
  return id;
}

namespace {

namespace json = boost::json;

// Folds a key the way member names are matched: ASCII letters without case,
// plus the two non-ASCII letters that fold onto ASCII ones (KELVIN SIGN onto
// k, LONG S onto s).
std::string foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    char32_t r;
    size_t n = decodeRune(key, i, r);
    if (r == 0x212A) r = 'k';
    if (r == 0x17F) r = 's';
    if (r >= 'A' && r <= 'Z') r += 32;
    appendRune(out, r);
    i += n;
  }
  return out;
}

// Receives parse events and fills the fields of the top-level object.
class FieldFiller {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  // Member names and texts are held in memory while they arrive; beyond this
  // size the body is refused rather than buffered without end.
  static constexpr std::size_t max_key_size = 1 << 20;
  static constexpr std::size_t max_string_size = 1 << 20;

  explicit FieldFiller(const std::vector<JSONField>& fields) {
    for (const auto& f : fields) fields_.emplace_back(foldKey(f.key), &f);
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return enter(ec, true); }
  bool on_object_end(std::size_t, json::error_code&) { return leave(); }
  bool on_array_begin(json::error_code& ec) { return enter(ec, false); }
  bool on_array_end(std::size_t, json::error_code&) { return leave(); }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(part.data(), part.size());
    std::string folded = foldKey(key_);
    key_.clear();
    member_ = nullptr;
    for (const auto& [key, field] : fields_)
      if (key == folded) member_ = field;
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    if (!topLevelValue(ec)) return false;
    if (depth_ == 1) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    if (!topLevelValue(ec)) return false;
    if (depth_ != 1) return true;
    text_.append(part.data(), part.size());
    if (member_) {
      if (auto* s = std::get_if<std::string*>(&member_->target)) {
        **s = validUTF8(text_) ? text_ : replaceInvalidUTF8(text_);
      } else {
        mismatch_ = true;
      }
    }
    text_.clear();
    member_ = nullptr;
    return true;
  }

  bool on_number_part(json::string_view, json::error_code& ec) { return topLevelValue(ec); }
  bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) {
    if (!topLevelValue(ec)) return false;
    if (depth_ == 1 && member_) {
      if (auto* n = std::get_if<int64_t*>(&member_->target))
        **n = v;
      else
        mismatch_ = true;
      member_ = nullptr;
    }
    return true;
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return wrongKind(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return wrongKind(ec); }
  bool on_bool(bool, json::error_code& ec) { return wrongKind(ec); }
  bool on_null(json::error_code&) {
    member_ = nullptr;
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool mismatch() const { return mismatch_; }

 private:
  // An object or array member's value is of the wrong kind for any field;
  // a document that is not an object (or null) is refused as a whole.
  bool enter(json::error_code& ec, bool object) {
    if (depth_ == 1 && member_) mismatch_ = true;
    ++depth_;
    if (depth_ == 1 && !object) {
      ec = json::error::syntax;
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    if (depth_ == 1) member_ = nullptr;
    return true;
  }
  bool topLevelValue(json::error_code& ec) {
    if (depth_ == 0) {
      ec = json::error::syntax;
      return false;
    }
    return true;
  }
  bool wrongKind(json::error_code& ec) {
    if (!topLevelValue(ec)) return false;
    if (depth_ == 1 && member_) {
      mismatch_ = true;
      member_ = nullptr;
    }
    return true;
  }

  std::vector<std::pair<std::string, const JSONField*>> fields_;  // folded key, field
  int depth_ = 0;
  const JSONField* member_ = nullptr;
  std::string key_;
  std::string text_;
  bool mismatch_ = false;
};

// A \u escape of a lone UTF-16 surrogate is well-formed JSON that stands for
// U+FFFD, but the parser refuses it. This pass rewrites such escapes to
// \ufffd on the way in: a high surrogate not followed by the escape of a low
// one, and a low one not preceded by a high one. The text keeps its length
// and its meaning otherwise; the start of an escape is held back until the
// bytes that decide it have arrived. Strings need not be told apart from the
// rest: outside a string a backslash fails the body anyway.
class SurrogateMender {
 public:
  // The mended form of the next piece of the body, valid until the next
  // call. A piece with no escape in it and none pending is passed as it is.
  std::string_view feed(std::string_view in) {
    if (state_ == State::Plain && high_.empty() && in.find('\\') == std::string_view::npos) return in;
    out_.clear();
    for (char c : in) step(c);
    return out_;
  }
  // The end of the body: whatever was held back goes out as it came.
  std::string_view finish() {
    out_ = high_ + escape_;
    return out_;
  }

 private:
  enum class State { Plain, Escape, Hex };
  static constexpr std::string_view kReplacement = "\\ufffd";

  void step(char c) {
    switch (state_) {
      case State::Plain:
        if (c == '\\') {
          escape_ = c;
          state_ = State::Escape;
          return;
        }
        replaceHeldHigh();
        out_ += c;
        return;
      case State::Escape:
        escape_ += c;
        if (c == 'u') {
          state_ = State::Hex;
          return;
        }
        break;
      case State::Hex:
        escape_ += c;
        if (!std::isxdigit(static_cast<unsigned char>(c))) break;  // the parser refuses it
        if (escape_.size() < 6) return;
        unit();
        escape_.clear();
        state_ = State::Plain;
        return;
    }
    // An escape of another kind.
    replaceHeldHigh();
    out_ += escape_;
    escape_.clear();
    state_ = State::Plain;
  }

  // A whole \uXXXX escape, in escape_.
  void unit() {
    unsigned u = 0;
    std::from_chars(escape_.data() + 2, escape_.data() + 6, u, 16);
    const bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
    if (!high_.empty() && low) {  // a pair
      out_ += high_;
      out_ += escape_;
      high_.clear();
      return;
    }
    replaceHeldHigh();
    if (high)
      high_ = escape_;
    else
      out_ += low ? kReplacement : std::string_view(escape_);
  }

  void replaceHeldHigh() {
    if (high_.empty()) return;
    out_ += kReplacement;
    high_.clear();
  }

  State state_ = State::Plain;
  std::string escape_;  // the escape being read, from its backslash
  std::string high_;    // a high surrogate's escape waiting for what follows
  std::string out_;
};

}  // namespace

Task<Status> readJSON(http::Request& r, const std::vector<JSONField>& fields) {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  json::basic_parser<FieldFiller> parser(options, fields);
  SurrogateMender mender;
  // Kept small: it lives in the frame of every request waiting for its body.
  char buf[4 * 1024];
  for (;;) {
    auto got = co_await r.body->read(buf);
    if (!got) co_return fail(got.error());
    json::error_code ec;
    if (*got == 0) {  // an empty or blank body ends here too: the value is incomplete
      std::string_view rest = mender.finish();
      parser.write_some(false, rest.data(), rest.size(), ec);
      if (ec || !parser.done()) co_return fail("invalid JSON: the body ends inside its value");
      break;
    }
    std::string_view mended = mender.feed(std::string_view(buf, *got));
    parser.write_some(true, mended.data(), mended.size(), ec);
    if (ec) co_return fail("invalid JSON: " + ec.message());
    if (parser.done()) break;
  }
  if (parser.handler().mismatch()) co_return fail("invalid JSON: a field holds a value of another kind");
  co_return Status{};
}

}  // namespace stowage::httpapi
