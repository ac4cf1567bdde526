/*
 * Puts a fake mail-sending service and a fake JMAP server on one HTTP server and makes them act as
 * one account. The constructor wraps the caller's delivery hook, so a delivered message is first
 * filed by file_delivery as JMAP e-mails, in Sent and, when the account is a recipient, in the
 * inbox; the caller's own hook runs after that. Filing rebuilds the sender's name and the thread
 * from mail already stored. add_controls adds routes under /__fake/ through which a test reads
 * stored objects and recorded calls, or has updates and sends refused.
 */
#include <vantle/testing/fake_service.hpp>

#include <algorithm>
#include <cctype>
#include <random>

#include <fmt/format.h>

#include <vantle/base/ascii.hpp>
#include <vantle/json/text.hpp>
#include <vantle/testing/command_line.hpp>

namespace vantle::testing {

// The prefix followed by 32 hex digits: 16 draws, each cut to its low byte and padded to two
// digits.
std::string random_key(std::string_view prefix) {
  std::random_device rd;
  std::string out(prefix);
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

namespace {

// The subject without the "Re:" and "Fwd:" prefixes replies and forwards add.
std::string_view base_subject(std::string_view s) {
  // Goes round until a pass cuts nothing, so stacked prefixes go in any order and letter case:
  // "Re: FWD: re: Lunch" ends as "Lunch". The result is a view into s and lives only as long as
  // its text does.
  for (;;) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    bool cut = false;
    for (std::string_view prefix : {"re:", "fwd:", "fw:"})
      if (s.size() >= prefix.size() && base::ascii_iequals(s.substr(0, prefix.size()), prefix)) {
        s.remove_prefix(prefix.size());
        cut = true;
      }
    if (!cut) return s;
  }
}

std::optional<std::string> role_mailbox(const FakeJmapServer& jmap, std::string_view role) {
  std::optional<std::string> found;
  jmap.for_each("Mailbox", [&](const std::string& id, const json::Object& box) {
    const json::Value* r = box.find("role");
    // for_each goes on after a match, so the !found test keeps the first mailbox with the role.
    if (!found && r && r->if_string() && *r->if_string() == role) found = id;
  });
  return found;
}

json::Array address_list(const std::vector<std::string>& addresses) {
  json::Array out;
  for (const std::string& a : addresses) out.emplace_back(json::Object::from_members({{"email", json::Value(a)}}));
  return out;
}

// Whether one of the addresses stands in the from, to or cc field, letter case aside. Missing or
// malformed fields are passed over, and an empty address list gives false.
bool lists_any(const json::Object& email, const std::vector<std::string>& addresses) {
  for (const char* field : {"from", "to", "cc"}) {
    const json::Value* list = email.find(field);
    if (!list || !list->if_array()) continue;
    for (const json::Value& a : *list->if_array()) {
      const json::Value* e = a.find("email");
      if (!e || !e->if_string()) continue;
      for (const std::string& want : addresses)
        if (base::ascii_iequals(*e->if_string(), want)) return true;
    }
  }
  return false;
}

}  // namespace

void file_delivery(FakeJmapServer& jmap, const FakeDelivery& d, std::string_view account_email) {
  const std::optional<std::string> sent = role_mailbox(jmap, "sent");
  // A Bcc recipient gets the message as well, so it counts here even though the filed e-mail has
  // no bcc field.
  const bool to_self = std::any_of(d.to.begin(), d.to.end(),
                                   [&](const std::string& a) { return base::ascii_iequals(a, account_email); }) ||
                       std::any_of(d.cc.begin(), d.cc.end(),
                                   [&](const std::string& a) { return base::ascii_iequals(a, account_email); }) ||
                       std::any_of(d.bcc.begin(), d.bcc.end(),
                                   [&](const std::string& a) { return base::ascii_iequals(a, account_email); });
  const std::optional<std::string> inbox = to_self ? role_mailbox(jmap, "inbox") : std::nullopt;
  if (!sent && !inbox) return;

  // The REST send carries the sender's address only; the name is the one the
  // account's mail from that address has, as an identity would give it.
  json::Array from = address_list({d.from});
  jmap.for_each("Email", [&](const std::string&, const json::Object& other) {
    const json::Value* list = other.find("from");
    const json::Value* first = list && list->if_array() && !list->if_array()->empty() ? &list->if_array()->front()
                                                                                      : nullptr;
    const json::Value* address = first ? first->find("email") : nullptr;
    const json::Value* name = first ? first->find("name") : nullptr;
    // E-mails with an empty name are skipped; of several matches the last one visited wins,
    // because insert_or_assign overwrites.
    if (address && address->if_string() && base::ascii_iequals(*address->if_string(), d.from) && name &&
        name->if_string() && !name->if_string()->empty())
      from.front().if_object()->insert_or_assign("name", *name->if_string());
  });
  json::Object e;
  e.insert_or_assign("from", std::move(from));
  e.insert_or_assign("to", address_list(d.to));
  if (!d.cc.empty()) e.insert_or_assign("cc", address_list(d.cc));
  e.insert_or_assign("subject", d.subject);
  json::Object values;
  values.insert_or_assign("text", json::Object::from_members({{"value", json::Value(d.body_text)}}));
  e.insert_or_assign(
      "textBody",
      json::Array{json::Object::from_members({{"partId", json::Value("text")}, {"type", json::Value("text/plain")}})});
  if (d.body_html) {
    values.insert_or_assign("html", json::Object::from_members({{"value", json::Value(*d.body_html)}}));
    e.insert_or_assign(
        "htmlBody",
        json::Array{json::Object::from_members({{"partId", json::Value("html")}, {"type", json::Value("text/html")}})});
  }
  e.insert_or_assign("bodyValues", std::move(values));

  // The REST send carries no In-Reply-To: a reply is known by its subject
  // and a recipient who was in that conversation, the newest such e-mail.
  const std::string_view base = base_subject(d.subject);
  // Equal lengths mean that nothing was cut from the front, and no conversation is looked for. An
  // empty base is left out because it would match unrelated mail without a subject.
  if (base.size() != d.subject.size() && !base.empty()) {
    std::vector<std::string> people = d.to;
    people.insert(people.end(), d.cc.begin(), d.cc.end());
    std::string newest, thread;
    json::Array parent_ids;
    jmap.for_each("Email", [&](const std::string&, const json::Object& other) {
      const json::Value* subject = other.find("subject");
      const json::Value* received = other.find("receivedAt");
      const json::Value* t = other.find("threadId");
      if (!subject || !subject->if_string() || !received || !received->if_string() || !t || !t->if_string()) return;
      if (!base::ascii_iequals(base_subject(*subject->if_string()), base) || !lists_any(other, people)) return;
      // receivedAt is compared as text, which orders UTC times written in one format: on the same
      // day "T10:05:00Z" comes after "T09:59:00Z". On equal times the e-mail found first stays.
      if (*received->if_string() <= newest) return;
      newest = *received->if_string();
      thread = *t->if_string();
      const json::Value* ids = other.find("messageId");
      parent_ids = ids && ids->if_array() ? *ids->if_array() : json::Array{};
    });
    if (!thread.empty()) {
      e.insert_or_assign("threadId", thread);
      if (!parent_ids.empty()) e.insert_or_assign("inReplyTo", parent_ids);
    }
  }
  // A new id in the account's domain; without an @, npos + 1 wraps to 0 and the whole address is
  // used. It is set before the copies are made, so both carry it.
  e.insert_or_assign(
      "messageId",
      json::Array{json::Value(random_key("") + "@" + std::string(account_email.substr(account_email.find('@') + 1)))});

  if (sent) {
    json::Object copy = e;
    copy.insert_or_assign("mailboxIds", json::Object::from_members({{*sent, json::Value(true)}}));
    copy.insert_or_assign("keywords", json::Object::from_members({{"$seen", json::Value(true)}}));
    // The stored e-mail is read back by this id because e has no threadId of its own when no
    // conversation matched.
    const std::string id = jmap.create_email(std::move(copy));
    // The inbox copy is the same message: it shares the thread.
    e.insert_or_assign("threadId", *jmap.object("Email", id)->find("threadId"));
  }
  if (inbox) {
    e.insert_or_assign("mailboxIds", json::Object::from_members({{*inbox, json::Value(true)}}));
    e.insert_or_assign("keywords", json::Object());
    jmap.create_email(std::move(e));
  }
}

// Called while options_ is being initialised, so it may capture `this` but not use jmap_ or mail_
// yet. The new hook holds its own copy of the address and the caller's hook, which runs last and
// so finds the message already filed.
FakeMailServiceOptions FakeService::with_filing(FakeMailServiceOptions options) {
  if (options.receive_key.empty()) options.receive_key = random_key("receive-");
  // Runs when a message is delivered, long after jmap_ was built.
  options.on_delivery = [this, told = std::move(options.on_delivery), account = options.email](const FakeDelivery& d) {
    file_delivery(jmap_, d, account);
    if (told) told(d);
  };
  return options;
}

// options_ must be initialised before jmap_, and jmap_ before mail_, since each initialiser reads
// the one before; the order comes from the member declarations, not from this list.
FakeService::FakeService(FakeMailServiceOptions options)
    : options_(with_filing(std::move(options))),
      jmap_(FakeJmapOptions{.port = options_.port,
                            .account_id = options_.email,
                            .username = options_.email,
                            .contacts = true,
                            .calendars = true}),
      mail_(jmap_.http(), options_) {
  jmap_.require_bearer(options_.receive_key);
}

// The mail service's routes call into it: the server stops first.
FakeService::~FakeService() { jmap_.http().stop(); }

namespace {

// Finds the first key=value part after the '?'. For the key "id", "/x?type=Email&id=M3" is cut
// into "type=Email" and "id=M3", and the second gives "M3". The value is returned without
// percent-decoding, and a missing key gives an empty string.
std::string query_value(const RecordedRequest& r, std::string_view key) {
  const std::string& t = r.target;
  const std::string needle = std::string(key) + "=";
  auto q = t.find('?');
  if (q == std::string::npos) return {};
  for (auto at = q + 1; at < t.size();) {
    auto end = t.find('&', at);
    if (end == std::string::npos) end = t.size();
    if (std::string_view(t).substr(at, end - at).starts_with(needle))
      return t.substr(at + needle.size(), end - at - needle.size());
    at = end + 1;
  }
  return {};
}

Reply json_reply(const json::Value& v) {
  auto text = json::write(v);
  return Reply::json(text ? *text : "null");
}

}  // namespace

// The handlers run on the HTTP server's thread, after dispatch has released its mutex, so they can
// call requests() on the same server.
void FakeService::add_controls() {
  HttpServer& http = jmap_.http();
  http.route("GET", "/__fake/object", [this](const RecordedRequest& r) {
    auto object = jmap_.object(query_value(r, "type"), query_value(r, "id"));
    return object ? json_reply(json::Value(std::move(*object))) : Reply::json("null");
  });
  http.route("POST", "/__fake/refuse-updates", [this](const RecordedRequest& r) {
    auto ids = json::parse(r.body);
    if (!ids || !ids->is_array()) return Reply::text(400, "a JSON array of ids\n");
    for (const auto& id : *ids->if_array())
      if (id.is_string())
        jmap_.refuse_update(*id.if_string(), FakeSetError{"forbidden", "the server refused this change"});
    return Reply::json("null");
  });
  http.route("POST", "/__fake/clear-refusals", [this](const RecordedRequest&) {
    jmap_.clear_refusals();
    return Reply::json("null");
  });
  // A JMAP call is a triple of name, arguments and call id. The reply lists the arguments of the
  // calls with the wanted name, in the order the requests were recorded; bodies that do not parse
  // are passed over.
  http.route("GET", "/__fake/calls", [this](const RecordedRequest& r) {
    const std::string method = query_value(r, "method");
    json::Array out;
    for (const auto& req : jmap_.http().requests()) {
      if (req.method != "POST" || req.path() != "/jmap/") continue;
      auto body = json::parse(req.body);
      const json::Value* calls = body ? body->find("methodCalls") : nullptr;
      if (!calls || !calls->is_array()) continue;
      for (const auto& call : *calls->if_array()) {
        const json::Array* triple = call.if_array();
        if (!triple || triple->size() != 3 || !(*triple)[0].is_string()) continue;
        if (*(*triple)[0].if_string() == method) out.push_back((*triple)[1]);
      }
    }
    return json_reply(json::Value(std::move(out)));
  });
  http.route("POST", "/__fake/refuse-next-send", [this](const RecordedRequest& r) {
    // A status that cannot be read becomes 0, which the range check turns into a 400. With
    // status=503 and the body "busy", the scripted reply is {"error":"busy"} with status 503.
    const unsigned status = number_argument<unsigned>(query_value(r, "status")).value_or(0);
    if (status < 400 || status > 599) return Reply::text(400, "status=400 to 599\n");
    auto error = json::write(json::Value(json::Object::from_members({{"error", json::Value(r.body)}})));
    mail_.script(FakeMailService::Route::send, Reply::json(error ? *error : "{}", status));
    return Reply::json("null");
  });
  http.route("GET", "/__fake/sends", [this](const RecordedRequest&) {
    json::Array out;
    for (const auto& req : mail_.requests(FakeMailService::Route::send)) {
      const std::string* key = req.header("Idempotency-Key");
      auto body = json::parse(req.body);
      // A body that is not JSON is given as a string, so a malformed send still appears in the
      // list.
      out.push_back(json::Object::from_members({{"body", body ? std::move(*body) : json::Value(req.body)},
                                                {"idempotencyKey", key ? json::Value(*key) : json::Value()}}));
    }
    return json_reply(json::Value(std::move(out)));
  });
}

}  // namespace vantle::testing
