// vantle-sanitize: cleans the HTML on standard input the way message bodies
// are cleaned, writes the result to standard output and
// "blocked-remote-content: true|false" to standard error.
#include <vantle/base/log.hpp>
#include <vantle/html/clean.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  // Log lines go to standard error so that standard output is only the HTML.
  vantle::base::install_logging(vantle::base::LogFilter::from_env_value(std::getenv("VANTLE_LOG")),
                                [](vantle::base::Level, std::string_view line) {
                                  std::fwrite(line.data(), 1, line.size(), stderr);
                                  std::fputc('\n', stderr);
                                });
  std::string input;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) input.append(buf, n);
  if (std::ferror(stdin)) {
    std::fputs("vantle-sanitize: cannot read standard input\n", stderr);
    return 1;
  }
  const vantle::html::CleanedHtml cleaned = vantle::html::clean_html(input);
  std::fwrite(cleaned.html.data(), 1, cleaned.html.size(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "blocked-remote-content: %s\n", cleaned.has_blocked_remote ? "true" : "false");
  return std::ferror(stdout) ? 1 : 0;
}
