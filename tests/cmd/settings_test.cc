/*
 * Checks the readers of single settings directly: the client name, lists from the environment, the
 * flag that takes over such a list, and credential files. Variables are looked up through the
 * getenv of a FakeProcess, so a test decides exactly what is set. Results that can fail are tested
 * with ok() before their value or error text is read. The credential test works on real files in a
 * temporary directory, because it depends on how the system treats links, pipes and directories.
 */
#include "cmd/drel-tiny/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_process.h"
#include "tests/support/tempdir.h"

namespace drel::cli {
namespace {

// An empty suffix is allowed and gives the plain name; otherwise 1 to 32 characters are accepted,
// even a lone hyphen. The case with a NUL byte passes its length, since the string would otherwise
// end at "a" and be accepted.
TEST(ClientName, Table) {
  struct Case {
    std::string suffix;
    std::string want;  // empty: refused
  } cases[] = {
      {"", "drel-tiny/0.2.1"},
      {"ci-runner", "drel-tiny-ci-runner/0.2.1"},
      {"-", "drel-tiny--/0.2.1"},
      {"0", "drel-tiny-0/0.2.1"},
      {std::string(32, 'a'), "drel-tiny-" + std::string(32, 'a') + "/0.2.1"},
      {std::string(33, 'a'), ""},
      {"CI", ""},
      {"ci runner", ""},
      {"ci_runner", ""},
      {"ci-runner\n", ""},
      {"caf\xc3\xa9", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    const auto got = clientName(c.suffix);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.suffix;
    } else {
      ASSERT_TRUE(got.ok()) << c.suffix;
      EXPECT_EQ(*got, c.want);
    }
  }
  // The refused value is quoted with its line feed escaped, which keeps the message on one line.
  EXPECT_EQ(clientName("ci-runner\n").error().text(),
            "DREL_CLIENT_SUFFIX=\"ci-runner\\n\" must be 1-32 characters of a-z, 0-9 and -");
}

// Values are split at commas, trimmed at both ends and dropped when nothing is left, so ",,,"
// gives an empty list. Some literals are broken in two because a letter such as "a" or "c" right
// after a \x escape would be read as another hex digit.
TEST(EnvList, Table) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"10.0.0.0/8", {"10.0.0.0/8"}},
      {"10.0.0.0/8,, 192.168.0.0/16 ,", {"10.0.0.0/8", "192.168.0.0/16"}},
      {",,,", {}},
      {" \t\n\v\f\r ", {}},
      // No-break space, ideographic space, line separator and NEL are white
      // space too; the inner blank stays.
      {"\xc2\xa0"
       "a b\xe3\x80\x80,\xe2\x80\xa8"
       "c\xc2\x85",
       {"a b", "c"}},
      // Invalid bytes are no white space.
      {" \xff ", {"\xff"}},
      {"\xe2\x80\x8b"
       "x",
       {"\xe2\x80\x8b"
        "x"}},  // zero-width space is no white space
  };
  for (const auto& c : cases) {
    FakeProcess fp;
    fp.env["LIST"] = c.value;
    EXPECT_EQ(envList("LIST", fp.process().getenv), c.want) << c.value;
  }
  // A variable that is not set gives the same empty list as one set to nothing.
  FakeProcess unset;
  EXPECT_TRUE(envList("LIST", unset.process().getenv).empty());
}

TEST(EnvListFlag, FirstUseReplacesTheEnvironmentThenAppends) {
  std::vector<std::string> list{"10.0.0.0/8", "192.168.0.0/16"};
  // The holder changes the list through this pointer, so the list must outlive it.
  EnvListFlag holder(&list);
  EXPECT_EQ(holder.text(), "10.0.0.0/8,192.168.0.0/16");
  // set returns an error that tests false on success. The first call drops both entries from the
  // environment and stores the value unsplit.
  EXPECT_FALSE(holder.set("1.2.3.0/24,5.6.7.0/24"));
  EXPECT_EQ(list, std::vector<std::string>{"1.2.3.0/24,5.6.7.0/24"});
  EXPECT_FALSE(holder.set(" 9.9.9.9/32 "));
  // Even an empty value is stored as an entry, unlike in a list from the environment.
  EXPECT_FALSE(holder.set(""));
  EXPECT_EQ(list, (std::vector<std::string>{"1.2.3.0/24,5.6.7.0/24", " 9.9.9.9/32 ", ""}));
  // The entries are joined with bare commas, so the empty last one shows as a trailing comma.
  EXPECT_EQ(holder.text(), "1.2.3.0/24,5.6.7.0/24, 9.9.9.9/32 ,");
  EXPECT_EQ(EnvListFlag(nullptr).text(), "");
}

// What the service manager hands over is read, whatever else lies in the
// directory under that name is refused with the path, never the contents,
// and nothing there can stall the start.
TEST(Credential, ReadsTheServicesFileAndRefusesWhatIsNoFile) {
  auto dir = test::TempDir::create("drel-credentials");
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  const std::string path = dir->file("key");
  // Longer than the 65536 bytes that a credential may have.
  const std::string secret(70000, 's');
  // Opening a pipe the ordinary way would wait for a writer, so that case also shows that the
  // reader does not block. The "unreadable" case is a link to itself, which fails for root too,
  // whereas permission bits would not stop root.
  const struct {
    const char* name;
    // An ASSERT that fails in here leaves just this function, not the test.
    std::function<void()> make;
    std::string value;  // when it is read
    std::string error;  // when it is refused
    // Tells a missing file from a blank one, since both give an empty value without an error.
    bool exists = true;
  } cases[] = {
      {"file", [&] { ASSERT_FALSE(test::writeFile(path, "\tk-1 2\n\n")); }, "k-1 2", ""},
      {"no file", [] {}, "", "", false},
      {"white space alone", [&] { ASSERT_FALSE(test::writeFile(path, " \r\n")); }, "", ""},
      {"link to a file",
       [&] {
         ASSERT_FALSE(test::writeFile(dir->file("target"), "k-2"));
         ASSERT_EQ(::symlink(dir->file("target").c_str(), path.c_str()), 0);
       },
       "k-2", ""},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "",
       "cannot read credential \"" + path + "\": not a regular file"},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, "",
       "cannot read credential \"" + path + "\": not a regular file"},
      {"too large", [&] { ASSERT_FALSE(test::writeFile(path, secret)); }, "",
       "cannot read credential \"" + path + "\": larger than 65536 bytes"},
      {"unreadable", [&] { ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0); }, "",
       "cannot read credential \"" + path + "\": Too many levels of symbolic links"},
  };
  // unlink clears a file, link or pipe and rmdir a directory; the call that does not fit simply
  // fails, and its result is ignored.
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    c.make();
    FakeProcess fp;
    fp.env["CREDENTIALS_DIRECTORY"] = dir->path();
    const auto got = credential("key", fp.process().getenv);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->value, c.value) << c.name;
      EXPECT_EQ(got->path, path) << c.name;
      EXPECT_EQ(got->exists, c.exists) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << " gave " << got->value;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
  FakeProcess unset;
  ::unlink(path.c_str());
  // The file is there, so the empty value and path below can only come from the unset directory
  // variable, which is not an error.
  ASSERT_FALSE(test::writeFile(path, "k"));
  const auto none = credential("key", unset.process().getenv);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->value, "") << "read without CREDENTIALS_DIRECTORY";
  EXPECT_EQ(none->path, "") << "a path without CREDENTIALS_DIRECTORY";
}

}  // namespace
}  // namespace drel::cli
