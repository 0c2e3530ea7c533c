#include "connectors/email/gmail_listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/email/tests/gmail_test_support.hpp"
#include "kl/js/json.hpp"

namespace zelto::email::testing {
namespace {

// Each item as "page [a,b]" or "<variant>: <text>".
std::vector<std::string> drain_listing(PageStream& stream) {
  static constexpr std::string_view kNames[] = {"Expired",     "PermissionMissing", "CursorExpired",
                                                "RateLimited", "Unavailable",       "Other"};
  std::vector<std::string> out;
  for (const PageItem& item : run_gmail_task(ovik_kl::engine::collect_stream(stream))) {
    if (!item) {
      out.push_back(std::string(kNames[item.error().error.index()]) + ": " + item.error().display());
      continue;
    }
    std::string page = "page [";
    for (const auto& id : *item) page += (page.back() == '[' ? "" : ",") + id;
    out.push_back(page + "]");
  }
  return out;
}

struct ListingQueryCase {
  std::int64_t now_ms;
  std::uint32_t days;
  std::string date;
};

TEST(GmailListing, TheQueryDateIsTheFlooredUtcDayOfTheLookBackStart) {
  const std::vector<ListingQueryCase> cases = {
      {1'709'164'800'000, 1, "2024/02/28"},
      {1'709'164'800'000, 0, "2024/02/29"},
      {1'709'164'800'000, 60, "2023/12/31"},
      {1'709'164'799'999, 0, "2024/02/28"},
      {-1, 0, "1969/12/31"},
      {0, 0, "1970/01/01"},
      {1'740'789'000'000, 7, "2025/02/22"},
      {1'740'789'000'000, 0, "2025/03/01"},
      {-62'135'596'800'000, 0, "1/01/01"},
      {-62'135'596'800'001, 0, "0/12/31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gmail_query(c.now_ms, c.days),
              "(in:inbox OR in:sent OR in:trash) after:" + c.date + " -category:promotions -category:social")
        << c.now_ms << " " << c.days;
  }
}

TEST(GmailListing, PercentEncodingKeepsTheUnreservedAndTheFiveMarks) {
  EXPECT_EQ(percent_encode("AZaz09-._~!'()*"), "AZaz09-._~!'()*");
  EXPECT_EQ(percent_encode("é :/?&=+#%\"\x7F"), "%C3%A9%20%3A%2F%3F%26%3D%2B%23%25%22%7F");
  EXPECT_EQ(percent_encode(""), "");
}

TEST(GmailListing, PageUrlsEncodeEveryValue) {
  ScopedEnv base("GMAIL_API_BASE", "http://127.0.0.1:9");
  const std::string u = "http://127.0.0.1:9/gmail/v1/users/me";
  EXPECT_EQ(listing_page_url(ListingMode::list, gmail_query(1'740'789'000'000, 7), std::nullopt),
            u + "/messages?maxResults=100&q=(in%3Ainbox%20OR%20in%3Asent%20OR%20in%3Atrash)%20after%3A2025%2F02%2F22"
                "%20-category%3Apromotions%20-category%3Asocial");
  EXPECT_EQ(listing_page_url(ListingMode::list, "q", "abc /"), u + "/messages?maxResults=100&q=q&pageToken=abc%20%2F");
  EXPECT_EQ(listing_page_url(ListingMode::history, "12 3", std::nullopt),
            u + "/history?startHistoryId=12%203&historyTypes=messageAdded&historyTypes=labelAdded");
  EXPECT_EQ(listing_page_url(ListingMode::history, "9", "t"),
            u + "/history?startHistoryId=9&historyTypes=messageAdded&historyTypes=labelAdded&pageToken=t");
}

TEST(GmailListing, PageIdsKeepListOrderAndListEachAddedHistoryIdOnce) {
  const auto list = ovik_kl::js::parse_json(
      R"({"messages":[{"id":"a","threadId":"t"},{"id":7},{"x":1},"b",{"id":"c"},{"id":"a"}],"resultSizeEstimate":5})");
  EXPECT_EQ(listing_page_ids(ListingMode::list, *list), (IdPage{"a", "c", "a"}));
  EXPECT_EQ(listing_page_ids(ListingMode::list, *ovik_kl::js::parse_json(R"({"messages":{}})")), IdPage{});
  EXPECT_EQ(listing_page_ids(ListingMode::list, boost::json::value(nullptr)), IdPage{});
  const auto history = ovik_kl::js::parse_json(R"({"history":[
      {"id":"1","messagesAdded":[{"message":{"id":"m1"}},{"message":{"id":"m2"}},{"message":{"id":3}}]},
      {"id":"2","messagesAdded":[{"message":{"id":"m1"}}],
       "labelsAdded":[{"message":{"id":"spam"},"labelIds":["SPAM"]},
                      {"message":{"id":"social"},"labelIds":["CATEGORY_SOCIAL","INBOX"]},
                      {"message":{"id":"sent"},"labelIds":["SENT"]},
                      {"message":{"id":"m2"},"labelIds":["TRASH"]},
                      {"message":{"id":"nolabels"}}]},
      {"id":"3"},
      {"id":"4","messagesAdded":{"message":{"id":"notalist"}}}],"historyId":"9"})");
  EXPECT_EQ(listing_page_ids(ListingMode::history, *history), (IdPage{"m1", "m2", "social", "sent"}));
}

