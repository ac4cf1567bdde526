// The fake JMAP server: routes on the loopback HTTP server, the request
// envelope with result references, and the standard methods over a small
// in-memory data model with change logs.
#include <vantle/testing/fake_jmap.hpp>

#include <algorithm>
#include <charconv>

#include <vantle/json/pointer.hpp>
#include <vantle/json/text.hpp>

#include "fake_jmap_index.hpp"

namespace vantle::testing {

namespace {

// kCore and kMail are offered as written. The contacts and calendars names go through
// capability_name() first, both in session_json() and in the check of "using" in api(); the two
// places must agree, or a client would be refused a capability it was just offered.
constexpr const char* kCore = "urn:ietf:params:jmap:core";
constexpr const char* kMail = "urn:ietf:params:jmap:mail";
constexpr const char* kContacts = "urn:ietf:params:jmap:contacts";
constexpr const char* kCalendars = "urn:ietf:params:jmap:calendars";

// Suits small answers: the elements of an initializer_list are const, so each value is copied into
// the member list and none can be moved.
json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  std::vector<json::Member> m;
  for (const auto& [k, v] : members) m.push_back({k, v});
  return json::Object::from_members(std::move(m));
}

// Null when the member is missing and also when it is not a string, so callers can't tell the two
// apart. The pointer leads into `o` and lasts only as long as it.
const std::string* str(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : nullptr;
}

// A member of another type, or a negative number, reads as if it were missing: a "limit" of -5 in
// Email/query therefore falls back to the server's own limit.
std::optional<std::uint64_t> uint_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (auto* u = v->if_u64()) return *u;
  return std::nullopt;
}

// Takes both integer forms, because "position" and "anchorOffset" may be negative where uint_of()
// would see nothing.
std::optional<std::int64_t> int_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (auto* u = v->if_u64()) return static_cast<std::int64_t>(*u);
  if (auto* i = v->if_i64()) return *i;
  return std::nullopt;
}

// An error of the whole request: the HTTP status is repeated in the body and no method answers are
// sent. The error of a single call goes through MethodResult::error() instead and leaves with the
// other answers.
Reply problem(unsigned status, std::string type, std::string detail) {
  return Reply::json(*json::write(obj({{"type", type}, {"status", status}, {"detail", detail}})), status);
}

// One pass from the left that consumes both characters of an escape, so its output is not
// unescaped again: "~01" becomes "~1", not "/". A "~" followed by anything else stays as it is.
std::string unescape_segment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '~' && i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '1')) {
      out += s[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits first and unescapes each piece after, so a "~1" inside a name never acts as a separator.
// The result has at least one element: "" gives one empty segment and "a//b" gives "a", "" and
// "b". apply_patch() relies on that when it takes the last segment.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(unescape_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// RFC 8620 section 3.7 paths: JSON pointers in which "*" maps over an array
// and flattens what it yields.
std::optional<json::Value> evaluate_path(const json::Value& root, std::string_view path) {
  if (path.empty()) return root;
  // The leading slash is cut off before splitting; left in, it would produce an empty first
  // segment, to be looked up as a member with an empty name.
  if (path.front() != '/') return std::nullopt;
  auto segments = split_path(path.substr(1));
  // A std::function because the lambda has to call itself. `i` is the next segment to apply, and
  // the walk is done when no segments are left.
  std::function<std::optional<json::Value>(const json::Value&, std::size_t)> walk =
      [&](const json::Value& v, std::size_t i) -> std::optional<json::Value> {
    if (i == segments.size()) return v;
    const std::string& seg = segments[i];
    if (const json::Array* a = v.if_array()) {
      if (seg == "*") {
        json::Array out;
        for (const auto& e : *a) {
          auto r = walk(e, i + 1);
          if (!r) return std::nullopt;
          if (auto* inner = r->if_array())
            out.insert(out.end(), inner->begin(), inner->end());
          else
            out.push_back(std::move(*r));
        }
        return json::Value(std::move(out));
      }
      // The whole segment has to be a number within the array: "", "-1", "1x" and an index that
      // overflows all fail, as does one equal to the size.
      std::size_t idx = 0;
      auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), idx);
      if (ec != std::errc() || p != seg.data() + seg.size() || idx >= a->size()) return std::nullopt;
      return walk((*a)[idx], i + 1);
    }
    if (const json::Object* o = v.if_object()) {
      const json::Value* m = o->find(seg);
      if (!m) return std::nullopt;
      return walk(*m, i + 1);
    }
    // The path goes on but the value is a scalar or null, with nothing to step into.
    return std::nullopt;
  };
  return walk(root, 0);
}

// Sets (or, for null, removes) the member a patch path names.
bool apply_patch(json::Object& target, std::string_view path, const json::Value& value) {
  // Patch paths come without a leading slash: "keywords/$seen" with true steps into "keywords",
  // creating it if it is missing, and sets "$seen" there. Only the last segment is set or removed;
  // the loop handles those before it.
  auto segments = split_path(path);
  json::Object* at = &target;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    json::Value* next = at->find(segments[i]);
    if (!next) {
      // Removing something below a parent that isn't there is already done. Returning here also
      // keeps a removal from leaving empty parents behind.
      if (value.is_null()) return true;
      next = &at->insert_or_assign(segments[i], json::Object());
    }
    // Only objects can be stepped through. An array or scalar on the way makes the patch invalid;
    // unlike in evaluate_path(), array elements can't be addressed.
    at = next->if_object();
    if (!at) return false;
  }
  if (value.is_null())
    at->erase(segments.back());
  else
    at->insert_or_assign(segments.back(), value);
  return true;
}

}  // namespace

// The `true` marks the result as an error, which makes api() send it under the name "error"
// instead of the method's. Without a description the member is left out, not sent as null.
MethodResult MethodResult::error(std::string type, std::optional<std::string> description) {
  json::Object o;
  o.insert_or_assign("type", std::move(type));
  if (description) o.insert_or_assign("description", std::move(*description));
  return {json::Value(std::move(o)), true};
}

