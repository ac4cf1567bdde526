// The fake JMAP server's contacts and calendars: the query methods over the
// data model, and the seeds tests build address books, cards, calendars and
// events with. The /get and /changes methods are the standard ones.
#include <vantle/testing/fake_jmap.hpp>

#include <algorithm>

namespace vantle::testing {

namespace {

const std::string* string_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : nullptr;
}

// Tries the unsigned form, then the signed one. A member that is neither, such as a text, counts
// as absent, so standard_query falls back to its default for it.
std::optional<std::int64_t> integer_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v) return std::nullopt;
  if (const auto* u = v->if_u64()) return static_cast<std::int64_t>(*u);
  if (const auto* i = v->if_i64()) return *i;
  return std::nullopt;
}

// Whether `map` (an id -> true object) names `key` with true.
bool names(const json::Object& object, std::string_view map, std::string_view key) {
  const json::Value* m = object.find(map);
  const json::Value* v = m ? m->find(key) : nullptr;
  return v && v->if_bool() && *v->if_bool();
}

// Builds the kind of object names() tests: the one key "b1" gives {"b1": true}.
json::Object true_set(std::initializer_list<std::string_view> keys) {
  json::Object o;
  for (auto k : keys) o.insert_or_assign(std::string(k), true);
  return o;
}

}  // namespace

// Each query method is registered only when its option is on. The handlers capture `this`, so they
// must not run after the server object is gone.
void FakeJmapServer::install_pim_methods() {
  if (options_.contacts)
    set_method("ContactCard/query", [this](MethodContext& c) { return standard_query(c, "ContactCard"); });
  if (options_.calendars)
    set_method("CalendarEvent/query", [this](MethodContext& c) { return standard_query(c, "CalendarEvent"); });
}

// Works in three steps: collect the ids that pass the filter, turn `anchor` or `position` into a
// start index, then cut a page from there. Filtering comes first because the index, the anchor and
// the total all refer to the filtered list, not to the stored objects.
MethodResult FakeJmapServer::standard_query(MethodContext& ctx, const std::string& type) {
  std::optional<std::string> in_book, in_calendar;
  if (const json::Value* f = ctx.args.find("filter"); f && f->if_object()) {
    if (const std::string* b = string_member(*f->if_object(), "inAddressBook")) in_book = *b;
    if (const json::Value* cals = f->find("inCalendars"); cals && cals->if_array() && !cals->if_array()->empty())
      if (const std::string* c = cals->if_array()->front().if_string()) in_calendar = *c;
  }
  std::vector<std::string> hits;
  for (const std::string& id : ids(type)) {  // ascending
    const auto o = object(type, id);
    if (in_book && !names(*o, "addressBookIds", *in_book)) continue;
    if (in_calendar && !names(*o, "calendarIds", *in_calendar)) continue;
    hits.push_back(id);
  }
  const auto total = static_cast<std::int64_t>(hits.size());
  std::int64_t position = integer_member(ctx.args, "position").value_or(0);
  if (const std::string* anchor = string_member(ctx.args, "anchor")) {
    auto it = std::find(hits.begin(), hits.end(), *anchor);
    if (it == hits.end()) return MethodResult::error("anchorNotFound");
    // An anchor takes precedence over `position`, which is then ignored. With the anchor at index
    // 5, an offset of -2 starts the page at 3, and an offset of -9 is raised to 0. An object that
    // exists but fails the filter is not in hits, so it gives anchorNotFound.
    position = (it - hits.begin()) + integer_member(ctx.args, "anchorOffset").value_or(0);
    position = std::max<std::int64_t>(position, 0);
  } else if (position < 0) {
    // A negative position counts back from the end: with 10 hits, -3 becomes 7 and -20 becomes 0.
    position = std::max<std::int64_t>(0, total + position);
  }
  // A start past the end is pulled back to total, which gives an empty page and reports total as
  // the position.
  position = std::min(position, total);
  const std::optional<std::int64_t> asked = integer_member(ctx.args, "limit");
  if (asked && *asked < 0) return MethodResult::error("invalidArguments", "limit must not be negative");
  const auto cap = static_cast<std::int64_t>(options_.max_query_limit);
  // Without a `limit` the page may be as long as the server's cap. With a cap of 50, asking for
  // 200 gives 50 and asking for 20 gives 20; 0 is accepted and gives an empty page.
  const std::int64_t limit = std::min(asked.value_or(cap), cap);

  json::Array page;
  for (std::int64_t i = position; i < total && static_cast<std::int64_t>(page.size()) < limit; ++i)
    page.push_back(hits[static_cast<std::size_t>(i)]);
  json::Object out;
  out.insert_or_assign("accountId", ctx.account_id);
  out.insert_or_assign("queryState", state(type));
  out.insert_or_assign("canCalculateChanges", false);
  out.insert_or_assign("position", position);
  out.insert_or_assign("ids", std::move(page));
  // The limit is reported only when the server chose it. With a cap of 50, a request for 200 or
  // one without a limit is told 50, while a request for 20 gets no `limit` member.
  if (!asked || *asked > limit) out.insert_or_assign("limit", limit);
  if (const json::Value* ct = ctx.args.find("calculateTotal"); ct && ct->if_bool() && *ct->if_bool())
    out.insert_or_assign("total", total);
  return MethodResult::ok(json::Value(std::move(out)));
}

void FakeJmapServer::put_address_book(const std::string& id, const std::string& name, bool is_default) {
  json::Object book;
  book.insert_or_assign("name", name);
  book.insert_or_assign("isDefault", is_default);
  put("AddressBook", id, std::move(book));
}

void FakeJmapServer::put_contact_card(const std::string& id, const std::string& full_name,
                                      std::vector<std::string> emails, std::optional<std::string> address_book_id) {
  json::Object card;
  card.insert_or_assign("@type", "Card");
  card.insert_or_assign("version", "1.0");
  json::Object name;
  name.insert_or_assign("full", full_name);
  card.insert_or_assign("name", std::move(name));
  json::Object addresses;
  for (std::size_t i = 0; i < emails.size(); ++i) {
    json::Object address;
    address.insert_or_assign("address", std::move(emails[i]));
    // The keys count from one in the order given, so two addresses are stored under "e1" and "e2".
    addresses.insert_or_assign("e" + std::to_string(i + 1), std::move(address));
  }
  // A card without addresses has no `emails` member at all, rather than an empty object.
  if (!addresses.empty()) card.insert_or_assign("emails", std::move(addresses));
  if (address_book_id) card.insert_or_assign("addressBookIds", true_set({*address_book_id}));
  put("ContactCard", id, std::move(card));
}

void FakeJmapServer::put_calendar(const std::string& id, const std::string& name, std::optional<std::string> color) {
  json::Object calendar;
  calendar.insert_or_assign("name", name);
  if (color) calendar.insert_or_assign("color", *color);
  put("Calendar", id, std::move(calendar));
}

void FakeJmapServer::put_calendar_event(const std::string& id, const std::string& calendar_id, const std::string& title,
                                        std::optional<std::string> start, const std::string& duration) {
  json::Object event;
  event.insert_or_assign("@type", "Event");
  event.insert_or_assign("calendarIds", true_set({calendar_id}));
  event.insert_or_assign("title", title);
  // The three time members go together: without a start, the duration argument is ignored and no
  // time zone is written.
  if (start) {
    event.insert_or_assign("start", *start);
    event.insert_or_assign("duration", duration);
    event.insert_or_assign("timeZone", "Etc/UTC");
  }
  put("CalendarEvent", id, std::move(event));
}

}  // namespace vantle::testing
