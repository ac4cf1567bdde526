// BatchResponse::get: a /get call's response found by call id and read as
// its GetResponse, or the MethodError saying why not. Any thread.
#pragma once

#include <vantle/jmap/envelope.hpp>
#include <vantle/jmap/method_error.hpp>
#include <vantle/jmap/responses.hpp>

namespace vantle::jmap {

namespace detail {

// Turns the three lookup outcomes into a GetResponse or a MethodError for both get and take_get;
// the lookup is taken by value so that its strings and arguments can be moved on.
template <class T>
std::expected<GetResponse<T>, MethodError> read_get(ResponseLookup found, std::string_view call_id) {
  if (auto* f = std::get_if<ResponseLookup::Failed>(&found.value)) {
    return std::unexpected(MethodError{MethodError::Server{std::move(f->error.type), std::move(f->error.description)}});
  }
  auto* hit = std::get_if<ResponseLookup::Found>(&found.value);
  // Failed has already returned, so only Missing gets here; it carries no data, hence the call id
  // parameter.
  if (!hit) return std::unexpected(MethodError{MethodError::NotFound{std::string(call_id)}});
  auto read = json::deserialize_record_from_value<GetResponse<T>>(std::move(hit->arguments));
  // Only the arguments were moved above, so the name is still intact here.
  if (!read) return std::unexpected(MethodError{MethodError::Decode{std::move(hit->name), read.error().display()}});
  return std::move(*read);
}

}  // namespace detail

template <class T>
std::expected<GetResponse<T>, MethodError> BatchResponse::get(std::string_view call_id, std::string_view method) const {
  return detail::read_get<T>(find(call_id, method), call_id);
}

template <class T>
std::expected<GetResponse<T>, MethodError> BatchResponse::take_get(std::string_view call_id, std::string_view method) {
  // Read each call once this way: a second take_get still finds the entry, but its list is gone.
  return detail::read_get<T>(take(call_id, method), call_id);
}

}  // namespace vantle::jmap
