// The fetch of one e-mail's bodies when a reader opens it, outside any pass.
#include <vantle/sync/engine.hpp>

#include <algorithm>

#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/get.hpp>

namespace vantle::sync {

namespace asio = boost::asio;

asio::awaitable<std::expected<jmap::JmapEmail, SyncError>> SyncEngine::fetch_email_body(std::string account_id,
                                                                                        std::string email_id) {
  jmap::Batch batch(*client_);
  jmap::EmailGetArgs args;
  args.account_id = std::move(account_id);
  args.ids = std::vector<std::string>{email_id};
  args.properties = std::vector<std::string>{"id",       "blobId",   "threadId",    "receivedAt",
                                             "textBody", "htmlBody", "attachments", "bodyValues"};
  args.fetch_text_body_values = true;
  args.fetch_html_body_values = true;
  args.max_body_value_bytes = config_.max_body_value_bytes;
  const std::string call = batch.email_get(std::move(args));
  auto reply = co_await std::move(batch).send();
  if (!reply) {
    connection_->request_failed(reply.error());
    co_return std::unexpected(SyncError(std::move(reply.error())));
  }
  connection_->request_succeeded();
  session_watch_->observe(reply->session_state);
  auto got = reply->get<jmap::JmapEmail>(call, "Email/get");
  if (!got) co_return std::unexpected(SyncError(std::move(got.error())));
  // Only the e-mail asked for: a server that answers with another must not
  // have its body stored under this id.
  const auto found = std::find_if(got->list.begin(), got->list.end(),
                                  [&](const jmap::JmapEmail& e) { return e.id == email_id; });
  if (found == got->list.end()) co_return std::unexpected(SyncError::not_found());
  co_return std::move(*found);
}

}  // namespace vantle::sync
