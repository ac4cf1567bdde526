// An opened e-mail's body as the server sends it, turned into the stored
// body: the plain text, the cleaned HTML, the attachments and whether the
// server cut a value short. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vantle/jmap/email.hpp>
#include <vantle/store/rows.hpp>

namespace vantle::core {

// True when `type` names the MIME type `want` (given in lower case):
// letter case, parameters ("; charset=…") and blanks around them ignored.
bool mime_type_is(const std::optional<std::string>& type, std::string_view want);

// The text of the first text-body part with a fetched value; the first
// HTML-body part of type text/html with a fetched value, cleaned with its
// remote images blocked (none when there is no such part); the attachments;
// truncated when either value used was cut at the fetch's size limit.
store::BodyRow body_from_email(const jmap::JmapEmail& email);

}  // namespace vantle::core
