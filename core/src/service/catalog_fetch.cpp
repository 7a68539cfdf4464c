/*
 * Fetches the site's public model list and turns it into the grouped, priced choices for one model
 * family: fetch_models sends a GET with no credentials and parses the body, and load_models passes
 * any of its errors through unchanged before grouping.
 */
#include "service/catalog_fetch.hpp"

#include "service/service_client.hpp"

namespace corvane {

namespace asio = boost::asio;

asio::awaitable<ApiResult<std::vector<Model>>> fetch_models(http::Client client, std::string site) {
  http::Request request;
  request.url = site + "/api/models-public";
  auto response = co_await client.send(std::move(request));
  if (!response) co_return from_http_error(response.error());
  unsigned status = response->status();
  // The list is public: a refusal means the service is unwell, not the key.
  if (status < 200 || status > 299) {
    co_return ApiError::server(static_cast<std::uint16_t>(status), {});
  }
  auto body = co_await response->read_all();
  if (!body) co_return from_http_error(body.error());
  auto models = parse_catalogue(*body);
  if (!models) co_return decode_error();
  co_return std::move(*models);
}

asio::awaitable<ApiResult<Models>> load_models(http::Client client, std::string site,
                                               ModelFamily family) {
  auto models = co_await fetch_models(client, std::move(site));
  if (!models) co_return models.error();
  // The token counts keep their defaults, so the JSON form carries the typical task's 30,000,
  // 20,000 and 3,000.
  Models out;
  out.choices = group_models(*models, family);
  co_return out;
}

}  // namespace corvane