// One entry for each put or destroy. `modseq` is the counter's value after that change, so a
// client at state s already knows the entries with modseq up to s.
struct FakeJmapServer::Change {
  std::uint64_t modseq;
  std::string id;
  enum Kind { created, updated, destroyed } kind;
};

// The map keeps objects sorted by id, which is the order ids() and a /get of everything return.
// The log is only appended to, with rising modseq; the search in standard_changes() depends on
// that order.
struct FakeJmapServer::TypeData {
  std::map<std::string, json::Object> objects;
  std::vector<Change> log;
  std::uint64_t modseq = 0;      // own counter (per-type mode)
  // Zero until truncate_change_log() raises it to the current state. An older sinceState is then
  // refused, since the entries it would need are gone.
  std::uint64_t min_since = 0;   // the oldest state changes can be calculated from
  std::uint64_t generation = 0;  // moves with every put and destroy, whatever the counter mode
  QueryOrders query_orders;      // of this generation
};

// The methods are registered before the routes, so no request can reach api() while the method
// table is still being filled here. The handlers capture `this`, which ties them to this object's
// address.
FakeJmapServer::FakeJmapServer(FakeJmapOptions options)
    : options_(std::move(options)), http_(ServerOptions{.tls = options_.tls, .port = options_.port}) {
  // `type` points to a string literal, so the handlers can keep the bare pointer after the loop
  // has ended.
  for (const char* type : {"Mailbox", "Thread", "Email"}) {
    set_method(std::string(type) + "/get", [this, type](MethodContext& c) { return standard_get(c, type); });
    set_method(std::string(type) + "/changes", [this, type](MethodContext& c) { return standard_changes(c, type); });
  }
  set_method("Email/query", [this](MethodContext& c) { return email_query(c); });
  set_method("Mailbox/query", [this](MethodContext& c) { return standard_query(c, "Mailbox"); });
  set_method("Email/set", [this](MethodContext& c) { return email_set(c); });
  // The same option decides whether session_json() offers the capability and whether api() accepts
  // it in "using".
  if (options_.contacts)
    for (const char* type : {"AddressBook", "ContactCard"}) {
      set_method(std::string(type) + "/get", [this, type](MethodContext& c) { return standard_get(c, type); });
      set_method(std::string(type) + "/changes", [this, type](MethodContext& c) { return standard_changes(c, type); });
    }
  if (options_.calendars)
    for (const char* type : {"Calendar", "CalendarEvent"}) {
      set_method(std::string(type) + "/get", [this, type](MethodContext& c) { return standard_get(c, type); });
      set_method(std::string(type) + "/changes", [this, type](MethodContext& c) { return standard_changes(c, type); });
    }
  install_pim_methods();

  http_.route("GET", "/.well-known/jmap", [this](const RecordedRequest& r) {
    // The redirect goes out before the bearer is looked at and isn't counted as a session request;
    // both happen once the client follows it to /jmap/session. Location is absolute even when the
    // session's own URLs are relative.
    if (options_.redirect_well_known) {
      Reply moved = Reply::text(301);
      moved.headers.push_back({"Location", base_url() + "/jmap/session"});
      decorate(moved);
      return moved;
    }
    return session_reply(r);
  });
  http_.route("GET", "/jmap/session", [this](const RecordedRequest& r) { return session_reply(r); });
  http_.route("POST", "/jmap/", [this](const RecordedRequest& r) { return api(r); });
  http_.route("GET", "/jmap/eventsource/", [this](const RecordedRequest& r) { return event_source(r); });
}

FakeJmapServer::~FakeJmapServer() {
  {
    // The lock covers only the ending of the live streams. It has to be released before
    // http_.stop(), because a request still being handled may need the mutex to finish.
    std::lock_guard lock(mutex_);
    for (auto& w : streams_)
      if (auto s = w.lock()) s->end();
  }
  http_.stop();
}

// A server may offer h2c on an ordinary HTTP/1.1 reply, and a client is free to ignore the offer;
// the reply itself stays as it was.
void FakeJmapServer::decorate(Reply& r) const {
  if (options_.upgrade_headers) {
    r.headers.push_back({"Connection", "Upgrade"});
    r.headers.push_back({"Upgrade", "h2c"});
  }
}

// An empty bearer_ switches the check off. Otherwise the header must match in full, including the
// spelling "Bearer" and the single space. It takes the mutex itself.
bool FakeJmapServer::authorised(const RecordedRequest& req) const {
  std::lock_guard lock(mutex_);
  if (bearer_.empty()) return true;
  const std::string* h = req.header("Authorization");
  return h && *h == "Bearer " + bearer_;
}

// Builds the session object afresh for each request. With relative URLs the prefix is empty, so
// apiUrl is just "/jmap/" and the client has to resolve it against the address it fetched the
// session from.
std::string FakeJmapServer::session_json() const {
  const std::string prefix = options_.relative_urls ? "" : base_url();
  json::Object caps;
  caps.insert_or_assign(kCore, obj({{"maxSizeUpload", 50000000},
                                    {"maxConcurrentUpload", 4},
                                    {"maxSizeRequest", options_.max_size_request},
                                    {"maxConcurrentRequests", options_.max_concurrent_requests},
                                    {"maxCallsInRequest", options_.max_calls_in_request},
                                    {"maxObjectsInGet", options_.max_objects_in_get},
                                    {"maxObjectsInSet", options_.max_objects_in_set},
                                    {"collationAlgorithms", json::Array{}}}));
  caps.insert_or_assign(kMail, json::Object());
  json::Object account_caps;
  account_caps.insert_or_assign(kCore, json::Object());
  account_caps.insert_or_assign(kMail, json::Object());
  json::Object primary;
  primary.insert_or_assign(kMail, options_.account_id);
  // An enabled capability has to appear in three places: the server's capabilities, the account's,
  // and primaryAccounts, by which a client finds the account to use for it.
  for (auto [on, standard] : {std::pair{options_.contacts, kContacts}, std::pair{options_.calendars, kCalendars}}) {
    if (!on) continue;
    const std::string uri = capability_name(standard);
    caps.insert_or_assign(uri, json::Object());
    account_caps.insert_or_assign(uri, json::Object());
    primary.insert_or_assign(uri, options_.account_id);
  }
  json::Object accounts;
  accounts.insert_or_assign(options_.account_id, obj({{"name", options_.username},
                                                      {"isPersonal", true},
                                                      {"isReadOnly", false},
                                                      {"accountCapabilities", json::Value(std::move(account_caps))}}));
  json::Object session;
  session.insert_or_assign("capabilities", std::move(caps));
  session.insert_or_assign("accounts", std::move(accounts));
  session.insert_or_assign("primaryAccounts", std::move(primary));
  session.insert_or_assign("username", options_.username);
  session.insert_or_assign("apiUrl", prefix + "/jmap/");
  session.insert_or_assign("downloadUrl", prefix + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}");
  session.insert_or_assign("uploadUrl", prefix + "/jmap/upload/{accountId}/");
  // Without this member the client has no push address at all. That differs from push_disabled,
  // where the address is offered but event_source() answers 204.
  if (!options_.no_event_source)
    session.insert_or_assign("eventSourceUrl",
                             prefix + "/jmap/eventsource/?types={types}&closeafter={closeafter}&ping={ping}");
  {
    // Only the session state needs the lock here. options_ is read without it, here and in other
    // places, so it must not change while requests are being served.
    std::lock_guard lock(mutex_);
    session.insert_or_assign("state", session_state_);
  }
  return *json::write(json::Value(std::move(session)));
}

