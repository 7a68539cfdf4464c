#pragma once
// The public model list fetched from the service's web site, and the whole of what
// the model screen asks for: fetched, filtered, priced and grouped for a tool.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "relay/http_client.hpp"
#include "service/catalog.hpp"
#include "service/service.hpp"
#include "shared/model_family.hpp"

namespace corvane {

// The requests take their arguments by value (the client is a shared handle), so a
// request started as a task of its own owns everything it uses.
// GET site/api/models-public without credentials. A failing status (401 included) is
// Server with an empty body, which is not read; a body that is not a catalogue is
// Network "error decoding response body".
boost::asio::awaitable<ApiResult<std::vector<Model>>> fetch_models(http::Client client,
                                                                   std::string site);

// fetch_models, then group_models for the family, with the typical task's counts.
boost::asio::awaitable<ApiResult<Models>> load_models(http::Client client, std::string site,
                                                      ModelFamily family);

}  // namespace corvane
