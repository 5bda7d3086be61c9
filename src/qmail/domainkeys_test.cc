#include "qmail/domainkeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qmail/qmail_test_support.h"
#include "util/unique_free.h"

namespace {

using tavix::test::Attributes;
using tavix::test::attributes_of;
using tavix::test::exists;
using tavix::test::LogRecorder;
using tavix::test::read_file;
using tavix::test::write_file;

const gid_t kPopuserGroup = 110;
const std::string kStore = "/etc/domainkeys";
const std::string kKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n";

std::string KeyFile(const std::string& domain) { return kStore + "/" + domain + "/default"; }

// Gives `domain` a key as the panel installs one.
void InstallKey(const std::string& domain, const std::string& text = kKey) {
  std::filesystem::create_directories(kStore + "/" + domain);
  write_file(KeyFile(domain), text);
}

std::vector<std::string> StoreEntries() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kStore))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class DomainKeysTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const auto& entry : std::filesystem::directory_iterator(kStore))
      std::filesystem::remove_all(entry.path());
  }
};

// Only a regular file counts as a key; without one a clone does nothing.
TEST_F(DomainKeysTest, OnlyARegularFileIsAKey) {
  InstallKey("key.example");
  std::filesystem::create_directories(kStore + "/dir.example/default");
  const struct {
    const char* domain;
    int expected;
  } cases[] = {{"key.example", 1}, {"KEY.Example", 1}, {"dir.example", 0},
               {"none.example", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain ? c.domain : "(null)");
    EXPECT_EQ(c.expected, domainkeys_enabled(c.domain));
  }
  EXPECT_EQ(0, clone_domain_key("dir.example", "a.example"));
  EXPECT_EQ(0, clone_domain_key("none.example", "a.example"));
  EXPECT_EQ((std::vector<std::string>{"dir.example", "key.example"}), StoreEntries());
}

// Every name is tried; one that fails makes the whole call fail.
TEST_F(DomainKeysTest, SetKeyReportsBadNamesAndGoesOn) {
  LogRecorder log;
  InstallKey("source.example");
  const std::string too_long(4096, 'x');
  EXPECT_EQ(-1, set_domain_key(("a.example," + too_long + ",../escape,b.example").c_str(),
                               KeyFile("source.example").c_str()));
  EXPECT_TRUE(LogRecorder::Has(3, "is too long to be stored in /etc/domainkeys"));
  EXPECT_EQ(kKey, read_file(KeyFile("a.example")));
  EXPECT_EQ(kKey, read_file(KeyFile("b.example")));
  EXPECT_FALSE(exists("/etc/escape"));

  EXPECT_EQ(-1, set_domain_key("c.example", "/etc/domainkeys/none/default"));
  EXPECT_TRUE(LogRecorder::Has(3, "No source file '/etc/domainkeys/none/default': "));
  EXPECT_FALSE(exists(kStore + "/c.example"));
}

TEST_F(DomainKeysTest, RemoveTakesOnlyTheListedDirectories) {
  for (const char* domain : {"a.example", "b.example", "keep.example"})
    InstallKey(domain);
  // A trailing comma must not name the store itself.
  EXPECT_EQ(0, remove_domain_key("A.example,b.example,"));
  EXPECT_EQ((std::vector<std::string>{"keep.example"}), StoreEntries());
  EXPECT_EQ(0, remove_domain_key("gone.example"));
  EXPECT_EQ(-1, remove_domain_key(".."));
  EXPECT_TRUE(exists(KeyFile("keep.example")));
}

}  // namespace
