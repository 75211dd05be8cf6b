// The fleet bridge's checks of its flags: broker URLs, robot ids, the credentials file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mqtt/bridge.hpp"

namespace {

struct UrlCase {
  const char* url;
  const char* host;  ///< nullptr: refused
  int port;
  bool tls;
};

class ParseUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrl, GivesHostPortAndTlsOrRefuses) {
  const UrlCase& c = GetParam();
  auto broker = mqtt::parseUrl(c.url);
  if (!c.host) {
    EXPECT_FALSE(broker) << c.url;
    return;
  }
  ASSERT_TRUE(broker) << broker.error();
  EXPECT_EQ(broker->host, c.host);
  EXPECT_EQ(broker->port, c.port);
  EXPECT_EQ(broker->tls, c.tls);
}

INSTANTIATE_TEST_SUITE_P(Urls, ParseUrl,
                         testing::Values(UrlCase{"mqtt://broker", "broker", mqtt::kPort, false},
                                         UrlCase{"mqtt://10.0.0.1:1884/", "10.0.0.1", 1884, false},
                                         UrlCase{"mqtts://broker.example", "broker.example",
                                                 mqtt::kTlsPort, true},
                                         UrlCase{"mqtts://broker:9000", "broker", 9000, true},
                                         UrlCase{"mqtt://[::1]:1885", "::1", 1885, false},
                                         UrlCase{"mqtt://[::1]", "::1", mqtt::kPort, false},
                                         UrlCase{"http://broker", nullptr, 0, false},
                                         UrlCase{"mqtt://", nullptr, 0, false},
                                         UrlCase{"mqtt://broker:0", nullptr, 0, false},
                                         UrlCase{"mqtt://broker:65536", nullptr, 0, false},
                                         UrlCase{"mqtt://broker:18x3", nullptr, 0, false},
                                         UrlCase{"mqtt://user@broker", nullptr, 0, false},
                                         UrlCase{"mqtt://broker/topic", nullptr, 0, false}));

TEST(RobotId, IsOneTopicLevel) {
  for (const char* good : {"robot-1", "agv_7.warehouse", "Ω"}) {
    EXPECT_TRUE(mqtt::checkRobotId(good)) << good;
  }
  for (const char* bad : {"", "a/b", "a+", "#", "/"}) {
    EXPECT_FALSE(mqtt::checkRobotId(bad)) << bad;
  }
}

class Credentials : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& text, mode_t mode) {
    auto file = std::filesystem::path(testing::TempDir()) / "mqtt-credentials";
    std::filesystem::remove(file);
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }
};

TEST_F(Credentials, ReadsUserAndPasswordFromAFileOnlyItsOwnerReads) {
  for (mode_t mode : {0600, 0400}) {
    auto read = mqtt::readCredentials(write("fleet\r\ns3cret word\n", mode));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->user, "fleet");
    EXPECT_EQ(read->password, "s3cret word");
  }
}

TEST_F(Credentials, RefusesAFileOthersMayReadOrOneWithoutUser) {
  for (mode_t mode : {0640, 0604, 0660}) {
    auto read = mqtt::readCredentials(write("fleet\nsecret\n", mode));
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("mode 0600"), std::string::npos) << read.error();
    EXPECT_EQ(read.error().find("secret"), std::string::npos);
  }
  EXPECT_FALSE(mqtt::readCredentials(write("\nsecret\n", 0600)));
  EXPECT_FALSE(mqtt::readCredentials("/nowhere/credentials"));
}

}  // namespace
