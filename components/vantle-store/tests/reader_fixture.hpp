// Test support for the store's reads: a store in a temporary folder, the
// ways its tests fill it (e-mails and bodies through the store's writers;
// raw statements for rows that the writers would never produce), and the
// e-mail rows they are built from.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <vantle/store/store.hpp>

#include <vantle/test/store.hpp>

namespace vantle::store::test {

inline jmap::EmailAddress addr(std::string email, std::optional<std::string> name = std::nullopt) {
  return jmap::EmailAddress{std::move(name), std::move(email)};
}

// An e-mail of `thread`, received at `at`, in the given mailboxes.
inline EmailRow mail(std::string id, std::string thread, std::int64_t at,
                     std::vector<std::string> mailboxes = {"inbox"}) {
  EmailRow r;
  r.id = std::move(id);
  r.thread_id = std::move(thread);
  r.blob_id = "blob-" + r.id;
  r.subject = "subject " + r.id;
  r.preview = "preview " + r.id;
  r.received_at = at;
  r.mailbox_ids = std::move(mailboxes);
  return r;
}

class ReaderStore {
 public:
  ReaderStore();

  Store& store() { return store_; }
  const TempDir& dir() const { return dir_; }

  template <class T>
  T get(boost::asio::awaitable<std::expected<T, StoreError>> a) {
    return ok(run_await(std::move(a)));
  }

  // Stores the e-mails (replacing ones with the same id); their threads'
  // rows follow.
  void put(const std::string& account, const std::vector<EmailRow>& rows);
  // Removes the e-mails; their threads' rows follow.
  void remove(const std::string& account, const std::vector<std::string>& ids);
  // A fetched body with its attachments; the index entry follows it.
  void put_body(const std::string& account, const std::string& email, const BodyRow& body);
  // Statements of the test's own, for rows the writers would never write.
  void exec(const std::string& sql);
  // A statement of the test's own that changes one e-mail's row, whose index
  // entries then follow it as the writers keep them.
  void exec_indexed(const std::string& account, const std::string& email, const std::string& sql);

 private:
  TempDir dir_;
  Store store_;
};

}  // namespace vantle::store::test
