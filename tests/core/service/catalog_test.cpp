/*
 * Tests the public model list fetch and the grouped load built on it, using the dev service. The
 * checks cover the request's shape, a parsed list equal to the service's default catalogue,
 * grouping for each family, failure texts, and an empty result after filtering. Each helper runs
 * one service coroutine through the fixture's call against the site endpoint. fetch_models returns
 * the raw list, and load_models also takes a family and returns grouped choices.
 */
#include <gtest/gtest.h>

#include "service/catalog_fetch.hpp"
#include "service_support.hpp"

namespace corvane {
namespace {

using dev::Route;
using namespace std::chrono_literals;

class CatalogTest : public testing::ServiceTest {
 protected:
  ApiResult<std::vector<Model>> fetch() {
    return call([&](const http::Client& c) { return fetch_models(c, endpoints_.site); });
  }
  ApiResult<Models> load(ModelFamily family) {
    return call([&](const http::Client& c) { return load_models(c, endpoints_.site, family); });
  }
};

TEST_F(CatalogTest, FetchesThePublicList) {
  auto models = fetch();
  ASSERT_TRUE(models) << api_error_text(models.error());
  auto req = last(Route::models_public);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/models-public");
  // The public list is requested without an API key, so no authorization header may appear.
  EXPECT_EQ(req.header_count("authorization"), 0u);
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.header("user-agent"), "corvane-connect/0.1.0");

  auto expected = parse_catalogue(dev::DevService::default_catalogue());
  ASSERT_TRUE(expected);
  EXPECT_EQ(*models, *expected);
}

TEST_F(CatalogTest, LoadsGroupedChoicesForTheTool) {
  auto all = fetch();
  ASSERT_TRUE(all);
  for (ModelFamily family : {ModelFamily::openai, ModelFamily::anthropic, ModelFamily::any}) {
    auto models = load(family);
    ASSERT_TRUE(models) << api_error_text(models.error());
    // A load must equal grouping the raw fetch result for the same family, and no grouped slug may
    // be one that is_dropped_model rejects.
    EXPECT_EQ(models->choices, group_models(*all, family));
    for (const Choice& c : models->choices) EXPECT_FALSE(is_dropped_model(c.slug)) << c.slug;
  }
  auto openai = load(ModelFamily::openai);
  ASSERT_FALSE(openai->choices.empty());
  EXPECT_EQ(openai->choices.front().provider, "openai");
}

TEST_F(CatalogTest, Failures) {
  const char* decode = "network error: error decoding response body";
  const struct {
    const char* name;
    unsigned status;
    std::string body;
    std::string text;
  } cases[] = {
      // A public list answers no key question: 401 is a server failure, body unread.
      {"401", 401, R"({"error":"unauthorized"})", "server error 401: "},
      {"503", 503, "busy", "server error 503: "},
      {"no JSON", 200, "<html>", decode},
      {"not a catalogue", 200, R"({"items":[]})", decode},
      {"one bad model", 200,
       R"({"models":[["a","A","p",1,1],{"slug":"b","name":"B","input_price":1,"output_price":1}]})",
       decode},
  };
  // Every case goes through load with the any family, so a failing list also fails the grouped
  // load. The texts show that server errors carry no body here: a 503 with body "busy" gives
  // "server error 503: ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(Route::models_public, c.status, c.body);
    auto r = load(ModelFamily::any);
    ASSERT_FALSE(r);
    EXPECT_EQ(api_error_text(r.error()), c.text);
  }
}

TEST_F(CatalogTest, EmptyListIsNoFailure) {
  // The catalogue holds one openai entry, and the expected empty choices show that grouping
  // filters it out. An empty result still counts as success.
  svc_.set_catalogue(R"({"models":[["gpt-image-1","Image","openai",1,1]]})");
  auto r = load(ModelFamily::openai);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->choices.empty());
}

TEST_F(CatalogTest, StalledBodyEndsAtTheTotalTimeOut) {
  // The short total time-out is set before fetch, so the stalled request runs under it.
  config_.total_timeout = 300ms;
  dev::Fault stall;
  stall.kind = dev::Fault::Kind::stall_body;
  svc_.set_fault(Route::models_public, stall);
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::network);
  // The stall must end as a network error from the time-out, not as a failure to decode a partial
  // body.
  EXPECT_NE(api_error_text(r.error()), "network error: error decoding response body");
}

}  // namespace
}  // namespace corvane
