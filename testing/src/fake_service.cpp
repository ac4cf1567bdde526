#include <vantle/testing/fake_service.hpp>

#include <random>

#include <fmt/format.h>

#include <vantle/json/text.hpp>
#include <vantle/testing/command_line.hpp>

namespace vantle::testing {

std::string random_key(std::string_view prefix) {
  std::random_device rd;
  std::string out(prefix);
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

FakeMailServiceOptions FakeService::with_receive_key(FakeMailServiceOptions options) {
  if (options.receive_key.empty()) options.receive_key = random_key("receive-");
  return options;
}

FakeService::FakeService(FakeMailServiceOptions options)
    : options_(with_receive_key(std::move(options))),
      jmap_(FakeJmapOptions{
          .account_id = options_.email, .username = options_.email, .contacts = true, .calendars = true}),
      mail_(jmap_.http(), options_) {
  jmap_.require_bearer(options_.receive_key);
}

// The mail service's routes call into it: the server stops first.
FakeService::~FakeService() { jmap_.http().stop(); }

namespace {

std::string query_value(const RecordedRequest& r, std::string_view key) {
  const std::string& t = r.target;
  const std::string needle = std::string(key) + "=";
  auto q = t.find('?');
  if (q == std::string::npos) return {};
  for (auto at = q + 1; at < t.size();) {
    auto end = t.find('&', at);
    if (end == std::string::npos) end = t.size();
    if (std::string_view(t).substr(at, end - at).starts_with(needle)) return t.substr(at + needle.size(), end - at - needle.size());
    at = end + 1;
  }
  return {};
}

Reply json_reply(const json::Value& v) {
  auto text = json::write(v);
  return Reply::json(text ? *text : "null");
}

}  // namespace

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
      if (id.is_string()) jmap_.refuse_update(*id.if_string(), FakeSetError{"forbidden", "the server refused this change"});
    return Reply::json("null");
  });
  http.route("POST", "/__fake/clear-refusals", [this](const RecordedRequest&) {
    jmap_.clear_refusals();
    return Reply::json("null");
  });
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
      out.push_back(json::Object::from_members({{"body", body ? std::move(*body) : json::Value(req.body)},
                                                {"idempotencyKey", key ? json::Value(*key) : json::Value()}}));
    }
    return json_reply(json::Value(std::move(out)));
  });
}

}  // namespace vantle::testing
