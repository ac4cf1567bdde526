// An in-process JMAP server on 127.0.0.1 for the client, sync, core and agent
// tests: the session resource, batched method calls with result references,
// per-type change logs with real intermediate states, Email/query, Email/set
// with patches, EventSource push, and switches for the ways deployed servers
// differ and fail. Methods are a table (name -> handler) that later fakes
// extend with contacts and calendars.
// The data model may be changed from the test thread while the server runs;
// one mutex guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/json/value.hpp>
#include <vantle/testing/http_server.hpp>

namespace vantle::testing {

struct FakeJmapOptions {
  bool tls = false;
  std::uint16_t port = 0;  // of 127.0.0.1; 0: any free one
  std::string account_id = "alice@example.test";
  std::string username = "alice@example.test";
  // Request limits announced in the core capability.
  std::uint32_t max_concurrent_requests = 4;
  std::uint32_t max_calls_in_request = 16;
  std::uint32_t max_objects_in_get = 500;
  std::uint32_t max_objects_in_set = 500;
  // A request body larger than this is refused with the maxSizeRequest limit.
  std::uint64_t max_size_request = 10000000;
  // Email/query pages never hold more than this; a larger limit is clamped.
  std::uint32_t max_query_limit = 1000;

  // Deployed-server behaviours, each off by default.
  bool redirect_well_known = false;                 // /.well-known/jmap answers 301 to /jmap/session
  bool relative_urls = false;                       // apiUrl, eventSourceUrl, … as bare paths
  bool upgrade_headers = false;                     // "Connection: Upgrade", "Upgrade: h2c" on every reply
  bool push_disabled = false;                       // the EventSource URL answers 204
  bool no_event_source = false;                     // the session lists no eventSourceUrl
  bool null_set_members = false;                    // empty /set members are null, not {} or []
  bool shared_counter = false;                      // one state counter for every type of the account
  bool refuse_null_ids = false;                     // /get with ids null is refused (requestTooLarge)
  bool invalid_state_is_invalid_arguments = false;  // malformed sinceState: invalidArguments
  bool gzip = false;                                // compress API replies when asked
  bool contacts = false;                            // offer urn:ietf:params:jmap:contacts
  bool calendars = false;                           // offer urn:ietf:params:jmap:calendars
  // Contacts and calendars (when offered) only under the vendor names below;
  // a request that uses the standard names is refused (unknownCapability).
  bool vendor_pim_capabilities = false;
  // Email/set with more objects than this (0: no such limit) is refused
  // with requestTooLarge, though maxObjectsInSet announces more.
  std::uint32_t set_too_large_above = 0;
  // /get with ids null is refused (requestTooLarge) when the type holds
  // more objects than maxObjectsInGet, as RFC 8620 lets a server do.
  bool refuse_null_ids_over_limit = false;
  // Email/query ignores anchor and anchorOffset: a window asked for after
  // an anchor is the window at `position` (0 when none is given).
  bool query_ignores_anchor = false;
  // A /changes answer cut short by maxChanges (hasMoreChanges) gives a
  // newState past the change after its last one: that change is never
  // reported, as by a server that pages its change list lossily.
  bool lossy_change_pages = false;
  // With gzip: every compressed API reply carries this many more bytes of white
  // space once inflated (a reply that inflates past a client's cap).
  std::size_t gzip_padding = 0;
};

// One refused object, as the fake answers it in notCreated/notUpdated/notDestroyed.
struct FakeSetError {
  std::string type = "forbidden";
  std::optional<std::string> description;
};

class FakeJmapServer;

// The preview a server makes of an e-mail's text: its first 256 characters
// with every run of white space one space, never cut inside a character.
std::string email_preview(std::string_view text);

// What a method handler may read and change. Everything runs under the
// server's lock.
struct MethodContext {
  FakeJmapServer& server;
  const json::Object& args;
  std::string account_id;  // args.accountId, checked to exist
};

// The arguments of the answer, or an error: {"type": …} as the error's
// arguments (the fake then answers ["error", {...}, id]).
struct MethodResult {
  json::Value args;
  bool is_error = false;
  static MethodResult ok(json::Value v) { return {std::move(v), false}; }
  static MethodResult error(std::string type, std::optional<std::string> description = std::nullopt);
};

using MethodHandler = std::function<MethodResult(MethodContext&)>;

class FakeJmapServer {
 public:
  static constexpr std::string_view kVendorContacts = "https://vendor.example/jmap/contacts";
  static constexpr std::string_view kVendorCalendars = "https://vendor.example/jmap/calendars";

  explicit FakeJmapServer(FakeJmapOptions options = {});
  ~FakeJmapServer();

