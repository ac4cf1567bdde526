// The fake JMAP server's e-mails as a server keeps them: what an Email/set
// create is stored as (the server's own properties, its body parts and their
// values, its thread) and the threads' e-mail lists as e-mails come and go.
#include <vantle/testing/fake_jmap.hpp>

#include <algorithm>
#include <chrono>

#include <vantle/testing/generated_mail.hpp>

namespace vantle::testing {

namespace {

// Builds the stored form of a created e-mail and keeps three kinds of object consistent with one
// another: Email, Thread and Mailbox. A create is put into the store first, then listed in its
// thread, then counted in its mailboxes. Destroying a mailbox runs the other way, taking it off
// its e-mails and dropping those left with no mailbox, along with their thread entries. The public
// entry points take mutex_, and helpers ending in _locked expect it to be held already. Mailbox
// counts are refreshed only once keep_counts_ is set.
const std::string* member_text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : nullptr;
}

const json::Array* member_list(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_array() : nullptr;
}

// Whole seconds only, so e-mails created within the same second share a receivedAt and tie when
// their thread is sorted.
std::string now_utc() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return utc_date(now.time_since_epoch().count());
}

// An estimate from the fields, as no message text is ever built. One sender named Ann at a
// five-character address adds 8 + 6 + 7 = 21, and the subject "Hi" adds 12, so the result is 233.
std::uint64_t header_octets(const json::Object& email) {
  std::uint64_t n = 200;  // Date, Message-ID, MIME-Version, Content-Type
  for (const char* field : {"from", "to", "cc", "bcc", "replyTo", "sender"})
    if (const json::Array* list = member_list(email, field))
      for (const json::Value& a : *list) {
        n += 8;
        if (const json::Object* o = a.if_object()) {
          if (const std::string* name = member_text(*o, "name")) n += name->size() + 3;
          if (const std::string* address = member_text(*o, "email")) n += address->size() + 2;
        }
      }
  if (const std::string* subject = member_text(email, "subject")) n += subject->size() + 10;
  return n;
}

}  // namespace

// Collapses each run of white space to one space and drops it at both ends, stopping once 256
// bytes are reached. The limit counts bytes, not characters, hence the repair of the tail
// afterwards.
std::string email_preview(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      // A space is only noted here and written before the next visible character, so trailing
      // white space never reaches the result.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
    if (out.size() >= 256) break;
  }
  // Never a cut through a UTF-8 sequence: a lead byte whose sequence the
  // cut left short goes with what of it was kept.
  std::size_t lead = out.size();
  while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0x80)) {
    const unsigned char b = static_cast<unsigned char>(out[lead - 1]);
    // The lead byte tells how long its sequence should be. If a three-byte character starts at
    // offset 254 and the text stops at 256, two bytes are kept, 2 < 3, and the text shrinks to
    // 254.
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (out.size() - (lead - 1) < length) out.resize(lead - 1);
  }
  return out;
}

