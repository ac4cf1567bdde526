// The benchmark's account: a seeded mailbox of threads and e-mails written
// through the store's own writers, with the few marked things the
// benchmarks look for (a sparse folder, a thread of thousands of e-mails,
// rare and common words, a phrase, a frequent sender).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::bench {

struct AccountShape {
  std::uint32_t threads = 200000;
  std::uint32_t emails = 320000;
  std::uint32_t huge_thread = 5000;   // e-mails of the one huge thread
  std::uint32_t sparse_folder = 166;  // e-mails of the sparse folder
  std::uint32_t mid_folder = 3000;    // e-mails of a folder spread thinly over all time
  std::uint64_t seed = 42;
};

inline constexpr const char* account_id = "acc";
inline constexpr const char* inbox = "inbox";
inline constexpr const char* sparse_folder = "receipts";
inline constexpr const char* mid_folder = "lists";
inline constexpr const char* huge_thread_id = "t-huge";
inline constexpr const char* rare_word = "zyxquartz";              // in a handful of bodies
inline constexpr const char* phrase_words = "quarterly forecast";  // in a few hundred bodies
inline constexpr const char* common_prefix = "ka";                 // begins many of the commonest words

inline constexpr const char* owner_address = "me@example.com";           // every e-mail's "to"
inline constexpr const char* absent_sender = "nobody-ever@example.org";  // no e-mail's sender

// The address of a sender who wrote about one e-mail in two hundred.
std::string frequent_sender();

// The account's words, commonest first (the texts draw them with
// probability falling as 1/(rank+1)).
std::vector<std::string> vocabulary(const AccountShape& shape);

// Makes sure `file` holds the account of `shape`: reuses a file made with
// the same shape, otherwise writes it afresh (minutes for the full size).
void ensure_account(const std::filesystem::path& file, const AccountShape& shape);

// The options of a benchmark that opens a profile on this account:
// --<prefix>_profile=DIR and --<prefix>_threads=N (e-mails follow at eight
// for every five threads). Takes them out of argv and returns the rest for
// the benchmark library.
inline std::vector<char*> take_account_options(int argc, char** argv, std::string_view prefix,
                                               std::filesystem::path& profile, AccountShape& shape) {
  const std::string profile_flag = "--" + std::string(prefix) + "_profile=";
  const std::string threads_flag = "--" + std::string(prefix) + "_threads=";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with(profile_flag)) {
      profile = std::string(a.substr(profile_flag.size()));
    } else if (a.starts_with(threads_flag)) {
      shape.threads = static_cast<std::uint32_t>(std::atol(argv[i] + threads_flag.size()));
      shape.emails = shape.threads / 5 * 8;
    } else {
      rest.push_back(argv[i]);
    }
  }
  return rest;
}

}  // namespace vantle::bench