// Requests are counted before they are judged, so refused ones count too. A missing or wrong
// bearer gives 401 even when a status is forced; a forced status of 0 means none.
Reply FakeJmapServer::session_reply(const RecordedRequest& req) {
  Reply r;
  unsigned status;
  {
    std::lock_guard lock(mutex_);
    status = session_status_;
    ++session_requests_;
  }
  if (!authorised(req))
    r = Reply::text(401);
  else if (status != 0)
    r = Reply::text(status);
  else
    r = Reply::json(session_json());
  compress_if_asked(r, req, false);
  decorate(r);
  return r;
}

// The first case that applies wins: 401, then a forced status, then 204 for disabled push, then a
// scripted stream, and last a live one that the store's changes are pushed to.
Reply FakeJmapServer::event_source(const RecordedRequest& req) {
  Reply r;
  unsigned forced;
  {
    std::lock_guard lock(mutex_);
    ++event_source_requests_;
    forced = event_source_status_;
  }
  if (!authorised(req)) {
    r = Reply::text(401);
  } else if (forced != 0) {
    r = Reply::text(forced);
  } else if (options_.push_disabled) {
    // For an event stream, 204 tells the client to stop reconnecting, where an error status may be
    // retried.
    r = Reply::text(204);
  } else {
    std::lock_guard lock(mutex_);
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    // The script stays in place and is played from the start to each new connection. Such a stream
    // is not added to streams_, so neither state changes nor push_raw() reach it.
    if (scripted_stream_) {
      r.pieces = scripted_stream_->first;
      r.keep_open = scripted_stream_->second;
    } else {
      // A line starting with a colon is a comment in an event stream: the client gets bytes at
      // once but sees no event.
      r.pieces = {{std::chrono::milliseconds(0), ": connected\n\n"}};
      r.live = std::make_shared<LiveStream>();
      // streams_ holds weak pointers and so doesn't keep a finished stream alive. Dropping the
      // expired ones at each new connection stops the list from growing as clients reconnect.
      std::erase_if(streams_, [](const std::weak_ptr<LiveStream>& w) { return w.expired(); });
      streams_.push_back(r.live);
    }
  }
  decorate(r);
  return r;
}

