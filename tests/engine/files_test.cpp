#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace ovelin;
namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ovelin-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }
  unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  size_t entries() { return std::distance(fs::directory_iterator(root), fs::directory_iterator()); }
};

}  // namespace

TEST_F(Files, WriteReplacesWholeWithExactMode) {
  std::string path = (root / "f").string();
  std::ofstream(path) << "an older and much longer content";
  chmod(path.c_str(), 0666);
  mode_t old = umask(0077);  // the mode must not depend on the umask
  auto s = writeFileAtomic(path, std::string("new\0bytes", 9), 0640);
  umask(old);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(readFile(path, 100).value(), std::string("new\0bytes", 9));
  EXPECT_EQ(mode(path), 0640u);
  ASSERT_TRUE(writeFileAtomic(path, "", 0600));
  EXPECT_EQ(readFile(path, 100).value(), "");
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(entries(), 1u) << "no temporary file is left";
}

TEST_F(Files, Errors) {
  std::string missingDir = (root / "no" / "f").string();
  auto w = writeFileAtomic(missingDir, "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text.find(missingDir), std::string::npos) << w.error().text;
  EXPECT_TRUE(w.error().is(file_not_exist));

  auto r = readFile((root / "absent").string(), 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(file_not_exist));
  EXPECT_EQ(r.error().text, "open " + (root / "absent").string() + ": file does not exist");

  std::string big = (root / "big").string();
  ASSERT_TRUE(writeFileAtomic(big, std::string(11, 'x'), 0600));
  EXPECT_TRUE(readFile(big, 11));
  auto over = readFile(big, 10);
  ASSERT_FALSE(over);
  EXPECT_FALSE(over.error().is(file_not_exist));

  // A directory in the way of the rename: the write fails and leaves no temporary file.
  fs::create_directory(root / "d");
  fs::create_directory(root / "d" / "sub");
  std::ofstream(root / "d" / "sub" / "keep") << "x";
  EXPECT_FALSE(writeFileAtomic((root / "d" / "sub").string(), "x", 0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "d"), fs::directory_iterator()), 1);
  EXPECT_FALSE(readFile((root / "d").string(), 10)) << "a directory is not a file";
  // A FIFO fails at once instead of waiting for a writer.
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  auto fifo = readFile((root / "fifo").string(), 10);
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text.find("not a regular file"), std::string::npos);
}
