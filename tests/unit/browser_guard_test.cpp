#include "auth/browser_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "auth/exposure.hpp"

namespace {

namespace http = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A row that leaves out the last members posts to a route that is not one of the page's files. Any
// text contains an empty `why`, so a refused row has to name a part of the reason or it would pass
// for a refusal of another kind.
struct BrowserCase {
  const char* name;
  Headers headers;
  bool served;
  std::string why = {};  ///< What the refusal says, in part.
  http::verb method = http::verb::post;
  const char* target = "/runTaskJson";
};

// The constants below copy this string while they are initialized, in the order they are written,
// so it must stay above them.
const std::string kOwn = "127.0.0.1:56790";
// Has no fetch mode or destination, so it cannot count as a followed link. The row that adds the
// service's own Origin to it must still be refused.
const Headers kCrossSite = {{"Host", kOwn}, {"Sec-Fetch-Site", "cross-site"}};
/// A click on a link of another site that opens a page in its tab.
const Headers kLinkFromElsewhere = {{"Host", kOwn},
                                    {"Sec-Fetch-Site", "cross-site"},
                                    {"Sec-Fetch-Mode", "navigate"},
                                    {"Sec-Fetch-Dest", "document"}};

/// A browser's request over plain HTTP to a LAN address: neither fetch metadata nor Origin.
const Headers kLan = {{"Host", "192.168.1.5:56790"},
                      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0"}};

// Takes its own copy of the headers, so the shared constants stay as they are. It appends without
// looking for the name, which is how rows send a header twice.
Headers with(Headers headers, std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return headers;
}

/// Origin and Sec-Fetch-Site: same-origin as a page reached at host sends them.
Headers sameOrigin(const std::string& host, const std::string& scheme = "http") {
  // Host and Origin always agree here, port included. A refused row that uses this alone is
  // therefore refused for the host itself, not for a mismatch between the two headers.
  return {{"Host", host}, {"Origin", scheme + "://" + host}, {"Sec-Fetch-Site", "same-origin"}};
}

// The rows tell a browser by any of three signs: an Origin, a Sec-Fetch header, or a User-Agent
// such as "Mozilla/5.0 ...". A request with none of them is served even with an odd Host or none,
// and "curl/7.88.1" is no sign. Once a request counts as a browser's, it needs exactly one Host,
// and that must be an IP address, localhost or a name below it, or one of the listed names.
class Browser : public testing::TestWithParam<BrowserCase> {};

TEST_P(Browser, IsServedOnlyFromTheServicesOwnPageByANameNoOtherSiteOwns) {
  // Written with capitals and a trailing dot on purpose: the rows reach it as "robot.example.com"
  // and in other spellings. A name below a listed one, such as "x.robot", is not covered.
  const auth::HostNames names({"robot", "Robot.Example.Com."});
  // Paths that a link on another site may open, and that need no mark when the browser sends no
  // fetch metadata. They are matched without the query, so "/app.js?v=2" counts as "/app.js".
  const auth::PathSet pages{"/", "/index.html", "/app.js"};
  my_server::Request request;
  request.message.method(GetParam().method);
  request.message.target(GetParam().target);
  // insert adds a field even when the name is already there, where set would replace it. The rows
  // with two Hosts, two Origins or two Sec-Fetch-Site headers depend on that.
  for (const auto& [name, value] : GetParam().headers) request.message.insert(name, value);

  // An empty result means served; otherwise it holds the reason for the refusal.
  auto why = auth::browserRefusal(request, names, pages);
  ASSERT_EQ(!why, GetParam().served) << why.value_or("");
  if (!why) return;
  // Finding the right part shows that the intended rule refused the request, not merely that one
  // did.
  EXPECT_NE(why->find(GetParam().why), std::string::npos) << *why;
  // The refusal goes into a reply and a log line: one bounded line of printable ASCII.
  EXPECT_LT(why->size(), 600u);
  // Where char is signed, a byte from 0x80 up is negative and fails the first comparison; where it
  // is unsigned, it fails the second. Rows with such bytes expect them written out, as in "\\xc3".
  for (char c : *why) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << *why;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Browser,
    testing::Values(
        // Programs send neither Origin nor Sec-Fetch-*: served whatever their Host.
        BrowserCase{"program_naming_any_host", {{"Host", "anything.example"}}, true},
        BrowserCase{"program_without_host", {}, true},
        BrowserCase{"program_with_odd_host", {{"Host", "a b\x80"}}, true},
        // The service's own page, by every name it may be reached by.
        BrowserCase{"own_page_by_address", sameOrigin(kOwn), true},
        BrowserCase{"own_page_by_ipv6_address", sameOrigin("[::1]:56790"), true},
        BrowserCase{"own_page_by_localhost", sameOrigin("localhost:56790"), true},
        BrowserCase{"own_page_by_a_localhost_subdomain", sameOrigin("robot.localhost:56790"), true},
        BrowserCase{"own_page_by_the_machines_name", sameOrigin("robot:56790"), true},
        BrowserCase{"own_page_by_an_allowed_name_behind_tls",
                    sameOrigin("robot.example.com", "https"), true},
        BrowserCase{
            "names_and_schemes_in_any_case_trailing_dot",
            {{"Host", "ROBOT.example.com.:8443"}, {"Origin", "HTTPS://robot.EXAMPLE.com.:8443"}},
            true},
        BrowserCase{"same_origin_get_without_origin",
                    {{"Host", kOwn}, {"Sec-Fetch-Site", "same-origin"}},
                    true},
        BrowserCase{"typed_into_the_address_bar",
                    {{"Host", kOwn}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}},
                    true,
                    {},
                    http::verb::get,
                    "/"},
        BrowserCase{"origin_alone_from_an_older_browser",
                    {{"Host", kOwn}, {"Origin", "http://" + kOwn}},
                    true},
        // Another site's page.
        BrowserCase{"cross_site", kCrossSite, false, "Sec-Fetch-Site: cross-site"},
        BrowserCase{"same_site",
                    {{"Host", kOwn}, {"Sec-Fetch-Site", "same-site"}},
                    false,
                    "Sec-Fetch-Site: same-site"},
        BrowserCase{
            "unknown_fetch_site", {{"Host", kOwn}, {"Sec-Fetch-Site", "bogus"}}, false, "bogus"},
        BrowserCase{"two_fetch_sites", with(sameOrigin(kOwn), "Sec-Fetch-Site", "same-origin"),
                    false, "several Sec-Fetch-Site"},
        BrowserCase{"cross_site_with_own_origin", with(kCrossSite, "Origin", "http://" + kOwn),
                    false, "cross-site"},
        BrowserCase{"other_origin",
                    {{"Host", kOwn}, {"Origin", "http://evil.example"}},
                    false,
                    "Origin: http://evil.example"},
        BrowserCase{"null_origin", {{"Host", kOwn}, {"Origin", "null"}}, false, "Origin: null"},
        BrowserCase{"origin_on_another_port",
                    {{"Host", kOwn}, {"Origin", "http://127.0.0.1:56791"}},
                    false,
                    "56791"},
        BrowserCase{"origin_without_port_when_host_has_one",
                    {{"Host", kOwn}, {"Origin", "http://127.0.0.1"}},
                    false,
                    "Origin"},
        BrowserCase{"origin_of_another_scheme",
                    {{"Host", kOwn}, {"Origin", "ftp://" + kOwn}},
                    false,
                    "Origin"},
        BrowserCase{"origin_without_scheme", {{"Host", kOwn}, {"Origin", kOwn}}, false, "Origin"},
        BrowserCase{"origin_with_a_path",
                    {{"Host", kOwn}, {"Origin", "http://" + kOwn + "/"}},
                    false,
                    "Origin"},
        BrowserCase{"own_origin_twice", with(sameOrigin(kOwn), "Origin", "http://" + kOwn), false,
                    "several Origin"},
        BrowserCase{"non_ascii_origin",
                    {{"Host", kOwn}, {"Origin", "http://\xc3\xa9vil.example"}},
                    false,
                    "\\xc3\\xa9vil"},
        BrowserCase{"huge_origin",
                    {{"Host", kOwn}, {"Origin", "http://" + std::string(60000, 'a')}},
                    false,
                    "aaa..."},
        // A page whose DNS name was made to point here: same-origin as far as the browser knows.
        BrowserCase{"rebound_name", sameOrigin("evil.example:56790"), false,
                    "add --allow-host evil.example"},
        BrowserCase{"rebound_name_in_capitals_with_a_dot", sameOrigin("EVIL.example.:56790"), false,
                    "--allow-host evil.example"},
        BrowserCase{"subdomain_of_an_allowed_name", sameOrigin("x.robot:56790"), false,
                    "--allow-host x.robot"},
        BrowserCase{"rebound_name_fetch_metadata_alone",
                    {{"Host", "evil.example"}, {"Sec-Fetch-Mode", "cors"}},
                    false,
                    "evil.example"},
        BrowserCase{
            "browser_without_host", {{"Sec-Fetch-Site", "same-origin"}}, false, "exactly one Host"},
        BrowserCase{"browser_with_two_hosts", with(sameOrigin(kOwn), "Host", "evil.example"), false,
                    "exactly one Host"},
        // Hosts that are no host.
        BrowserCase{"host_with_bad_port", sameOrigin("127.0.0.1:x"), false, "no host name"},
        BrowserCase{"host_with_empty_port", sameOrigin("127.0.0.1:"), false, "no host name"},
        BrowserCase{"host_with_long_port", sameOrigin("127.0.0.1:000056790"), false,
                    "no host name"},
        BrowserCase{"ipv6_without_brackets", sameOrigin("::1"), false, "no host name"},
        BrowserCase{"ipv6_unclosed", sameOrigin("[::1:56790"), false, "no host name"},
        BrowserCase{"ipv6_with_a_zone", sameOrigin("[fe80::1%25lo]:56790"), false, "no host name"},
        BrowserCase{"bracketed_name", sameOrigin("[robot]:56790"), false, "no host name"},
        BrowserCase{"host_with_a_blank", sameOrigin("robot x"), false, "no host name"},
        BrowserCase{"host_with_an_empty_label", sameOrigin("robot..example.com"), false,
                    "no host name"},
        BrowserCase{"non_ascii_host",
                    sameOrigin("r\xc3\xb6"
                               "bot"),
                    false, "\\xc3\\xb6"},
        BrowserCase{"huge_host", sameOrigin(std::string(60000, '1')), false, "111..."},
        // A link on another site may open the page itself, and only the page.
        BrowserCase{"link_to_the_page", kLinkFromElsewhere, true, {}, http::verb::get, "/"},
        BrowserCase{"link_to_a_page_file_with_query",
                    kLinkFromElsewhere,
                    true,
                    {},
                    http::verb::head,
                    "/app.js?v=2"},
        BrowserCase{"link_to_a_route", kLinkFromElsewhere, false, "cross-site", http::verb::get,
                    "/cancelTask-async"},
        BrowserCase{"link_to_the_api", kLinkFromElsewhere, false, "cross-site", http::verb::get,
                    "/api/tasks"},
        BrowserCase{"form_posted_to_the_page", kLinkFromElsewhere, false, "cross-site",
                    http::verb::post, "/"},
        BrowserCase{"page_in_a_frame_of_another_site",
                    {{"Host", kOwn},
                     {"Sec-Fetch-Site", "cross-site"},
                     {"Sec-Fetch-Mode", "navigate"},
                     {"Sec-Fetch-Dest", "iframe"}},
                    false,
                    "cross-site",
                    http::verb::get,
                    "/"},
        // Plain HTTP to a LAN address: no fetch metadata, no Origin on a GET; the browser's
        // User-Agent tells it, and the page's own requests carry its mark.
        BrowserCase{"lan_image_of_another_site", kLan, false, "X-Dorvane-Page: 1", http::verb::get,
                    "/cancelTask-async"},
        BrowserCase{"lan_address_typed_into_the_address_bar", kLan, false,
                    "own page (http://192.168.1.5:56790/)", http::verb::get, "/queryStatus"},
        // The page it names is the one the browser reached, on the port it connected to.
        BrowserCase{"lan_address_on_another_port",
                    {{"Host", "192.168.1.5:8080"}, {"User-Agent", "Mozilla/5.0"}},
                    false,
                    "own page (http://192.168.1.5:8080/)",
                    http::verb::get,
                    "/queryStatus"},
        BrowserCase{"lan_own_page_request",
                    with(kLan, "X-Dorvane-Page", "1"),
                    true,
                    {},
                    http::verb::get,
                    "/api/tasks"},
        BrowserCase{"lan_own_page_file", kLan, true, {}, http::verb::get, "/app.js"},
        BrowserCase{"lan_form_of_another_site", with(kLan, "Origin", "http://evil.example"), false,
                    "Origin"},
        BrowserCase{"lan_rebound_name_marked",
                    {{"Host", "evil.example:56790"},
                     {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
                     {"X-Dorvane-Page", "1"}},
                    false,
                    "--allow-host evil.example",
                    http::verb::get,
                    "/api/tasks"},
        BrowserCase{"program_with_a_user_agent_of_its_own",
                    {{"Host", "anything.example"}, {"User-Agent", "curl/7.88.1"}},
                    true},
        BrowserCase{"link_to_the_page_by_a_rebound_name",
                    {{"Host", "evil.example:56790"},
                     {"Sec-Fetch-Site", "cross-site"},
                     {"Sec-Fetch-Mode", "navigate"},
                     {"Sec-Fetch-Dest", "document"}},
                    false,
                    "--allow-host evil.example",
                    http::verb::get,
                    "/"}),
    [](const auto& test) { return std::string(test.param.name); });

// "Robot." is found as "robot", and a name added later is treated like those given at
// construction. Text that is no host name is not found even when asked for in the same spelling.
// Listing "fleet.example.com" does not bring in its parent "example.com".
TEST(HostNames, AreComparedInNormalForm) {
  auth::HostNames names({"Robot.", "not a name", ""});
  names.add("FLEET.example.com");
  EXPECT_TRUE(names.contains("robot"));
  EXPECT_TRUE(names.contains("fleet.example.com"));
  EXPECT_FALSE(names.contains("not a name"));
  EXPECT_FALSE(names.contains(""));
  EXPECT_FALSE(names.contains("example.com"));
}

// An empty `listen` stands for every address of the machine. `where` is the exact text expected
// between the fixed words of the warning.
struct ExposureCase {
  const char* name;
  std::vector<my_server::ListenAddress> listen;
  bool token;
  const char* where;  ///< What the warning names, or null for no warning.
};

class Exposure : public testing::TestWithParam<ExposureCase> {};

TEST_P(Exposure, WarnsOfAServiceAnyoneOnTheNetworkMayGiveTasks) {
  // The port argument is separate from the ports in `listen`: it appears when that list is empty,
  // and in the advice at the end of the warning.
  auto warning = auth::exposureWarning(GetParam().listen, 56790, GetParam().token);
  ASSERT_EQ(bool(warning), GetParam().where != nullptr);
  if (!warning) return;
  // The words on both sides pin down the whole list, so a loopback address that slipped in beside
  // the LAN ones would fail the test.
  EXPECT_NE(warning->find(std::string("whoever reaches ") + GetParam().where + " can start tasks"),
            std::string::npos)
      << *warning;
  // The advice gives the port passed above even in rows that listen only on others, such as 8080.
  EXPECT_NE(warning->find("--token-file FILE and/or --listen 127.0.0.1:56790"), std::string::npos);
  // Must stay a single line, however many addresses it lists.
  EXPECT_EQ(warning->find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Listening, Exposure,
    testing::Values(
        ExposureCase{"every_address", {}, false, "any address of this machine on port 56790"},
        ExposureCase{"every_address_with_a_token", {}, true, nullptr},
        ExposureCase{
            "loopback", {{"127.0.0.1", 56790}, {"127.9.9.9", 1}, {"::1", 5}}, false, nullptr},
        ExposureCase{"mapped_loopback", {{"::ffff:127.0.0.1", 56790}}, false, nullptr},
        ExposureCase{"any_ipv4", {{"0.0.0.0", 56790}}, false, "0.0.0.0:56790"},
        ExposureCase{"lan_beside_loopback",
                     {{"127.0.0.1", 56790}, {"192.168.1.5", 8080}, {"fe80::1", 9}},
                     false,
                     "192.168.1.5:8080, [fe80::1]:9"},
        ExposureCase{"lan_with_a_token", {{"192.168.1.5", 8080}}, true, nullptr},
        ExposureCase{"an_address_next_to_loopback",
                     {{"128.0.0.1", 1}, {"::2", 2}},
                     false,
                     "128.0.0.1:1, [::2]:2"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