Reply FakeJmapServer::api(const RecordedRequest& req) {
  std::optional<Reply> fault;
  std::chrono::milliseconds latency;
  std::function<void(std::size_t)> hook;
  std::size_t k = 0;
  {
    std::lock_guard lock(mutex_);
    // `k` counts from 0 and is taken before authorisation or parsing, so refused and malformed
    // requests use up a number too. The same number picks the fault and is passed to the hook.
    k = api_requests_++;
    hook = before_api_request_;
    if (auto it = api_faults_.find(k); it != api_faults_.end()) {
      fault = std::move(it->second);
      // A fault is used once: a client that repeats the request gets the next number and, unless
      // that has a fault of its own, a real answer.
      api_faults_.erase(it);
    }
    latency = api_latency_;
  }
  // Called on the copy taken above and without the lock, so the hook can change the server,
  // replace itself, or wait for another thread that uses the server. It also runs for a request
  // about to be answered with a fault.
  if (hook) hook(k);
  // A fault goes out exactly as it was given: no latency, compression or extra headers are
  // applied. The request isn't parsed, and its calls are not recorded.
  if (fault) return *fault;
  // A lambda, so that each early return inside still passes through the latency, compression and
  // headers below it.
  Reply r = [&]() -> Reply {
    if (!authorised(req)) return Reply::text(401);
    if (req.body.size() > options_.max_size_request) return limit_error("maxSizeRequest");
    auto parsed = json::parse(req.body);
    const json::Object* envelope = parsed ? parsed->if_object() : nullptr;
    const json::Value* using_v = envelope ? envelope->find("using") : nullptr;
    const json::Value* calls_v = envelope ? envelope->find("methodCalls") : nullptr;
    if (!using_v || !using_v->if_array() || !calls_v || !calls_v->if_array())
      return problem(400, "urn:ietf:params:jmap:error:notRequest", "not a JMAP request");
    // Must match what session_json() offers under the same options.
    std::set<std::string> offered = {kCore, kMail};
    if (options_.contacts) offered.insert(capability_name(kContacts));
    if (options_.calendars) offered.insert(capability_name(kCalendars));
    for (const auto& u : *using_v->if_array()) {
      if (!u.if_string() || !offered.contains(*u.if_string()))
        return problem(400, "urn:ietf:params:jmap:error:unknownCapability", "capability not offered");
    }
    const json::Array& calls = *calls_v->if_array();
    if (calls.size() > options_.max_calls_in_request) return limit_error("maxCallsInRequest");

    // Held for the whole batch, so objects and states can't change from another thread between one
    // call and the next. The methods call state(), put() and object(), which lock again on this
    // thread; mutex_ therefore has to be of a kind that allows it.
    std::lock_guard lock(mutex_);
    json::Array responses;
    for (const auto& call : calls) {
      const json::Array* c = call.if_array();
      if (!c || c->size() != 3 || !(*c)[0].if_string() || !(*c)[1].if_object() || !(*c)[2].if_string())
        return problem(400, "urn:ietf:params:jmap:error:notRequest", "bad method call");
      const std::string& name = *(*c)[0].if_string();
      const std::string& id = *(*c)[2].if_string();
      // Recorded before the references are resolved and the method is looked up, so
      // api_method_calls() also shows calls that end in an error.
      method_calls_.push_back(name);
      json::Object args = *(*c)[1].if_object();

      // Result references: "#key" takes its value from an earlier answer.
      std::optional<MethodResult> failed;
      std::vector<json::Member> members = std::move(args).release();
      // For example "#ids" with {"resultOf": "0", "name": "Email/query", "path": "/ids"} becomes
      // "ids" with the list from call "0". Since the key itself changes, the members are taken out
      // of the object, edited, and made into an object again afterwards.
      for (auto& m : members) {
        if (m.key.empty() || m.key.front() != '#') continue;
        const json::Object* ref = m.value.if_object();
        const std::string* of = ref ? str(*ref, "resultOf") : nullptr;
        const std::string* rname = ref ? str(*ref, "name") : nullptr;
        const std::string* path = ref ? str(*ref, "path") : nullptr;
        std::optional<json::Value> value;
        if (of && rname && path) {
          // Both the call id and the method name must match. A call that failed was stored under
          // the name "error", so a reference to the method it called finds nothing and fails in
          // turn.
          for (const auto& prev : responses) {
            const json::Array& p = *prev.if_array();
            if (*p[2].if_string() == *of && *p[0].if_string() == *rname) {
              value = evaluate_path(p[1], *path);
              break;
            }
          }
        }
        if (!value) {
          failed = MethodResult::error("invalidResultReference");
          break;
        }
        m.key.erase(0, 1);
        m.value = std::move(*value);
      }
      args = json::Object::from_members(std::move(members));
      // A failed reference costs only this call: the method is not run, its error takes the
      // answer's place, and the batch goes on.
      MethodResult result = failed ? std::move(*failed) : dispatch_call(name, args);
      // Built by moving: a braced list would copy the answer.
      json::Array response;
      response.reserve(3);
      response.emplace_back(result.is_error ? std::string("error") : name);
      response.push_back(std::move(result.args));
      response.emplace_back(id);
      responses.emplace_back(std::move(response));
    }
    json::Object envelope_out;
    envelope_out.insert_or_assign("methodResponses", std::move(responses));
    envelope_out.insert_or_assign("sessionState", session_state_);
    return Reply::json(*json::write(json::Value(std::move(envelope_out))));
  }();
  // Refusals are delayed as well, since they come out of the same lambda.
  r.delay = latency;
  compress_if_asked(r, req, true);
  decorate(r);
  return r;
}

// The order of the checks matters for fail_method(): a method that isn't registered or a wrong
// account is reported as such, even when a failure has been set for that name. The account is
// checked here once, so handlers can take it from the context.
MethodResult FakeJmapServer::dispatch_call(const std::string& name, const json::Object& args) {
  auto it = methods_.find(name);
  if (it == methods_.end()) return MethodResult::error("unknownMethod");
  const std::string* account = str(args, "accountId");
  if (!account) return MethodResult::error("invalidArguments", "accountId is required");
  if (*account != options_.account_id) return MethodResult::error("accountNotFound");
  if (auto failed = failed_methods_.find(name); failed != failed_methods_.end())
    return MethodResult::error(failed->second.type, failed->second.description);
  MethodContext ctx{*this, args, *account};
  return it->second(ctx);
}

// --- data model --------------------------------------------------------

std::string FakeJmapServer::next_state_locked(const std::string& type) {
  // Creates the type on first use, so after this call types_[type] can be dereferenced. With the
  // shared counter, putting an Email and then a Mailbox gives states "1" and "2", and the Email
  // state reads "2" as well; with own counters both are at "1".
  auto& t = types_[type];
  if (!t) t = std::make_unique<TypeData>();
  if (options_.shared_counter) return std::to_string(++shared_modseq_);
  return std::to_string(++t->modseq);
}

// A type that was never used has state "0" under its own counter, and asking doesn't create it.
// With the shared counter, a change to one type moves the state of all.
std::string FakeJmapServer::state(const std::string& type) const {
  std::lock_guard lock(mutex_);
  if (options_.shared_counter) return std::to_string(shared_modseq_);
  auto it = types_.find(type);
  return std::to_string(it == types_.end() ? 0 : it->second->modseq);
}

// Call it after the counter has moved and with the type already present, because its entry is
// dereferenced. Each call sends one event naming one type; the blank line at the end is what
// completes the event for the client.
void FakeJmapServer::notify_locked(const std::string& type) {
  std::string st = options_.shared_counter ? std::to_string(shared_modseq_) : std::to_string(types_[type]->modseq);
  json::Object changed_types;
  changed_types.insert_or_assign(type, st);
  json::Object changed;
  changed.insert_or_assign(options_.account_id, std::move(changed_types));
  std::string data = *json::write(obj({{"@type", "StateChange"}, {"changed", json::Value(std::move(changed))}}));
  for (auto& w : streams_)
    if (auto s = w.lock()) s->push("event: state\ndata: " + data + "\n\n");
}

// Makes the object's "id" agree with the key it is stored under. put_as_is() stores what it is
// given, even with another id or none.
void FakeJmapServer::put(const std::string& type, const std::string& id, json::Object object) {
  object.insert_or_assign("id", id);
  put_as_is(type, id, std::move(object));
}

