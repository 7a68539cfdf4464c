/*
 * Serves a fixed JSON model catalogue that the dev service hands out when no replacement catalogue
 * has been set. The text lives in a function-local static, so it is built once on the first call;
 * C++ makes that first initialisation thread-safe, even when several io threads ask at once.
 * Callers get a const reference to that one string. In dev_service.cpp the models_public route
 * copies it into the answer body whenever set_catalogue has left the override empty.
 */
#include "dev_service.hpp"

namespace corvane::dev {

// The public model list as the service publishes it: prices in micro-dollars per million
// tokens, cache read prices as JSON numbers (whole ones written with their fraction), and
// keys the app does not read (context_length, modalities) beside the ones it does. Two
// image models that a coding tool cannot use and one free model are among them.
const std::string& DevService::default_catalogue() {
  // The raw string literal with the CAT delimiter lets the JSON hold quotes, backslash-free text
  // and parentheses without escaping; the body ends with the newline before the closing delimiter.
  // The entries do not share one shape. description is a string, null or absent. cache_pricing is
  // an object with a price, an empty object, null or absent. context_length is absent on the two
  // image models. Any client parser fed this body must accept all of these forms. Prices follow
  // the unit stated above, so an input_price of 15000000 reads as 15 dollars per million tokens.
  // The free entry has both prices at 0 and a colon in its slug.
  static const std::string body = R"CAT({"models":[
{"slug":"claude-opus-4-1","name":"Claude Opus 4.1","provider":"anthropic","input_price":15000000,"output_price":75000000,"cache_pricing":{"cache_read_price":1500000.0},"description":"Anthropic's most capable model for long agentic work.","context_length":200000},
{"slug":"claude-opus-4-5","name":"Claude Opus 4.5","provider":"anthropic","input_price":5000000,"output_price":25000000,"cache_pricing":{"cache_read_price":500000.0},"description":"Frontier model for coding and agents.","context_length":200000},
{"slug":"claude-sonnet-4-5","name":"Claude Sonnet 4.5","provider":"anthropic","input_price":3000000,"output_price":15000000,"cache_pricing":{"cache_read_price":300000.0},"description":"Balanced model for everyday coding.","context_length":200000},
{"slug":"claude-sonnet-4","name":"Claude Sonnet 4","provider":"anthropic","input_price":3000000,"output_price":15000000,"cache_pricing":{"cache_read_price":300000.0},"description":null,"context_length":200000},
{"slug":"claude-haiku-4-5","name":"Claude Haiku 4.5","provider":"anthropic","input_price":1000000,"output_price":5000000,"cache_pricing":{"cache_read_price":100000.0},"description":"Fast and inexpensive.","context_length":200000},
{"slug":"claude-3-5-haiku","name":"Claude Haiku 3.5","provider":"anthropic","input_price":800000,"output_price":4000000,"cache_pricing":{"cache_read_price":80000.0},"context_length":200000},
{"slug":"gpt-5","name":"GPT-5","provider":"openai","input_price":1250000,"output_price":10000000,"cache_pricing":{"cache_read_price":125000.0},"description":"OpenAI's flagship reasoning model.","context_length":400000},
{"slug":"gpt-5-mini","name":"GPT-5 mini","provider":"openai","input_price":250000,"output_price":2000000,"cache_pricing":{"cache_read_price":25000.0},"description":"A faster, cheaper GPT-5.","context_length":400000},
{"slug":"gpt-5-nano","name":"GPT-5 nano","provider":"openai","input_price":50000,"output_price":400000,"cache_pricing":{"cache_read_price":5000.0},"description":null,"context_length":400000},
{"slug":"gpt-5-codex","name":"GPT-5 Codex","provider":"openai","input_price":1250000,"output_price":10000000,"cache_pricing":{"cache_read_price":125000.0},"description":"GPT-5 tuned for agentic coding.","context_length":400000},
{"slug":"gpt-4.1","name":"GPT-4.1","provider":"openai","input_price":2000000,"output_price":8000000,"cache_pricing":{"cache_read_price":500000.0},"context_length":1047576},
{"slug":"gpt-4.1-mini","name":"GPT-4.1 mini","provider":"openai","input_price":400000,"output_price":1600000,"cache_pricing":{"cache_read_price":100000.0},"context_length":1047576},
{"slug":"o4-mini","name":"o4-mini","provider":"openai","input_price":1100000,"output_price":4400000,"cache_pricing":{"cache_read_price":275000.0},"description":"Small reasoning model.","context_length":200000},
{"slug":"gpt-image-1","name":"GPT Image 1","provider":"openai","input_price":5000000,"output_price":40000000,"cache_pricing":{"cache_read_price":1250000.0},"description":"Image generation.","modalities":["text","image"]},
{"slug":"gpt-oss-120b","name":"gpt-oss-120b","provider":"openai","input_price":150000,"output_price":600000,"cache_pricing":null,"description":"Open-weight model.","context_length":131072},
{"slug":"gemini-2.5-pro","name":"Gemini 2.5 Pro","provider":"google","input_price":1250000,"output_price":10000000,"cache_pricing":{"cache_read_price":310000.0},"description":"Google's most capable thinking model.","context_length":1048576},
{"slug":"gemini-2.5-flash","name":"Gemini 2.5 Flash","provider":"google","input_price":300000,"output_price":2500000,"cache_pricing":{"cache_read_price":75000.0},"description":null,"context_length":1048576},
{"slug":"gemini-2.5-flash-lite","name":"Gemini 2.5 Flash-Lite","provider":"google","input_price":100000,"output_price":400000,"cache_pricing":{"cache_read_price":25000.0},"context_length":1048576},
{"slug":"gemini-2.5-flash-image","name":"Gemini 2.5 Flash Image","provider":"google","input_price":300000,"output_price":30000000,"description":"Image generation and editing.","modalities":["text","image"]},
{"slug":"gemini-3-pro-preview","name":"Gemini 3 Pro Preview","provider":"google","input_price":2000000,"output_price":12000000,"cache_pricing":{"cache_read_price":200000.0},"description":"Preview of the next Gemini.","context_length":1048576},
{"slug":"grok-4","name":"Grok 4","provider":"xai","input_price":3000000,"output_price":15000000,"cache_pricing":{"cache_read_price":750000.0},"description":"xAI's flagship model.","context_length":256000},
{"slug":"grok-code-fast-1","name":"Grok Code Fast 1","provider":"xai","input_price":200000,"output_price":1500000,"cache_pricing":{"cache_read_price":20000.0},"description":"Speedy model for agentic coding.","context_length":256000},
{"slug":"grok-4-fast","name":"Grok 4 Fast","provider":"xai","input_price":200000,"output_price":500000,"cache_pricing":{"cache_read_price":50000.0},"context_length":2000000},
{"slug":"deepseek-chat","name":"DeepSeek V3.2","provider":"deepseek","input_price":280000,"output_price":420000,"cache_pricing":{"cache_read_price":28000.0},"description":null,"context_length":128000},
{"slug":"deepseek-reasoner","name":"DeepSeek V3.2 (thinking)","provider":"deepseek","input_price":280000,"output_price":420000,"cache_pricing":{"cache_read_price":28000.0},"description":"Reasoning mode of DeepSeek V3.2.","context_length":128000},
{"slug":"mistral-large-latest","name":"Mistral Large","provider":"mistral","input_price":2000000,"output_price":6000000,"cache_pricing":null,"description":null,"context_length":131072},
{"slug":"codestral-latest","name":"Codestral","provider":"mistral","input_price":300000,"output_price":900000,"description":"Mistral's coding model.","context_length":256000},
{"slug":"devstral-medium","name":"Devstral Medium","provider":"mistral","input_price":400000,"output_price":2000000,"description":"Agentic coding model.","context_length":131072},
{"slug":"llama-4-maverick","name":"Llama 4 Maverick","provider":"meta","input_price":150000,"output_price":600000,"description":null,"context_length":1048576},
{"slug":"llama-4-scout","name":"Llama 4 Scout","provider":"meta","input_price":80000,"output_price":300000,"context_length":327680},
{"slug":"qwen3-coder-plus","name":"Qwen3 Coder Plus","provider":"qwen","input_price":1000000,"output_price":5000000,"cache_pricing":{"cache_read_price":100000.0},"description":"Qwen's strongest coding model.","context_length":1000000},
{"slug":"qwen3-coder-flash","name":"Qwen3 Coder Flash","provider":"qwen","input_price":300000,"output_price":1500000,"cache_pricing":{},"description":null,"context_length":1000000},
{"slug":"qwen3-coder:free","name":"Qwen3 Coder (free)","provider":"qwen","input_price":0,"output_price":0,"cache_pricing":null,"description":"Free while in preview; rate limited.","context_length":262144},
{"slug":"kimi-k2-0905","name":"Kimi K2","provider":"moonshot","input_price":600000,"output_price":2500000,"cache_pricing":{"cache_read_price":150000.0},"description":"Moonshot's agentic model.","context_length":262144},
{"slug":"kimi-k2-thinking","name":"Kimi K2 Thinking","provider":"moonshot","input_price":600000,"output_price":2500000,"cache_pricing":{"cache_read_price":150000.0},"description":null,"context_length":262144}
]}
)CAT";
  // The reference stays valid for the life of the program because it points at the static. Callers
  // cannot edit it in place. To serve other text, call set_catalogue with a body; calling it again
  // with nullopt brings this default back.
  return body;
}

}  // namespace corvane::dev