  // Where the client is pointed: "http://127.0.0.1:<port>".
  std::string base_url() const { return http_.base_url(); }
  HttpServer& http() { return http_; }
  const FakeJmapOptions& options() const { return options_; }
  const std::string& ca_pem() const { return http_.ca_pem(); }

  // --- data model ------------------------------------------------------
  // Creates or replaces an object (its "id" member is set to `id`), logs the
  // change and tells open push streams. `type` is a JMAP type name.
  void put(const std::string& type, const std::string& id, json::Object object);
  // The same with the object served as it stands, its "id" member included
  // (or left out): for a copy that does not read, such as one whose id has
  // the wrong type, while the queries and changes still name it by `id`.
  void put_as_is(const std::string& type, const std::string& id, json::Object object);
  void destroy(const std::string& type, const std::string& id);
  // Destroys a mailbox as another client's Mailbox/set does with
  // onDestroyRemoveEmails: its e-mails leave it, and those it leaves in no
  // mailbox are destroyed with it. From then on, as a deployed server does,
  // an Email/set update that leaves an e-mail only in destroyed mailboxes
  // (or in none) is answered "updated" and the e-mail is destroyed.
  void destroy_mailbox(const std::string& id);
  std::optional<json::Object> object(const std::string& type, const std::string& id) const;
  std::vector<std::string> ids(const std::string& type) const;
  // Calls `visit` with every object of the type in id order, under the lock
  // (it must not call back into the server).
  void for_each(const std::string& type,
                const std::function<void(const std::string& id, const json::Object& object)>& visit) const;
  std::string state(const std::string& type) const;
  // Forgets the change log so far: a client still at an older state gets
  // cannotCalculateChanges.
  void truncate_change_log(const std::string& type);
  // Advances the shared counter (shared_counter mode) without a change of
  // any type of its own.
  void bump_shared_counter();
  // The session's "state"; changing it makes clients re-read the session.
  void set_session_state(std::string state);
  // Stores an e-mail as Email/set stores what a client creates: the server's
  // id, blobId, threadId (the thread of the e-mail it replies to, by
  // Message-ID, else a new one), receivedAt (now, unless given), sentAt,
  // size, preview and hasAttachment, the body parts under the server's part
  // ids with their values; the thread's emailIds follow. Returns the id.
  std::string create_email(json::Object create);
  // From now on the mailboxes' counts (totalEmails, unreadEmails,
  // totalThreads, unreadThreads) follow every Email/set and create_email,
  // as a server keeps them, each change a Mailbox change; and they are
  // recounted now. Off by default: tests set the counts they need.
  void keep_mailbox_counts();
  // Loads Mailbox, Thread and Email objects from a JMAP reply fixture
  // (the "list" of every */get answer in it).
  void load_objects_from_reply(const std::string& reply_json);

  // --- methods ---------------------------------------------------------
  void set_method(const std::string& name, MethodHandler handler);
  // Standard /get, /changes over the data model, usable by later fakes for
  // their own types.
  MethodResult standard_get(MethodContext& ctx, const std::string& type);
  MethodResult standard_changes(MethodContext& ctx, const std::string& type);

  // --- contacts and calendars (fake_jmap_pim.cpp) ------------------------
  // Seeds for the contacts and calendars capabilities (whose methods answer
  // only when the options offer them); each is a put() of the object.
  void put_address_book(const std::string& id, const std::string& name, bool is_default = false);
  // A card with a full name, its addresses ("e1", "e2", … in order) and the
  // address book it belongs to (none: in no book).
  void put_contact_card(const std::string& id, const std::string& full_name, std::vector<std::string> emails = {},
                        std::optional<std::string> address_book_id = std::nullopt);
  void put_calendar(const std::string& id, const std::string& name, std::optional<std::string> color = std::nullopt);
  // A timed event in UTC: `start` is a local date-time ("2027-01-05T10:00:00"),
  // `duration` an ISO duration; no start: an event with no occurrence.
  void put_calendar_event(const std::string& id, const std::string& calendar_id, const std::string& title,
                          std::optional<std::string> start, const std::string& duration = "PT1H");
  // Mailbox/query, ContactCard/query and CalendarEvent/query: ids in ascending order,
  // filtered by inAddressBook / inCalendars, with position, anchor and
  // anchorOffset, limit (clamped to max_query_limit, reported when it was)
  // and calculateTotal.
  MethodResult standard_query(MethodContext& ctx, const std::string& type);