// Creates or replaces. Storing the same content again is still a change: the state moves, the log
// gets an entry and live streams are told.
void FakeJmapServer::put_as_is(const std::string& type, const std::string& id, json::Object object) {
  std::lock_guard lock(mutex_);
  if (type == "Mailbox") destroyed_mailboxes_.erase(id);
  // Must come before the next line, which relies on the type having been created by this call.
  const std::uint64_t seq = std::stoull(next_state_locked(type));
  auto& t = *types_[type];
  // Has to be asked before the assignment, which would make the answer always true and log a new
  // object as updated.
  const bool existed = t.objects.contains(id);
  t.objects[id] = std::move(object);
  ++t.generation;
  t.log.push_back({seq, id, existed ? Change::updated : Change::created});
  notify_locked(type);
}

void FakeJmapServer::destroy(const std::string& type, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = types_.find(type);
  // Destroying something that isn't there changes nothing: no new state, no log entry, no push.
  if (it == types_.end() || !it->second->objects.erase(id)) return;
  // The query orders are kept for one generation; without this step Email/query could go on
  // listing the destroyed id.
  ++it->second->generation;
  const std::uint64_t seq = std::stoull(next_state_locked(type));
  it->second->log.push_back({seq, id, Change::destroyed});
  notify_locked(type);
}

// Returns a copy, so the caller can patch it or go on reading it after the stored object has been
// replaced or destroyed. email_set() does both.
std::optional<json::Object> FakeJmapServer::object(const std::string& type, const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = types_.find(type);
  if (it == types_.end()) return std::nullopt;
  auto o = it->second->objects.find(id);
  if (o == it->second->objects.end()) return std::nullopt;
  return o->second;
}

// Points straight into the store instead of copying: use it only while holding the lock. Null when
// the type was never used.
const std::map<std::string, json::Object>* FakeJmapServer::objects_locked(const std::string& type) const {
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second->objects;
}

std::vector<std::string> FakeJmapServer::ids(const std::string& type) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (auto it = types_.find(type); it != types_.end())
    for (const auto& [id, o] : it->second->objects) out.push_back(id);
  return out;
}

// The objects stay; only the history goes. With the type at state 7, a client at "7" still gets an
// empty list of changes, while one at "6" gets cannotCalculateChanges and has to fetch everything
// again.
void FakeJmapServer::truncate_change_log(const std::string& type) {
  std::lock_guard lock(mutex_);
  auto& t = types_[type];
  if (!t) t = std::make_unique<TypeData>();
  t->log.clear();
  t->min_since = options_.shared_counter ? shared_modseq_ : t->modseq;
}

// Moves the state with no change logged and nothing pushed: with the shared counter a client sees
// a new state whose changes are empty. With own counters the states don't depend on this number.
void FakeJmapServer::bump_shared_counter() {
  std::lock_guard lock(mutex_);
  ++shared_modseq_;
}

// Sent in the session and with each API answer. When the two differ, a client knows that its copy
// of the session is out of date.
void FakeJmapServer::set_session_state(std::string state) {
  std::lock_guard lock(mutex_);
  session_state_ = std::move(state);
}

// Fills the store from the /get answers in a recorded JMAP reply; "Email/get" loses its last four
// characters to give the type. Parts of another shape, error answers included, are skipped
// silently. Each object goes through put(), so each one moves the state and is logged.
void FakeJmapServer::load_objects_from_reply(const std::string& reply_json) {
  auto parsed = json::parse(reply_json);
  if (!parsed) return;
  const json::Value* responses = parsed->find("methodResponses");
  if (!responses || !responses->if_array()) return;
  for (const auto& r : *responses->if_array()) {
    const json::Array* a = r.if_array();
    if (!a || a->size() != 3 || !(*a)[0].if_string()) continue;
    const std::string& name = *(*a)[0].if_string();
    if (!name.ends_with("/get")) continue;
    const json::Value* list = (*a)[1].find("list");
    if (!list || !list->if_array()) continue;
    const std::string type = name.substr(0, name.size() - 4);
    for (const auto& o : *list->if_array()) {
      const json::Object* object = o.if_object();
      const std::string* id = object ? str(*object, "id") : nullptr;
      if (id) put(type, *id, *object);
    }
  }
}

// Stays in force for each later call of the method until it is called again with an empty error
// type, which lifts it. clear_refusals() doesn't touch it.
void FakeJmapServer::fail_method(const std::string& method, std::string error_type,
                                 std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  if (error_type.empty())
    failed_methods_.erase(method);
  else
    failed_methods_.insert_or_assign(method, FakeSetError{std::move(error_type), std::move(description)});
}

// A second registration under the same name replaces the first, so the order of registration
// decides which handler answers.
void FakeJmapServer::set_method(const std::string& name, MethodHandler handler) {
  std::lock_guard lock(mutex_);
  methods_[name] = std::move(handler);
}

// --- standard methods --------------------------------------------------

