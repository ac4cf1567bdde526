// The demo mailbox's texts. See demo_texts.hpp for the slots.
#include "demo_texts.hpp"

#include <array>

namespace vantle::testing::demo {

namespace {

using S = std::string_view;

// Row order matters because kDrafts picks its recipients by position in this table. Colleagues
// fill 0 to 11, clients 12 to 22, friends 23 to 30 and family 31 to 33, so draft index 12 lands on
// the first client and 31 on the first family member. Inserting or removing a row shifts every
// index after it, while appending at the end leaves them intact. First names may hold a space or
// accented letters, so their length in bytes can exceed their length in letters.
constexpr Person kPeople[] = {
    // The owner's colleagues at Larkspur Studio.
    {"Maya", "Okafor", "maya.okafor@larkspur.example", Circle::colleague, "Head of Product", "Larkspur Studio",
     "+44 20 7946 0112"},
    {"Tomás", "Lindqvist", "tomas.lindqvist@larkspur.example", Circle::colleague, "Engineering Manager",
     "Larkspur Studio", "+44 20 7946 0145"},
    {"Priya", "Raman", "priya.raman@larkspur.example", Circle::colleague, "Senior Designer", "Larkspur Studio", ""},
    {"Daniel", "Whitcombe", "daniel.whitcombe@larkspur.example", Circle::colleague, "Finance Lead", "Larkspur Studio",
     "+44 20 7946 0178"},
    {"Aiko", "Tanabe", "aiko.tanabe@larkspur.example", Circle::colleague, "Backend Engineer", "Larkspur Studio", ""},
    {"Lena", "Hartmann", "lena.hartmann@larkspur.example", Circle::colleague, "People & Office", "Larkspur Studio",
     "+44 20 7946 0101"},
    {"Omar", "Haddad", "omar.haddad@larkspur.example", Circle::colleague, "Frontend Engineer", "Larkspur Studio", ""},
    {"Sofia", "Marchetti", "sofia.marchetti@larkspur.example", Circle::colleague, "Marketing Manager",
     "Larkspur Studio", "+44 20 7946 0190"},
    {"Ben", "Adeyemi", "ben.adeyemi@larkspur.example", Circle::colleague, "QA Engineer", "Larkspur Studio", ""},
    {"Hannah", "Kowalczyk", "hannah.kowalczyk@larkspur.example", Circle::colleague, "Operations", "Larkspur Studio",
     ""},
    {"Felix", "Brandt", "felix.brandt@larkspur.example", Circle::colleague, "Data Analyst", "Larkspur Studio", ""},
    {"Grace", "Achterberg", "grace.achterberg@larkspur.example", Circle::colleague, "Project Manager",
     "Larkspur Studio", "+44 20 7946 0133"},
    // Clients and partners.
    {"Nora", "Castellanos", "nora@harborpine.example", Circle::client, "Partner", "Harbor & Pine Architects",
     "+44 161 496 0721"},
    {"Ivan", "Petrović", "ivan.petrovic@harborpine.example", Circle::client, "Digital Lead", "Harbor & Pine Architects",
     ""},
    {"Marcus", "Oyelaran", "marcus.oyelaran@tidewell.example", Circle::client, "Head of E-commerce", "Tidewell Foods",
     "+44 117 496 0388"},
    {"Julia", "Brennan", "julia.brennan@tidewell.example", Circle::client, "Product Owner", "Tidewell Foods", ""},
    {"Ravi", "Subramanian", "ravi.s@kestrel-systems.example", Circle::client, "CTO", "Kestrel Systems",
     "+44 131 496 0950"},
    {"Elise", "Fontaine", "elise.fontaine@kestrel-systems.example", Circle::client, "Customer Success",
     "Kestrel Systems", ""},
    {"Arthur", "Penhallow", "arthur.penhallow@quillstone.example", Circle::client, "Publisher", "Quillstone Publishing",
     "+44 1632 960 014"},
    {"Mei Lin", "Zhao", "meilin.zhao@quillstone.example", Circle::client, "Digital Editor", "Quillstone Publishing",
     ""},
    {"Samira", "Haddou", "samira.haddou@oakline.example", Circle::client, "Operations Director", "Oakline Property",
     "+44 113 496 0607"},
    {"Charlotte", "Vance", "c.vance@bramble-legal.example", Circle::client, "Solicitor", "Bramble Legal LLP",
     "+44 20 7946 0855"},
    {"Peter", "Moravec", "peter@moravec-hale.example", Circle::client, "Accountant", "Moravec & Hale",
     "+44 20 7946 0821"},
    // Friends.
    {"Chris", "Navarro", "chris.navarro@homepost.example", Circle::friend_, "", "", ""},
    {"Inês", "Duarte", "ines.duarte@letterbox.example", Circle::friend_, "", "", ""},
    {"Kofi", "Mensah", "kofi.mensah@homepost.example", Circle::friend_, "", "", ""},
    {"Theo", "Sandoval", "theo@sandoval-family.example", Circle::friend_, "", "", ""},
    {"Leah", "Winslow", "leah.winslow@letterbox.example", Circle::friend_, "", "", ""},
    {"Marta", "Nowak", "marta.nowak@homepost.example", Circle::friend_, "", "", ""},
    {"Sunil", "Varga", "sunil.varga@postbox.example", Circle::friend_, "", "", ""},
    {"Clara", "Bishop", "clara.bishop@postbox.example", Circle::friend_, "", "", ""},
    // Family.
    {"Jamie", "Ellery", "jamie.ellery@homepost.example", Circle::family, "", "", ""},
    {"Ruth", "Ellery", "ruth.ellery@letterbox.example", Circle::family, "", "", ""},
    {"Owen", "Ellery", "owen.ellery@postbox.example", Circle::family, "", "", ""},
};

// --- conversations -------------------------------------------------------

constexpr S kMoveSubjects[] = {
    "Moving our {project} check-in",
    "Can we move {day}'s meeting?",
};
// Both openings leave {day} and propose {day2} at {time}, so either one can lead into the same
// replies. The request makes sense only when the two days differ: with Tuesday, Thursday and 14:00
// it asks to move Tuesday's check-in to Thursday at 14:00.
constexpr S kMoveOpenings[] = {
    "Something came up and I can't make our {day} check-in about the {project}. Could we move it to {day2} at {time}?",
    "I've been pulled into a client call on {day} morning, which clashes with our check-in. Would {day2} at {time} "
    "work instead?",
};
// Array order is the order of the thread. The first entry answers the opening, the second comes
// from whoever wrote the opening, and so on in turn. Stopping early still reads well, but
// shuffling or skipping entries would leave answers without their questions. {day2} and {time}
// need the values used in the opening, or the reply would accept a slot nobody offered.
constexpr S kMoveReplies[] = {
    "{day2} at {time} works for me. I'll move the invite.",
    "Thanks! Shall we use {place}? The usual room is booked.",
    "Good idea, see you there.",
    "Great, see you then.",
};
// The entries of kDocuments carry their own article, so no "the" stands before {doc}. With "the
// test plan" and Friday the second line becomes "Quick look at the test plan before Friday?".
constexpr S kReviewSubjects[] = {
    "Feedback on {doc}",
    "Quick look at {doc} before {day}?",
};
// Both variants say the document is attached, which matches the PDF given for this topic in
// kTopics. A new opening needs to say so too, or the attachment would arrive unexplained.
constexpr S kReviewOpenings[] = {
    "I've attached {doc} for the {project}. Could you have a look before {day}? I'm least sure about the second "
    "section.",
    "Attached is the latest version of {doc}. I've worked in most of the comments from the last round; the open "
    "questions are highlighted.",
};
// The thread tells of edits in sequence: a shorter introduction is asked for, then reported as
// done, and the unit of the estimates is questioned before it is corrected. {day} was the review
// deadline in the opening and becomes the day of sending to the client here, so with Thursday the
// review is due before Thursday and the result goes out on Thursday.
constexpr S kReviewReplies[] = {
    "Thanks for sending it over. The structure reads well. I'd cut the introduction down to a paragraph and lead with "
    "the timeline.",
    "Good point. I've shortened the introduction and moved the timeline up. Does the second section make sense to you "
    "now?",
    "Much clearer now. One small thing: the estimates on page four should say whether they're in days or weeks.",
    "Fixed, they're in days. I'll send it to the client on {day}.",
    "Perfect, thanks.",
};
// One subject starts with the bare project and the other puts "the" before it. Both work because
// the names in kProjects have no article of their own: "Go/no-go for the analytics dashboard".
constexpr S kReleaseSubjects[] = {
    "{project}: release plan",
    "Go/no-go for the {project}",
};
// The first reply reports that everything is done apart from the redirect rules, so each opening
// has to leave room for a status answer. One names a risk, the other asks for open checklist
// items, and both do.
constexpr S kReleaseOpenings[] = {
    "We're close on the {project}. I've written up the release plan; the main risk is still the data migration, which "
    "we'd run on {day} evening.",
    "Before we commit to a date for the {project}, could you confirm your part of the checklist? Reply with anything "
    "that's still open on your side.",
};
// The fourth entry reuses {day} from the first opening, where the migration runs that evening. The
// latest entry of kTimes is 16:45, so the call lands before the migration: with Thursday and
// 15:30, the walk-through is on Thursday afternoon.
constexpr S kReleaseReplies[] = {
    "Everything on my side is done apart from the redirect rules, which I'll finish tomorrow.",
    "Thanks. Could we keep a two-hour rollback window after the switch? Last time we needed it.",
    "Agreed. I'll be around all evening in case anything comes up.",
    "Great. Let's do a short call at {time} on {day} to walk through the steps once more.",
    "Sent an invite.",
};
constexpr S kHoursSubjects[] = {
    "Hours on the {project} invoice",
};
// There is no list of amounts among these texts, unlike projects or days, so the value for
// {amount} has to be made by whatever fills the slots. It must bring its own currency sign, since
// neither this sentence nor the other texts that use the slot add one.
constexpr S kHoursOpenings[] = {
    "Could you check the hours on the {project} invoice before I send it? The total comes to {amount}, which is a bit "
    "above the estimate.",
};
// These lines explain why the total in the opening is above the estimate. The reason, a workshop
// in week three, is written out, so a change to the opening's complaint would need a matching
// change here.
constexpr S kHoursReplies[] = {
    "The hours look right to me. The extra days were the workshop the client asked for in week three.",
    "That explains it. Should I list the workshop as its own line?",
    "Yes, that would help. They asked for the split last time too.",
    "Done, sending it today. Thanks!",
};
constexpr S kBudgetSubjects[] = {
    "Budget for next quarter",
};
constexpr S kBudgetOpenings[] = {
    "I'm putting together next quarter's budget and need your team's numbers by {day}. I've attached the sheet; a "
    "rough figure per month is enough for now.",
};
// The first reply promises the numbers on {day}, which is the deadline set in the opening. Both
// must get the same value, otherwise the answer would miss or ignore the date asked for.
constexpr S kBudgetReplies[] = {
    "I'll send them on {day}. They'll be close to last quarter's, plus the new contractor.",
    "Thanks. Is the contractor full-time, or two days a week as we discussed?",
    "Two days a week until the end of the quarter, then we'll see.",
    "Got it. I've added it to the sheet.",
};
constexpr S kExpensesSubjects[] = {
    "Expenses from {city}",
};
// Just the hotel receipt is said to be attached, since the topic carries a single file. The train
// tickets are explained away as already in the system, so no second attachment is expected.
constexpr S kExpensesOpenings[] = {
    "I've submitted my expenses from the trip to {city}. The hotel receipt is attached; the train tickets are already "
    "in the system.",
};
// Two entries make this one of the shortest threads; the longest lists hold five. Code that walks
// the replies has to use the list's own size and not a fixed count.
constexpr S kExpensesReplies[] = {
    "Thanks, approved. It should show up with the next payment run.",
    "Great, thank you!",
};
constexpr S kPanelSubjects[] = {
    "Interview panel on {day}",
};
constexpr S kPanelOpenings[] = {
    "We have three candidates coming in next week. Could you sit on the panel for the {day} interview at {time}?",
};
// {third} is someone outside the conversation. If it were filled with the sender or the recipient,
// one of them would be asked about in the third person. The last two entries need the same name,
// because one asks about that person and the next confirms it.
constexpr S kPanelReplies[] = {
    "Happy to join. Could you send me the CV the day before?",
    "Will do. I'll also share the questions we agreed on, so we don't overlap.",
    "Thanks. Is {third} joining as well?",
    "Yes, {third} will take the technical part.",
};
constexpr S kPortfolioSubjects[] = {
    "Candidate for the designer role",
};
constexpr S kPortfolioOpenings[] = {
    "I spoke with a candidate today who I think would fit the team well. Her portfolio is attached. Would you have "
    "time for a second interview this week?",
};
// {day2} and {time} turn up here without having appeared in the opening, and {day} is not used in
// this topic at all. Slot values therefore have to exist for the whole thread and cannot be
// collected from the opening alone.
constexpr S kPortfolioReplies[] = {
    "Her portfolio is lovely, especially the transport project. {day2} afternoon works for me.",
    "Great, I'll ask her for {day2} at {time}.",
    "Perfect. Let me know if you'd like me to lead the portfolio review.",
    "Yes please, you know the work better than I do.",
};
constexpr S kNotesSubjects[] = {
    "Notes from today's interviews",
};
// The opening sets {day} for the decision but speaks of "today's interviews", as does the subject.
// The message is tied to the day it is sent, whatever {day} becomes.
constexpr S kNotesOpenings[] = {
    "Here are my notes from today's interviews. I'd like to hear yours before we decide on {day}.",
};
// "First" and "second" candidate keep their meaning through all four entries: the second gets the
// offer. Editing one line without the others would turn the outcome around.
constexpr S kNotesReplies[] = {
    "I liked the second candidate a lot. Clear thinking and good questions about how we work.",
    "Same here. I was less sure about the first one: good technical answers, but very little about working with "
    "clients.",
    "Agreed. Shall we make an offer to the second?",
    "Yes. I'll draft it and send it to you for a look first.",
};
constexpr S kClosedSubjects[] = {
    "Office closed on {day}",
};
constexpr S kClosedOpenings[] = {
    "A quick note that the office will be closed on {day} while the heating is repaired. Please plan to work from home "
    "that day.",
};
// The first line asks about the evening and the second answers with "until six", so the clock time
// is fixed in the text and does not come from {time}.
constexpr S kClosedReplies[] = {
    "Thanks for the heads-up. Will the building be open in the evening? I left my charger on my desk.",
    "The caretaker is there until six, so you can pop in before then.",
    "Perfect, thank you.",
};
constexpr S kLunchSubjects[] = {
    "Team lunch on {day}",
};
// This sentence takes four slots: {day}, {place}, {project} and {day2}. The place brings its own
// article where it needs one, as in "at the market hall", so none is written before the slot.
constexpr S kLunchOpenings[] = {
    "We're having a team lunch on {day} at {place} to celebrate the {project}. Let me know by {day2} if you can come "
    "and if you have any dietary needs.",
};
// The second line says that {third} has not answered yet and the third reports second-hand news of
// that person. Neither works if the name belongs to one of the two people writing.
constexpr S kLunchReplies[] = {
    "Count me in! Vegetarian, please.",
    "Noted. Do you know if {third} is coming? I haven't heard back.",
    "I think so, it came up at stand-up this morning.",
    "Great, I'll book for twelve.",
};
constexpr S kDesksSubjects[] = {
    "New desk booking",
};
constexpr S kDesksOpenings[] = {
    "From next week we're trying desk booking for the second floor. You can reserve a desk up to a week ahead; the "
    "link is in the handbook.",
};
// The question about half days is settled by the second entry, which agrees with the opening's
// offer to reserve a desk. None of this topic's texts has a slot, so they come out the same each
// time they are used.
constexpr S kDesksReplies[] = {
    "Is the booking for full days only, or can we book a morning?",
    "Mornings and afternoons both work. Just pick the half day when you book.",
    "Perfect, thanks.",
};
constexpr S kCheckoutSubjects[] = {
    "Checkout fails on older phones",
};
// The opening describes what the screenshot shows, a payment form that keeps loading, and the
// topic's row supplies a PNG for it.
constexpr S kCheckoutOpenings[] = {
    "We're getting reports that the checkout on the {project} fails on some older phones. I've attached a screenshot "
    "from the test device: the payment form never finishes loading.",
};
// "Tuesday's release" is plain text, not a slot. It stays Tuesday whatever value {day} has
// elsewhere and whatever day the thread is dated.
constexpr S kCheckoutReplies[] = {
    "I'm on it. My first guess is the new script for the address lookup.",
    "That would fit: it started after Tuesday's release.",
    "Found it. The script uses a feature the older browsers don't have. The fix is in review.",
    "Confirmed fixed on the test device. Thanks for the quick turnaround!",
    "Could we add a test so it doesn't come back? I can write it if you point me to the right place.",
};
constexpr S kLoginSubjects[] = {
    "Login loop on the {project}",
};
constexpr S kLoginOpenings[] = {
    "A few users are stuck in a loop on the login page since this morning's release. Could someone take a look?",
};
// The second entry names the cause, and the later ones depend on it: the fix goes live in the
// fourth and is confirmed in the fifth. Ending the thread before the last entry leaves the problem
// open, which still reads as a conversation in progress.
constexpr S kLoginReplies[] = {
    "Looking now.",
    "Found it: a cookie was set for the wrong path after the domain change. The fix is in review.",
    "Thanks. Let me know when it's live and I'll tell support.",
    "It's live. Could you check with one of the users who reported it?",
    "All good, they're back in. Thanks!",
};
constexpr S kSearchSubjects[] = {
    "Slow search on the {project}",
};
constexpr S kSearchOpenings[] = {
    "Search on the {project} has become very slow for larger accounts, up to ten seconds on the worst ones. Could we "
    "look at it this week?",
};
// {city} serves as the name of a demo account here, not as a travel destination. Entries of
// kCities must therefore read well as a bare label too: "the demo account for Ghent".
constexpr S kSearchReplies[] = {
    "I can take it. Do you have an example account I can test with?",
    "Yes, the demo account for {city} shows it best.",
    "An index was missing on the new table. With it, the slowest query is under half a second.",
    "Wonderful. Thanks for digging into it.",
};
constexpr S kUpdateSubjects[] = {
    "Weekly update: {project}",
};
// The only slot is the project; the progress report itself is fixed. It speaks of screens, account
// pages and client content, and so stays general enough to be paired with the various entries of
// kProjects.
constexpr S kUpdateOpenings[] = {
    "Here's this week's update on the {project}. Design is done for the first two screens, development has started on "
    "the account pages, and the content is with the client for review. The main risk is the review taking longer than "
    "a week.",
};
// The first reply asks for an addition next week, which suits a message whose subject says it is
// weekly. The last two entries are short closings that fit with or without each other.
constexpr S kUpdateReplies[] = {
    "Thanks for the update. Could we add a line on the test plan next week?",
    "Good idea, I'll add it.",
    "Thanks!",
};
constexpr S kWorkshopSubjects[] = {
    "Workshop for the next phase",
};
// The client's side writes this opening: it thanks for a presentation and asks for the next phase.
// The replies take the studio's voice first, so the two sides must not be swapped.
constexpr S kWorkshopOpenings[] = {
    "Thank you for the presentation last week. The team was very positive. Could we set up a workshop to go through "
    "the next phase of the {project}?",
};
// The first entry offers two days and one time, and the second picks {day2} from them. With
// Monday, Wednesday and 10:00, the offer is Monday or Wednesday and the answer is Wednesday at
// 10:00; the two days have to differ for that to be a choice.
constexpr S kWorkshopReplies[] = {
    "Thank you, that's good to hear. {day} or {day2} both work for us; would {time} suit you?",
    "{day2} at {time} is perfect. We'll come to you.",
    "Wonderful. I'll book a room and send an invitation.",
    "Thank you. We'll bring the questions from our side.",
};
constexpr S kProposalSubjects[] = {
    "Questions about the proposal",
};
constexpr S kProposalOpenings[] = {
    "We've read through the proposal and have a few questions, mostly about the timeline and how the support period "
    "works. Would a short call on {day} suit you?",
};
// {day} comes from the opening's suggestion and is repeated twice as the agreed date, while {time}
// is added by the first reply. The answer about the support period covers one of the two questions
// the opening raises.
constexpr S kProposalReplies[] = {
    "Of course, {day} at {time} works for us. In short, the support period starts on launch day and covers three "
    "months of fixes and small changes.",
    "That's helpful, thank you. Talk on {day}.",
    "Talk then.",
};
constexpr S kDesignsSubjects[] = {
    "First designs for the {project}",
};
constexpr S kDesignsOpenings[] = {
    "Just to confirm, we're expecting the first designs for the {project} by {day}. Is that still realistic on your "
    "side?",
};
// Two days with different roles: {day} is when the designs are delivered, as the opening asks, and
// {day2} is when an hour is kept free for comments. The first entry must repeat the opening's day
// to count as a confirmation.
constexpr S kDesignsReplies[] = {
    "Yes, we're on track for {day}. We'll send a link to the designs in the morning.",
    "Excellent. I've blocked the afternoon to go through them with the team.",
    "Great. We'll keep an hour free on {day2} for your comments.",
};
constexpr S kContractSubjects[] = {
    "Contract for the {project}",
};
// The opening announces a change to the section on ownership of the source code. The explanation
// of clause 7.2 in the replies is about that section, so the two texts have to stay in step.
constexpr S kContractOpenings[] = {
    "Please find attached the contract for the {project} with the changes we discussed. The main change is in the "
    "section on ownership of the source code.",
};
// The second entry says "everything we build for you", so whoever wrote the opening speaks for the
// side that does the building, and the first and third entries come from the customer. This
// differs from the workshop thread, where the customer writes first. The fourth entry mentions a
// signed copy, a second document next to the contract itself.
constexpr S kContractReplies[] = {
    "Thank you. Could you explain clause 7.2 in plain words? I want to be sure I understand what we're committing to.",
    "Clause 7.2 says that you own everything we build for you once the final invoice is paid. Until then we license it "
    "to you.",
    "That's clear, thank you. I'll sign it today.",
    "Signed copy attached.",
    "Thank you, received.",
};
constexpr S kTermsSubjects[] = {
    "Updated terms",
};
constexpr S kTermsOpenings[] = {
    "I've reviewed the updated terms. Most of it is fine, but the payment schedule is longer than what we agreed: "
    "sixty days instead of thirty.",
};
// The opening of this topic mentions no attachment; the last entry here does. The PDF listed in
// kTopics therefore fits the corrected version, and a thread that stops earlier has no sentence
// that refers to it.
constexpr S kTermsReplies[] = {
    "You're right, that's a mistake on our side. I'll send a corrected version this afternoon.",
    "Thank you. Once that's in, we're ready to sign.",
    "The corrected version is attached.",
};
constexpr S kAccountsSubjects[] = {
    "Year-end accounts",
};
constexpr S kAccountsOpenings[] = {
    "We're starting on the year-end accounts. Could you send the bank statements for the last three months and the "
    "list of equipment you bought this year?",
};
// The attached statements are announced in the first reply and not in the opening, which merely
// asks for them. The file comes from the person answering. {day} is used for the equipment list,
// the other half of the request.
constexpr S kAccountsReplies[] = {
    "Of course. The statements are attached; I'll send the equipment list by {day}.",
    "Thank you, that's everything I need for now.",
    "Great, let me know if anything else comes up.",
};
constexpr S kLeaseSubjects[] = {
    "Lease for the new studio",
};
constexpr S kLeaseOpenings[] = {
    "I've been through the draft lease for the new studio. Two points need your attention: the break clause, and who "
    "pays for repairs to the roof.",
};
// The replies deal with just one of the two points in the opening, the break clause. The roof
// repairs stay open, so a further entry could pick them up.
constexpr S kLeaseReplies[] = {
    "Thank you. What would you suggest on the break clause?",
    "I'd ask for a break at year three instead of year five, with six months' notice.",
    "That sounds sensible. Could you put that to them?",
    "I'll write to their solicitor today.",
};
// This topic and other leisure threads write Saturday or Sunday out in full, because kDays holds
// Monday to Friday and a {day} slot would move the plan into the working week.
constexpr S kWalkSubjects[] = {
    "This weekend?",
};
constexpr S kWalkOpenings[] = {
    "Are you around this weekend? We were thinking of a walk along the river on Saturday and then lunch somewhere.",
};
constexpr S kWalkReplies[] = {
    "I'd love to! What time were you thinking?",
    "Let's meet at the bridge at eleven.",
    "Perfect. See you there!",
};
constexpr S kHikeSubjects[] = {
    "Hike on Sunday",
};
constexpr S kHikeOpenings[] = {
    "A few of us are going up to the hills on Sunday if the weather holds. Fancy coming? We'd leave around nine.",
};
// The meeting time, quarter to nine, is chosen to fit the opening's "leave around nine". Both are
// fixed text and need changing together.
constexpr S kHikeReplies[] = {
    "Sounds great. I'll bring snacks and the spare waterproofs.",
    "Brilliant. Let's meet at the station at quarter to nine.",
    "The forecast looks good now. See you there!",
};
constexpr S kRestaurantSubjects[] = {
    "Free on Saturday evening?",
};
// The first sentence repeats the subject word for word, as in a message typed straight from its
// subject line. A change to one should be made to the other.
constexpr S kRestaurantOpenings[] = {
    "Free on Saturday evening? There's a new place near {place} that everyone keeps talking about.",
};
constexpr S kRestaurantReplies[] = {
    "Yes! Shall I book a table for four at eight?",
    "Perfect. I'll tell the others.",
    "Booked. See you on Saturday!",
};
constexpr S kDinnerSubjects[] = {
    "Dinner at ours",
};
constexpr S kDinnerOpenings[] = {
    "We'd love to have you over for dinner one evening next week. Would Thursday or Friday suit you better?",
};
// Thursday and Friday are offered in the opening, and the first and last entries settle on Friday.
// The days are spelled out so that offer and choice cannot drift apart.
constexpr S kDinnerReplies[] = {
    "Friday would be perfect. Can we bring anything?",
    "Just yourselves! A dessert if you like.",
    "Dessert it is. See you on Friday.",
};
constexpr S kThanksSubjects[] = {
    "Thank you for last night",
};
constexpr S kThanksOpenings[] = {
    "Thank you again for last night. The food was wonderful and it was so good to catch up properly.",
};
constexpr S kThanksReplies[] = {
    "It was our pleasure! We should do it again before the summer.",
    "Definitely. Next time at ours.",
    "Deal!",
};
constexpr S kRecipeSubjects[] = {
    "The lentil stew recipe",
};
constexpr S kRecipeOpenings[] = {
    "Here's the recipe for the lentil stew you asked about. The trick is to let the onions cook slowly, at least "
    "twenty minutes, before anything else goes in.",
};
constexpr S kRecipeReplies[] = {
    "Thank you! I'm going to try it this weekend.",
    "Made it yesterday and it was a hit. Even my brother had seconds.",
};
constexpr S kBoilerSubjects[] = {
    "Boiler in the shared hallway",
};
constexpr S kBoilerOpenings[] = {
    "The boiler in the shared hallway is making that noise again. I've called the landlord, but if you call too they "
    "might send someone sooner.",
};
// The second entry is the good news from the neighbour who wrote first, and the third thanks them.
// The order carries the story: a complaint, a promise to call, then the repair.
constexpr S kBoilerReplies[] = {
    "Thanks for letting me know, I'll call them in the morning.",
    "The engineer came today and says it's fixed. Fingers crossed!",
    "Great news, thank you for sorting it.",
};
constexpr S kParcelSubjects[] = {
    "Parcel for you",
};
constexpr S kParcelOpenings[] = {
    "A parcel for you was left with me this afternoon. I'm in all evening, so come by whenever suits you.",
};
constexpr S kParcelReplies[] = {
    "Thank you so much! I'll pop round around seven.",
    "See you then.",
};
constexpr S kPartySubjects[] = {
    "Street party next month",
};
constexpr S kPartyOpenings[] = {
    "We're organising a small street party next month and wondered if you'd like to help with the food stall. Nothing "
    "big, a couple of hours.",
};
constexpr S kPartyReplies[] = {
    "Happy to help. Put me down for the afternoon shift.",
    "Wonderful, thank you! Could you bring a couple of chairs as well?",
    "Of course.",
};
constexpr S kClimbingSubjects[] = {
    "Climbing trip near {city}",
};
// {city} is in the subject as well as here, so both need the same value. Filled with Bergen they
// give "Climbing trip near Bergen" and "a hut near Bergen"; filling them separately could send the
// trip to two places.
constexpr S kClimbingOpenings[] = {
    "Shall we finally book the climbing trip? I've found a hut near {city} with space for six for the last weekend of "
    "the month.",
};
constexpr S kClimbingReplies[] = {
    "I'm in! Does the hut have a kitchen, or do we bring the stove?",
    "It has a small kitchen, so just the food.",
    "Perfect. Send me the details and I'll pay my share.",
    "Booked! I've forwarded the confirmation.",
};
constexpr S kTrainSubjects[] = {
    "Train to {city}",
};
constexpr S kTrainOpenings[] = {
    "I've looked at trains to {city}. If we leave on Friday after work we'd arrive around ten. Does that suit "
    "everyone?",
};
// "Friday evening" and "Saturday morning" both hang on the opening's fixed Friday departure. The
// last entry answers the latecomer of the second one, so a third voice or the organiser can be
// heard here without any name being given.
constexpr S kTrainReplies[] = {
    "Friday evening works for me.",
    "I can only join from Saturday morning, if that's alright.",
    "No problem, we'll meet you at the station. I'll book the seats tonight.",
};
constexpr S kClubSubjects[] = {
    "Book club: next pick",
};
// "Torn between two" prepares the replies, which settle on the shorter of the two books. No title
// is given, so nothing else has to match.
constexpr S kClubOpenings[] = {
    "It's my turn to choose for book club. I'm torn between two, so I'll bring both on {day} and we can vote.",
};
constexpr S kClubReplies[] = {
    "Either is fine by me, as long as it's shorter than the last one.",
    "Ha, noted. The shorter one it is, then.",
};
constexpr S kNovelSubjects[] = {
    "Have you finished it yet?",
};
constexpr S kNovelOpenings[] = {
    "Have you finished it yet? I need someone to talk to about that ending.",
};
constexpr S kNovelReplies[] = {
    "I'm halfway through, no spoilers please!",
    "My lips are sealed. Tell me when you're done.",
    "Finished it last night. I did not see that coming at all.",
};
constexpr S kBirthdaySubjects[] = {
    "Mum's birthday",
};
constexpr S kBirthdayOpenings[] = {
    "Mum's birthday is coming up. Shall we get her something together this year? I was thinking of the pottery class "
    "she mentioned.",
};
// {amount} first appears in the second entry and is one person's share, not the price of the
// present. A value that looks right as an invoice total may look large here, though the sentence
// works with either.
constexpr S kBirthdayReplies[] = {
    "Great idea. Let me know what I owe you.",
    "It's {amount} each. I'll book it tonight.",
    "Sent! She'll love it.",
};
constexpr S kVisitSubjects[] = {
    "Visiting next month",
};
constexpr S kVisitOpenings[] = {
    "We're planning to visit on the second weekend of next month. Would that work for you, or is it too busy?",
};
constexpr S kVisitReplies[] = {
    "That weekend is perfect. The spare room is ready whenever you are.",
    "Lovely. We'll come by train on Friday evening.",
    "I'll pick you up from the station. Just send me the train times.",
};
constexpr S kPhotosSubjects[] = {
    "Photos from the weekend",
};
// The favourite photo "by the lake" goes with the file name lake.jpg in this topic's row, so
// renaming either calls for a look at the other.
constexpr S kPhotosOpenings[] = {
    "Here are some photos from the weekend. The one by the lake is my favourite.",
};
constexpr S kPhotosReplies[] = {
    "Lovely photos! Could you send the one of the three of us? I'd like to print it.",
    "Of course, it's attached.",
    "Thank you!",
};
constexpr S kSundaySubjects[] = {
    "Sunday lunch",
};
constexpr S kSundayOpenings[] = {
    "Are you coming for lunch on Sunday? Dad's making his roast and asked me to check.",
};
constexpr S kSundayReplies[] = {
    "Yes, we'll be there around one.",
    "Great. Could you bring some bread on the way?",
    "Will do!",
};

// Each row ties a circle to three lists of the same element type, so their order alone tells
// subjects, openings and replies apart. An attachment name and its MIME type are set together or
// both left as {}. Nine rows name a file, and they are the nine whose texts say something is
// attached, whether in the opening or in a reply. Every circle has at least one row, from four for
// family to sixteen for colleagues, so choosing by circle finds a topic for each contact.
constexpr Topic kTopics[] = {
    {Circle::colleague, kMoveSubjects, kMoveOpenings, kMoveReplies, {}, {}, false},
    {Circle::colleague, kReviewSubjects, kReviewOpenings, kReviewReplies, "proposal-draft.pdf", "application/pdf",
     false},
    {Circle::colleague, kReleaseSubjects, kReleaseOpenings, kReleaseReplies, {}, {}, false},
    {Circle::colleague, kHoursSubjects, kHoursOpenings, kHoursReplies, {}, {}, false},
    {Circle::colleague, kBudgetSubjects, kBudgetOpenings, kBudgetReplies, "budget-next-quarter.xlsx",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", true},
    {Circle::colleague, kExpensesSubjects, kExpensesOpenings, kExpensesReplies, "hotel-receipt.pdf", "application/pdf",
     false},
    {Circle::colleague, kPanelSubjects, kPanelOpenings, kPanelReplies, {}, {}, false},
    {Circle::colleague, kPortfolioSubjects, kPortfolioOpenings, kPortfolioReplies, "portfolio.pdf", "application/pdf",
     false},
    {Circle::colleague, kNotesSubjects, kNotesOpenings, kNotesReplies, {}, {}, false},
    {Circle::colleague, kClosedSubjects, kClosedOpenings, kClosedReplies, {}, {}, true},
    {Circle::colleague, kLunchSubjects, kLunchOpenings, kLunchReplies, {}, {}, true},
    {Circle::colleague, kDesksSubjects, kDesksOpenings, kDesksReplies, {}, {}, true},
    {Circle::colleague, kCheckoutSubjects, kCheckoutOpenings, kCheckoutReplies, "screenshot.png", "image/png", false},
    {Circle::colleague, kLoginSubjects, kLoginOpenings, kLoginReplies, {}, {}, false},
    {Circle::colleague, kSearchSubjects, kSearchOpenings, kSearchReplies, {}, {}, false},
    {Circle::colleague, kUpdateSubjects, kUpdateOpenings, kUpdateReplies, {}, {}, true},
    {Circle::client, kWorkshopSubjects, kWorkshopOpenings, kWorkshopReplies, {}, {}, false},
    {Circle::client, kProposalSubjects, kProposalOpenings, kProposalReplies, {}, {}, false},
    {Circle::client, kDesignsSubjects, kDesignsOpenings, kDesignsReplies, {}, {}, false},
    {Circle::client, kContractSubjects, kContractOpenings, kContractReplies, "agreement.docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document", false},
    {Circle::client, kTermsSubjects, kTermsOpenings, kTermsReplies, "terms-v2.pdf", "application/pdf", false},
    {Circle::client, kAccountsSubjects, kAccountsOpenings, kAccountsReplies, "bank-statements.pdf", "application/pdf",
     true},
    {Circle::client, kLeaseSubjects, kLeaseOpenings, kLeaseReplies, {}, {}, true},
    {Circle::friend_, kWalkSubjects, kWalkOpenings, kWalkReplies, {}, {}, false},
    {Circle::friend_, kHikeSubjects, kHikeOpenings, kHikeReplies, {}, {}, false},
    {Circle::friend_, kRestaurantSubjects, kRestaurantOpenings, kRestaurantReplies, {}, {}, false},
    {Circle::friend_, kDinnerSubjects, kDinnerOpenings, kDinnerReplies, {}, {}, false},
    {Circle::friend_, kThanksSubjects, kThanksOpenings, kThanksReplies, {}, {}, false},
    {Circle::friend_, kRecipeSubjects, kRecipeOpenings, kRecipeReplies, {}, {}, false},
    {Circle::friend_, kBoilerSubjects, kBoilerOpenings, kBoilerReplies, {}, {}, true},
    {Circle::friend_, kParcelSubjects, kParcelOpenings, kParcelReplies, {}, {}, true},
    {Circle::friend_, kPartySubjects, kPartyOpenings, kPartyReplies, {}, {}, true},
    {Circle::friend_, kClimbingSubjects, kClimbingOpenings, kClimbingReplies, {}, {}, false},
    {Circle::friend_, kTrainSubjects, kTrainOpenings, kTrainReplies, {}, {}, false},
    {Circle::friend_, kClubSubjects, kClubOpenings, kClubReplies, {}, {}, false},
    {Circle::friend_, kNovelSubjects, kNovelOpenings, kNovelReplies, {}, {}, false},
    {Circle::family, kBirthdaySubjects, kBirthdayOpenings, kBirthdayReplies, {}, {}, false},
    {Circle::family, kVisitSubjects, kVisitOpenings, kVisitReplies, {}, {}, false},
    {Circle::family, kPhotosSubjects, kPhotosOpenings, kPhotosReplies, "lake.jpg", "image/jpeg", false},
    {Circle::family, kSundaySubjects, kSundayOpenings, kSundayReplies, {}, {}, true},
};

// Names are written without an article because the sentences supply it: "the {project}" gives "the
// spring campaign". Several begin with the company names of clients in kPeople, so a renamed
// company has to be changed in both places. One contains an ampersand, which needs escaping when
// the text goes into HTML.
constexpr S kProjects[] = {"Harbor & Pine website",    "Kestrel onboarding flow", "Quillstone reader app",
                           "Tidewell ordering portal", "spring campaign",         "Oakline tenant portal",
                           "design system refresh",    "analytics dashboard"};
// Weekdays only, in calendar order. Five entries leave room for {day} and {day2} to be two
// different days, which texts such as the moved check-in rely on.
constexpr S kDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};
// Times are finished text on the 24-hour clock, all within office hours. The first has no leading
// zero, so comparing the strings would put 9:30 after 16:45; sorting or arithmetic needs them
// parsed first.
constexpr S kTimes[] = {"9:30", "10:00", "11:15", "13:30", "14:00", "15:30", "16:45"};
// The article is part of the entry where one is needed, because a name such as "Café Verde" takes
// none. The texts can then write "at {place}" or "near {place}" for all of them.
constexpr S kPlaces[] = {"the studio",     "Café Verde",      "the third-floor meeting room",
                         "the Kingfisher", "the market hall", "the usual place"};
// Each entry starts with a lower-case "the", which suits the middle of a sentence. A text that
// opened with {doc} would start in lower case.
constexpr S kDocuments[] = {"the draft proposal",   "the latest mockups",  "the project plan",       "the test plan",
                            "the research summary", "the content outline", "the migration checklist"};
// Plain names that have to work after "to", "from", "near" and "for", the words the texts put
// before {city}.
constexpr S kCities[] = {"Edinburgh", "Lisbon", "Bristol", "Ghent", "Porto", "York", "Bergen"};

// "Hi {to}," is listed twice on purpose of weight: an even draw from the five entries gives it two
// chances in five, against one in five for the others. Removing the apparent duplicate would
// change that mix.
constexpr S kWorkGreetings[] = {"Hi {to},", "Hello {to},", "{to},", "Morning {to},", "Hi {to},"};
constexpr S kClientGreetings[] = {"Dear {to},", "Hello {to},", "Hi {to},"};
// "Hiya," has no {to}, so code that fills a greeting must accept one without the slot. The list
// serves friends and family alike.
constexpr S kFriendGreetings[] = {"Hey {to}!", "Hi {to},", "{to}!", "Hiya,"};
constexpr S kWorkSignOffs[] = {"Thanks,", "Best,", "Cheers,", "Thanks again,", "Speak soon,"};
constexpr S kClientSignOffs[] = {"Kind regards,", "Best regards,", "Many thanks,", "All the best,"};
// The sign-offs bring their own punctuation, and "x" has none. Adding a comma after the chosen
// entry would double it for four of the five.
constexpr S kFriendSignOffs[] = {"Love,", "See you soon,", "Talk soon,", "Cheers,", "x"};

// Optional-sounding sentences that can follow any opening, so they mention no topic. Two of them
// have slots: {third} is said to be copied, which is true only if that person is among the
// recipients, and {day2} gives an absence that should not fall on a day the same message proposes.
constexpr S kWorkSecond[] = {
    "Let me know if you have any questions.",
    "I've copied {third} in case there's anything to add.",
    "No rush on this, early next week is fine.",
    "Happy to go through it on a call if that's easier.",
    "I'll be out on {day2} afternoon, so before then would be ideal.",
};
// No slots here, so these lines need nothing from the thread. They keep the more formal tone of
// kClientGreetings and kClientSignOffs.
constexpr S kClientSecond[] = {
    "Please let me know if anything is unclear.",
    "I look forward to hearing from you.",
    "I'm available for a call most afternoons this week.",
};
constexpr S kFriendSecond[] = {
    "Hope the week's treating you well!",
    "Say hi to everyone from me.",
    "Also, I still have your umbrella. Remind me next time.",
    "No pressure if you're busy, of course.",
};

// Said first in a reply that came quickly, and in one that came a day or more later.
constexpr S kReplyOpeners[] = {
    "Thanks for the quick reply.",
    "Sorry for the slow answer, it's been a busy week.",
};

// --- newsletters -----------------------------------------------------------

constexpr S kLedgerHeadlines[] = {"The quiet return of the corner shop", "Why we keep rebuilding the same bridges",
                                  "A year of slow travel", "What the tide leaves behind",
                                  "The lost art of the long letter"};
// Each story is one string with its title before the bar and its text after it. "Letters to the
// editor|Your replies to..." splits into the title "Letters to the editor" and the sentence that
// follows. No story holds a second bar, and a new one must not either, or the split would be
// ambiguous.
constexpr S kLedgerStories[] = {
    "Notes from the night market|We spent a week with the traders who set up after dark and pack away before dawn, and "
    "learned why the best stalls never advertise.",
    "The bakers of Hollin Street|Three generations, one oven, and a waiting list that starts at four in the morning.",
    "Letters to the editor|Your replies to last week's essay on commuting, from the furious to the quietly moving.",
    "On keeping a garden diary|A reader's twenty years of notes on the first frost, the first swallow and the last "
    "tomato.",
    "The map that was never finished|How a surveyor's unfinished sheets ended up guiding a century of walkers.",
};
constexpr S kCommitHeadlines[] = {"Flaky tests are a design problem", "Shipping smaller changes, faster",
                                  "What we learned from a week without meetings", "Reading code you didn't write",
                                  "Caching: the second hardest problem"};
// Same title and text form as the other story lists. Nothing links a story to the headline at the
// same position, so headlines and stories can be drawn separately and the two lists may differ in
// length.
constexpr S kCommitStories[] = {
    "Timeouts are not a fix|A test that waits longer is still a test that guesses. Here is how three teams replaced "
    "sleeps with events.",
    "The case for boring releases|Release trains, feature flags and why the most exciting deploy is the one nobody "
    "notices.",
    "Ask the maintainer|This week: how do you say no to a feature request without losing a contributor?",
    "Tooling corner|A tour of five small command-line tools that quietly save an hour a week.",
    "From the archive|Our most-read piece of the year, on naming things and the cost of clever abbreviations.",
};
constexpr S kFieldHeadlines[] = {"Type that reads well at small sizes", "Designing for the second visit",
                                 "Colour, contrast and the afternoon sun", "The humble empty state"};
constexpr S kFieldStories[] = {
    "Case study: a timetable you can read|How a regional rail operator redesigned its printed timetables and cut "
    "complaints by half.",
    "Five forms we liked this month|Clear labels, honest errors and not a single placeholder standing in for a label.",
    "Interview: the sign painter|On brushes, patience and why hand lettering still outlives most logos.",
    "Worth your time|A short talk on designing for people who are tired, busy or both.",
};
constexpr S kTrailHeadlines[] = {"Five ridge walks for shorter days", "Packing light for a wet weekend",
                                 "The coast path in winter", "Bothies, huts and where to sleep"};
constexpr S kTrailStories[] = {
    "Route of the month|A twelve-mile loop over two summits, with a café at the end that stays open late on Sundays.",
    "Kit check: waterproofs|We tested six jackets in a week of steady rain. Only two kept us dry.",
    "Readers' photos|Misty mornings, frozen lakes and one very curious sheep.",
    "Safety first|What to do when the fog comes in faster than the forecast said it would.",
};
constexpr S kKitchenHeadlines[] = {"Seven dinners from one bag of lentils", "The weekend loaf, simplified",
                                   "Soups for a cold week", "What to cook when the fridge is empty"};
constexpr S kKitchenStories[] = {
    "This week's recipe: charred leeks with hazelnuts|Ready in twenty minutes and better the next day, if there is any "
    "left.",
    "Ask the cook|How do I stop my rice from sticking? (Rinse it, then leave it alone.)",
    "In season|Forced rhubarb is here for a few short weeks. Three ways to make the most of it.",
    "From our readers|Your best tips for using up stale bread, from panzanella to pudding.",
};
constexpr S kPulseHeadlines[] = {"What's on this week", "Open studios, late markets and a film night",
                                 "Your weekend, sorted", "The city in bloom"};
constexpr S kPulseStories[] = {
    "Open studios on the canal|More than forty artists open their doors this Saturday from ten until six.",
    "Film night at the old baths|A double bill under the glass roof. Bring a cushion; the benches are hard.",
    "New on the high street|A bookshop with a reading room, and a bakery that sells out by noon.",
    "Getting around|The number 12 bus changes route from Monday while the bridge is repaired.",
};

// The two lists in a row have the same element type, so swapping them would go unnoticed until a
// headline without a bar was treated as a story. The domain repeats the part of the address after
// the @ sign, and both need changing together. The first two newsletters have five headlines and
// five stories, the others four of each.
constexpr Newsletter kNewsletters[] = {
    {"The Sunday Ledger", "letters@sundayledger.example", "sundayledger.example", "#8a3b12", 7, kLedgerHeadlines,
     kLedgerStories},
    {"The Commit", "digest@thecommit.example", "thecommit.example", "#2563eb", 7, kCommitHeadlines, kCommitStories},
    {"Field Notes Weekly", "hello@fieldnotesweekly.example", "fieldnotesweekly.example", "#0f766e", 14, kFieldHeadlines,
     kFieldStories},
    {"Trailhead Monthly", "news@trailhead-monthly.example", "trailhead-monthly.example", "#4d7c0f", 30, kTrailHeadlines,
     kTrailStories},
    {"Kitchen Table", "recipes@kitchentable.example", "kitchentable.example", "#b45309", 7, kKitchenHeadlines,
     kKitchenStories},
    {"City Pulse", "events@citypulse.example", "citypulse.example", "#7c3aed", 14, kPulseHeadlines, kPulseStories},
};

// --- notices, junk and drafts ------------------------------------------------

constexpr Notice kNotices[] = {
    {"Corner Shelf Books", "orders@cornershelf.example", "cornershelf.example",
     "Your order #{number} has been dispatched",
     "Good news: your order #{number} is on its way. It should arrive within two to three working days.\n\nTotal "
     "charged: {amount}\n\nThank you for shopping with an independent bookshop.",
     "receipt-{number}.pdf", "application/pdf"},
    {"Parcelwise", "tracking@parcelwise.example", "parcelwise.example", "Your parcel arrives today",
     "Your parcel {number} is out for delivery and should arrive between 10:00 and 14:00.\n\nNot in? You can choose a "
     "safe place or a neighbour from the tracking page."},
    {"Gridline Energy", "billing@gridline-energy.example", "gridline-energy.example", "Your energy bill is ready",
     "Your bill for last month is ready. The amount of {amount} will be collected by direct debit in ten days.\n\nYou "
     "used 8% less than the same month last year.",
     "bill-{number}.pdf", "application/pdf"},
    {"Aster Bank", "no-reply@asterbank.example", "asterbank.example", "Your monthly statement is available",
     "Your statement for the account ending 4471 is now available in online banking.\n\nWe will never ask for your "
     "password by e-mail."},
    {"Skyward Rail", "tickets@skywardrail.example", "skywardrail.example", "Your tickets to {city}",
     "Thank you for booking with Skyward Rail. Your e-tickets for the journey to {city} are attached.\n\nBooking "
     "reference: {number}\nTotal paid: {amount}\n\nPlease have your ticket ready on your phone or printed.",
     "tickets-{number}.pdf", "application/pdf", true},
    {"Pantry Box", "orders@pantrybox.example", "pantrybox.example", "Your grocery delivery is confirmed",
     "Your delivery is booked for tomorrow between 18:00 and 19:00.\n\nOrder {number}, 23 items, {amount}.\n\nYou can "
     "change your order until 23:00 tonight."},
    {"Tracklight", "notifications@tracklight.example", "tracklight.example", "{project}: 3 issues assigned to you",
     "Hi Robin,\n\nYou have 3 new issues assigned to you in the {project} board:\n\n  #{number}  Footer links wrap on "
     "narrow screens\n  #{number2}  Update the privacy page copy\n  #{number3}  Check the image sizes on the "
     "blog\n\nView the board to see them all."},
    {"Riverside Dental", "appointments@riverside-dental.example", "riverside-dental.example", "Appointment reminder",
     "This is a reminder of your check-up on {day} at {time} with Dr Helen Marsh.\n\nIf you need to change it, please "
     "call us at least 24 hours before.",
     "appointment.ics", "text/calendar"},
    {"Stillwater Gym", "members@stillwater-gym.example", "stillwater-gym.example", "Your class booking: Thursday yoga",
     "You're booked in for Thursday yoga at 18:30. Please arrive ten minutes early.\n\nCancel up to two hours before "
     "the class to keep your credit."},
};

// Slots occur in subjects as well as bodies here: the last row has {amount} in its subject.
// Filling just the body would show the raw braces in the message list. The addresses use the
// reserved .example ending, so no real mailbox can receive an answer.
constexpr Junk kJunk[] = {
    {"Prize Department", "winner@lucky-draw-prizes.example", "Congratulations! You have been selected",
     "Dear valued customer,\n\nYou have been selected to receive an exclusive reward worth {amount}. Claim it within "
     "24 hours by confirming your details on our secure page."},
    {"Parcel Service", "hold@parcel-hold-notice.example", "Your parcel is on hold: action required",
     "We tried to deliver your parcel but the customs fee of 1.99 was not paid. Pay now to avoid the parcel being "
     "returned."},
    {"Account Security", "security@verify-account-now.example", "Unusual sign-in detected",
     "We detected an unusual sign-in to your account. Verify your identity immediately or your account will be "
     "suspended."},
    {"Best Deals", "offers@mega-deals-daily.example", "90% off today only!!!",
     "Top brands at prices you won't believe. Limited stock, shop now before it's gone."},
    {"Investment Desk", "desk@crypto-yield-pro.example", "Turn {amount} into a fortune",
     "Our members earn guaranteed returns every single week. Join today and receive a bonus on your first deposit."},
};

// Indices into kPeople.
constexpr Draft kDrafts[] = {
    {0, "Ideas for the roadmap session",
     "Hi Maya,\n\nA few thoughts before Thursday:\n\n- we should decide on the search work first\n- the onboarding "
     "changes can wait until after the release\n- "},
    {12, "Re: Next steps on the Harbor & Pine website",
     "Dear Nora,\n\nThank you for the notes from the workshop. We've gone through them and"},
    {31, "Birthday plans", "Hey Jamie,\n\nI booked the table for Saturday at seven. Could you pick up the cake? I'll "},
    {23, "Climbing on Sunday?", "Chris! Are you still up for "},
    {3, "Expenses", ""},
};

// These titles have no slots and can be shown as they are. Some spell out first names and
// companies that also stand in kPeople, so a person or client renamed there would live on in the
// calendar until changed here too.
constexpr S kEventTitles[] = {"Team stand-up",
                              "Design review",
                              "Lunch with Maya",
                              "Release planning",
                              "Dentist",
                              "Sprint retrospective",
                              "1:1 with Tomás",
                              "Client call: Kestrel",
                              "Workshop with Harbor & Pine",
                              "Book club",
                              "Climbing with Theo",
                              "Yoga",
                              "Dinner at Jamie's",
                              "Quarterly budget review",
                              "Interview panel"};

}  // namespace

// The owner is kept apart from kPeople, so a contact drawn from people() is never the owner
// writing to themselves. The surname is shared with the three family entries and the company with
// the colleagues. One notice greets the owner by first name in plain text, which would need
// changing along with this. A const at namespace scope is private to its source file unless an
// extern declaration comes before it.
const Person kOwner = {"Robin",           "Ellery",          "demo@example.test", Circle::colleague, "Product Designer",
                       "Larkspur Studio", "+44 20 7946 0160"};

// The tables sit in an unnamed namespace, so other source files reach them through these
// functions. Each returns a view and copies nothing; the arrays live as long as the program, so
// the view can be kept. Its length comes from the array type, which means a new row needs no count
// to be updated.
std::span<const Person> people() { return kPeople; }
std::span<const Topic> topics() { return kTopics; }
std::span<const std::string_view> projects() { return kProjects; }
std::span<const std::string_view> days() { return kDays; }
std::span<const std::string_view> times() { return kTimes; }
std::span<const std::string_view> places() { return kPlaces; }
std::span<const std::string_view> documents() { return kDocuments; }
std::span<const std::string_view> cities() { return kCities; }

// Returns a whole list for the circle and leaves the choice to the caller. The lists hold five,
// three and four entries, so an index drawn for one circle may be out of range for another.
std::span<const std::string_view> greetings(Circle circle) {
  switch (circle) {
    case Circle::colleague: return kWorkGreetings;
    case Circle::client: return kClientGreetings;
    // Friends and family both end up here. So would any circle added later, without a compiler
    // warning, because the default label covers it.
    default: return kFriendGreetings;
  }
}

// Uses the same grouping as greetings(), so a message built with one circle for both keeps its
// tone from first line to last. The sizes are five, four and five.
std::span<const std::string_view> sign_offs(Circle circle) {
  switch (circle) {
    case Circle::colleague: return kWorkSignOffs;
    case Circle::client: return kClientSignOffs;
    // Family shares the friends' list, including "Love," and "x", which makes this branch
    // unsuitable for a new circle of a more formal kind.
    default: return kFriendSignOffs;
  }
}

// Picks extra sentences by tone, not by topic. The results for clients and friends have no slots,
// while the one for colleagues does, so the caller still has to run the chosen sentence through
// the slot filling.
std::span<const std::string_view> second_paragraphs(Circle circle) {
  switch (circle) {
    case Circle::colleague: return kWorkSecond;
    case Circle::client: return kClientSecond;
    default: return kFriendSecond;
  }
}

// The position carries the meaning: entry 0 suits a reply that came quickly and entry 1 a late
// one. This list is to be indexed by the length of the gap, not drawn from at random, and its
// order must stay as it is.
std::span<const std::string_view> reply_openers() { return kReplyOpeners; }
// Each row refers to lists that are also in this file, so copying a newsletter does not detach it
// from them.
std::span<const Newsletter> newsletters() { return kNewsletters; }
// Several rows stop before the attachment fields, which then take their default values; check for
// a file name before attaching anything. File names may contain {number} like the body, and both
// need the same value: with 5821, order #5821 comes with receipt-5821.pdf. The issue list uses
// {number}, {number2} and {number3}, which should differ.
std::span<const Notice> notices() { return kNotices; }
std::span<const Junk> junk() { return kJunk; }
// Recipients are positions in the list that people() returns. Bodies that greet someone have the
// name written out, so changing an index alone would address the draft to one person and greet
// another. Most bodies break off in mid-sentence, some with a trailing space, and trimming or
// completing them would lose the look of a message left half written.
std::span<const Draft> drafts() { return kDrafts; }
std::span<const std::string_view> event_titles() { return kEventTitles; }

}  // namespace vantle::testing::demo
