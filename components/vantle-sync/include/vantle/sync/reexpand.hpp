// The daily re-expansion of an account's stored recurring events: an event
// keeps the occurrences of the window of the day it was fetched, and an
// unchanged event is not fetched again, so the account task expands every
// stored recurrence again for the current window at its start and once a day.
// Runs on the account's task.
#pragma once

#include <vantle/sync/pass.hpp>

namespace vantle::sync {

// Replaces the stored occurrences of each of the account's events that has a
// stored recurrence with those of the window around the context's clock.
// An event fetched again meanwhile (its recurrence text changed) keeps what
// that fetch stored; one whose text does not read keeps its occurrences (the
// expansion warns). Errors: Store.
StepResult reexpand_recurring_events(AccountCtx& ctx);

}  // namespace vantle::sync