MethodResult FakeJmapServer::standard_get(MethodContext& ctx, const std::string& type) {
  // Creates the type when it is first asked for, so one with no objects answers with an empty list
  // instead of an error.
  auto& t = types_[type];
  if (!t) t = std::make_unique<TypeData>();
  const json::Value* ids_v = ctx.args.find("ids");
  std::vector<std::string> ids;
  // A missing "ids" and a null one both mean all objects. Unless one of the two options refuses
  // it, the full list is returned even beyond max_objects_in_get; an explicit list is always held
  // to that limit.
  if (!ids_v || ids_v->is_null()) {
    if (options_.refuse_null_ids && type == "Email") return MethodResult::error("requestTooLarge");
    if (options_.refuse_null_ids_over_limit && t->objects.size() > options_.max_objects_in_get)
      return MethodResult::error("requestTooLarge");
    for (const auto& [id, o] : t->objects) ids.push_back(id);
  } else if (const json::Array* a = ids_v->if_array()) {
    for (const auto& v : *a) {
      if (!v.if_string()) return MethodResult::error("invalidArguments", "ids must be strings");
      ids.push_back(*v.if_string());
    }
    if (ids.size() > options_.max_objects_in_get) return MethodResult::error("requestTooLarge");
  } else {
    return MethodResult::error("invalidArguments", "ids must be a list");
  }
  // Unset means whole objects, while an empty list of properties means only the id, which is added
  // in either case so the client can match the answers. A property an object doesn't have is
  // simply missing from it.
  std::optional<std::set<std::string>> properties;
  if (const json::Value* p = ctx.args.find("properties"); p && p->if_array()) {
    properties.emplace();
    for (const auto& v : *p->if_array())
      if (v.if_string()) properties->insert(*v.if_string());
    properties->insert("id");
  }
  json::Array list, not_found;
  list.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = t->objects.find(id);
    if (it == t->objects.end()) {
      not_found.push_back(id);
      continue;
    }
    if (!properties) {
      list.push_back(it->second);
      continue;
    }
    // The members come in key order, so the shown ones are in order too.
    std::vector<json::Member> shown;
    shown.reserve(properties->size());
    for (const auto& m : it->second)
      if (properties->contains(m.key)) shown.push_back(m);
    list.emplace_back(json::Object::from_members(std::move(shown)));
  }
  // Moved in, not built with obj(), which copies: a window's list is most
  // of the reply.
  json::Object out;
  out.insert_or_assign("accountId", ctx.account_id);
  // api() still holds the lock, so this is the state that the listed objects belong to.
  out.insert_or_assign("state", state(type));
  out.insert_or_assign("list", std::move(list));
  out.insert_or_assign("notFound", std::move(not_found));
  return MethodResult::ok(std::move(out));
}

MethodResult FakeJmapServer::standard_changes(MethodContext& ctx, const std::string& type) {
  auto& t = types_[type];
  if (!t) t = std::make_unique<TypeData>();
  const std::string* since_text = str(ctx.args, "sinceState");
  if (!since_text) return MethodResult::error("invalidArguments", "sinceState is required");
  // from_chars leaves this at 0 when it can't parse, which is what makes the empty state, where it
  // is let through below, count from the very beginning.
  std::uint64_t since = 0;
  auto [p, ec] = std::from_chars(since_text->data(), since_text->data() + since_text->size(), since);
  const std::uint64_t now = std::stoull(state(type));
  // The empty state is the one before anything was there: its changes
  // name every object (while the log reaches back that far).
  if (since_text->empty() && options_.refuse_null_ids_over_limit)
    ec = std::errc();
  else if (ec != std::errc() || p != since_text->data() + since_text->size() || since_text->empty()) {
    if (options_.invalid_state_is_invalid_arguments) return MethodResult::error("invalidArguments", "bad sinceState");
    return MethodResult::error("cannotCalculateChanges");
  }
  // A state ahead of the current one was never given out, so it is refused like one that is too
  // old. A state equal to the current one passes and gives empty lists.
  if (since < t->min_since || since > now) return MethodResult::error("cannotCalculateChanges");
  std::optional<std::uint64_t> max_changes = uint_of(ctx.args.find("maxChanges"));
  // A page of zero changes would never get the client any further.
  if (max_changes && *max_changes == 0) return MethodResult::error("invalidArguments", "maxChanges must be positive");

  // Walk the log from the client's state, stopping before an entry that would
  // exceed maxChanges: the new state is then a real intermediate state.
  std::map<std::string, std::pair<Change::Kind, Change::Kind>> seen;  // first, last kind
  // `seen` sorts by id; this keeps the ids in the order they first appear in the log, which is the
  // order they are reported in.
  std::vector<std::string> order;
  std::uint64_t new_state = now;
  bool more = false;
  // The log is in modseq order: the walk starts after the client's state
  // instead of reading every change the store of objects ever had.
  const auto after = std::partition_point(t->log.begin(), t->log.end(),
                                          [since](const Change& c) { return c.modseq <= since; });
  // Say the log is 1 a created, 2 b created, 3 a updated, 4 c created, with sinceState "0" and
  // maxChanges 2. Entry 3 costs nothing, as `a` is already on the page; `c` would be a third id,
  // so the walk stops with newState "3" and more to come. The next page starts at entry 4.
  for (auto it = after; it != t->log.end(); ++it) {
    const Change& c = *it;
    if (!seen.contains(c.id)) {
      if (max_changes && seen.size() >= *max_changes) {
        more = true;
        // Deliberately claims the state of the entry that was left out. In the example above
        // newState would be "4", so the next page starts after `c` and the client is not told of
        // it.
        if (options_.lossy_change_pages) new_state = c.modseq;
        break;
      }
      seen[c.id] = {c.kind, c.kind};
      order.push_back(c.id);
    } else {
      seen[c.id].second = c.kind;
    }
    new_state = c.modseq;
  }
  // With the shared counter, other types may have moved the state past this log's last entry. A
  // finished walk must report the current state, or the client would go on seeing a difference
  // with nothing behind it.
  if (!more) new_state = now;
  json::Array created, updated, destroyed;
  for (const auto& id : order) {
    // First and last kind are enough to tell the net effect. Created and destroyed within the page
    // is dropped, since the client never knew it; created and then updated is still created;
    // destroyed and then put again counts as updated, because the client already has that id.
    auto [first, last] = seen[id];
    if (first == Change::created && last == Change::destroyed) continue;
    if (first == Change::created)
      created.push_back(id);
    else if (last == Change::destroyed)
      destroyed.push_back(id);
    else
      updated.push_back(id);
  }
  return MethodResult::ok(obj({{"accountId", ctx.account_id},
                               {"oldState", *since_text},
                               {"newState", std::to_string(new_state)},
                               {"hasMoreChanges", more},
                               {"created", json::Value(std::move(created))},
                               {"updated", json::Value(std::move(updated))},
                               {"destroyed", json::Value(std::move(destroyed))}}));
}

