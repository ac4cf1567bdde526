// The fake JMAP server's switches for the ways deployed servers differ
// within what RFC 8620/8621 allow: capability names of contacts and
// calendars, compressed replies (and one that inflates far beyond its size
// on the wire), the RFC's errors for requests over the announced limits.
#include <vantle/testing/fake_jmap.hpp>

#include <string_view>

#include <vantle/json/text.hpp>

namespace vantle::testing {

namespace {
constexpr std::string_view kStandardContacts = "urn:ietf:params:jmap:contacts";
constexpr std::string_view kStandardCalendars = "urn:ietf:params:jmap:calendars";
}  // namespace

std::string FakeJmapServer::capability_name(std::string_view standard) const {
  if (!options_.vendor_pim_capabilities) return std::string(standard);
  if (standard == kStandardContacts) return std::string(kVendorContacts);
  if (standard == kStandardCalendars) return std::string(kVendorCalendars);
  return std::string(standard);
}

void FakeJmapServer::compress_if_asked(Reply& r, const RecordedRequest& req, bool api_reply) const {
  if (!options_.gzip) return;
  const std::string* accept = req.header("Accept-Encoding");
  r.gzip = accept && accept->find("gzip") != std::string::npos;
  // White space after the JSON value is still a valid body, and gzip shrinks
  // it to almost nothing: a small reply on the wire, a huge one inflated.
  if (r.gzip && api_reply && options_.gzip_padding > 0 && r.pieces.empty() && !r.live)
    r.body.append(options_.gzip_padding, ' ');
}

Reply FakeJmapServer::limit_error(std::string_view limit) {
  // RFC 8620 section 3.6.1: a request-level problem naming the limit.
  json::Object o;
  o.insert_or_assign("type", "urn:ietf:params:jmap:error:limit");
  o.insert_or_assign("status", 400);
  o.insert_or_assign("limit", std::string(limit));
  o.insert_or_assign("detail", "the request exceeds " + std::string(limit));
  return Reply::json(*json::write(json::Value(std::move(o))), 400);
}

std::optional<MethodResult> FakeJmapServer::refuse_large_set(const json::Object& args) const {
  std::size_t objects = 0;
  for (std::string_view member : {"create", "update"})
    if (const json::Value* v = args.find(member); v && v->if_object()) objects += v->if_object()->size();
  if (const json::Value* v = args.find("destroy"); v && v->if_array()) objects += v->if_array()->size();
  if (objects > options_.max_objects_in_set)
    return MethodResult::error("requestTooLarge", std::to_string(objects) + " objects exceed maxObjectsInSet " +
                                                      std::to_string(options_.max_objects_in_set));
  if (options_.set_too_large_above > 0 && objects > options_.set_too_large_above)
    return MethodResult::error("requestTooLarge");
  return std::nullopt;
}

}  // namespace vantle::testing