TEST(GmailListing, AListingPagesThroughTokensAndSendsNothingBeforeTheFirstPoll) {
  GmailFixture f;
  f.routes.push_gmail(
      gmail_json_answer(200, R"({"messages":[{"id":"a"},{"id":"b"},{"id":"a"}],"nextPageToken":"abc /"})"));
  f.routes.push_gmail(gmail_json_answer(200, R"({"messages":[{"id":"c"}],"nextPageToken":7})"));
  PageStream stream = f.client->list_stream(7);
  f.clock->set(0);  // the query was built when the stream was made
  EXPECT_EQ(f.server.request_count(), 0u);
  EXPECT_EQ(drain_listing(stream), (std::vector<std::string>{"page [a,b,a]", "page [c]"}));
  const auto gmail = f.routes.gmail_requests();
  ASSERT_EQ(gmail.size(), 2u);
  const std::string first =
      "/gmail/v1/users/me/messages?maxResults=100&q=(in%3Ainbox%20OR%20in%3Asent%20OR%20in%3Atrash)"
      "%20after%3A2025%2F02%2F22%20-category%3Apromotions%20-category%3Asocial";
  EXPECT_EQ(gmail[0].target, first);
  EXPECT_EQ(gmail[1].target, first + "&pageToken=abc%20%2F");
  EXPECT_EQ(f.routes.cloud_requests().size(), 1u);

  // A second stream of the same client finds the token held and fetches none.
  f.routes.push_gmail(gmail_json_answer(200, R"({"resultSizeEstimate":0})"));
  PageStream again = f.client->list_stream(0);
  EXPECT_EQ(drain_listing(again), (std::vector<std::string>{"page []"}));
  EXPECT_EQ(f.routes.cloud_requests().size(), 1u);
  EXPECT_EQ(f.keychain->reads(), 1);
}

TEST(GmailListing, AFailingTokenSourceIsTheFirstItemAndGmailHearsNothing) {
  GmailFixture f;
  f.routes.push_cloud({.status = 503});
  PageStream stream = f.client->history_stream("42");
  EXPECT_EQ(drain_listing(stream),
            (std::vector<std::string>{"Unavailable: the source did not answer (Gmail access token HTTP 503)"}));
  EXPECT_EQ(f.routes.gmail_requests().size(), 0u);
  EXPECT_EQ(f.routes.cloud_requests().size(), 1u);
}

struct ListingFailureCase {
  std::string name;
  ListingMode mode;
  ScriptedAnswer answer;
  std::string expected;  // <url> stands for the page URL
};