  // --- faults ----------------------------------------------------------
  // The API reply for the k-th API request (0-based, counting every POST to
  // the API URL) is replaced by `reply` (a status, a held or reset
  // connection, latency …).
  void fault_api_request(std::size_t k, Reply reply);
  // Every later API reply waits this long first.
  void set_api_latency(std::chrono::milliseconds latency);
  // Runs before the k-th API request (0-based, as fault_api_request counts)
  // is answered, with k; for changing the data between two requests, such
  // as e-mails deleted between two windows of a listing. Empty: none.
  void before_api_request(std::function<void(std::size_t)> hook);
  // Per-id refusals of Email/set (until cleared).
  void refuse_update(const std::string& id, FakeSetError e);
  void refuse_create(const std::string& creation_id, FakeSetError e);
  void refuse_destroy(const std::string& id, FakeSetError e);
  void clear_refusals();
  // Every call of `method` is answered with this method-level error (an
  // empty type: answered normally again).
  void fail_method(const std::string& method, std::string error_type,
                   std::optional<std::string> description = std::nullopt);
  // The session fetch answers this status (0: normal).
  void set_session_status(unsigned status);
  // Accepts only this bearer key (empty: any).
  void require_bearer(std::string key);
  // Push streams serve these pieces instead of live state events.
  void script_event_stream(std::vector<Piece> pieces, bool keep_open);
  // Sends a raw event-stream text to every open push stream.
  void push_raw(const std::string& bytes);
  // Ends every open push stream (the client sees the stream close).
  void end_push_streams();
  // Push connections are answered with this status and no stream (0: normal).
  void set_event_source_status(unsigned status);
  std::size_t event_source_request_count() const;
  std::size_t session_request_count() const;

  // --- records ---------------------------------------------------------
  // Method names of every call the API received, in order.
  std::vector<std::string> api_method_calls() const;
  std::size_t api_request_count() const;

 private:
  struct TypeData;
  struct Change;
  MethodResult dispatch_call(const std::string& name, const json::Object& args);
  Reply api(const RecordedRequest& req);
  Reply session_reply(const RecordedRequest& req);
  Reply event_source(const RecordedRequest& req);
  std::string session_json() const;
  std::string next_state_locked(const std::string& type);
  void notify_locked(const std::string& type);
  MethodResult email_query(MethodContext& ctx);
  MethodResult email_set(MethodContext& ctx);
  void install_pim_methods();  // fake_jmap_pim.cpp
  // The objects of a type (none: nullptr), for the other files of the fake.
  const std::map<std::string, json::Object>* objects_locked(const std::string& type) const;
  // fake_jmap_email.cpp: a thread's emailIds as an e-mail joins or leaves it.
  void add_to_thread_locked(const std::string& thread, const std::string& email_id);
  void remove_from_thread_locked(const std::string& thread, const std::string& email_id);
  // Destroys the e-mail when it is in no mailbox but destroyed ones; says
  // whether it did.
  bool destroy_if_homeless_locked(const std::string& email_id);
  void recount_mailboxes_locked();
  void decorate(Reply& r) const;
  // fake_jmap_compat.cpp: the name a capability is offered under, gzip
  // (and padding) when the request accepts it, the limit problem of a
  // request, requestTooLarge for a /set over maxObjectsInSet.
  std::string capability_name(std::string_view standard) const;
  void compress_if_asked(Reply& r, const RecordedRequest& req, bool api_reply) const;
  static Reply limit_error(std::string_view limit);
  std::optional<MethodResult> refuse_large_set(const json::Object& args) const;
  bool authorised(const RecordedRequest& req) const;

  FakeJmapOptions options_;
  HttpServer http_;

  // Recursive: method handlers run under it and may call put() and friends.
  mutable std::recursive_mutex mutex_;  // guards everything below
  std::map<std::string, std::unique_ptr<TypeData>> types_;
  std::uint64_t shared_modseq_ = 0;
  std::string session_state_ = "s0";
  std::map<std::string, MethodHandler> methods_;
  std::map<std::size_t, Reply> api_faults_;
  std::size_t api_requests_ = 0;
  std::chrono::milliseconds api_latency_{0};
  std::function<void(std::size_t)> before_api_request_;
  std::map<std::string, FakeSetError> refuse_update_, refuse_create_, refuse_destroy_;
  std::map<std::string, FakeSetError> failed_methods_;
  unsigned session_status_ = 0;
  unsigned event_source_status_ = 0;
  std::size_t event_source_requests_ = 0;
  std::size_t session_requests_ = 0;
  std::string bearer_;
  std::optional<std::pair<std::vector<Piece>, bool>> scripted_stream_;
  std::vector<std::weak_ptr<LiveStream>> streams_;
  std::vector<std::string> method_calls_;
  std::uint64_t next_created_ = 1;
  bool keep_counts_ = false;
  std::set<std::string> destroyed_mailboxes_;
};

}  // namespace vantle::testing