// Takes the create by value and rewrites it in place into the stored object. The part lists are
// read out of it before they are overwritten, so the order of the steps matters.
std::string FakeJmapServer::create_email(json::Object create) {
  std::lock_guard lock(mutex_);
  // Never an id already taken: seeded mail may be named as created mail is.
  const auto* taken = objects_locked("Email");
  std::string id;
  // With M3 and M4 already seeded and the counter at 3, the loop ends on M5 and leaves the counter
  // at 6.
  do {
    id = "M";
    id += std::to_string(next_created_++);
  } while (taken && taken->contains(id));
  // A client's own blobId is kept, as tests give one.
  const std::string blob = member_text(create, "blobId") ? *member_text(create, "blobId") : "B" + id;

  // The body: the parts the client named get the server's own part ids and
  // blobs, and their values move under those ids; a part that names an
  // uploaded blob (an attachment) keeps it.
  json::Object client_values;
  // Copied out because bodyValues is erased from the create below and later replaced by the values
  // under the new part ids.
  if (const json::Value* v = create.find("bodyValues"); v && v->if_object()) client_values = *v->if_object();
  json::Object values;
  std::uint64_t body_octets = 0;
  std::size_t next_part = 1;
  // A client part listed in both textBody and htmlBody must come out as one stored part, with one
  // id, and add its octets once.
  std::map<std::string, json::Value> renamed;  // client part id -> the stored part
  auto stored_part = [&](const json::Value& part) -> json::Value {
    const json::Object* p = part.if_object();
    if (!p) return part;
    const std::string* client_id = member_text(*p, "partId");
    if (client_id)
      if (auto it = renamed.find(*client_id); it != renamed.end()) return it->second;
    json::Object out = *p;
    // The number is used up even by a part without a partId, so stored part ids may have gaps.
    const std::string part_id = std::to_string(next_part++);
    out.erase("partId");
    if (client_id) {
      const json::Value* value = client_values.find(*client_id);
      const json::Object* value_object = value ? value->if_object() : nullptr;
      const std::string* text = value_object ? member_text(*value_object, "value") : nullptr;
      // A partId with no matching text value is stored as an empty body of size 0 rather than
      // refused.
      const std::string content = text ? *text : std::string();
      out.insert_or_assign("partId", part_id);
      out.insert_or_assign("blobId", blob + "-" + part_id);
      // The size always follows the actual content, in bytes, whatever the client sent.
      out.insert_or_assign("size", static_cast<std::uint64_t>(content.size()));
      if (!out.contains("charset")) out.insert_or_assign("charset", "utf-8");
      json::Object stored_value;
      stored_value.insert_or_assign("value", content);
      stored_value.insert_or_assign("isEncodingProblem", false);
      stored_value.insert_or_assign("isTruncated", false);
      values.insert_or_assign(part_id, std::move(stored_value));
      body_octets += content.size() + 100;
    } else {
      if (!out.contains("size")) out.insert_or_assign("size", std::uint64_t{0});
      // Base64 turns three octets into four, so an attachment of 1000 octets counts as 1333 + 150
      // = 1483.
      if (const json::Value* size = out.find("size"); size && size->if_u64())
        body_octets += *size->if_u64() * 4 / 3 + 150;
    }
    json::Value stored(std::move(out));
    if (client_id) renamed.emplace(*client_id, stored);
    return stored;
  };
  auto stored_parts = [&](std::string_view key) {
    json::Array out;
    if (const json::Array* parts = member_list(create, key))
      for (const json::Value& p : *parts) out.push_back(stored_part(p));
    return out;
  };
  // The order of these three calls fixes the numbering: text parts first, then HTML parts, then
  // attachments.
  json::Array text_body = stored_parts("textBody");
  json::Array html_body = stored_parts("htmlBody");
  json::Array attachments = stored_parts("attachments");
  // With one of the two bodies only, the other lists the same parts.
  if (html_body.empty()) html_body = text_body;
  // If both lists are empty they stay so. The copies reuse stored parts, so body_octets does not
  // grow.
  if (text_body.empty()) text_body = html_body;
  create.erase("bodyStructure");
  create.erase("bodyValues");

  std::string preview;
  // The first text part with a stored value gives the preview, even if that value is empty. With
  // only an HTML body, this is the HTML source as it stands.
  for (const json::Value& p : text_body) {
    const std::string* part_id = member_text(*p.if_object(), "partId");
    const json::Value* value = part_id ? values.find(*part_id) : nullptr;
    if (!value) continue;
    preview = email_preview(*member_text(*value->if_object(), "value"));
    break;
  }

  // The thread: a client's own threadId is kept (tests set one); else the
  // thread of the e-mail this one replies to, by its Message-ID, as servers
  // thread; else a thread of its own.
  std::string thread;
  if (const std::string* given = member_text(create, "threadId")) thread = *given;
  // An empty threadId counts as none given.
  if (thread.empty()) {
    std::set<std::string> parents;
    for (const char* field : {"inReplyTo", "references"})
      if (const json::Array* ids = member_list(create, field))
        for (const json::Value& m : *ids)
          if (const std::string* s = m.if_string()) parents.insert(*s);
    // The first e-mail in the map's order that has a matching messageId and a threadId decides,
    // even if several parents are stored.
    if (const auto* emails = objects_locked("Email"); emails && !parents.empty())
      for (const auto& [other, email] : *emails) {
        const json::Array* ids = member_list(email, "messageId");
        const bool parent = ids && std::any_of(ids->begin(), ids->end(), [&](const json::Value& m) {
                              return m.if_string() && parents.contains(*m.if_string());
                            });
        const std::string* t = member_text(email, "threadId");
        if (parent && t) {
          thread = *t;
          break;
        }
      }
  }
  if (thread.empty()) thread = "T" + id;

  const std::string received = member_text(create, "receivedAt") ? *member_text(create, "receivedAt") : now_utc();
  create.insert_or_assign("receivedAt", received);
  if (!create.contains("sentAt")) create.insert_or_assign("sentAt", received);
  if (!create.contains("messageId"))
    create.insert_or_assign("messageId", json::Array{json::Value(id + "@fake-jmap.test")});
  if (!create.contains("keywords")) create.insert_or_assign("keywords", json::Object());
  create.insert_or_assign("threadId", thread);
  create.insert_or_assign("blobId", blob);
  // Computed here, replacing any size the client sent: the header estimate plus the octets
  // gathered from the parts.
  create.insert_or_assign("size", header_octets(create) + body_octets);
  create.insert_or_assign("preview", std::move(preview));
  // Must be read before attachments is moved away below.
  create.insert_or_assign("hasAttachment", !attachments.empty());
  create.insert_or_assign("textBody", std::move(text_body));
  create.insert_or_assign("htmlBody", std::move(html_body));
  create.insert_or_assign("attachments", std::move(attachments));
  create.insert_or_assign("bodyValues", std::move(values));
  // The e-mail has to be stored before it joins the thread, because the thread's sort looks up
  // receivedAt in the Email objects.
  put("Email", id, std::move(create));
  add_to_thread_locked(thread, id);
  if (keep_counts_) recount_mailboxes_locked();
  return id;
}

