// Generated mail for the fake JMAP server, the same for the same seed: an
// even spread of envelopes (random words, no bodies) whose shape the sync
// and start-up benchmarks measure, and which fake_jmap_serve serves. What a
// person is shown (the demo, the journeys) is demo_mail.hpp's.
// Call before clients connect, or from any thread (the server's lock holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vantle/testing/fake_jmap.hpp>

namespace vantle::testing {

// Five mailboxes "mb0" … "mb4" (Inbox, Archive, Sent and Trash with their
// roles, and Lists); `count` e-mails "M0" … "M<count-1>" with the envelope
// properties a client syncs (words from a seeded vocabulary), received a
// minute apart from 2023-11-14T22:13:20Z on, the last one newest, each in
// one mailbox; threads "T…" of about 1.6 e-mails each, with their emailIds.
void put_generated_mail(FakeJmapServer& server, std::size_t count, std::uint32_t seed = 7);

// A time in Unix seconds as a JMAP UTCDate ("2023-11-14T22:13:20Z").
std::string utc_date(std::int64_t secs);

}  // namespace vantle::testing