TEST(GmailListing, AFailedPageIsTheLastItemAndPagesBeforeItStay) {
  const std::vector<ListingFailureCase> cases = {
      {"history 404", ListingMode::history, gmail_json_answer(404, R"({"error":{"code":404}})"),
       "CursorExpired: the source cursor expired"},
      {"list 404", ListingMode::list, gmail_json_answer(404, "{}"), "Other: Gmail API error 404 on <url>"},
      {"history 500",
       ListingMode::history,
       {.status = 500},
       "Unavailable: the source did not answer (HTTP 500 on history.list)"},
      {"list 503",
       ListingMode::list,
       {.status = 503},
       "Unavailable: the source did not answer (HTTP 503 on messages.list)"},
      {"history 400", ListingMode::history, gmail_json_answer(400, "{}"), "Other: Gmail API error 400 on <url>"},
      {"list not JSON", ListingMode::list, gmail_json_answer(200, "{\"messages\":"),
       "Other: Gmail JSON parse error: incomplete JSON at byte 12"},
      {"list 204", ListingMode::list, {.status = 204}, "page []"},
  };
  for (const auto& c : cases) {
    GmailFixture f;
    f.routes.push_gmail(gmail_json_answer(
        200,
        R"({"messages":[{"id":"a"}],"history":[{"messagesAdded":[{"message":{"id":"h"}}]}],"nextPageToken":"p2"})"));
    f.routes.push_gmail(c.answer);
    f.routes.push_gmail(gmail_json_answer(200, R"({"messages":[{"id":"never"}]})"));
    PageStream stream = c.mode == ListingMode::list ? f.client->list_stream(1) : f.client->history_stream("5");
    const std::vector<std::string> items = drain_listing(stream);
    const auto gmail = f.routes.gmail_requests();
    ASSERT_EQ(gmail.size(), 2u) << c.name;
    std::string expected = c.expected;
    if (auto at = expected.find("<url>"); at != std::string::npos)
      expected.replace(at, 5, f.server.url(gmail[1].target));
    EXPECT_EQ(items, (std::vector<std::string>{c.mode == ListingMode::list ? "page [a]" : "page [h]", expected}))
        << c.name;
  }
}

TEST(GmailListing, TheApiBaseIsReadAgainForEveryPage) {
  GmailFixture f;
  FakeHttpServer second;
  second.push_answer(gmail_json_answer(200, R"({"messages":[{"id":"z"}]})"));
  f.routes.push_gmail(gmail_json_answer(200, R"({"messages":[{"id":"y"}],"nextPageToken":"n"})"));
  f.api_base.set(f.server.url("/"));
  PageStream stream = f.client->list_stream(0);
  std::vector<std::string> seen;
  seen.push_back(run_gmail_task(stream.next())->value().front());
  f.api_base.set(second.url("//"));
  seen.push_back(run_gmail_task(stream.next())->value().front());
  EXPECT_FALSE(run_gmail_task(stream.next()).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"y", "z"}));
  ASSERT_EQ(f.routes.gmail_requests().size(), 1u);
  EXPECT_TRUE(f.routes.gmail_requests()[0].target.starts_with("/gmail/v1/users/me/messages?"));
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_TRUE(second.requests()[0].target.starts_with("/gmail/v1/users/me/messages?"));
  EXPECT_TRUE(second.requests()[0].target.ends_with("&pageToken=n"));
}

TEST(GmailListing, AnApiBaseOutsideTheAllowRuleFailsWithoutAGmailRequest) {
  GmailFixture f;
  LogRecorder log;
  f.api_base.set("https://mail.example.org/");
  PageStream stream = f.client->list_stream(3);
  const std::vector<std::string> items = drain_listing(stream);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(
      items[0].starts_with("Unavailable: the source did not answer (transport: url_not_allowed: "
                           "https://mail.example.org/gmail/v1/users/me/messages?maxResults=100&q="))
      << items[0];
  EXPECT_TRUE(items[0].ends_with(" on messages.list)")) << items[0];
  EXPECT_EQ(f.routes.gmail_requests().size(), 0u);
  EXPECT_EQ(f.routes.cloud_requests().size(), 1u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("info gmail https://mail.example.org/gmail/v1/users/me/messages?"))
      << log.lines()[0];
}

}  // namespace
}  // namespace zelto::email::testing