MethodResult FakeJmapServer::email_query(MethodContext& ctx) {
  auto& t = types_["Email"];
  if (!t) t = std::make_unique<TypeData>();
  // Gathers what the order of ids depends on. Of the filter only "inMailbox" and "before" are
  // read; other conditions have no effect on the result.
  QueryShape shape;
  if (const json::Value* filter = ctx.args.find("filter"); filter && filter->if_object()) {
    if (const std::string* in_mailbox = str(*filter->if_object(), "inMailbox")) shape.in_mailbox = *in_mailbox;
    // Compared as text: the tests write every receivedAt as "…T…Z" in UTC.
    if (const std::string* before = str(*filter->if_object(), "before")) shape.before = *before;
  }
  // Newest first unless the request sorts otherwise; ties broken by id.
  if (const json::Value* sort = ctx.args.find("sort"); sort && sort->if_array() && !sort->if_array()->empty()) {
    // Only the first sort criterion counts; further ones are ignored.
    const json::Value& first = sort->if_array()->front();
    if (const std::string* p = first.if_object() ? str(*first.if_object(), "property") : nullptr) shape.sort_key = *p;
    if (const json::Value* a = first.find("isAscending"); a && a->if_bool()) shape.ascending = *a->if_bool();
  }
  // The order comes from the type's kept orders, looked up by generation, so paging through an
  // unchanged mailbox can use the same one. It is a reference into them and its ids are views, so
  // they are copied into the answer below.
  const QueryOrder& order = t->query_orders.order(t->objects, t->generation, shape);
  const std::vector<std::string_view>& hits = order.ids();
  // Signed, because the arithmetic on positions below can go below zero.
  const std::int64_t total = static_cast<std::int64_t>(hits.size());
  std::int64_t position = int_of(ctx.args.find("position")).value_or(0);
  const std::string* anchor = options_.query_ignores_anchor ? nullptr : str(ctx.args, "anchor");
  // The anchor wins over "position". With the anchor at index 5, an offset of -2 starts the window
  // at 3 and one of -9 at 0. An anchor outside this result is an error, not an empty window. When
  // the option ignores anchors, the plain position is used instead.
  if (anchor) {
    const std::optional<std::size_t> at = order.position_of(*anchor);
    if (!at) return MethodResult::error("anchorNotFound");
    position = static_cast<std::int64_t>(*at) + int_of(ctx.args.find("anchorOffset")).value_or(0);
    if (position < 0) position = 0;
  } else if (position < 0) {
    // Negative positions count from the end: -10 of 30 starts at 20, and -40 of 30 starts at 0.
    position = std::max<std::int64_t>(0, total + position);
  }
  // A start beyond the end becomes the total, so the answer has no ids and reports that position.
  position = std::min(position, total);
  std::optional<std::uint64_t> asked = uint_of(ctx.args.find("limit"));
  std::uint64_t limit = std::min<std::uint64_t>(asked.value_or(options_.max_query_limit), options_.max_query_limit);
  json::Array ids;
  for (std::int64_t i = position; i < total && ids.size() < limit; ++i)
    ids.emplace_back(std::string(hits[static_cast<std::size_t>(i)]));
  json::Object out;
  out.insert_or_assign("accountId", ctx.account_id);
  out.insert_or_assign("queryState", state("Email"));
  out.insert_or_assign("canCalculateChanges", false);
  out.insert_or_assign("position", position);
  out.insert_or_assign("ids", std::move(ids));
  // Tells the client that its limit was cut down. When the request named no limit, the server's
  // own applies without being mentioned.
  if (asked && *asked > limit) out.insert_or_assign("limit", limit);
  if (const json::Value* ct = ctx.args.find("calculateTotal"); ct && ct->if_bool() && *ct->if_bool())
    out.insert_or_assign("total", total);
  return MethodResult::ok(std::move(out));
}