// Takes the mailbox off each e-mail that lists it. An e-mail in A and B survives the loss of B,
// while one in B alone is destroyed.
void FakeJmapServer::destroy_mailbox(const std::string& id) {
  std::lock_guard lock(mutex_);
  destroy("Mailbox", id);
  destroyed_mailboxes_.insert(id);
  // Ids are collected first, since the loop below puts and destroys e-mails and must not do so
  // while walking their map.
  std::vector<std::string> members;
  if (const auto* emails = objects_locked("Email"))
    for (const auto& [email_id, email] : *emails)
      if (const json::Value* boxes = email.find("mailboxIds"); boxes && boxes->if_object() && boxes->find(id))
        members.push_back(email_id);
  for (const std::string& email_id : members) {
    json::Object email = *object("Email", email_id);
    email.find("mailboxIds")->if_object()->erase(id);
    put("Email", email_id, std::move(email));
    destroy_if_homeless_locked(email_id);
  }
  if (keep_counts_) recount_mailboxes_locked();
}

// Returns true only if the e-mail was destroyed. An empty mailboxIds counts as homeless, but an
// e-mail without a mailboxIds object is kept. A mailbox counts as gone only if it is in
// destroyed_mailboxes_, not merely because no such Mailbox is stored.
bool FakeJmapServer::destroy_if_homeless_locked(const std::string& email_id) {
  const auto email = object("Email", email_id);
  if (!email) return false;
  const json::Value* boxes = email->find("mailboxIds");
  if (!boxes || !boxes->if_object()) return false;
  for (const auto& box : *boxes->if_object())
    if (!destroyed_mailboxes_.contains(box.key)) return false;
  destroy("Email", email_id);
  if (const std::string* thread = member_text(*email, "threadId")) remove_from_thread_locked(*thread, email_id);
  return true;
}

// Recounts at once, so mailboxes and e-mails stored earlier are covered too.
void FakeJmapServer::keep_mailbox_counts() {
  std::lock_guard lock(mutex_);
  keep_counts_ = true;
  recount_mailboxes_locked();
}

