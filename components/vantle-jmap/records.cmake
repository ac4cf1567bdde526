# vantle_jmap_records: the JMAP protocol records and the JMAP object records
# (e-mails, mailboxes, threads, calendars, address books, the event and card
# readers) as field tables over vantle-json. No networking: the store links
# it too.
vantle_component(vantle_jmap_records
  SOURCES src/limits.cpp src/envelope.cpp src/responses.cpp src/arguments.cpp src/credentials.cpp
          src/email.cpp src/mailbox.cpp src/calendar.cpp src/contact.cpp
  PUBLIC_DEPS vantle_json vantle_base
  PRIVATE_DEPS ICU::uc)

vantle_tests(vantle_jmap_records_tests
  SOURCES tests/session_test.cpp tests/limits_test.cpp tests/envelope_test.cpp tests/responses_test.cpp
          tests/arguments_test.cpp tests/credentials_test.cpp
          tests/get_test.cpp
          tests/email_test.cpp tests/mailbox_test.cpp tests/calendar_test.cpp tests/contact_test.cpp
  DEPS vantle_jmap_records)
target_compile_definitions(vantle_jmap_records_tests PRIVATE
  VANTLE_JMAP_RECORD_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")

# libFuzzer target over the reply readers (clang only).
vantle_fuzzer(vantle_jmap_records_fuzz SOURCES fuzz/jmap_records_fuzz.cpp DEPS vantle_jmap_records
  COVERS vantle_jmap_records)
