// The descriptions the input schemas show, field by field. Included by
// params.hpp; not for direct use.
#pragma once

namespace vantle::mcp {

#define VANTLE_MCP_DOCS(Type, ...)                                       \
  template <>                                                            \
  struct ParamDocs<Type> {                                               \
    static constexpr auto docs = std::to_array<ParamDoc>({__VA_ARGS__}); \
  };

// These shared texts reach the model as property descriptions, so an edit to one changes the
// published schema of each record that names it.
inline constexpr std::string_view account_from_list = "Account id from `list_accounts`.";
inline constexpr std::string_view mailbox_from_list = "Mailbox id from `list_mailboxes`.";
// The range is prose only: what the reading goes by is page_size_min and page_size_max in
// params.hpp, so a change there needs this text changed too.
inline constexpr std::string_view page_size = "Page size, 1–100 (default 25).";
// Serves optional fields: a call that leaves the cursor out, or gives null, is read as having
// none.
inline constexpr std::string_view next_cursor = "`nextCursor` from a previous page.";
// Shared by the spam, move and trash records, whose thread ids all go with the one account named
// in the call.
inline constexpr std::string_view threads_account = "Account id the threads belong to.";
// The ids one call of a modify tool may name: each costs work in one store
// transaction, which shares the runtime with sync and the page.
inline constexpr std::size_t min_ids = 1;
// Passed with min_ids as the last two members of a ParamDoc, which goes to both property_schema
// and value_fault, so the published bound and the check draw on one number. The descriptions below
// spell out "1 to 1000" by hand and must follow a change here.
inline constexpr std::size_t max_ids = 1000;
// Shared by the move and trash records only. SetSpamParams words its own from_mailbox_id, because
// there the field names the non-junk side of the move and leaving it out means the Inbox-role
// mailbox.
inline constexpr std::string_view from_mailbox =
    "The mailbox the threads are in now (the one being triaged): only their messages there move; the user's own "
    "replies stay in Sent. Omit: every message of the threads except those in Sent, Drafts, Trash and Junk.";

// Entries follow the order of the fields in the record's json_record, and docs_match_fields checks
// count and keys while compiling: with "limit" listed before "mailbox_id" in ListMessagesParams,
// docs[1].key would differ from field 1 and json_schema would not build. An entry that stops after
// its description keeps 0 for both item counts, meaning no bound, as the "to" list of DraftParams
// does.
VANTLE_MCP_DOCS(ListMailboxesParams, {"account_id", account_from_list})
VANTLE_MCP_DOCS(ListMessagesParams, {"account_id", account_from_list}, {"mailbox_id", mailbox_from_list},
                {"limit", page_size}, {"cursor", next_cursor}, {"unread_only", "Only messages not yet marked read."})
VANTLE_MCP_DOCS(ListThreadsParams, {"account_id", account_from_list}, {"mailbox_id", mailbox_from_list},
                {"limit", page_size}, {"cursor", next_cursor})
VANTLE_MCP_DOCS(GetThreadParams, {"account_id", "Account id the thread belongs to."},
                {"thread_id", "Thread id (from message envelopes, thread lists, or search)."})
VANTLE_MCP_DOCS(GetMessageParams, {"account_id", "Account id the message belongs to."},
                {"email_id", "Message (email) id — NOT a thread id."},
                {"include_html", "Include sanitized HTML alongside the plain text (default false; HTML can be large)."})
VANTLE_MCP_DOCS(SearchParams,
                {"query",
                 "Free text plus operators: `from:` `to:` `in:` `is:unread` `is:flagged` `has:attachment`, "
                 "quoted phrases. Searches the locally synced cache."},
                {"account_id", "Restrict to one account (default: all accounts)."}, {"limit", page_size},
                {"cursor", next_cursor})
VANTLE_MCP_DOCS(ListContactsParams, {"query", "Case-insensitive name/email filter (default: all contacts)."})
VANTLE_MCP_DOCS(ListCalendarEventsParams, {"start", "Range start, RFC3339 or YYYY-MM-DD in UTC (default: now)."},
                {"end", "Range end, RFC3339 or YYYY-MM-DD in UTC (default: start + 7 days)."})
VANTLE_MCP_DOCS(DraftParams, {"account_id", "Account to send from (sender identity derives from the account)."},
                {"to", "To recipients: bare addresses or `Name <name@example.com>`."}, {"cc", "Cc recipients."},
                {"bcc", "Bcc recipients."}, {"subject", ""},
                {"body_text", "Plain-text body. Attachments are not supported by the send API."},
                {"in_reply_to_email_id", "Message id this draft replies to (sets vantle's reply linkage)."})
VANTLE_MCP_DOCS(ReplyParams, {"account_id", "Account id the original message belongs to."},
                {"email_id", "Message (email) id to reply to."}, {"body_text", "Plain-text reply body."},
                {"reply_all",
                 "Reply to sender + all original recipients (minus this account). Default false: sender only."},
                {"send",
                 "true: queue the reply for sending now. false (default): leave it as a draft for the user to "
                 "review in vantle's Drafts."})
VANTLE_MCP_DOCS(SetSpamParams, {"account_id", threads_account},
                {"thread_ids", "Thread ids to classify (1 to 1000).", min_ids, max_ids},
                {"spam", "true: file to Junk (+`$junk` keyword). false: restore from Junk."},
                {"from_mailbox_id",
                 "The non-junk side of the move: where the threads currently live (when marking "
                 "spam) or should return to (when unmarking). Default: the Inbox-role mailbox."})
VANTLE_MCP_DOCS(OutboxIdParams, {"outbox_id", "Outbox entry id from `send_email`/`send_draft`/`get_outbox`."})
VANTLE_MCP_DOCS(SendDraftParams,
                {"draft_local_id", "Draft id from `create_draft` (or a draft saved in the vantle UI)."})
VANTLE_MCP_DOCS(TriagePromptArgs, {"account_id", "Account id to triage (omit to cover every account)."})
VANTLE_MCP_DOCS(MoveThreadsParams, {"account_id", threads_account},
                {"thread_ids", "Thread ids to move, 1 to 1000 (whole threads move together in vantle).", min_ids,
                 max_ids},
                {"to_mailbox_id", "Destination mailbox id from `list_mailboxes`."}, {"from_mailbox_id", from_mailbox})
VANTLE_MCP_DOCS(MarkMessagesParams, {"account_id", "Account id the messages belong to."},
                {"email_ids", "Message (email) ids to update (1 to 1000).", min_ids, max_ids},
                {"read", "Set read (true) or unread (false). Omit to leave unchanged."},
                {"flagged", "Set flagged/starred (true) or unflagged (false). Omit to leave unchanged."})
VANTLE_MCP_DOCS(TrashThreadsParams, {"account_id", threads_account},
                {"thread_ids", "Thread ids to move to Trash (1 to 1000).", min_ids, max_ids},
                {"from_mailbox_id", from_mailbox})
VANTLE_MCP_DOCS(UndoMoveParams, {"account_id", "Account id the move was made in."},
                {"undo", "The `undo` text of a `move_threads` or `trash_threads` result, unchanged."})

#undef VANTLE_MCP_DOCS

}  // namespace vantle::mcp