// Counts afresh from all e-mails instead of adjusting old numbers, so it can run after any change.
// The caller holds mutex_.
void FakeJmapServer::recount_mailboxes_locked() {
  const auto* mailboxes = objects_locked("Mailbox");
  if (!mailboxes) return;
  struct Counts {
    std::uint64_t emails = 0, unread = 0;
    // Sets, so a thread counts once per mailbox: three e-mails of one thread, two of them unread,
    // give 3 and 2 e-mails but 1 and 1 threads.
    std::set<std::string> threads, unread_threads;
  };
  std::map<std::string, Counts> counts;
  if (const auto* emails = objects_locked("Email"))
    for (const auto& [id, email] : *emails) {
      const json::Value* boxes = email.find("mailboxIds");
      if (!boxes || !boxes->if_object()) continue;
      // An e-mail without keywords counts as unread.
      const json::Value* keywords = email.find("keywords");
      // Unread, as RFC 8621 counts it: neither seen nor a draft.
      const bool unread = !(keywords && (keywords->find("$seen") || keywords->find("$draft")));
      const std::string* thread = member_text(email, "threadId");
      for (const auto& box : *boxes->if_object()) {
        Counts& c = counts[box.key];
        ++c.emails;
        if (thread) c.threads.insert(*thread);
        if (!unread) continue;
        ++c.unread;
        if (thread) c.unread_threads.insert(*thread);
      }
    }
  // Held back until the walk is over, as put writes to the map being walked. Mailboxes whose
  // counts did not move are not put again.
  std::vector<std::pair<std::string, json::Object>> changed;
  for (const auto& [id, box] : *mailboxes) {
    // Indexing creates zero counts for a mailbox with no e-mails, so its old numbers are reset.
    const Counts& c = counts[id];
    json::Object updated = box;
    updated.insert_or_assign("totalEmails", c.emails);
    updated.insert_or_assign("unreadEmails", c.unread);
    updated.insert_or_assign("totalThreads", static_cast<std::uint64_t>(c.threads.size()));
    updated.insert_or_assign("unreadThreads", static_cast<std::uint64_t>(c.unread_threads.size()));
    if (!(updated == box)) changed.emplace_back(id, std::move(updated));
  }
  for (auto& [id, box] : changed) put("Mailbox", id, std::move(box));
}

// The visitor runs with mutex_ held and during a walk of the stored map, so it must not add or
// remove objects of this type. An unknown type visits nothing.
void FakeJmapServer::for_each(const std::string& type,
                              const std::function<void(const std::string&, const json::Object&)>& visit) const {
  std::lock_guard lock(mutex_);
  if (const auto* objects = objects_locked(type))
    for (const auto& [id, object] : *objects) visit(id, object);
}

// Creates the thread if it is not there yet. The id is appended without a check for duplicates, so
// callers add each e-mail once.
void FakeJmapServer::add_to_thread_locked(const std::string& thread, const std::string& email_id) {
  const auto* emails = objects_locked("Email");
  json::Array ids;
  if (const auto* threads = objects_locked("Thread"))
    if (auto it = threads->find(thread); it != threads->end())
      if (const json::Array* listed = member_list(it->second, "emailIds")) ids = *listed;
  ids.emplace_back(email_id);
  // Oldest first, as RFC 8621 orders a thread's e-mails; ties by id.
  auto received = [&](const json::Value& id) -> std::string {
    const std::string* s = id.if_string();
    if (!s || !emails) return {};
    auto it = emails->find(*s);
    const std::string* r = it == emails->end() ? nullptr : member_text(it->second, "receivedAt");
    return r ? *r : std::string();
  };
  // Dates are compared as text, which needs them all in one format. Equal dates keep their place
  // in the list, and an id with no stored date sorts first.
  std::stable_sort(ids.begin(), ids.end(),
                   [&](const json::Value& a, const json::Value& b) { return received(a) < received(b); });
  json::Object t;
  t.insert_or_assign("emailIds", std::move(ids));
  put("Thread", thread, std::move(t));
}

// Does nothing if the thread or its list is missing.
void FakeJmapServer::remove_from_thread_locked(const std::string& thread, const std::string& email_id) {
  const auto* threads = objects_locked("Thread");
  if (!threads) return;
  auto it = threads->find(thread);
  if (it == threads->end()) return;
  const json::Array* listed = member_list(it->second, "emailIds");
  if (!listed) return;
  json::Array ids;
  for (const json::Value& v : *listed)
    if (!(v.if_string() && *v.if_string() == email_id)) ids.push_back(v);
  // The id was not listed, so the thread is left untouched.
  if (ids.size() == listed->size()) return;
  // A thread does not outlive its last e-mail.
  if (ids.empty()) {
    destroy("Thread", thread);
    return;
  }
  json::Object updated;
  updated.insert_or_assign("emailIds", std::move(ids));
  put("Thread", thread, std::move(updated));
}

}  // namespace vantle::testing