MethodResult FakeJmapServer::email_set(MethodContext& ctx) {
  if (auto refused = refuse_large_set(ctx.args)) return *refused;
  // Read before anything changes, both for "oldState" and for the comparison. With the shared
  // counter a change to another type moves this state too, so ifInState then fails although no
  // e-mail changed.
  const std::string old_state = state("Email");
  if (const std::string* if_in = str(ctx.args, "ifInState"); if_in && *if_in != old_state)
    return MethodResult::error("stateMismatch");
  auto refusal = [](const FakeSetError& e) {
    json::Object o;
    o.insert_or_assign("type", e.type);
    if (e.description) o.insert_or_assign("description", *e.description);
    return json::Value(std::move(o));
  };
  json::Object created, updated, not_created, not_updated, not_destroyed;
  json::Array destroyed;
  // Creates run first, then updates, then destroys. Each item succeeds or fails by itself, and one
  // that is refused doesn't undo or stop the others.
  if (const json::Value* create = ctx.args.find("create"); create && create->if_object()) {
    for (const auto& [cid, v] : *create->if_object()) {
      if (auto it = refuse_create_.find(cid); it != refuse_create_.end()) {
        not_created.insert_or_assign(cid, refusal(it->second));
        continue;
      }
      if (!v.if_object()) {
        not_created.insert_or_assign(cid, refusal({"invalidProperties", "not an object"}));
        continue;
      }
      const std::string id = create_email(*v.if_object());
      // The server's own properties, as the reply reports them.
      const json::Object stored = *object("Email", id);
      created.insert_or_assign(cid, obj({{"id", id},
                                         {"threadId", *stored.find("threadId")},
                                         {"blobId", *stored.find("blobId")},
                                         {"size", *stored.find("size")}}));
    }
  }
  if (const json::Value* update = ctx.args.find("update"); update && update->if_object()) {
    for (const auto& [id, patch] : *update->if_object()) {
      if (auto it = refuse_update_.find(id); it != refuse_update_.end()) {
        not_updated.insert_or_assign(id, refusal(it->second));
        continue;
      }
      // A copy to patch: if a later path of the same patch turns out invalid, the paths already
      // applied are thrown away with it and the stored e-mail is unchanged.
      auto current = object("Email", id);
      if (!current) {
        not_updated.insert_or_assign(id, refusal({"notFound", std::nullopt}));
        continue;
      }
      const json::Object* p = patch.if_object();
      bool ok = p != nullptr;
      // After the first failure the remaining paths are no longer applied. A patch that isn't an
      // object runs over an empty one and is refused below.
      for (const auto& [path, value] : p ? *p : json::Object()) ok = ok && apply_patch(*current, path, value);
      if (!ok) {
        not_updated.insert_or_assign(id, refusal({"invalidPatch", std::nullopt}));
        continue;
      }
      // Even an empty patch is stored and so moves the state.
      put("Email", id, std::move(*current));
      // Null says that the server changed nothing beyond what the client asked for.
      updated.insert_or_assign(id, nullptr);
      // Answered as updated, and then gone: what a deployed server does
      // with an e-mail whose last mailbox went.
      destroy_if_homeless_locked(id);
    }
  }
  if (const json::Value* destroy_v = ctx.args.find("destroy"); destroy_v && destroy_v->if_array()) {
    for (const auto& v : *destroy_v->if_array()) {
      if (!v.if_string()) continue;
      const std::string& id = *v.if_string();
      if (auto it = refuse_destroy_.find(id); it != refuse_destroy_.end()) {
        not_destroyed.insert_or_assign(id, refusal(it->second));
        continue;
      }
      if (!object("Email", id)) {
        not_destroyed.insert_or_assign(id, refusal({"notFound", std::nullopt}));
        continue;
      }
      // Kept from before the destroy, because the thread id is still needed once the e-mail is
      // gone.
      const std::optional<json::Object> gone = object("Email", id);
      destroy("Email", id);
      if (const std::string* thread = str(*gone, "threadId")) remove_from_thread_locked(*thread, id);
      destroyed.push_back(id);
    }
  }
  // Once for the whole call instead of once per e-mail, and before newState is read: with the
  // shared counter, mailboxes stored by the recount move the Email state too.
  if (keep_counts_) recount_mailboxes_locked();
  // Lets empty members go out as null instead of {} or [], so a client has to cope with both
  // forms.
  auto member = [&](json::Value v, bool empty) { return options_.null_set_members && empty ? json::Value() : v; };
  json::Object out;
  out.insert_or_assign("accountId", ctx.account_id);
  out.insert_or_assign("oldState", old_state);
  out.insert_or_assign("newState", state("Email"));
  // Taken before the moves below. Asking within the same call would depend on the order in which
  // arguments are evaluated, and could look at a container that has already been emptied.
  const bool c_empty = created.empty(), u_empty = updated.empty(), d_empty = destroyed.empty();
  const bool nc_empty = not_created.empty(), nu_empty = not_updated.empty(), nd_empty = not_destroyed.empty();
  out.insert_or_assign("created", member(std::move(created), c_empty));
  out.insert_or_assign("updated", member(std::move(updated), u_empty));
  out.insert_or_assign("destroyed", member(std::move(destroyed), d_empty));
  out.insert_or_assign("notCreated", member(std::move(not_created), nc_empty));
  out.insert_or_assign("notUpdated", member(std::move(not_updated), nu_empty));
  out.insert_or_assign("notDestroyed", member(std::move(not_destroyed), nd_empty));
  return MethodResult::ok(std::move(out));
}

// --- faults and records --------------------------------------------------

void FakeJmapServer::fault_api_request(std::size_t k, Reply reply) {
  std::lock_guard lock(mutex_);
  api_faults_[k] = std::move(reply);
}

void FakeJmapServer::set_api_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mutex_);
  api_latency_ = latency;
}

// An empty function takes the hook away again.
void FakeJmapServer::before_api_request(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mutex_);
  before_api_request_ = std::move(hook);
}

// Like the two refusals that follow, it stays until clear_refusals() and applies to each attempt.
// Updates and destroys are matched by e-mail id, creates by the creation id the client picked.
void FakeJmapServer::refuse_update(const std::string& id, FakeSetError e) {
  std::lock_guard lock(mutex_);
  refuse_update_[id] = std::move(e);
}

void FakeJmapServer::refuse_create(const std::string& creation_id, FakeSetError e) {
  std::lock_guard lock(mutex_);
  refuse_create_[creation_id] = std::move(e);
}

void FakeJmapServer::refuse_destroy(const std::string& id, FakeSetError e) {
  std::lock_guard lock(mutex_);
  refuse_destroy_[id] = std::move(e);
}

void FakeJmapServer::clear_refusals() {
  std::lock_guard lock(mutex_);
  refuse_update_.clear();
  refuse_create_.clear();
  refuse_destroy_.clear();
}

// Zero goes back to the real session.
void FakeJmapServer::set_session_status(unsigned status) {
  std::lock_guard lock(mutex_);
  session_status_ = status;
}

// An empty key opens the server to requests without a bearer again.
void FakeJmapServer::require_bearer(std::string key) {
  std::lock_guard lock(mutex_);
  bearer_ = std::move(key);
}

void FakeJmapServer::script_event_stream(std::vector<Piece> pieces, bool keep_open) {
  std::lock_guard lock(mutex_);
  scripted_stream_.emplace(std::move(pieces), keep_open);
}

// Sent as it is, so the caller supplies the whole event including its closing blank line, or
// leaves it out to test a partial one.
void FakeJmapServer::push_raw(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  for (auto& w : streams_)
    if (auto s = w.lock()) s->push(bytes);
}

// The list is cleared so later pushes don't reach ended streams. A client that reconnects gets a
// new live stream as usual.
void FakeJmapServer::end_push_streams() {
  std::lock_guard lock(mutex_);
  for (auto& w : streams_)
    if (auto s = w.lock()) s->end();
  streams_.clear();
}

void FakeJmapServer::set_event_source_status(unsigned status) {
  std::lock_guard lock(mutex_);
  event_source_status_ = status;
}

std::size_t FakeJmapServer::event_source_request_count() const {
  std::lock_guard lock(mutex_);
  return event_source_requests_;
}

std::size_t FakeJmapServer::session_request_count() const {
  std::lock_guard lock(mutex_);
  return session_requests_;
}

// Method names in the order the calls were handled, across all requests, with unknown methods and
// failed calls included.
std::vector<std::string> FakeJmapServer::api_method_calls() const {
  std::lock_guard lock(mutex_);
  return method_calls_;
}

// Includes requests that were refused or answered with a fault.
std::size_t FakeJmapServer::api_request_count() const {
  std::lock_guard lock(mutex_);
  return api_requests_;
}

}  // namespace vantle::testing
