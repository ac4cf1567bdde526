// The contact and calendar steps of a sync pass: contact cards, then
// calendars followed by their events, each kept equal to the server's by
// its /changes from the stored state, or by a full fetch when none is
// stored or the server cannot follow on from it. A full fetch pages through
// the server's query by anchor, deletes the local objects the server no
// longer has, and goes on with /changes from the state it took.
// Run on the account's task; the pass runs them only for accounts with the
// contacts or calendars capability.
#pragma once

#include <string>

#include <vantle/sync/context.hpp>
#include <vantle/sync/pass.hpp>

namespace vantle::sync {

// --- contact cards ---
// "ContactCard/changes" from the stored state, or the full fetch (none
// stored, or `full_resync`).
StepResult sync_contacts(AccountCtx& ctx, PassChanges& changes, bool full_resync);
// Changes cycles until the server has no more; with `may_fall_back`, a
// stored state the server cannot follow on from leads to the full fetch.
StepResult contact_changes(AccountCtx& ctx, std::string since_state, bool may_fall_back);
// Every card, page by page; stale local contacts deleted with the state
// stored; then changes from that state (without a second fall-back).
StepResult reconcile_contacts(AccountCtx& ctx);

// --- calendars and their events ---
// The calendars, then (only when they succeeded) the events, each from its
// own stored state; `full_resync` fetches both in full.
StepResult sync_calendars(AccountCtx& ctx, PassChanges& changes, bool full_resync);
StepResult calendar_changes(AccountCtx& ctx, std::string since_state);
// Every calendar in one read; the stored ones the server no longer lists
// deleted, with the state, in one transaction. Their events are left to
// the event steps.
StepResult reconcile_calendars(AccountCtx& ctx);
StepResult calendar_event_changes(AccountCtx& ctx, std::string since_state, bool may_fall_back);
// Every event, page by page, with its occurrences in the window around
// now; stale local events (also those with no stored occurrence) deleted
// with the state stored; then changes from that state.
StepResult reconcile_calendar_events(AccountCtx& ctx);

}  // namespace vantle::sync
