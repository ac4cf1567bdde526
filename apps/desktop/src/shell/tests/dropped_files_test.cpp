// Files dropped on the window: the command over the core's metadata reads,
// and the paths of a drop.
#include "dropped_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vantle::desktop {
namespace {

namespace fs = std::filesystem;

CommandReply stat(std::string args) {
  return commands::stat_dropped_files(CommandCall{"stat_dropped_files", std::move(args)});
}

TEST(DroppedFiles, OnlyRegularFilesAreListedInTheOrderGiven) {
  char tmpl[] = "/tmp/vantle-drop-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  { std::ofstream(dir / "report.PDF") << "%PDF-1.7 twelve"; }
  { std::ofstream(dir / "a b.txt") << ""; }
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "report.PDF", dir / "link.pdf");
  fs::create_symlink(dir / "gone", dir / "dangling");

  auto reply = stat(R"({"paths":[")" + (dir / "folder").string() + R"(",")" + (dir / "missing").string() + R"(",")" +
                    (dir / "report.PDF").string() + R"(",")" + (dir / "dangling").string() + R"(",")" +
                    (dir / "link.pdf").string() + R"(",")" + (dir / "a b.txt").string() + R"("]})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"([{"name":"report.PDF","size":15,"mimeType":"application/pdf"},)"
                    R"({"name":"link.pdf","size":15,"mimeType":"application/pdf"},)"
                    R"({"name":"a b.txt","size":0,"mimeType":"text/plain"}])");
  EXPECT_EQ(stat(R"({"paths":[]})"), CommandReply("[]"));
  auto bad = stat(R"({"paths":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("stat_dropped_files"), std::string::npos) << bad.error();
  EXPECT_FALSE(stat("{}"));
  fs::remove_all(dir);
}

TEST(DroppedFiles, ADropsUriListGivesItsLocalPaths) {
  EXPECT_EQ(paths_of_uri_list("# from the file manager\r\nfile:///home/u/a%20b.pdf\r\nhttps://example.test/x\r\n"
                              "file:///tmp/%C3%A9t%C3%A9.txt\n\nfile://remote-host/x\n"),
            (std::vector<std::string>{"/home/u/a b.pdf", "/tmp/été.txt"}));
  EXPECT_TRUE(paths_of_uri_list("").empty());
}

// What the page's drag listener reads: the position alone while a drag
// moves, with the paths on a drop; a name the page could not hold as text
// is left out, not sent as bytes that are not UTF-8.
TEST(DroppedFiles, TheDragEventsCarryThePositionAndTheDroppedPaths) {
  EXPECT_EQ(drag_payload(30, -2), R"({"x":30,"y":-2})");
  const std::vector<std::string> dropped{"/tmp/a \"b\".pdf", "/tmp/\xff.bin", "/tmp/été.txt"};
  EXPECT_EQ(drag_payload(5, 6, &dropped), R"({"x":5,"y":6,"paths":["/tmp/a \"b\".pdf","/tmp/été.txt"]})");
  const std::vector<std::string> none;
  EXPECT_EQ(drag_payload(0, 0, &none), R"({"x":0,"y":0,"paths":[]})");
}

}  // namespace
}  // namespace vantle::desktop
