// The oracle of what ties the mail tables together, recomputed from their
// rows: every mailbox link names a stored mailbox and a stored e-mail, each
// mailbox's thread entries are exactly those its links give (at the
// thread's newest time), every stored e-mail's thread is stored and every
// stored thread has stored e-mails. For the tests of any layer that writes
// mail, on a raw connection to the file.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <vantle/store/sqlite.hpp>

namespace vantle::store::test {

// (account, thread, mailbox, newest_at)
using MailboxThreadEntry = std::tuple<std::string, std::string, std::string, std::int64_t>;

// Every entry `mailbox_threads` stands for: a thread with a stored e-mail
// linked to the mailbox.
constexpr std::string_view kMailboxThreadsByDefinition =
    "SELECT DISTINCT t.account_id, t.id, em.mailbox_id, t.newest_at FROM threads t JOIN emails e "
    "ON e.account_id = t.account_id AND e.thread_id = t.id JOIN email_mailboxes em "
    "ON em.account_id = e.account_id AND em.email_id = e.id ORDER BY 1, 2, 3";
constexpr std::string_view kMailboxThreadsStored =
    "SELECT account_id, thread_id, mailbox_id, newest_at FROM mailbox_threads ORDER BY 1, 2, 3";

inline std::vector<MailboxThreadEntry> mailbox_thread_entries(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().text);
  auto rows = st->all<std::string, std::string, std::string, std::int64_t>();
  if (!rows) throw std::runtime_error(rows.error().text);
  return *rows;
}

// The rows of the account that `sql` (binding :account) selects, one text each.
inline std::vector<std::string> oracle_rows(Connection& c, std::string_view sql, std::string_view account) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().text + " in: " + std::string(sql));
  auto rows = st->bind(":account", account).all<std::string>();
  if (!rows) throw std::runtime_error(rows.error().text);
  std::vector<std::string> out;
  for (auto& [text] : *rows) out.push_back(std::move(text));
  return out;
}

inline void expect_mail_consistent(Connection& c, std::string_view account) {
  SCOPED_TRACE(std::string("mail of account ") + std::string(account));
  EXPECT_EQ(oracle_rows(c,
                        "SELECT em.email_id || ' in ' || em.mailbox_id FROM email_mailboxes em WHERE em.account_id = "
                        ":account AND NOT EXISTS (SELECT 1 FROM mailboxes m WHERE m.account_id = em.account_id AND "
                        "m.id = em.mailbox_id) ORDER BY 1",
                        account),
            std::vector<std::string>{})
      << "links to mailboxes that are not stored";
  EXPECT_EQ(oracle_rows(c,
                        "SELECT em.email_id || ' in ' || em.mailbox_id FROM email_mailboxes em WHERE em.account_id = "
                        ":account AND NOT EXISTS (SELECT 1 FROM emails e WHERE e.account_id = em.account_id AND "
                        "e.id = em.email_id) ORDER BY 1",
                        account),
            std::vector<std::string>{})
      << "links of e-mails that are not stored";
  EXPECT_EQ(oracle_rows(c,
                        "SELECT mt.thread_id || ' in ' || mt.mailbox_id FROM mailbox_threads mt WHERE mt.account_id = "
                        ":account AND NOT EXISTS (SELECT 1 FROM mailboxes m WHERE m.account_id = mt.account_id AND "
                        "m.id = mt.mailbox_id) ORDER BY 1",
                        account),
            std::vector<std::string>{})
      << "thread entries of mailboxes that are not stored";
  EXPECT_EQ(mailbox_thread_entries(c, kMailboxThreadsStored), mailbox_thread_entries(c, kMailboxThreadsByDefinition));
  EXPECT_EQ(
      oracle_rows(c,
                  "SELECT e.id || ' of ' || e.thread_id FROM emails e WHERE e.account_id = :account AND NOT EXISTS "
                  "(SELECT 1 FROM threads t WHERE t.account_id = e.account_id AND t.id = e.thread_id) ORDER BY 1",
                  account),
      std::vector<std::string>{})
      << "e-mails whose thread is not stored";
  EXPECT_EQ(oracle_rows(c,
                        "SELECT t.id FROM threads t WHERE t.account_id = :account AND NOT EXISTS (SELECT 1 FROM emails "
                        "e WHERE e.account_id = t.account_id AND e.thread_id = t.id) ORDER BY 1",
                        account),
            std::vector<std::string>{})
      << "threads without stored e-mails";
}

}  // namespace vantle::store::test
